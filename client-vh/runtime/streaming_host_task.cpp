// The streaming host task: the host's life on the bridge's parts.
#include "client-vh/runtime/streaming_host_task.h"

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/link_store.h"
#include "core/net/endpoint_text.h"
#include "stream-host/life/host_lines.h"
#include "stream-host/state/private_address.h"

namespace larkspool::client_vh {

namespace sh = stream_host;

namespace {

constexpr std::uint16_t phone_server_port = 7575;

// A device that talks to the host from the home network is the controller server to use.
void follow_phone_knock(BridgeSignals& signals, KnockSlot& knock, LinkStoreSlot& links, client_vh::SwitchCells& cells,
                        core::SteadyClock& clock, const core::Log& log, const sh::ServerEvent::RequestServed& served) {
  // A relayed peer's address is the rendezvous server's word: it never makes a phone the server.
  if (!served.peer || served.relayed || signals.session_active.load()) return;
  auto address = served.peer->address();
  if (!sh::is_private_address(address)) return;
  auto text = core::endpoint_text(address, phone_server_port);
  const auto pins = pinned_peers_text(links);
  const auto now = clock.now();
  auto current = cells.current_server();
  // While the bridge holds to its pinned phone the knock waits for the bridge's pause.
  if (auto wake = hold_knock(knock, text, current, pins, now, signals.retry_pause.load())) {
    if (*wake) signals.knock.notify_one();
    return;
  }
  if (text != current) {
    if (knocker_quiet(knock, text, pins, now)) return;
    // A knocker pushed aside by this knock, tried or not, led nowhere all the same.
    if (reached_by_knock(knock, current, cells)) quiet_knocker(knock, current, pins, now);
    log.folded(
        knock_fold_kind("puente-llamada", text),
        fmt::format("puente: {} está llamando a la puerta del host; se va a por él sin esperar a la rueda", text));
    remember_knock(knock, text, cells);
    signals.knock.notify_one();
  } else if (signals.retry_pause.load()) {
    signals.knock.notify_one();
  }
}

}  // namespace

void publish_pending_admission(UiEventSender& events, const std::vector<sh::PendingAdmissionView>& waiting) {
  events.send(UiEvent{"pending", sh::pending_admission_json(waiting)});
}

asio::awaitable<void> streaming_host_task_with(HostTaskParts parts, HostTaskOptions options) {
  sh::HostLifeParts life{
      .slot = parts.host_slot,
      .tell_page =
          [events = parts.events](const char* event, std::string json) {
            events.send(UiEvent{event, std::move(json)});
          },
      .request_served =
          [signals = parts.signals, knock = parts.knock, links = parts.link_store, cells = parts.cells,
           clock = options.clock, log = parts.log](const sh::ServerEvent::RequestServed& served) {
            follow_phone_knock(*signals, *knock, *links, *cells, *clock, log, served);
          },
      .settings = parts.settings,
      .blocking_pool = parts.blocking_pool,
      .data = parts.places.data,
      .seal = parts.places.platform,
      .log = parts.log,
  };
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto running = sh::run_host_life(std::move(life), std::move(static_cast<sh::HostLifeOptions&>(options)));
  co_await std::move(running);
}

}  // namespace larkspool::client_vh
