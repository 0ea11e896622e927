// Claim and attachment cycle.
#include "client-vh/runtime/attachment_cycle.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/context/bounded_wait.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/runtime/offer_wait.h"
#include "core/async/task.h"
#include "core/clocks/unix_clock.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

using asio::ip::tcp;

// Clears the attachment flag and stamps the end however the attachment ends, a drop included.
struct ActiveAttachment {
  explicit ActiveAttachment(BridgeSignals& signals) : signals(signals) { signals.attachment_active.exchange(true); }
  void end() {
    // The cycle calls end() itself and the destructor calls it again; the guard keeps the second
    // call from stamping a later time or clearing the flag twice.
    if (ended) return;
    ended = true;
    signals.attachment_active.exchange(false);
    signals.last_attachment_end.store(core::unix_now());
  }
  ~ActiveAttachment() { end(); }
  BridgeSignals& signals;
  bool ended = false;
};

long long whole_seconds(std::chrono::milliseconds d) {
  // Drops the fraction: 1500 ms gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Keeps the cause's code, so a timeout or a refusal can still be told apart under the "claim"
// label.
core::Error claim_error(const core::Error& cause) { return wrap_error(cause.code, "claim", cause); }

// The grant's value: its u32 at offset 25, 0 when the message is too short to hold it.
asio::awaitable<core::Result<std::uint32_t>> wait_for_grant(LinkConnection& link) {
  for (;;) {
    auto frame = co_await read_server_message(link);
    if (!frame) co_return std::unexpected(frame.error());
    const auto& body = frame->body;
    // Anything but a grant is skipped, and the empty check must come before body[0]. The loop sets
    // no time limit of its own, so callers wrap it in a bounded wait.
    if (!frame->is_control() || body.empty() || body[0] != session_type::grant) continue;
    // 29 is offset 25 plus the four bytes of the value. The 0 returned here goes through the
    // caller's token comparison like any other value.
    if (body.size() < 29) co_return 0u;
    // Little-endian: bytes 78 56 34 12 (hex) from offset 25 give 0x12345678. The top byte is made
    // unsigned before its shift, so 0x80 and above never lands in the sign bit of an int.
    co_return static_cast<std::uint32_t>(body[25] | (body[26] << 8) | (body[27] << 16)) |
        (static_cast<std::uint32_t>(body[28]) << 24);
  }
}

// Gives the device back (0x23 again) and shuts the link's writer; failures do not matter here,
// but a peer that takes nothing must not hold the session.
asio::awaitable<void> release_device(SessionState& s) {
  using namespace asio::experimental::awaitable_operators;
  // The link is reset at the end, so a second call finds nothing to release and the next cycle
  // opens a new one.
  if (!s.link) co_return;
  // Whichever finishes first cancels the other, so giving the device back takes at most about
  // release_limit.
  co_await (send_device_message(s.link->writer, s.token) || s.options.clock->sleep_for(s.options.release_limit));
  (void)s.link->writer.stream->shutdown();
  s.link.reset();
}

asio::awaitable<ImportOutcome> end_by_switch(SessionState& s) {
  // Taking the port out of the session hands it to this detach. The outcome carries no error,
  // because a switch is not a failure.
  co_await usbip_detach(s.parts.usbip, take_attached_port(s.attached_port), s.parts.cells->switch_generation());
  publish_status(s.parts.events, *s.parts.status, switching_status(), true);
  co_return ImportOutcome(core::Result<void>{});
}

ImportOutcome end_session(core::Error error) {
  return ImportOutcome(core::Result<void>(std::unexpected(std::move(error))));
}

}  // namespace

StatusLine switching_status() {
  return StatusLine{.text = "Cambiando de dispositivo…", .key = "main.status.switching"};
}

std::string describe_attachment_end(const core::Result<AttachmentEnd>& end) {
  // An error is printed with its whole chain of causes, while a normal end gives only its name.
  if (!end) return "Err(" + error_chain(end.error()) + ")";
  switch (*end) {
    case AttachmentEnd::Driver: return "Ok(Driver)";
    case AttachmentEnd::Dropped: return "Ok(Dropped)";
    case AttachmentEnd::Server: return "Ok(Server)";
    case AttachmentEnd::Switch: return "Ok(Switch)";
  }
  // Reached only by a value outside the four enumerators.
  return "Ok(?)";
}

asio::awaitable<ImportOutcome> attachment_cycle(SessionState& s, tcp::socket import_connection) {
  auto& clock = *s.options.clock;

  // A link: the session's own for the first attachment, a fresh one after that.
  if (!s.link) {
    auto link = co_await connect_to_server(s.server, s.pc_name, s.parts.connect, s.options.handshake);
    if (!link) co_return end_session(std::move(link.error()));
    // Stored in the session before the start message goes out, because the offer wait and
    // release_device both work on the session's link.
    s.link.emplace(std::move(*link));
    if (auto started = co_await send_start_message(s.link->writer); !started)
      co_return end_session(std::move(started.error()));
    // The chosen device's offer again; the session's first offer and its token stay.
    auto offered = co_await bounded_wait(wait_for_wanted_offer(s, {}), clock, s.options.reoffer_limit, *s.parts.cells,
                                         s.seen_generation);
    if (std::holds_alternative<Switched>(offered)) {
      // Uses the token of the session's first offer, since this repeated offer does not replace
      // it.
      co_await release_device(s);
      co_return co_await end_by_switch(s);
    }
    if (std::holds_alternative<TimedOut>(offered))
      co_return end_session(
          core::Error{core::Errc::timeout,
                      fmt::format("el servidor no volvió a ofrecer {:04x}:{:04x} en {} s", s.wanted.first,
                                  s.wanted.second, whole_seconds(s.options.reoffer_limit)),
                      {}});
    // Switched and TimedOut have already returned, so the variant can only hold the wait's own
    // result here.
    if (auto& result = std::get<0>(offered); !result) co_return end_session(std::move(result.error()));
  }

  // Claim. The session's detach guard detaches the device from the kernel's vhci when this fails.
  if (auto claimed = co_await send_device_message(s.link->writer, s.token); !claimed)
    co_return end_session(claim_error(claimed.error()));
  // The claim is already sent, so a switch seen during this wait has to give the device back
  // before detaching.
  auto grant = co_await bounded_wait(wait_for_grant(*s.link), clock, s.options.claim_limit, *s.parts.cells,
                                     s.seen_generation);
  if (std::holds_alternative<Switched>(grant)) {
    co_await release_device(s);
    co_return co_await end_by_switch(s);
  }
  if (std::holds_alternative<TimedOut>(grant))
    co_return end_session(claim_error(
        core::Error{core::Errc::timeout,
                    fmt::format("el servidor no concedió el mando en {} s", whole_seconds(s.options.claim_limit)),
                    {}}));
  auto& granted = std::get<0>(grant);
  if (!granted) co_return end_session(claim_error(granted.error()));
  // The grant must echo the token just sent. A grant shorter than 29 bytes arrives as 0, so with a
  // token of 0x5 the error reads 0x0 against 0x5.
  if (*granted != s.token)
    co_return end_session(claim_error(core::Error{
        core::Errc::refused, fmt::format("el grant devolvió {:#x} en vez del token {:#x}", *granted, s.token), {}}));

  // The attachment.
  publish_status(s.parts.events, *s.parts.status, "", true);
  // A starting value only; the runner's result replaces it.
  core::Result<AttachmentEnd> end = AttachmentEnd::Server;
  {
    // The inner scope ends the active mark before the device is given back, so the time spent on
    // the release is not counted as attachment.
    ActiveAttachment active(*s.parts.signals);
    AttachmentRunner runner = s.options.attachment ? s.options.attachment : attachment_runner();
    // The import connection moves into the runner and is gone for this cycle, but the link is
    // still the session's. It must stay in place until the runner returns, which is why the
    // release comes after.
    AttachmentInput input{std::move(import_connection), *s.link, s.token, s.seen_generation, s.parts.attachment};
    end = co_await runner(std::move(input));
    s.parts.log.line("adjunto terminado: " + describe_attachment_end(end));
    active.end();
  }
  // Runs for every kind of end, errors included, and before the branches below, so none of them
  // has to release the device itself.
  co_await release_device(s);

  // Either way the import's connection is gone and the phone session goes on: the device is
  // attached again through a new import.
  if (end && (*end == AttachmentEnd::Driver || *end == AttachmentEnd::Dropped)) {
    publish_status(s.parts.events, *s.parts.status,
                   *end == AttachmentEnd::Driver
                       ? StatusLine{.text = "Mando liberado por el driver. Volviendo a adjuntarlo…",
                                    .key = "main.status.releasedByDriver"}
                       : StatusLine{.text = "La conexión USB/IP mandó una orden no válida. Volviendo a adjuntarlo…",
                                    .key = "main.status.badUsbipOrder"},
                   true);
    (void)take_attached_port(s.attached_port);  // the driver let it go; the next attach releases it if still listed
    // Spawned rather than awaited: the attach has a delay to wait out, and this cycle must return
    // KeepServing meanwhile so that the new import can be taken.
    s.attaches->spawn(core::own_strand(co_await asio::this_coro::executor),
                      usbip_attach(s.parts.usbip, s.attached_port, s.options.reattach_delay, s.usbip_port,
                                   s.options.clock, s.seen_generation));
    co_return ImportOutcome(KeepServing{});
  }
  // What remains after this is an end by the server or an error from the runner.
  if (end && *end == AttachmentEnd::Switch) co_return co_await end_by_switch(s);
  publish_status(s.parts.events, *s.parts.status,
                 StatusLine{.text = "Servidor desconectado. Reintentando…", .key = "main.status.serverGone"}, false);
  co_await usbip_detach(s.parts.usbip, take_attached_port(s.attached_port), s.parts.cells->switch_generation());
  // Both remaining ends reach the caller as link_lost; the runner's own error is found only in the
  // log line written above.
  co_return end_session(core::Error{core::Errc::link_lost, "sesión con el servidor terminada", {}});
}

}  // namespace larkspool::client_vh
