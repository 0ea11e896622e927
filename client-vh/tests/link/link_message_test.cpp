// Link messages on a real loopback stream: the bytes of what the PC sends, the frame reader's
// limits, and the server-message reader's handling of ticks and pings.
#include "client-vh/link/link_message.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "client-vh/link/noise_link.h"

namespace larkspool::client_vh {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs one coroutine to its end on the calling thread. The context is restarted first because an
// earlier run leaves it stopped, and get rethrows whatever escaped the task. T may be void, which
// most tests here use.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// Reads a little-endian number of the given width: bytes 0x88, 0x13 give 0x88 | 0x13 << 8 =
// 0x1388. The cast comes before the shift because a byte would otherwise be promoted to int, too
// narrow for the shifts of an 8-byte field. The caller must make sure that at + width lies within
// the buffer.
std::uint64_t le(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// The inverse of le: the cast keeps the low 8 bits of each shifted value, lowest byte first.
void put_le(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Two little-endian words, then the body. The words are written as given and never checked against
// the body, so a test can announce ten bytes and supply three.
Bytes frame_bytes(std::uint32_t word0, std::uint32_t word1, const Bytes& body) {
  Bytes out;
  put_le(out, word0, 4);
  put_le(out, word1, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A zero first word marks a control frame, whose length is in the second word. In a record the
// first word is the length and the second is the tag.
Bytes control(const Bytes& message) { return frame_bytes(0, static_cast<std::uint32_t>(message.size()), message); }

// The PC's logged-in connection and the phone's halves, over bare loopback TCP.
struct Wire {
  // Declared first so that it is destroyed last, after the streams that run on it.
  asio::io_context io;
  LinkConnection pc;
  LinkHalves phone;

  Wire() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // The blocking connect completes against the listening queue, so one thread can do both ends.
    // It has to come before accept, which would otherwise wait for a peer that never arrives.
    client.connect(acceptor.local_endpoint());
    LinkHalves pc_halves = split_tcp_stream(std::move(client));
    phone = split_tcp_stream(acceptor.accept());
    pc.reader = std::move(pc_halves.reader);
    // Just the stream is put in place, so the writer's sequence counter keeps its initial value.
    pc.writer.stream = std::move(pc_halves.writer);
  }

  // The next message the PC sent, as the phone reads it.
  awaitable<Bytes> phone_reads() {
    auto frame = co_await control_frame_reader(*phone.reader);
    // The ASSERT macros contain a plain return, which a coroutine may not have, so coroutine
    // bodies use EXPECT and guard later accesses themselves. A failed read yields an empty
    // message.
    EXPECT_TRUE(frame.has_value() && frame->is_control());
    co_return frame ? frame->body : Bytes{};
  }
};

TEST(LinkMessageHeader, LayoutIsLittleEndianWithReservedZeros) {
  // Offsets worth knowing for the checks further down: type at 0, request at 1, sequence at 5,
  // correlation id at 17, device token at 25, payload length at 29, payload from 33. Bytes 3 to 4
  // and 9 to 16 stay zero.
  Bytes m = build_link_message(LinkMessageHeader{.type = 0x0D,
                                                 .request = 0x1388,
                                                 .sequence = 0x01020304,
                                                 .correlation_id = 0x54524C4B01020304,
                                                 .device_token = 0xA1B2C3D4},
                               Bytes{9, 8, 7});
  ASSERT_EQ(m.size(), 36u);
  Bytes want = {0x0D, 0x88, 0x13, 0,    0,    0x04, 0x03, 0x02, 0x01, 0,    0,    0, 0, 0, 0, 0, 0, 0x04,
                0x03, 0x02, 0x01, 0x4B, 0x4C, 0x52, 0x54, 0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0, 9, 8, 7};
  EXPECT_EQ(m, want);
  auto h = LinkMessageHeader::parse(m);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->correlation_id, 0x54524C4B01020304u);
  // The length was not set in the header above; building the message filled it in from the three
  // payload bytes.
  EXPECT_EQ(h->payload_length, 3u);
  // One byte short of the 33-byte header, so there is nothing to parse.
  EXPECT_FALSE(LinkMessageHeader::parse(Bytes(32, 0)).has_value());
}

TEST(LinkMessages, FixedMessagesAsThePhoneReadsThem) {
  Wire w;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this whole statement, and run returns only after the coroutine has finished, so the
  // references hold.
  run(w.io, [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await send_start_message(w.pc.writer)).has_value());
    Bytes start = co_await w.phone_reads();
    EXPECT_EQ(start, build_header_message(0x09, 0));
    EXPECT_EQ(start.size(), 33u);

    EXPECT_TRUE((co_await write_wire_frame(w.pc.writer, build_header_message(0x19, 77))).has_value());
    Bytes header = co_await w.phone_reads();
    EXPECT_EQ(header[0], 0x19);
    EXPECT_EQ(le(header, 25, 4), 77u);

    EXPECT_TRUE((co_await send_device_message(w.pc.writer, 78)).has_value());
    Bytes done = co_await w.phone_reads();
    EXPECT_EQ(done.size(), 33u);
    EXPECT_EQ(done[0], 0x23);
    EXPECT_EQ(le(done, 25, 4), 78u);

    EXPECT_TRUE((co_await send_clock_probe(w.pc.writer, 0x0102030405060708)).has_value());
    Bytes probe = co_await w.phone_reads();
    // 33 header bytes plus an 8-byte value; the length field at 29 therefore reads 8.
    EXPECT_EQ(probe.size(), 41u);
    EXPECT_EQ(probe[0], 0x43);
    EXPECT_EQ(le(probe, 29, 4), 8u);
    EXPECT_EQ(le(probe, 33, 8), 0x0102030405060708u);
  }());
}

TEST(LinkMessages, PingRepliesEchoTheValueOfLongEnoughPings) {
  struct Case {
    std::size_t ping_size;
    std::uint32_t want;
  };
  // The echoed value occupies bytes 33 to 36, so a ping needs at least 37 bytes to carry it. At 36
  // bytes one is lacking and the answer is 0, while in a 45-byte ping the bytes after the value
  // are ignored. The length field of these pings stays 0, so the actual size decides.
  const Case cases[] = {{33, 0}, {36, 0}, {37, 0xDEADBEEF}, {45, 0xDEADBEEF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping_size);
    Wire w;
    Bytes ping(c.ping_size, 0);
    ping[0] = 0x0C;
    if (c.ping_size >= 37) {
      ping[33] = 0xEF, ping[34] = 0xBE, ping[35] = 0xAD, ping[36] = 0xDE;
    }
    run(w.io, [&]() -> awaitable<void> {
      EXPECT_TRUE((co_await send_ping_reply(w.pc.writer, ping)).has_value());
      Bytes reply = co_await w.phone_reads();
      EXPECT_EQ(reply.size(), 37u);
      EXPECT_EQ(reply[0], 0x0F);
      EXPECT_EQ(le(reply, 29, 4), 4u);
      EXPECT_EQ(le(reply, 33, 4), c.want);
    }());
  }
}

TEST(LinkMessages, RequestsCarrySequenceAndCorrelationId) {
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    std::array<std::uint8_t, 8> setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    const Bytes control_data = {0xAA, 0xBB};
    auto id = co_await submit_control_urb(w.pc.writer, 5, setup, control_data);
    // The id joins a fixed upper half, 0x54524C4B, to the sequence number in the lower half. The
    // first request gets sequence 1.
    EXPECT_TRUE(id.has_value() && *id == 0x54524C4B00000001u);
    Bytes m = co_await w.phone_reads();
    // 33 header bytes and the 8 setup bytes make 41, with the data directly behind them.
    EXPECT_EQ(m.size(), 41u + 2);
    EXPECT_EQ(m[0], 0x0D);
    EXPECT_EQ(le(m, 1, 2), 5000u);
    EXPECT_EQ(le(m, 5, 4), 1u);
    EXPECT_EQ(le(m, 17, 8), 0x54524C4B00000001u);
    EXPECT_EQ(le(m, 25, 4), 5u);
    EXPECT_EQ(Bytes(m.begin() + 33, m.end()), (Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0xAA, 0xBB}));

    const Bytes out_data = {1, 2, 3};
    auto out = co_await submit_transfer_urb(w.pc.writer, 5, 0x02, out_data);
    // Control and transfer requests draw on the same counter, so this one gets 2.
    EXPECT_TRUE(out.has_value() && *out == 0x54524C4B00000002u);
    Bytes t = co_await w.phone_reads();
    // The transfer payload starts with 13 bytes: endpoint at 33, direction at 37, a single byte at
    // 41 and the length at 42. Together with the header that makes 46, and OUT data follows.
    EXPECT_EQ(t.size(), 46u + 3);
    EXPECT_EQ(t[0], 0x12);
    EXPECT_EQ(le(t, 1, 2), 0u);
    EXPECT_EQ(le(t, 5, 4), 2u);
    EXPECT_EQ(le(t, 33, 4), 0x02u);  // endpoint
    EXPECT_EQ(le(t, 37, 4), 258u);   // OUT
    EXPECT_EQ(t[41], 0);
    EXPECT_EQ(le(t, 42, 4), 3u);
    EXPECT_EQ(Bytes(t.begin() + 46, t.end()), (Bytes{1, 2, 3}));

    // The sequence skips 0 when it wraps.
    w.pc.writer.next_seq = 0xFFFFFFFF;
    const Bytes in_payload = build_transfer_payload(0x81, 256, 64, ByteView());
    auto in = co_await send_link_request(w.pc.writer, 0x12, 0, 5, in_payload);
    EXPECT_TRUE(in.has_value() && *in == 0x54524C4BFFFFFFFFu);
    // 0xFFFFFFFF itself is used as a sequence number; the increment after it would give 0, so the
    // counter moves on to 1.
    EXPECT_EQ(w.pc.writer.next_seq, 1u);
    Bytes i = co_await w.phone_reads();
    EXPECT_EQ(i.size(), 46u);
    EXPECT_EQ(le(i, 33, 4), 0x81u);
    EXPECT_EQ(le(i, 37, 4), 256u);
    // For an IN transfer the length is the amount asked for, 64 here, although the message carries
    // no data and ends at 46 bytes.
    EXPECT_EQ(le(i, 42, 4), 64u);
    auto next = co_await send_link_request(w.pc.writer, 0x12, 0, 5, ByteView());
    EXPECT_TRUE(next.has_value() && *next == 0x54524C4B00000001u);
  }());
}

TEST(PhoneNote, TextIsCutTo512BytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  // The limit counts bytes, not characters. With 511 letters the two-byte character would end at
  // 513 and is dropped whole, leaving 511; with 510 letters it ends exactly at 512 and stays. The
  // four-byte character after 510 letters would reach 514, so it goes.
  const Case cases[] = {
      {"short", "mic.available=1", 15},
      {"600 ASCII bytes", std::string(600, 'a'), 512},
      {"two-byte character across the limit", std::string(511, 'a') + "é", 511},
      {"two-byte character ending at the limit", std::string(510, 'a') + "é", 512},
      {"four-byte character across the limit", std::string(510, 'a') + "🎮", 510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = build_phone_note(7, 9, c.text);
    // The text starts at 39: the 33-byte header, a 4-byte number and a 2-byte text length. The
    // payload length counts the last two as well, hence kept + 6 below.
    ASSERT_EQ(m.size(), 39 + c.kept);
    EXPECT_EQ(m[0], 0x48);
    EXPECT_EQ(le(m, 25, 4), 7u);
    EXPECT_EQ(le(m, 29, 4), c.kept + 6);
    EXPECT_EQ(le(m, 33, 4), 9u);
    EXPECT_EQ(le(m, 37, 2), c.kept);
    EXPECT_EQ(std::string(m.begin() + 39, m.end()), c.text.substr(0, c.kept));
  }
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await send_phone_note(w.pc.writer, 1, 2, std::string(600, 'n'))).has_value());
    Bytes m = co_await w.phone_reads();
    // The sending path applies the same cut: 39 + 512 = 551 bytes, with a payload length of 512 +
    // 6 = 518.
    EXPECT_EQ(m.size(), 551u);
    EXPECT_EQ(le(m, 29, 4), 518u);
  }());
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // In "añb" the ñ occupies bytes 1 and 2, so a limit of 2 falls inside it and leaves "a", while 3
  // keeps it. The three-byte "€" does not fit in 2 and leaves nothing. A UTF-8 character has at
  // most three continuation bytes, so the run of four in the last row is no character to protect,
  // and the full 3 bytes are kept.
  const Case cases[] = {
      {"", 5, ""},      {"abc", 3, "abc"}, {"añb", 2, "a"},
      {"añb", 3, "añ"}, {"€", 2, ""},      {"x\x80\x80\x80\x80y", 3, "x\x80\x80"},  // not UTF-8: cut by bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_cut(c.text, c.max), c.want);
  }
}

TEST(ControlFrameReader, ReturnsRecordsAndRefusesOversizedLengthsBeforeTheBody) {
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    Bytes stream = frame_bytes(3, 0xCAFEF00D, Bytes{1, 2, 3});
    // 0x1000001 is 16777217, the number in the error texts below. It sits in the second word for
    // the control frame and in the first for the record, so both places a length can be are tried.
    // Neither frame has a body, so a reader that tried to fetch one would swallow the frames
    // behind it.
    Bytes too_big_control = frame_bytes(0, 0x1000001, {});
    Bytes too_big_record = frame_bytes(0x1000001, 7, {});
    Bytes empty = control({});
    stream.insert(stream.end(), too_big_control.begin(), too_big_control.end());
    stream.insert(stream.end(), too_big_record.begin(), too_big_record.end());
    stream.insert(stream.end(), empty.begin(), empty.end());
    EXPECT_TRUE((co_await write_all(*w.phone.writer, stream)).has_value());

    auto record = co_await control_frame_reader(*w.pc.reader);
    EXPECT_TRUE(record.has_value() && !record->is_control());
    if (record) {
      EXPECT_EQ(record->tag, 0xCAFEF00Du);
      EXPECT_EQ(record->body, (Bytes{1, 2, 3}));
    }
    auto control_refused = co_await control_frame_reader(*w.pc.reader);
    EXPECT_FALSE(control_refused.has_value());
    if (!control_refused) {
      EXPECT_EQ(control_refused.error().detail, "control body 16777217 exceeds MAX_BODY");
    }
    auto record_refused = co_await control_frame_reader(*w.pc.reader);
    EXPECT_FALSE(record_refused.has_value());
    if (!record_refused) {
      EXPECT_EQ(record_refused.error().detail, "record content 16777217 exceeds MAX_BODY");
    }
    // No body byte was consumed: the next frame reads cleanly.
    auto next = co_await control_frame_reader(*w.pc.reader);
    EXPECT_TRUE(next.has_value() && next->is_control() && next->body.empty());
  }());
}

// The body grows as its bytes arrive, in pieces: every byte lands in its place.
TEST(ControlFrameReader, ReadsABodyOfExactlyMaxBody) {
  Wire w;
  Bytes body(max_body);
  // The pattern repeats every 251 bytes, which does not divide a power of two. A piece landing 256
  // bytes off would show values shifted by 5.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i % 251);
  Bytes stream = control(body);
  run(w.io, [&]() -> awaitable<void> {
    // Writing and reading have to overlap: a body this large may not fit in the socket buffers,
    // and a write awaited on its own could then wait forever for a reader that has not started.
    // The operator runs both and gives their results in operand order.
    auto [wrote, frame] = co_await (write_all(*w.phone.writer, stream) && control_frame_reader(*w.pc.reader));
    EXPECT_TRUE(wrote.has_value());
    EXPECT_TRUE(frame.has_value() && frame->body == body);
  }());
}

TEST(ControlFrameReader, EndOfStreamInHeaderOrBody) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The first case stops after 5 of the 8 header bytes; the second announces 10 body bytes and
  // delivers 3.
  const Case cases[] = {
      {"inside the header", Bytes{0, 0, 0, 0, 5}},
      {"inside the body", frame_bytes(0, 10, Bytes{1, 2, 3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    run(w.io, [&]() -> awaitable<void> {
      EXPECT_TRUE((co_await write_all(*w.phone.writer, c.bytes)).has_value());
      // Closing the sending side is what makes the reader see an end of stream; with the stream
      // left open it would go on waiting for the remaining bytes.
      EXPECT_TRUE(w.phone.writer->shutdown().has_value());
      auto r = co_await control_frame_reader(*w.pc.reader);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().code, core::Errc::link_lost);
        EXPECT_EQ(r.error().detail, "early eof");
      }
    }());
  }
}

TEST(ControlFrameReader, SilentServerEndsTheLink) {
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    // Half a frame, then silence: the deadline covers the whole frame.
    const Bytes half_frame = {0, 0, 0};
    EXPECT_TRUE((co_await write_all(*w.phone.writer, half_frame)).has_value());
    auto r = co_await control_frame_reader(*w.pc.reader, 1s);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().code, core::Errc::timeout);
      EXPECT_EQ(r.error().detail, "servidor mudo 1 s (sin su reloj de 1 Hz): enlace caído");
    }
  }());
}

// One watch for a reader's whole run: a read outstanding for the limit ends it with the silence
// text; time spent between reads is not silence.
TEST(SilenceWatch, OnlyAnOutstandingReadCountsAsSilence) {
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    // The reader marks the start and end of each read on this object, and watch runs beside it to
    // measure the time in between. With a 1 s limit and two pauses of 1.2 s, a watch that also
    // counted the pauses would fire during the first one.
    SilenceWatch silence(1s);
    asio::steady_timer work(co_await asio::this_coro::executor);
    auto reader = [&]() -> awaitable<core::Result<void>> {
      for (int i = 0; i < 2; ++i) {
        silence.reading();
        auto frame = co_await read_wire_frame(*w.pc.reader);
        silence.read();
        // Returning early makes the reader finish first, which the index check below reports as a
        // failure.
        if (!frame) co_return std::unexpected(frame.error());
        // Longer than the limit on one frame, with the next one already waiting.
        work.expires_after(1200ms);
        co_await work.async_wait(asio::use_awaitable);
      }
      // No third frame was sent, so this read stays outstanding and is the one the watch has to
      // end, about 3.4 s into the test.
      silence.reading();
      (void)co_await read_wire_frame(*w.pc.reader);
      // Reached only if the third read comes back.
      co_return core::fail(core::Errc::invalid, "a frame that was never sent");
    };
    Bytes two = control(build_header_message(0x0B, 0));
    Bytes second = two;
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_TRUE((co_await write_all(*w.phone.writer, two)).has_value());
    // Whichever side finishes first decides the index, 0 for the reader and 1 for the watch, and
    // the other is cancelled. An error carried in a Result also counts as finishing, since nothing
    // is thrown.
    auto ended = co_await (reader() || silence.watch());
    EXPECT_EQ(ended.index(), 1u) << "the reader gave up first";
    if (ended.index() == 1) {
      auto& error = std::get<1>(ended).error();
      EXPECT_EQ(error.code, core::Errc::timeout);
      EXPECT_EQ(error.detail, "servidor mudo 1 s (sin su reloj de 1 Hz): enlace caído");
    }
  }());
}

TEST(ReadServerMessage, DropsTicksAnswersPingsAndReturnsTheRest) {
  Wire w;
  Bytes tick = build_header_message(0x0B, 0);
  Bytes long_ping = build_link_message(LinkMessageHeader{.type = 0x0C}, Bytes{0x44, 0x33, 0x22, 0x11});
  // 34 bytes is a header plus one, too short to hold a value, so this ping must be answered with
  // 0.
  Bytes short_ping = Bytes(34, 0);
  short_ping[0] = 0x0C;
  Bytes offer = build_header_message(0x31, 9);
  Bytes stream;
  for (const Bytes* m : {&tick, &long_ping, &tick, &short_ping}) {
    Bytes f = control(*m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // An empty control body has no type byte to look at, and the reader hands it to the caller
  // instead of dropping it.
  Bytes empty = control({});
  Bytes record = frame_bytes(2, 0x11, Bytes{0xAB, 0xCD});
  Bytes offer_frame = control(offer);
  for (const Bytes* f : {&empty, &record, &offer_frame}) stream.insert(stream.end(), f->begin(), f->end());

  run(w.io, [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await write_all(*w.phone.writer, stream)).has_value());
    // This single call passes over the two ticks and answers both pings before it returns the
    // empty frame, the fifth on the stream.
    auto first = co_await read_server_message(w.pc);
    EXPECT_TRUE(first.has_value() && first->is_control() && first->body.empty());
    auto second = co_await read_server_message(w.pc);
    EXPECT_TRUE(second.has_value() && !second->is_control());
    if (second) {
      EXPECT_EQ(second->tag, 0x11u);
      EXPECT_EQ(second->body, (Bytes{0xAB, 0xCD}));
    }
    auto third = co_await read_server_message(w.pc);
    EXPECT_TRUE(third.has_value() && third->body == offer);

    // The replies have been waiting in the socket since the first call and arrive in the order of
    // the pings.
    Bytes reply1 = co_await w.phone_reads();
    Bytes reply2 = co_await w.phone_reads();
    EXPECT_EQ(reply1[0], 0x0F);
    // The ping's bytes 0x44, 0x33, 0x22, 0x11 read as little-endian give 0x11223344.
    EXPECT_EQ(le(reply1, 33, 4), 0x11223344u);
    EXPECT_EQ(reply2[0], 0x0F);
    EXPECT_EQ(le(reply2, 33, 4), 0u);
  }());
}

TEST(ReadServerMessage, TicksKeepItWaitingPastTheLimit) {
  Wire w;
  run(w.io, [&]() -> awaitable<void> {
    auto phone = [&]() -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Ticks spread over one and a half times the limit, then a real message.
      for (int i = 0; i < 15; ++i) {
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_await write_all(*w.phone.writer, control(build_header_message(0x0B, 0)));
      }
      co_await write_all(*w.phone.writer, control(build_header_message(0x31, 1)));
    };
    // The phone side returns void, so the combined result is just the server message.
    auto got = co_await (phone() && read_server_message(w.pc, 1s));
    EXPECT_TRUE(got.has_value() && got->body.size() == 33 && got->body[0] == 0x31);
  }());
}

TEST(LinkMessages, RunOverTheNoiseLinkToo) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  core::NoiseConfig ic, rc;
  ic.static_private.fill(3);
  rc.static_private.fill(4);
  // Exactly one side may be the initiator. The other configuration keeps the default, and the
  // messages are then exchanged in turn: initiator, responder, initiator.
  rc.initiator = false;
  auto i = core::HandshakeState::create(ic);
  auto r = core::HandshakeState::create(rc);
  (void)r->read_message(*i->write_message({}));
  (void)i->read_message(*r->write_message({}));
  (void)r->read_message(*i->write_message({}));

  // The transport keys exist only once the third handshake message has been read, so the split
  // comes last. The initiator's keys go with the client socket and the responder's with the
  // accepted one; crossed over, neither side could decrypt the other.
  LinkHalves pc_halves = split_noise_link(std::move(client), std::move(*i->split()));
  LinkHalves phone = split_noise_link(std::move(server), std::move(*r->split()));
  LinkConnection pc{std::move(pc_halves.reader), MessageWriter{std::move(pc_halves.writer)}};
  MessageWriter phone_writer{std::move(phone.writer)};
  run(io, [&]() -> awaitable<void> {
    const Bytes ping = build_link_message(LinkMessageHeader{.type = 0x0C}, Bytes{1, 0, 0, 0});
    EXPECT_TRUE((co_await write_wire_frame(phone_writer, ping)).has_value());
    const Bytes offer_message = build_header_message(0x31, 2);
    EXPECT_TRUE((co_await write_wire_frame(phone_writer, offer_message)).has_value());
    // One call covers both frames: the ping is answered on the way and the offer is returned.
    auto offer = co_await read_server_message(pc);
    EXPECT_TRUE(offer.has_value() && offer->body == build_header_message(0x31, 2));
    auto reply = co_await control_frame_reader(*phone.reader);
    // The reply is 33 + 4 bytes, and byte 33 is the lowest byte of the echoed value 1.
    EXPECT_TRUE(reply.has_value() && reply->body.size() == 37 && reply->body[33] == 1);
    const Bytes in_payload = build_transfer_payload(0x81, 256, 64, ByteView());
    auto id = co_await send_link_request(pc.writer, 0x12, 0, 2, in_payload);
    // The ping reply went out through the same writer, yet the first request still gets sequence
    // 1: replies do not use up sequence numbers.
    EXPECT_TRUE(id.has_value() && *id == 0x54524C4B00000001u);
    auto request = co_await control_frame_reader(*phone.reader);
    EXPECT_TRUE(request.has_value() && request->body.size() == 46);
  }());
}

}  // namespace
}  // namespace larkspool::client_vh
