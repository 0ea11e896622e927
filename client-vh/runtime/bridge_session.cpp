// One bridge session.
#include "client-vh/runtime/bridge_session.h"

#include <algorithm>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "client-vh/context/bounded_wait.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/link/phone_notes.h"
#include "client-vh/runtime/attachment_cycle.h"
#include "client-vh/runtime/offer_wait.h"
#include "client-vh/usbip/local_usbip_server.h"
#include "core/async/task.h"
#include "core/async/task_group.h"
#include "core/log/log.h"
#include "core/text/json_writer.h"
#include "usbip-protocol/wire.h"

namespace larkspool::client_vh {

namespace {

namespace up = usbip_protocol;
constexpr std::size_t descriptor_dump_header = 38;

// Clears the session flag however the session ends, a drop included.
struct ActiveSession {
  explicit ActiveSession(BridgeSignals& signals) : signals(signals) {
    signals.session_active.exchange(true);
    signals.logins.fetch_add(1);
  }
  ~ActiveSession() { signals.session_active.exchange(false); }
  BridgeSignals& signals;
};

// From the local server's start to the session's end, however it ends: a device still attached
// to the kernel's vhci is detached in the background.
// The local server goes with the session however it ends, its port free for the next session.
struct ListenerCloser {
  asio::ip::tcp::acceptor& acceptor;
  ~ListenerCloser() { close_local_usbip_server(acceptor); }
};

core::Result<void> failure(core::Errc code, std::string text) { return core::fail(code, std::move(text)); }

asio::awaitable<core::Result<void>> send_queued_notes(PhoneNoteQueue& notes, MessageWriter& writer) {
  while (auto note = phone_queue_pop(notes)) {
    if (auto sent = co_await send_prebuilt_message(writer, *note); !sent) co_return sent;
  }
  co_return core::Result<void>{};
}

// Control messages while the session waits for its device.
void on_waiting_control(SessionState& s, const Bytes& body) {
  if (!body.empty() && body[0] == mic_frame_type) {
    if (!s.mic) {
      MicPlayerOptions mic = s.options.mic;
      mic.places = s.parts.places.data;
      mic.sound_server = s.parts.places.platform.sound_server;
      s.mic = std::make_unique<MicPlayer>(std::move(mic), s.parts.log);
    }
    (void)play_phone_mic(body, *s.mic);
    return;
  }
  if (body.empty()) return;
  if (body[0] == phone_event_type) {
    auto event = decode_phone_event(body);
    if (event && s.options.on_phone_event) s.options.on_phone_event(*event);
  } else if (body[0] == session_type::speed_report && body.size() >= 37) {
    record_speed_report(*s.parts.device_list.offered_devices, body[33]);
  }
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Reads until the wanted device is offered; other offers are listed for the user.
asio::awaitable<core::Result<DeviceOffer>> wait_for_wanted(SessionState& s, std::vector<std::string>& offered_texts) {
  OfferWaitSteps steps;
  steps.before_each_read = [&s] { return send_queued_notes(*s.parts.notes_to_phone, s.link->writer); };
  steps.on_control = [&s](const Bytes& body) { on_waiting_control(s, body); };
  steps.on_other_offer = [&s, &offered_texts](const DeviceOffer& offer) {
    publish_devices(s.parts.device_list, offer);
    auto text = fmt::format("{} {} ({:04x}:{:04x})", offer.manufacturer, offer.product, offer.vid, offer.pid);
    if (std::find(offered_texts.begin(), offered_texts.end(), text) == offered_texts.end()) {
      s.parts.log.line("el servidor ofrece: " + text);
      offered_texts.push_back(std::move(text));
    }
    auto offers = join(offered_texts, ", ");
    auto wanted = fmt::format("{:04x}:{:04x}", s.wanted.first, s.wanted.second);
    publish_status(
        s.parts.events, *s.parts.status,
        StatusLine{.text = fmt::format("Conectado con el servidor. Ofrece: {}. Esperando el dispositivo elegido ({})…",
                                       offers, wanted),
                   .key = "main.status.otherOffers",
                   .values = {{"offers", offers}, {"wanted", wanted}}},
        true);
  };
  co_return co_await wait_for_wanted_offer(s, steps);
}

asio::awaitable<core::Result<Bytes>> read_descriptor_dump(LinkConnection& link) {
  for (;;) {
    auto frame = co_await read_server_message(link);
    if (!frame) co_return std::unexpected(frame.error());
    if (!frame->is_control() && frame->tag == record_size::descriptor_dump) co_return std::move(frame->body);
  }
}

core::Result<up::DescriptorSummary> parse_dump(const Bytes& content) {
  auto raw = decompress_record(content, record_size::descriptor_dump);
  if (!raw) return core::fail(core::Errc::invalid, "volcado de descriptores ilegible");
  auto tree = up::trim_descriptor_tree(ByteView(*raw).subspan(descriptor_dump_header));
  auto summary = up::parse_device_descriptors(tree);
  if (!summary) return std::unexpected(up::descriptor_tree_error(summary.error()));
  return std::move(*summary);
}

}  // namespace

std::string_view speed_name(int code) {
  static constexpr std::string_view names[] = {"Unknown", "Low", "Full", "High", "Wireless", "Super", "SuperPlus"};
  if (code < 0 || code > 6) return names[0];
  return names[code];
}

std::string meta_payload(const DeviceOffer& offer, DeviceId wanted, std::string_view server_name,
                         std::string_view server) {
  return fmt::format(
      "{{\"name\":{},\"meta\":{},\"server\":{}}}",
      core::json_escape_into(offer.product.empty() ? std::string_view("Mando") : offer.product),
      core::json_escape_into(fmt::format("{} \u00b7 {:04x}:{:04x}", offer.manufacturer, wanted.first, wanted.second)),
      core::json_escape_into(server_name.empty() ? server : server_name));
}

namespace {

// Set when a step ends the session: the result the session ends with.
using SessionEnd = std::optional<core::Result<void>>;

SessionEnd reconnect_for_switch(const core::Log& log) {
  log.line("cambio de dispositivo pedido: se reconecta");
  return core::Result<void>{};
}

// Connect. The generation is read first, so a switch made while connecting is not lost, and
// notes left from an earlier session go before the login queues this link's own.
asio::awaitable<SessionEnd> connect_session(SessionState& s) {
  using namespace asio::experimental::awaitable_operators;
  s.seen_generation = s.parts.cells->switch_generation();
  clear_phone_queue(*s.parts.notes_to_phone);
  auto connected = co_await (connect_to_server(s.server, s.pc_name, s.parts.connect, s.options.handshake) ||
                             s.parts.cells->wait_for_switch(s.seen_generation));
  if (connected.index() == 1) co_return reconnect_for_switch(s.parts.log);
  auto& link = std::get<0>(connected);
  if (!link) {
    // Given up while connecting (an ignored knock goes back to the server the bridge had): the
    // next pass goes at once to whatever is current now.
    if (s.parts.cells->current_server() != s.server) co_return core::Result<void>{};
    co_return std::unexpected(std::move(link.error()));
  }
  s.link.emplace(std::move(*link));
  co_return std::nullopt;
}

// Start, then wait for the wanted device, for as long as the user lets it take.
asio::awaitable<SessionEnd> choose_device(SessionState& s) {
  using namespace asio::experimental::awaitable_operators;
  if (auto started = co_await send_start_message(s.link->writer); !started) co_return started;
  clear_device_list(*s.parts.device_list.offered_devices);
  s.wanted = s.parts.cells->selected_device_value();

  std::vector<std::string> offered_texts;
  auto waited = co_await (s.parts.cells->wait_for_switch(s.seen_generation) || wait_for_wanted(s, offered_texts));
  if (waited.index() == 0) co_return reconnect_for_switch(s.parts.log);
  // The attachment's pump plays the microphone from here on, with a player of its own.
  s.mic.reset();
  auto offer = std::get<1>(std::move(waited));
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  s.offer = std::move(*offer);
  co_return std::nullopt;
}

// Device chosen: its descriptors, its speed and the device the local server exports.
asio::awaitable<SessionEnd> describe_device(SessionState& s) {
  publish_devices(s.parts.device_list, s.offer);
  s.token = s.offer.token;
  s.parts.log.line(fmt::format("dispositivo: {} {} (token {:#x})", s.offer.manufacturer, s.offer.product, s.token));
  const Bytes ask = build_header_message(link_type::device_header, s.token);
  if (auto asked = co_await write_wire_frame(s.link->writer, ask); !asked) co_return asked;
  auto dump = co_await bounded_wait(read_descriptor_dump(*s.link), *s.options.clock, s.options.descriptor_limit,
                                    *s.parts.cells, s.seen_generation);
  if (std::holds_alternative<Switched>(dump)) co_return reconnect_for_switch(s.parts.log);
  if (std::holds_alternative<TimedOut>(dump))
    co_return failure(
        core::Errc::timeout,
        fmt::format("el móvil no mandó el volcado de descriptores en {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(s.options.descriptor_limit).count()));
  auto& content = std::get<0>(dump);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto summary = parse_dump(*content);
  if (!summary) co_return std::unexpected(std::move(summary.error()));

  int speed = offered_device_kind(*s.parts.device_list.offered_devices, s.wanted.first, s.wanted.second);
  if (speed == no_speed) speed = up::SpeedFull;
  if (speed != up::SpeedFull)
    s.parts.log.line(
        fmt::format("dispositivo: velocidad {}, según el móvil (que es quien lo tiene enchufado)", speed_name(speed)));
  s.exported = up::build_exported_device(*summary, static_cast<std::uint32_t>(speed));

  publish_kept(s.parts.events, *s.parts.meta, "meta", meta_payload(s.offer, s.wanted, s.server_name, s.server));
  publish_status(
      s.parts.events, *s.parts.status,
      StatusLine{.text = "Mando disponible. Adjuntándolo por USB/IP (vhci-hcd)…", .key = "main.status.attaching"},
      true);
  co_return std::nullopt;
}

// The local USB/IP server, the attach, and one attachment after another.
asio::awaitable<core::Result<void>> serve_device_body(SessionState& s) {
  auto clock = s.options.clock;
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = open_local_usbip_server(executor, s.usbip_port);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  ListenerCloser closer{*acceptor};
  auto local = acceptor->local_endpoint();
  s.usbip_port = local.port();  // port 0 asks the system for one: the attach goes where it is
  s.parts.log.line(fmt::format("USB/IP en {}:{}", local.address().to_string(), local.port()));
  s.attaches->spawn(core::own_strand(executor),
                    usbip_attach(s.parts.usbip, s.attached_port, s.options.first_attach_delay, s.usbip_port, clock,
                                 s.seen_generation));

  auto served = co_await serve_local_usbip(
      *acceptor, s.exported, *s.parts.cells, s.seen_generation,
      [&s](asio::ip::tcp::socket connection) { return attachment_cycle(s, std::move(connection)); }, clock,
      s.parts.log);
  if (auto* ended = std::get_if<core::Result<void>>(&served)) co_return std::move(*ended);

  s.parts.log.line("cambio de dispositivo pedido: se suelta el actual y se reconecta");
  co_await usbip_detach(s.parts.usbip, take_attached_port(s.attached_port), s.parts.cells->switch_generation());
  publish_status(s.parts.events, *s.parts.status, switching_status(), true);
  co_return core::Result<void>{};
}

// The attaches end before the device is let go, so none attaches it after the release; it is
// released however the session ended, a stop's included.
asio::awaitable<core::Result<void>> serve_device(SessionState& s) {
  core::TaskGroup attaches(s.parts.log);
  s.attaches = &attaches;
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto serving = serve_device_body(s);
  auto owned = core::owning_tasks(attaches, std::move(serving));
  std::exception_ptr stopped;
  core::Result<void> result;
  try {
    result = co_await std::move(owned);
  } catch (...) {
    stopped = std::current_exception();
  }
  s.attaches = nullptr;
  if (auto attached = take_attached_port(s.attached_port)) {
    auto detach = usbip_detach(s.parts.usbip, attached);
    co_await std::move(detach);
  }
  if (stopped) std::rethrow_exception(stopped);
  co_return result;
}

}  // namespace

asio::awaitable<core::Result<void>> bridge_session_loop(std::string server, std::string pc_name, SessionParts parts,
                                                        std::uint16_t usbip_port, SessionOptions options) {
  SessionState s{.server = std::move(server),
                 .pc_name = std::move(pc_name),
                 .parts = std::move(parts),
                 .usbip_port = usbip_port,
                 .options = std::move(options)};
  if (auto ended = co_await connect_session(s)) co_return std::move(*ended);
  ActiveSession active(*s.parts.signals);
  if (s.options.phone_event_handler) s.options.on_phone_event = s.options.phone_event_handler();
  s.parts.log.line("conectado con " + s.server);
  publish_status(s.parts.events, *s.parts.status,
                 StatusLine{.text = fmt::format("Conectado con el servidor {}. Esperando al mando…", s.server),
                            .key = "main.status.waitingPad",
                            .values = {{"server", s.server}}},
                 true);

  if (auto ended = co_await choose_device(s)) co_return std::move(*ended);
  if (auto ended = co_await describe_device(s)) co_return std::move(*ended);
  co_return co_await serve_device(s);
}

}  // namespace larkspool::client_vh
