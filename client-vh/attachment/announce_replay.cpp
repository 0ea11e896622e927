// The announce sequence.
#include "client-vh/attachment/announce_replay.h"

#include <cstdlib>

#include <fmt/format.h>

#include "client-vh/attachment/haptics/gip_rumble.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {
using namespace std::chrono_literals;
// Listens to the completion broadcast until the driver's own SET_CONFIGURATION turns up, then
// sends the sequence one request at a time. Each request is written to the link and entered in the
// pending table under its our_seq, and the same broadcast later brings its completion. The
// receiver must be subscribed before the relay starts, or the triggering completion could be
// missed.
constexpr auto step_wait = 5s;
}  // namespace

const std::array<AnnounceStep, 5> announce_sequence = {{
    {"SET_INTERFACE(1, alt 0)", {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {"GET_DESCRIPTOR(dispositivo, 64)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}},
    {"GET_DESCRIPTOR(dispositivo, 18)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}},
    {"SET_CONFIGURATION(1)", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"SET_INTERFACE(1, alt 0)", {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
}};

// A valid current value settles it even when it says off: "0" there beats "1" in the older name.
bool announce_kick_from(const char* current, const char* older) {
  const char* value = current;
  if (value == nullptr || !core::is_valid_utf8(value)) value = older;
  return value != nullptr && std::string_view(value) == "1";
}

asio::awaitable<core::Result<void>> announce_replay_task(CompletionReceiver completions,
                                                         std::shared_ptr<SetConfigWatch> set_config_watch,
                                                         std::shared_ptr<SharedLinkWriter> writer,
                                                         std::shared_ptr<PendingTable> pending, std::uint32_t device_id,
                                                         std::shared_ptr<core::AwaitingClock> clock, core::Log log) {
  std::int32_t trigger_status = 0;
  for (;;) {
    auto item = co_await completions.recv();
    if (std::holds_alternative<core::Closed>(item)) co_return core::Result<void>{};
    auto* done = std::get_if<UrbCompletion>(&item);
    // Other items are skipped. The watch holds just the latest our_seq, so the completion of a
    // superseded SET_CONFIGURATION does not start the sequence.
    if (done != nullptr && set_config_watch_holds(*set_config_watch, done->our_seq)) {
      trigger_status = done->status;
      break;
    }
  }
  log.line(fmt::format("puente: SET_CONFIGURATION del driver completado (status {}); arranca la secuencia de anuncio",
                       trigger_status));

  for (const auto& step : announce_sequence) {
    std::uint32_t our_seq = 0;
    {
      // The table stays locked from before the send until the entry is in, so no other holder can
      // look for this request while it is sent but unregistered.
      auto table = co_await pending->lock.lock();
      auto writing = co_await writer->lock.lock();
      auto sent = co_await submit_control_urb(*writer->writer, device_id, step.setup, {});
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      our_seq = static_cast<std::uint32_t>(*sent);
      // The last two setup bytes are the length, low byte first: 0x40, 0x00 gives 64. The top bit
      // of the first byte is the direction, 1 for 0x80 and 0 for 0x01.
      std::uint16_t length = core::get_le16(&step.setup[6]);
      auto inserted = insert_pending_urb(pending->value,
                                         PendingUrb{*sent, next_injected_seqnum(pending->value), our_seq, length,
                                                    static_cast<std::uint32_t>(step.setup[0] >> 7)});
      if (!inserted)
        co_return core::fail(core::Errc::invalid,
                             "correlación (inyectada): " + describe_pending_error(inserted.error()));
      writing.release();
    }
    // Both locks are released by now; holding the table here would stall its other users for up to
    // five seconds.
    auto status = co_await await_completion(*clock, step_wait, completions, our_seq);
    if (!status) {
      log.line(fmt::format("puente: {} inyectado → sin completion en 5 s; se abandona la secuencia", step.name));
      co_return core::Result<void>{};
    }
    // A non-zero status is logged and the sequence goes on; a missing completion is what stops it.
    log.line(fmt::format("puente: {} inyectado → status {}", step.name, *status));
  }
  co_return core::Result<void>{};
}

}  // namespace larkspool::client_vh
