// The start of the streaming host: identity, machine facts, configuration, stores, the running
// host's parts, channels, listeners, TLS, then the host's tasks, in that fixed order. Only the
// identity, a bind and the TLS configuration can make it fail.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "core/settings/settings_store.h"
#include "platform/options.h"
#include "stream-contract/host_event.h"
#include "stream-host/desktop/desktop_session.h"
#include "stream-host/rendezvous/rendezvous_client.h"
#include "stream-host/service/nvhttp_listener.h"
#include "stream-host/start/host_parts.h"
#include "stream-host/start/public_ip.h"
#include "stream-host/state/host_status.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::stream_host {

// What the program's start hands the host (the rendezvous server, the echo services, the video's
// diagnosis switches, the sessions it runs) and the ports and address to use. Unset, the host
// reaches nowhere outside.
struct StartOptions {
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  std::optional<std::uint16_t> rtsp_port;
  // 0 binds a free port; RTSP SETUP tells the client the one bound.
  std::optional<std::uint16_t> video_port;
  std::optional<std::uint16_t> control_port;
  std::optional<std::uint16_t> audio_port;
  std::optional<asio::ip::address> local_ip;  // skips the route probe
  NvhttpOptions nvhttp;
  RendezvousOptions rendezvous;  // the remote-access client's server, clock, observer and reconnect waits
  std::vector<std::string> public_ip_services;  // asked in order for the public address; none: nobody
  std::string https_ca_file;                    // trusts those services through this file alone when given
  std::optional<std::string> computer_name;     // the PC's name the start was given (COMPUTERNAME)
  stream_contract::VideoDiagnosis video_diagnosis;
  // The sessions the host runs: the program hands desktop_sessions() on what it owns for them.
  // Always given.
  SessionRunner sessions;
  // Where an application's bare program name is looked for (folders separated by ':'): the PATH
  // the program's start read. Empty: only absolute paths and URLs start.
  std::string search_path;
  // The program's settings store, read once at the start. Always given: the host makes no store of
  // its own.
  std::shared_ptr<core::SettingsStore> settings;
  // Where the data folder is, for the host's own stores (its identity, paired clients, apps): the
  // places the program's start read. Always given: the host never guesses them.
  std::optional<core::DataPlaces> data;
  // Where the seal key of the host's identity is: the config folder of the platform options the
  // program's start read. Always given, as the data places.
  std::optional<platform::PlatformOptions> seal;
  // Where config.ini is read again for the input switches, off the runtime. Always given.
  std::shared_ptr<core::BlockingPool> blocking_pool;
  // What the person refused and the asks waiting for them: whoever starts the host hands the same
  // ledger to each start, so no start forgets a refusal. None: this start keeps its own.
  std::shared_ptr<PairingLedger> pairing_ledger;
};

using PinRequestReceiver = core::MpscReceiver<PinRequest>;

struct StartedHost {
  // The listeners, the input switches' reread, the home addresses' watch, the remote client.
  std::vector<std::shared_ptr<TaskHandle>> tasks;
  std::shared_ptr<HostHandle> handle;
  std::shared_ptr<TaskHandle> session_runtime;  // the sessions it was handed
  // The public address lookup's thread; dropping it joins the thread (blocking: off the runtime).
  std::shared_ptr<PublicIpLookup> public_ip;
  PinRequestReceiver pin_requests;
  stream_contract::HostEventReceiver host_events;
  ServerEventReceiver server_events;
  HostStatus status;
};

using StartResult = core::Expected<StartedHost, HostError>;

// Runs on the calling executor; tasks are spawned on it, the session runtime among them. The host's
// lines (its stores, listeners, lookups and runtime) go to `log`. Throws std::invalid_argument when
// the settings store, the blocking pool, the data places, the seal key's places or the sessions are
// missing.
asio::awaitable<StartResult> start_streaming_host(StartOptions options, core::Log log);

// A listener on 0.0.0.0:port, or "host.error.bind" with the system's text.
core::Expected<asio::ip::tcp::acceptor, HostError> bind_listener(const asio::any_io_executor& executor,
                                                                 std::uint16_t port);

// The address of the interface that leads to the internet (a UDP connect sends nothing);
// 127.0.0.1 when there is no route.
asio::ip::address probe_local_ip();

// Where a client on the home network reaches the host, "<address>:<port>" each: the address the
// system sends from first, then every other IPv4 address of the adapters that are up with their link;
// loopback only when there is no other.
std::vector<std::string> client_addresses(const asio::ip::address& local_ip, std::uint16_t port);

// The 6-byte hardware address of the adapter holding `address`, lower-case hex joined by ":";
// "00:00:00:00:00:00" when none.
std::string hardware_address_of(const asio::ip::address& address);

}  // namespace larkspool::stream_host
