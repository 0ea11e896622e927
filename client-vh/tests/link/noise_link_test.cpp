// Noise transport framing on real loopback sockets: both halves against each other, and against
// a raw peer that writes and reads frames by hand.
#include "client-vh/link/noise_link.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "testkit/eventually.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::client_vh {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

core::Key32 filled(std::uint8_t value) {
  core::Key32 key{};
  key.fill(value);
  return key;
}

// Initiator and responder transports from a real XX handshake.
std::pair<core::NoiseTransport, core::NoiseTransport> transports() {
  core::NoiseConfig ic;
  ic.initiator = true;
  ic.static_private = filled(1);
  core::NoiseConfig rc;
  rc.initiator = false;
  rc.static_private = filled(2);
  auto i = core::HandshakeState::create(ic);
  auto r = core::HandshakeState::create(rc);
  auto m1 = i->write_message({});
  (void)r->read_message(*m1);
  auto m2 = r->write_message({});
  (void)i->read_message(*m2);
  auto m3 = i->write_message({});
  (void)r->read_message(*m3);
  return {std::move(*i->split()), std::move(*r->split())};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One side as NoiseLink halves, the other as a raw socket with its transport.
struct RawPeer {
  asio::io_context io;
  LinkHalves link;
  tcp::socket raw{io};
  core::NoiseTransport raw_transport;

  RawPeer() {
    auto [a, b] = connected_pair(io);
    auto [ti, tr] = transports();
    link = split_noise_link(std::move(a), std::move(ti));
    raw = std::move(b);
    raw_transport = std::move(tr);
  }

  // Reads one frame from the link side: its length field and its plaintext.
  awaitable<std::pair<std::size_t, Bytes>> read_raw_frame() {
    std::array<std::uint8_t, 2> length{};
    co_await asio::async_read(raw, asio::buffer(length), use_awaitable);
    Bytes frame(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    co_await asio::async_read(raw, asio::buffer(frame), use_awaitable);
    Bytes plain;
    EXPECT_TRUE(raw_transport.receive.decrypt_with_ad({}, frame, plain).has_value());
    co_return std::pair{frame.size(), plain};
  }

  awaitable<void> write_raw(Bytes bytes) { co_await asio::async_write(raw, asio::buffer(bytes), use_awaitable); }

  Bytes seal(const Bytes& plain) {
    Bytes frame(2);
    EXPECT_TRUE(raw_transport.send.encrypt_with_ad({}, plain, frame).has_value());
    frame[0] = static_cast<std::uint8_t>((frame.size() - 2) >> 8);
    frame[1] = static_cast<std::uint8_t>(frame.size() - 2);
    return frame;
  }
};

TEST(NoiseLink, HalvesTalkBothWays) {
  asio::io_context io;
  auto [a, b] = connected_pair(io);
  auto [ti, tr] = transports();
  LinkHalves pc = split_noise_link(std::move(a), std::move(ti));
  LinkHalves phone = split_noise_link(std::move(b), std::move(tr));
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await write_all(*pc.writer, text("hola móvil"))).has_value());
    Bytes got(10 + 1);  // "ó" is two bytes
    EXPECT_TRUE((co_await read_exact(*phone.reader, got)).has_value());
    EXPECT_EQ(got, text("hola móvil"));
    EXPECT_TRUE((co_await write_all(*phone.writer, text("hola PC"))).has_value());
    Bytes back(7);
    EXPECT_TRUE((co_await read_exact(*pc.reader, back)).has_value());
    EXPECT_EQ(back, text("hola PC"));
    // A shutdown reads as the end of the stream on the other side.
    EXPECT_TRUE(pc.writer->shutdown().has_value());
    std::array<std::uint8_t, 4> buffer{};
    auto end = co_await phone.reader->read_some(buffer);
    EXPECT_TRUE(end.has_value() && *end == 0);
  }());
}

// The bridge reads and writes one link from different tasks on two worker threads.
TEST(NoiseLink, ReaderAndWriterRunAtOnceOnTwoThreads) {
  asio::io_context io;
  auto [a, b] = connected_pair(io);
  auto [ti, tr] = transports();
  LinkHalves pc = split_noise_link(std::move(a), std::move(ti));
  LinkHalves phone = split_noise_link(std::move(b), std::move(tr));

  constexpr int rounds = 200;
  auto chunk = [](int i) {
    Bytes data(static_cast<std::size_t>(1 + (i * 977) % 20000));
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i + k);
    return data;
  };
  Bytes all;
  for (int i = 0; i < rounds; ++i) {
    Bytes c = chunk(i);
    all.insert(all.end(), c.begin(), c.end());
  }
  // The phone echoes everything; the PC writes and reads in two separate tasks.
  auto echo = [&]() -> awaitable<void> {
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t echoed = 0;
    while (echoed < all.size()) {
      auto n = co_await phone.reader->read_some(buffer);
      if (!n || *n == 0) co_return;
      if (!co_await write_all(*phone.writer, ByteView(buffer.data(), *n))) co_return;
      echoed += *n;
    }
  };
  auto send = [&]() -> awaitable<bool> {
    for (int i = 0; i < rounds; ++i) {
      Bytes c = chunk(i);
      if (!co_await write_all(*pc.writer, c)) co_return false;
    }
    co_return true;
  };
  auto receive = [&]() -> awaitable<Bytes> {
    Bytes got(all.size());
    auto r = co_await read_exact(*pc.reader, got);
    EXPECT_TRUE(r.has_value());
    co_return got;
  };
  // Three tasks that wait on each other: one that panics fails the test at once, and the others
  // are given up after the guard instead of holding the test for ever.
  auto echoed = testkit::spawn_checked(io, echo());
  auto sent = testkit::spawn_checked(io, send());
  auto received = testkit::spawn_checked(io, receive());
  std::thread second([&] { io.run_for(testkit::wait_guard); });
  io.run_for(testkit::wait_guard);
  second.join();
  auto ended = [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(ended(echoed) && ended(sent) && ended(received)) << "a task never ended";
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received.get(), all);
  echoed.get();
}

TEST(NoiseLink, WritesOneFrameOfAtMost65519BytesAndEmptyWritesSendATag) {
  RawPeer p;
  run(p.io, [&]() -> awaitable<void> {
    auto empty = co_await p.link.writer->write_some(ByteView());
    EXPECT_TRUE(empty.has_value() && *empty == 0);
    auto [empty_len, empty_plain] = co_await p.read_raw_frame();
    EXPECT_EQ(empty_len, 16u);
    EXPECT_TRUE(empty_plain.empty());

    Bytes big(100000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto accepted = co_await p.link.writer->write_some(big);
    EXPECT_TRUE(accepted.has_value() && *accepted == max_noise_plaintext);
    // The socket may not take the whole frame at once; the flush finishes it.
    auto [flushed, frame] = co_await (p.link.writer->flush() && p.read_raw_frame());
    EXPECT_TRUE(flushed.has_value());
    EXPECT_EQ(frame.first, 0xFFFFu);
    EXPECT_TRUE(std::equal(frame.second.begin(), frame.second.end(), big.begin()));
    EXPECT_EQ(frame.second.size(), max_noise_plaintext);
  }());
}

TEST(NoiseLink, ReadsAFrameInPiecesWithoutMixingFrames) {
  RawPeer p;
  Bytes first(100);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  Bytes frames = p.seal(first);
  Bytes empty_frame = p.seal({});
  Bytes second = p.seal(text("12345"));
  frames.insert(frames.end(), empty_frame.begin(), empty_frame.end());
  frames.insert(frames.end(), second.begin(), second.end());
  run(p.io, [&]() -> awaitable<void> {
    co_await p.write_raw(frames);
    Bytes got;
    std::array<std::uint8_t, 10> buffer{};
    for (int i = 0; i < 10; ++i) {
      auto n = co_await p.link.reader->read_some(buffer);
      EXPECT_TRUE(n.has_value() && *n == 10);
      got.insert(got.end(), buffer.begin(), buffer.end());
    }
    EXPECT_EQ(got, first);
    // The empty frame between them yields nothing and the next read goes on to the third.
    auto n = co_await p.link.reader->read_some(buffer);
    EXPECT_TRUE(n.has_value() && *n == 5);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), text("12345"));
  }());
}

// One receive may hold the end of one frame and the start of the next, and a read given up half
// way keeps what it took: a frame cut anywhere, across a cancelled read, arrives whole and in order.
TEST(NoiseLink, FramesCutAnywhereAcrossACancelledReadArriveWhole) {
  RawPeer p;
  Bytes small(100), big(max_noise_plaintext);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
  Bytes stream = p.seal(small);
  const std::size_t first_frame = stream.size();
  for (const Bytes& plain : {big, text("fin")}) {
    Bytes frame = p.seal(plain);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  Bytes expected = small;
  expected.insert(expected.end(), big.begin(), big.end());
  for (char c : std::string_view("fin")) expected.push_back(static_cast<std::uint8_t>(c));

  run(p.io, [&]() -> awaitable<void> {
    auto piece = [&](std::size_t from, std::size_t to) { return Bytes(stream.begin() + from, stream.begin() + to); };
    // Half of the first length, then a read that is cancelled while it waits for the rest.
    co_await p.write_raw(piece(0, 1));
    std::array<std::uint8_t, 8> scratch{};
    auto outcome = co_await (p.link.reader->read_some(scratch) || asio::post(p.io, use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
    // The rest of the first frame with the start of the second; then the second cut in its body.
    co_await p.write_raw(piece(1, first_frame + 5));
    co_await p.write_raw(piece(first_frame + 5, first_frame + 40000));
    auto tail = co_await p.link.reader->read_some(scratch);
    EXPECT_TRUE(tail.has_value() && *tail == scratch.size());
    co_await p.write_raw(piece(first_frame + 40000, stream.size()));
    Bytes got(expected.size() - scratch.size());
    EXPECT_TRUE((co_await read_exact(*p.link.reader, got)).has_value());
    got.insert(got.begin(), scratch.begin(), scratch.end());
    EXPECT_EQ(got, expected);
  }());
}

TEST(NoiseLink, RefusesFramesThatAreNotAuthentic) {
  struct Case {
    const char* name;
    Bytes (*make)(RawPeer&);
  };
  const Case cases[] = {
      {"length 0",
       [](RawPeer&) {
         return Bytes{0, 0};
       }},
      {"length 15",
       [](RawPeer&) {
         Bytes b = {0, 15};
         b.resize(17, 0xAA);
         return b;
       }},
      {"one flipped bit",
       [](RawPeer& p) {
         Bytes b = p.seal(text("rumble"));
         b[4] ^= 0x08;
         return b;
       }},
      {"flipped tag bit",
       [](RawPeer& p) {
         Bytes b = p.seal(text("rumble"));
         b.back() ^= 0x01;
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    Bytes bad = c.make(p);
    run(p.io, [&]() -> awaitable<void> {
      co_await p.write_raw(bad);
      std::array<std::uint8_t, 64> buffer{};
      auto r = co_await p.link.reader->read_some(buffer);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().code, core::Errc::invalid);
        EXPECT_EQ(r.error().detail, "descifrado Noise falló");
      }
    }());
  }
}

TEST(NoiseLink, PeerClosingInsideTheLengthReadsAsEnd) {
  RawPeer p;
  run(p.io, [&]() -> awaitable<void> {
    const Bytes one_length_byte = {0x00};
    co_await p.write_raw(one_length_byte);
    p.raw.close();
    std::array<std::uint8_t, 8> buffer{};
    auto r = co_await p.link.reader->read_some(buffer);
    EXPECT_TRUE(r.has_value() && *r == 0);
  }());
}

TEST(HandshakeFrame, LengthPrefixedBothWays) {
  asio::io_context io;
  auto [a, b] = connected_pair(io);
  run(io, [&]() -> awaitable<void> {
    Bytes too_big(65536, 1);
    auto refused = co_await write_handshake_frame(a, too_big);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().detail, "TooLarge");
    }

    Bytes largest(65535, 2);
    auto [wrote, got] = co_await (write_handshake_frame(a, largest) && read_handshake_frame(b));
    EXPECT_TRUE(wrote.has_value());
    // Nothing of the refused frame went out: the first frame read is the largest one.
    EXPECT_TRUE(got.has_value() && *got == largest);

    EXPECT_TRUE((co_await write_handshake_frame(a, ByteView())).has_value());
    auto empty = co_await read_handshake_frame(b);
    EXPECT_TRUE(empty.has_value() && empty->empty());

    const Bytes cut_frame = {0x00, 0x05, 'a', 'b'};
    co_await asio::async_write(a, asio::buffer(cut_frame), use_awaitable);
    a.close();
    auto cut = co_await read_handshake_frame(b);
    EXPECT_FALSE(cut.has_value());
    if (!cut) {
      EXPECT_EQ(cut.error().code, core::Errc::link_lost);
      EXPECT_EQ(cut.error().detail, "early eof");
    }
  }());
}

}  // namespace
}  // namespace larkspool::client_vh
