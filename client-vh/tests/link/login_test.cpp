// The login: the exact login and hello bytes, the capability bits, and what follows on the PC.
#include "client-vh/link/login.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>

#include <algorithm>

#include "client-vh/link/phone_notes.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

using asio::ip::tcp;

// Runs one task to its end on this thread. run() leaves the context stopped, so restart() is
// needed before it can be used again; get() rethrows whatever the task threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// Lowest byte first: 06 00 02 00 gives 0x00020006. The top byte is cast before the shift because,
// as an int, it could reach the sign bit. There is no range check, so callers assert the size
// first.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Returns the whole field with its zero bytes, to be compared with padded() text, so rubbish after
// the text would be noticed.
std::string field(const Bytes& message, std::size_t at) {
  return std::string(message.begin() + static_cast<std::ptrdiff_t>(at),
                     message.begin() + static_cast<std::ptrdiff_t>(at + login_text_field));
}

std::string padded(std::string text) {
  text.resize(login_text_field, '\0');
  return text;
}

// The text begins at byte 39, so the note must be at least that long.
std::string note_text(const Bytes& note) { return std::string(note.begin() + 39, note.end()); }

// Fixed answers in place of the machine's own devices. The cable's name matters: it comes back in
// the log line and in the mic.device note.
LoginProbes probes(bool cable, bool bus) {
  LoginProbes p;
  p.find_cable = [cable]() -> std::optional<VirtualCable> {
    if (!cable) return std::nullopt;
    return VirtualCable{{"r", "CABLE Output", 2, false}, {"c", "CABLE Output", 2, false}};
  };
  p.pad_bus_opens = [bus] { return bus; };
  // No sound service, which is the reason the log gives for the missing microphone when there is
  // no cable either.
  p.sound_service_answers = [] { return false; };
  return p;
}

TEST(LoginMessage, TextsCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string field;
  };
  // At most 63 bytes of text fit, as the last stays zero. "é" takes two bytes, so 62 + 2 = 64 is
  // too long and the whole character goes; "€" takes three, and 60 + 3 = 63 just fits.
  const Case cases[] = {
      {"63 bytes fill the field but its last byte", std::string(63, 'x'), std::string(63, 'x')},
      {"64 bytes are cut to 63", std::string(64, 'x'), std::string(63, 'x')},
      {"a two-byte character ending at byte 64 stays out", std::string(62, 'x') + "é", std::string(62, 'x')},
      {"a three-byte character ending at byte 63 stays in", std::string(60, 'x') + "€", std::string(60, 'x') + "€"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = build_login_message(c.text, c.text);
    ASSERT_EQ(message.size(), login_message_size);
    EXPECT_EQ(message[0], 0x00);
    EXPECT_TRUE(std::all_of(message.begin() + 1, message.begin() + 29, [](auto b) { return b == 0; }));
    // The bytes that follow this field: two texts of 64 and a number of 4 make 132, and 33 + 132
    // is the full 165.
    EXPECT_EQ(le32(message, 29), 132u);
    EXPECT_EQ(field(message, 33), padded(c.field));
    EXPECT_EQ(field(message, 97), padded(c.field));
    EXPECT_EQ(le32(message, 161), 0x00020006u);
  }
}

TEST(HelloMessage, CapabilitiesFollowWhatIsFound) {
  struct Case {
    bool cable;
    bool bus;
    std::uint32_t caps;
  };
  // The bus adds 0x10 and the cable 0x200 to 0x1CF, independently: with both, 0x1CF + 0x210 =
  // 0x3DF.
  const Case cases[] = {{false, false, 0x1CF}, {false, true, 0x1DF}, {true, false, 0x3CF}, {true, true, 0x3DF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    Bytes hello = build_hello_message(probes(c.cable, c.bus));
    ASSERT_EQ(hello.size(), hello_message_size);
    EXPECT_EQ(hello[0], 0x40);
    // Two bytes of version and four of capabilities, which end the message at byte 39.
    EXPECT_EQ(le32(hello, 29), 6u);
    EXPECT_EQ(hello[33] | hello[34] << 8, 1);
    EXPECT_EQ(le32(hello, 35), c.caps);
  }
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one. Connecting before accept() works on one thread
    // because the listening socket queues the connection.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    pc_.connect(acceptor.local_endpoint());
    phone_ = acceptor.accept();
  }
  // Everything the phone receives, in wire frames.
  Bytes expected_wire(const Bytes& login, const Bytes& hello) {
    Bytes wire;
    for (const Bytes* m : {&login, &hello}) {
      Bytes header(8, 0);
      // One byte is enough for the length, as the messages are 165 and 39 bytes long. The rest of
      // the header is zero in both frames.
      header[4] = static_cast<std::uint8_t>(m->size());
      wire.insert(wire.end(), header.begin(), header.end());
      wire.insert(wire.end(), m->begin(), m->end());
    }
    return wire;
  }

  std::vector<std::string> log_texts() { return log_.lines(); }

  core::test_support::TempPlaces env_;
  // Declared before the sockets, which use it, so that it is destroyed after them.
  asio::io_context io_;
  tcp::socket pc_{io_};
  tcp::socket phone_{io_};
  std::shared_ptr<PhoneNoteQueue> notes_ = std::make_shared<PhoneNoteQueue>();
  testkit::CapturedLog log_;
};

TEST_F(Login, NeitherBusNorCable) {
  auto connection = run(io_, link_login_handshake(split_tcp_stream(std::move(pc_)), "Larkspool", "SOBREMESA", notes_,
                                                  log_.log(), probes(false, false)));
  ASSERT_TRUE(connection.has_value());
  // Two messages have gone out, both with a header that is zero but for the length, and the count
  // for what follows stands at 1.
  EXPECT_EQ(connection->writer.next_seq, 1u);

  // Two frames, each an 8-byte header and its message, 220 bytes in all. The handshake has already
  // ended, so the blocking read finds them sent.
  Bytes wire(8 + 165 + 8 + 39);
  asio::read(phone_, asio::buffer(wire));
  EXPECT_EQ(wire, expected_wire(build_login_message("Larkspool", "SOBREMESA"), build_hello_caps_message(0x1CF)));

  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{
                "extensión QV: saludo 0x40 enviado tras el login (v1, capacidades 0x1cf: hápticas, latencia, puntero, "
                "teclado, calidad, codificador, portapapeles — SIN mando del móvil: no se puede escribir en "
                "/dev/uinput (el aviso «mandos:» dice qué hacer))",
                "micrófono del móvil: no disponible — sin servidor de sonido PulseAudio no se puede crear el micrófono "
                "virtual"}));
  auto note = phone_queue_pop(*notes_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note_text(*note), "mic.available=0");
  EXPECT_EQ(phone_queue_pop(*notes_), std::nullopt);
}

TEST_F(Login, BusAndCable) {
  auto connection = run(io_, link_login_handshake(split_tcp_stream(std::move(pc_)), "Larkspool", "PC", notes_,
                                                  log_.log(), probes(true, true)));
  ASSERT_TRUE(connection.has_value());
  Bytes wire(8 + 165 + 8 + 39);
  asio::read(phone_, asio::buffer(wire));
  // Skips the login frame and the hello's header to reach the capabilities, at byte 35 of the
  // hello.
  EXPECT_EQ(le32(wire, 8 + 165 + 8 + 35), 0x3DFu);
  auto texts = log_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("capacidades 0x3df:"), std::string::npos);
  EXPECT_TRUE(texts[0].ends_with("portapapeles y MANDO del móvil)"));
  EXPECT_EQ(texts[1], "micrófono del móvil: disponible; se oirá en el PC como «CABLE Output»");
  // The order counts: availability goes first, then the device name, which is queued only when
  // there is a microphone.
  auto first = phone_queue_pop(*notes_);
  auto second = phone_queue_pop(*notes_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(note_text(*first), "mic.available=1");
  EXPECT_EQ(note_text(*second), "mic.device=CABLE Output");
}

// Accepts the first write sequence (one frame) and fails every write after it.
class FailingAfterFirstFrame final : public ByteWriter {
 public:
  // Keeps a reference, since the writer is moved into the handshake and the test looks at the
  // bytes afterwards; `sent` must outlive it.
  explicit FailingAfterFirstFrame(Bytes& sent) : sent_(sent) {}
  asio::awaitable<core::Result<std::size_t>> write_some(ByteView data) override {
    // The first flush marks the end of the frame, not the first write, so a frame sent in several
    // pieces still goes through whole.
    if (flushed_) co_return core::fail(core::Errc::link_lost, "broken pipe");
    sent_.insert(sent_.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<core::Result<void>> flush() override {
    flushed_ = true;
    co_return core::Result<void>{};
  }
  core::Result<void> shutdown() override { return {}; }

 private:
  Bytes& sent_;
  bool flushed_ = false;
};

TEST_F(Login, FailedHelloLeavesOnlyTheLoginSent) {
  Bytes sent;
  // Only the reader of the real connection is kept; what is written ends up in `sent` and not at
  // the phone.
  LinkHalves halves{split_tcp_stream(std::move(pc_)).reader, std::make_unique<FailingAfterFirstFrame>(sent)};
  auto connection = run(
      io_, link_login_handshake(std::move(halves), "Larkspool", "PC", notes_, log_.log(), probes(true, true)));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().detail, "broken pipe");
  EXPECT_EQ(sent.size(), 8u + 165u);
  // Both devices are present, yet nothing is logged or queued: that happens only once the hello is
  // out.
  EXPECT_TRUE(log_texts().empty());
  EXPECT_EQ(phone_queue_pop(*notes_), std::nullopt);
}

}  // namespace
}  // namespace larkspool::client_vh
