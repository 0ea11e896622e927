// The URB relay and its completion handling.
#include "client-vh/attachment/urb_relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client-vh/context/cells.h"
#include "core/async/as_result.h"
#include "core/big_endian.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "usbip-protocol/urb.h"
#include "usbip-protocol/wire.h"

namespace larkspool::client_vh {

namespace {

namespace up = usbip_protocol;
using core::as_result;
constexpr std::uint32_t transfer_request_type = 0x12;

core::Error format_error(std::string field, std::uint32_t value) {
  return up::to_error(up::BridgeError{up::WireError{up::InvalidValue{std::move(field), value}}});
}

core::Result<RelayEnd> driver_fault(core::Error error) { return RelayEnd{std::move(error)}; }

// What the socket takes at once is handed over on the spot: an asynchronous write that is done at
// once still resumes its task through the scheduler, whose hand-off wakes the other worker, and
// the task waits for that one to be given a core. Only a rest the socket cannot take waits for it.
asio::awaitable<core::Result<void>> write_to_driver(asio::ip::tcp::socket& socket, ByteView bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or an error the asynchronous write reports as its own
    }
  }
  if (sent == bytes.size()) co_return core::Result<void>{};
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + sent, bytes.size() - sent), as_result);
  (void)n;
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return core::Result<void>{};
}

// Sends one driver URB to the phone; the correlation id of the link request.
asio::awaitable<core::Result<std::uint64_t>> forward(MessageWriter& writer, std::uint32_t device_id,
                                                     const up::CmdSubmit& cmd, ByteView out_data) {
  if (cmd.ep == 0) co_return co_await submit_control_urb(writer, device_id, cmd.setup, out_data);
  auto endpoint = static_cast<std::uint8_t>(cmd.ep);
  if (cmd.direction == 0) co_return co_await submit_transfer_urb(writer, device_id, endpoint, out_data);
  Bytes payload = build_transfer_payload(static_cast<std::uint8_t>(endpoint | 0x80), transfer_kind_in,
                                         cmd.buffer_length(), {});
  co_return co_await send_link_request(writer, transfer_request_type, 0, device_id, payload);
}

}  // namespace

std::optional<DecodedCompletion> decode_urb_completion(ByteView m) {
  if (m.empty()) return std::nullopt;
  DecodedCompletion c;
  c.type = m[0];
  if (c.type == control_completion_type) {
    if (m.size() < 49) return std::nullopt;
    c.our_pointer = core::get_le64(m.data() + 17);
    c.status = static_cast<std::int32_t>(core::get_le32(m.data() + 41));
    auto length = core::get_le32(m.data() + 45);
    // A length the message cannot hold gives no data at all.
    if (length != 0 && std::uint64_t{49} + length <= m.size()) c.data = m.subspan(49, length);
    return c;
  }
  if (c.type == transfer_completion_type) {
    if (m.size() < 37) return std::nullopt;
    c.our_pointer = core::get_le64(m.data() + 17);
    auto value = static_cast<std::int32_t>(core::get_le32(m.data() + 33));
    if (value < 0) {
      c.status = value;
    } else {
      c.reported_length = static_cast<std::uint32_t>(value);
      c.data = m.subspan(37, std::min<std::size_t>(c.reported_length, m.size() - 37));
    }
    return c;
  }
  return std::nullopt;
}

asio::awaitable<core::Result<RelayEnd>> urb_relay_task(asio::ip::tcp::socket& local,
                                                       std::shared_ptr<LocalWriter> local_writer,
                                                       std::shared_ptr<SharedLinkWriter> link_writer,
                                                       std::shared_ptr<PendingTable> pending,
                                                       std::shared_ptr<SetConfigWatch> set_config_watch,
                                                       std::uint32_t device_id) {
  for (;;) {
    std::array<std::uint8_t, up::usbip_header_size> header{};
    auto [read_ec, read_n] = co_await asio::async_read(local, asio::buffer(header), as_result);
    (void)read_n;
    if (read_ec) co_return RelayEnd{};  // the driver went away between commands

    std::uint32_t command = core::get_be32(header.data());
    if (command == up::usbip_command::cmd_unlink) {
      std::uint32_t target = core::get_be32(header.data() + 20);
      // The pending table is held until the reply is out, so a completion the pump took first is
      // answered before this RET_UNLINK, and one it has not taken is never answered at all.
      auto table = co_await pending->lock.lock();
      bool was_pending = unlink_pending_urb(pending->value, target);
      auto writing = co_await local_writer->lock.lock();
      const Bytes reply = up::build_ret_unlink(std::span<const std::uint8_t, 4>(header.data() + 4, 4),
                                               was_pending ? unlinked_status : 0);
      if (auto written = co_await write_to_driver(local, reply); !written)
        co_return driver_fault(std::move(written.error()));
      continue;
    }
    if (command != up::usbip_command::cmd_submit) co_return driver_fault(format_error("command", command));

    auto cmd = up::parse_cmd_submit(header);
    if (!cmd) co_return driver_fault(std::move(cmd.error()));
    Bytes out_data;
    if (cmd->direction == 0 && cmd->buffer_length() > 0) {
      // More than one link message can carry is no request a pad makes.
      if (cmd->buffer_length() > max_body - link_header_size - 13)
        co_return driver_fault(format_error("transfer_buffer_length", cmd->buffer_length()));
      out_data.resize(cmd->buffer_length());
      auto [data_ec, data_n] = co_await asio::async_read(local, asio::buffer(out_data), as_result);
      (void)data_n;
      if (data_ec == asio::error::eof) co_return driver_fault(early_eof());
      if (data_ec) co_return driver_fault(link_io_error(data_ec));
    }

    auto table = co_await pending->lock.lock();
    std::uint64_t our_pointer = 0;
    {
      auto writing = co_await link_writer->lock.lock();
      auto sent = co_await forward(*link_writer->writer, device_id, *cmd, out_data);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      our_pointer = *sent;
    }
    auto our_seq = static_cast<std::uint32_t>(our_pointer);
    if (cmd->ep == 0 && std::equal(cmd->setup.begin(), cmd->setup.end(), std::begin(set_configuration_1)))
      set_config_watch->set(our_seq);
    auto inserted = insert_pending_urb(
        pending->value, PendingUrb{our_pointer, cmd->seqnum, our_seq, cmd->buffer_length(), cmd->direction, cmd->ep});
    if (!inserted)
      co_return driver_fault(
          core::Error{core::Errc::invalid, "correlación: " + describe_pending_error(inserted.error()), {}});
  }
}

asio::awaitable<core::Result<CompletionVerdict>> handle_urb_completion(CompletionRoute& route, ByteView message) {
  auto completion = decode_urb_completion(message);
  if (!completion) co_return CompletionVerdict::Continue;

  auto table = co_await route.pending->lock.lock();
  auto entry = take_pending_urb(route.pending->value, completion->our_pointer);
  if (!entry) co_return CompletionVerdict::Continue;  // unknown or unlinked: no reply, no trace
  if (is_injected_seqnum(entry->seqnum)) {
    table.release();
    route.completions.send(UrbCompletion{entry->our_seq, completion->status});
    co_return CompletionVerdict::Continue;
  }
  // The driver's write half is taken before the table goes, so an unlink of this request waits
  // until its reply is out.
  auto writing = co_await route.local->lock.lock();
  table.release();

  if (set_config_watch_holds(*route.set_config_watch, entry->our_seq))
    route.completions.send(UrbCompletion{entry->our_seq, completion->status});

  const bool in = entry->direction == 1;
  const bool ok = completion->status >= 0;
  // Never more than the driver asked for: it writes the data into a buffer of that size.
  ByteView data = in && ok ? completion->data.first(
                                 std::min<std::size_t>(completion->data.size(), entry->transfer_buffer_length))
                           : ByteView{};
  // Pad reports come on the interrupt endpoint; a descriptor that happens to start like one is
  // neither tracked nor blanked.
  const bool pad_report = in && ok && entry->endpoint != 0 && data.size() >= 4;
  const std::uint64_t arrival = in && ok ? (route.now_us ? route.now_us() : client_vh::link_clock_us()) : 0;

  std::uint32_t actual = 0;
  if (ok) {
    if (in) {
      actual = static_cast<std::uint32_t>(data.size());
    } else if (completion->type == transfer_completion_type) {
      actual = std::min(completion->reported_length, entry->transfer_buffer_length);
    }
  }
  Bytes reply = up::build_ret_submit(entry->seqnum, completion->status, actual, data);
  if (pad_report && route.blank_input_report) route.blank_input_report(std::span(reply).subspan(up::usbip_header_size));
  if (auto written = co_await write_to_driver(*route.local->socket, reply); !written)
    co_return std::unexpected(std::move(written.error()));
  writing.release();

  // The statistics and the report's tracking once the reply is out: the driver does not wait for
  // them (with the window open, the tracking builds and sends the page's pad event).
  if (in && ok) {
    route.clock_state->with(
        [&](ClockState& state) { note_completion_arrival(state, completion->our_pointer, arrival); });
    if (pad_report && route.on_input_report) route.on_input_report(data);
  }

  if (in) {
    route.consecutive_failures = ok ? 0 : route.consecutive_failures + 1;
    if (route.consecutive_failures > max_input_failures) {
      route.log.line(
          fmt::format("servidor: {} entradas seguidas con error (status {}); el mando parece dormido o "
                      "ausente. Soltando para reconectar.",
                      route.consecutive_failures, completion->status));
      co_return CompletionVerdict::PadAsleep;
    }
  }
  co_return CompletionVerdict::Continue;
}

}  // namespace larkspool::client_vh
