// The streaming host start.
#include "stream-host/start/host_start.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "core/net/endpoint_text.h"
#include "core/net/private_socket.h"
#include "core/settings/settings_store.h"
#include "core/text/ascii.h"
#include "platform/files/file_watch.h"
#include "platform/net/computer_name.h"
#include "platform/net/net.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "stream-host/rendezvous/rendezvous_client.h"
#include "stream-host/service/paired_verifier.h"
#include "stream-host/start/encoder_probe.h"
#include "stream-host/start/local_address_watch.h"
#include "stream-host/start/public_ip.h"

namespace larkspool::stream_host {

namespace {

void log_ten_bit_probe(const core::UserSettings& settings, MachineFacts& facts, const core::Log& log) {
  // With HDR off the function returns before the probe, so the encoder is not touched and
  // facts.ten_bit_encoder keeps its initial value.
  if (!settings.host_hdr) {
    log.line(
        "host de streaming: HDR apagado en los ajustes: no se anuncia ni se pregunta al codificador por los 10 bits");
    return;
  }
  auto probe = probe_ten_bit_encoder();
  // The answer has three states: empty means the encoder could not be asked, false that it was
  // asked and cannot, true that it can. Only true sets the fact; the other two differ just in what
  // the log says.
  if (!probe.ten_bit) {
    log.line(
        fmt::format("host de streaming: no se pudo preguntar al codificador por los 10 bits ({}): no se anunciará HDR",
                    probe.reason));
  } else if (*probe.ten_bit) {
    facts.ten_bit_encoder = true;
    log.line(
        "host de streaming: el codificador produce 10 bits (HEVC Main10): se anunciará HDR cuando haya una pantalla que "
        "lo dé");
  } else {
    log.line("host de streaming: el codificador de esta tarjeta NO produce 10 bits: no se anunciará HDR");
  }
}

// Reads config.ini on the pool, so no session waits on the disk, and offers its switches; a
// reading that began before the page's last change is dropped by the ticket.
asio::awaitable<void> read_input_switches(const std::shared_ptr<InputSwitches>& switches,
                                          const std::shared_ptr<core::SettingsStore>& store,
                                          const std::shared_ptr<core::BlockingPool>& pool) {
  // Taken before the disk is read: a ticket drawn after the reading would make old values pass for
  // newer than a change made meanwhile. The parameters are references into the caller's frame, so
  // this coroutine must be awaited directly, as the follower does, and not spawned on its own.
  auto ticket = switches->ticket();
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto reading = core::spawn_blocking(*pool, [store] { return store->load(); });
  auto now = co_await std::move(reading);
  switches->offer(input_allow(now), ticket);
}

// A hand edit of config.ini made while the program runs reaches the sessions' input switches too,
// by the command the page's change sends. The file is read when the system says it was written or
// replaced, so a PC at rest is not woken to read it. Without a watch (no data folder, or the
// system's watches ran out) it is read every few seconds instead; a watch whose folder went is made
// again.
asio::awaitable<void> follow_input_switches_file(std::shared_ptr<InputSwitches> switches,
                                                 std::shared_ptr<core::SettingsStore> store,
                                                 std::shared_ptr<core::BlockingPool> pool) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    // Asked again on each turn of the outer loop, so an answer of no data folder is not final and
    // a watch can still begin later.
    auto finding = core::spawn_blocking(*pool, [store] { return store->file(); });
    auto file = co_await std::move(finding);
    auto watch = file ? platform::FileWatch::open(executor, *file)
                      : core::Result<platform::FileWatch>(core::fail(core::Errc::not_found, "no data folder"));
    // An edit made before the watch began is read here.
    co_await read_input_switches(switches, store, pool);
    if (watch) {
      for (;;) {
        auto changed = co_await watch->changed();
        // A failed wait means this watch is finished; the way out leads through the pause below,
        // then to a new search for the file and a new watch.
        if (!changed) break;
        co_await read_input_switches(switches, store, pool);
      }
    }
    // One pause serves two cases: it is the reading period when there is no watch, and the delay
    // before reopening one that ended. Without it a watch that fails at once would make the outer
    // loop spin.
    timer.expires_after(InputSwitches::reread_every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The runtime may be a capturing lambda: the function holding its captures lives as long as the
// coroutine that reads them.
asio::awaitable<void> run_sessions(SessionRunner runtime, SessionRuntimeArgs args) {
  auto running = runtime(std::move(args));
  co_await std::move(running);
}

}  // namespace

// Loopback doubles as the mark for "no route": client_addresses tests for it and then does not put
// it at the head of its list.
asio::ip::address probe_local_ip() { return platform::outbound_address().value_or(asio::ip::address_v4::loopback()); }

// Three cases give the same placeholder: the adapters cannot be listed, none of them holds the
// address, or the one that does has no hardware address. Callers therefore get a text to use and
// no error to handle.
std::string hardware_address_of(const asio::ip::address& address) {
  auto adapters = platform::list_net_adapters();
  if (!adapters) return std::string(no_mac_address);
  auto adapter = platform::adapter_holding(*adapters, address);
  if (!adapter || !adapter->hardware_address) return std::string(no_mac_address);
  return platform::hardware_address_text(*adapter->hardware_address);
}

// Builds the list in order of preference, without repeats. If the PC sends from A and its running
// adapters hold A, B and loopback, the result is A then B; if local_ip is loopback, it is B and
// whatever else the adapters hold. A failed adapter listing just leaves the head of the list.
std::vector<std::string> client_addresses(const asio::ip::address& local_ip, std::uint16_t port) {
  std::vector<std::string> out;
  if (!local_ip.is_loopback()) out.push_back(core::endpoint_text(local_ip, port));
  if (auto adapters = platform::list_net_adapters()) {
    for (const auto& adapter : *adapters) {
      for (const auto& address : adapter.addresses) {
        if (!adapter.running || !address.is_v4() || address.is_loopback() || address == local_ip) continue;
        auto text = core::endpoint_text(address, port);
        // Compared as finished text, so an address held by two adapters is listed once. The port
        // is the same for all, so equal text means equal address.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
      }
    }
  }
  // A PC with no network at all still has itself: a client on this machine reaches it there.
  if (out.empty()) out.push_back(core::endpoint_text(asio::ip::address_v4::loopback(), port));
  return out;
}

core::Expected<asio::ip::tcp::acceptor, HostError> bind_listener(const asio::any_io_executor& executor,
                                                                 std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  // From here each step runs only while ec is clear, so the first failure is the one reported and
  // later calls cannot overwrite it.
  ec = core::open_private(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The system's word for it, in the page's language there.
    core::PageReason why;
    // The number is looked up only for system errors; another category numbers its errors its own
    // way, and the same value would name the wrong reason.
    if (ec.category() == asio::system_category()) why.key = core::system_reason_key(ec.value());
    return std::unexpected(HostError{"host.error.bind", ec.message(), std::move(why)});
  }
  return acceptor;
}

// The arguments are taken by value so they live in the coroutine's frame. Missing requirements
// throw, and since an asio awaitable starts only when awaited, the exception reaches the awaiting
// code, not the bare call. After fetching its executor the body does not suspend again: file
// loads, probes and binds occupy the calling thread until they finish.
asio::awaitable<StartResult> start_streaming_host(StartOptions options, const core::Log log) {
  auto executor = co_await asio::this_coro::executor;
  if (!options.settings || !options.blocking_pool || !options.data || !options.seal)
    throw std::invalid_argument(
        "host de streaming: arranque sin almacén de ajustes, sin reserva de hilos, sin "
        "carpeta de datos o sin carpeta de la clave de sellado");
  if (!options.sessions) throw std::invalid_argument("host de streaming: arranque sin sesiones que correr");
  // A single snapshot feeds the whole configuration. Within this start, config.ini is read again
  // only for the input switches.
  core::UserSettings settings = options.settings->load();
  auto host_folder = host_state_dir(*options.data);

  auto identity = load_or_create_host_identity(host_folder, *options.seal, log);
  if (!identity) {
    auto key = std::string(identity_error_key(identity.error()));
    co_return std::unexpected(HostError{key, key});
  }

  MachineFacts facts;
  facts.hostname = resolve_host_name(settings.host_name, platform::computer_name(options.computer_name));
  // The hardware address is looked up from local_ip, so this must be settled first, and all facts
  // must be filled in before build_host_config reads them.
  facts.local_ip = options.local_ip ? *options.local_ip : probe_local_ip();
  facts.mac = hardware_address_of(facts.local_ip);
  facts.codec_modes = encoder_codec_modes();
  log_ten_bit_probe(settings, facts, log);
  // The capture reads X screens of 8 bits a colour: no session ever has an HDR picture to send.
  facts.hdr_capture = false;
  HostConfig config = build_host_config(settings, facts, host_folder);
  // Applied after the configuration is built, so a given port wins over the one from the settings.
  // Presence is tested, not value: a video_port of 0 counts as given and replaces the configured
  // one.
  if (options.http_port) config.http_port = *options.http_port;
  if (options.https_port) config.https_port = *options.https_port;
  if (options.rtsp_port) config.rtsp_port = *options.rtsp_port;
  if (options.video_port) config.video_port = *options.video_port;
  if (options.control_port) config.control_port = *options.control_port;
  if (options.audio_port) config.audio_port = *options.audio_port;
  config.video_diagnosis = options.video_diagnosis;
  config.search_path = std::move(options.search_path);

  auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
  auto [host_event_tx, host_event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto [server_event_tx, server_event_rx] = core::mpsc_channel<ServerEvent>();

  PairedClients paired = load_paired_clients(config.paired_path, log);
  AppStore apps = load_app_store(config.desktop_title, config.apps_path, log);
  // The configuration is copied because it is still read below, while the identity is moved away:
  // from here on it must be reached through parts.identity.
  auto parts = make_host_parts(std::move(*identity), config, std::move(pin_tx), command_tx, std::move(paired),
                               std::move(apps), log, options.pairing_ledger);
  // As the start found them: before the notices have a sender, so no change is told.
  set_local_addresses(*parts.local_addresses, LocalAddressFacts{config.local_ip, config.mac,
                                                                core::endpoint_text(config.local_ip, config.http_port),
                                                                client_addresses(config.local_ip, config.http_port)});
  parts.notices->sender.set(std::move(server_event_tx));

  log.line(fmt::format(
      "host de streaming: mi identidad es {} (certificado de {} B); es la misma por la red de casa y por el punto de "
      "encuentro",
      core::ascii_lowercase(cert_fingerprint16(parts.identity->cert_der)), parts.identity->cert_der.size()));

  // Both ports are taken before anything is spawned. If the second bind fails, the first acceptor
  // is closed as it goes out of scope, so a later start can try that port again.
  auto http = bind_listener(executor, config.http_port);
  if (!http) co_return std::unexpected(http.error());
  auto https = bind_listener(executor, config.https_port);
  if (!https) co_return std::unexpected(https.error());
  auto service = std::make_shared<const ServiceHost>(service_parts(parts));
  auto tls = make_tls_server_config(service);
  if (!tls) co_return std::unexpected(HostError{"host.error.tls", tls.error().detail});

  auto nvhttp = std::make_shared<const NvhttpOptions>(std::move(options.nvhttp));
  // Started after the last early return, so no failure path has to join this thread. A null result
  // means the thread could not be made, and the host goes on without the lookup.
  std::shared_ptr<PublicIpLookup> public_ip = start_public_ip_lookup(
      parts.public_address, std::move(options.public_ip_services), std::move(options.https_ca_file), log);
  StartedHost started{
      .tasks = {},
      .handle = std::make_shared<HostHandle>(handle_parts(parts)),
      .session_runtime = nullptr,
      .public_ip = std::move(public_ip),
      .pin_requests = std::move(pin_rx),
      .host_events = std::move(host_event_rx),
      .server_events = std::move(server_event_rx),
      .status = {},
  };
  started.tasks.push_back(TaskHandle::spawn(executor, run_http_listener(std::move(*http), service, nvhttp, log), log));
  started.tasks.push_back(
      TaskHandle::spawn(executor, run_https_listener(std::move(*https), *tls, service, nvhttp, log), log));
  started.tasks.push_back(TaskHandle::spawn(
      executor, follow_input_switches_file(parts.input_switches, options.settings, options.blocking_pool), log));
  // Receives options.local_ip, not the resolved config.local_ip: left unset, it lets the watch
  // probe the route at each look. Passing the resolved address would pin the host to the one it
  // started with.
  started.tasks.push_back(TaskHandle::spawn(
      executor, follow_local_addresses(parts.local_addresses, options.local_ip, config.http_port, log), log));

  if (config.remote_enabled) {
    const auto& endpoint = options.rendezvous.endpoint;
    // A server that is never looked up is said by the client instead.
    if (!name_never_resolves(endpoint.host))
      log.line(fmt::format(
          "fuera de casa: encendido; el PC se asoma a {}:{} para que el móvil pueda entrar sin abrir puertos",
          endpoint.host, endpoint.port));
    started.tasks.push_back(TaskHandle::spawn(
        executor,
        rendezvous_client(std::make_shared<const RendezvousHost>(rendezvous_parts(parts)), log, options.rendezvous),
        log));
  }

  // Filled by position, with four port numbers in a row that nothing but their order tells apart;
  // it must follow the order of the struct's fields.
  SessionRuntimeArgs args{std::make_shared<const SessionHost>(session_parts(parts)),
                          std::move(command_rx),
                          host_event_tx,
                          config.rtsp_port,
                          config.video_port,
                          config.control_port,
                          config.audio_port,
                          config.local_ip,
                          log};
  // Kept out of started.tasks so that the holder of the StartedHost can handle the sessions
  // separately from the listeners and followers.
  started.session_runtime = TaskHandle::spawn(executor, run_sessions(std::move(options.sessions), std::move(args)),
                                              log);

  started.status.on = true;
  // Read back from the shared parts, the same source the running host uses, so the first status
  // agrees with them.
  started.status.address = local_addresses(*parts.local_addresses).address;
  started.status.addresses = local_addresses(*parts.local_addresses).client_addresses;
  started.status.hostname = config.hostname;
  started.status.clients = parts.paired->snapshot().size();
  co_return started;
}

}  // namespace larkspool::stream_host
