// The clipboard exchange against a private Xvfb, with xclip as the PC's other program.
#include "client-vh/devices/clipboard_exchange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "client-vh/tests/devices/devices_test_support.h"
#include "core/little_endian.h"
#include "core/tests/temp_data_env.h"
#include "testkit/desktop/mute_clipboard_owner.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

namespace fs = std::filesystem;

// The text starts at byte 37, so four letters make 41 bytes. The length at byte 29 is 8: the cut
// flag, a zero byte, the two-byte text length and the four letters. The flag at byte 33 is the
// true passed in.
TEST(ClipboardMessage, HeadAndTextAsThePhoneReadsThem) {
  Bytes m = build_clipboard_message("hola", true);
  ASSERT_EQ(m.size(), 41u);
  EXPECT_EQ(m[0], 0x51);
  for (int i = 1; i < 29; ++i) EXPECT_EQ(m[i], 0) << i;
  EXPECT_EQ(core::get_le32(&m[29]), 8u);
  EXPECT_EQ(m[33], 1);
  EXPECT_EQ(m[34], 0);
  EXPECT_EQ(core::get_le16(&m[35]), 4u);
  EXPECT_EQ(std::string(m.begin() + 37, m.end()), "hola");
}

// Clipboard bytes need not be valid UTF-8. A surrogate written as three bytes becomes one
// replacement character, not three, and the text around it stays.
TEST(ClipboardMessage, ClipboardBytesBecomeText) {
  struct Case {
    const char* name;
    std::string bytes, text;
  };
  // The explicit length of 5 keeps the bytes after the NUL in the input. The surrogate literals
  // are split before the "b" because a hex escape would otherwise take it as another digit.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"ends at the first NUL", std::string("ab\0cd", 5), "ab"},
      {"lone high surrogate",
       "a\xED\xA0\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", "\xED\xB0\x80", "\xEF\xBF\xBD"},
      {"stray byte", "x\xFFy", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipboard_text_from_bytes(c.bytes), c.text);
  }
  // One, two, three and four bytes: ten in all, counted as four characters.
  EXPECT_EQ(utf8_character_count("añ€😀"), 4u);
}

// A job that fails past its own handling is a panic on the log of the caller that queued it, not
// on the program's; the worker goes on with the next job.
TEST(ClipboardExchange, AFailingJobPanicsOnTheLogItWasHanded) {
  int opens = 0;
  ClipboardExchange exchange([&opens]() -> core::Result<std::unique_ptr<platform::Clipboard>> {
    // The first job meets an exception and the second an ordinary error, so the two ways of
    // failing can be told apart in the log.
    if (opens++ == 0) throw std::runtime_error("el portapapeles se cayó");
    return core::fail(core::Errc::unavailable, "sin pantalla");
  });
  testkit::CapturedLog log;
  auto notes = std::make_shared<PhoneNoteQueue>();
  // True means the event was taken, not that it worked: the job fails later on the worker.
  ASSERT_TRUE(exchange.handle(PhoneEvent{phone_event::ClipboardRequest{}}, notes, log.log()));
  ASSERT_TRUE(exchange.handle(PhoneEvent{phone_event::ClipboardText{false, "hola"}}, notes, log.log()));
  // Waits for the queued jobs; before this the log may still lack their lines.
  exchange.drain();
  EXPECT_EQ(log.count("PÁNICO en el hilo larkspool-clipboard"), 1u);
  EXPECT_EQ(log.count("el portapapeles se cayó"), 1u);
  EXPECT_TRUE(log.contains("portapapeles: NO se pudo copiar al PC del móvil (4 caracteres)"));
}

// Runs the real exchange against an X server of its own, so the desktop's clipboard is left alone.
// The helpers act as the phone or as another PC program, and return once the effect can be
// checked.
class ClipboardExchangeX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testkit::PrivateXvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    // The process number keeps test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("clipboard-exchange-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The 300 ms limit bounds how long a silent clipboard owner can hold up a job, and with it the
    // drain in the helpers.
    exchange_ = std::make_unique<ClipboardExchange>(
        [display = xvfb_->display()] { return platform::open_clipboard(std::chrono::milliseconds(300), display); });
  }
  void TearDown() override {
    // The exchange goes first, while the X server its clipboard talks to is still up.
    exchange_.reset();
    xvfb_.reset();
    fs::remove_all(dir_);
  }

  void from_phone(std::string text, bool cut = false) {
    PhoneEvent e{phone_event::ClipboardText{cut, std::move(text)}};
    ASSERT_TRUE(exchange_->handle(e, notes_, log_.log()));
    exchange_->drain();
  }
  void phone_asks() {
    ASSERT_TRUE(exchange_->handle(PhoneEvent{phone_event::ClipboardRequest{}}, notes_, log_.log()));
    exchange_->drain();
  }
  void xclip_copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    auto file = dir_ / "in";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before xclip reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    auto run = xvfb_->run(
        {"sh", "-c", "xclip -selection clipboard -t '" + type + "' -i '" + file.string() + "' >/dev/null 2>&1"});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(run && run->exit_code == 0);
    // xclip takes the clipboard in its background copy: wait until it serves these bytes.
    ASSERT_TRUE(testkit::eventually([&] {
      auto served = xvfb_->run({"xclip", "-o", "-selection", "clipboard", "-t", type});
      return served && served->out == bytes;
    }));
  }
  std::string xclip_paste() {
    auto run = xvfb_->run({"xclip", "-o", "-selection", "clipboard"});
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(run && run->exit_code == 0);
    return run ? run->out : "";
  }

  core::test_support::TempPlaces env_;
  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::unique_ptr<ClipboardExchange> exchange_;
  std::shared_ptr<PhoneNoteQueue> notes_ = std::make_shared<PhoneNoteQueue>();
  testkit::CapturedLog log_;
  fs::path dir_;
};

// The limit is in bytes but the log counts characters of the whole text received: 63998 letters
// and one "€" are 64001 bytes, logged as 63999 characters with 63998 bytes kept. Only the phone's
// own flag adds "recortado"; a cut made here does not.
TEST_F(ClipboardExchangeX, PhoneTextLandsOnThePcClipboardCutAtTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool phone_cut;
    std::size_t kept;
    const char* line;
  };
  // 63998 ASCII bytes and then "€" (three bytes): byte 64000 falls inside it, so it stays out.
  const Case cases[] = {
      {"70000 ASCII bytes", std::string(70000, 'a'), false, 64000,
       "portapapeles: copiado al PC del móvil (70000 caracteres)"},
      {"a character across the limit", std::string(63998, 'b') + "€", false, 63998,
       "portapapeles: copiado al PC del móvil (63999 caracteres)"},
      {"already cut by the phone", "corto", true, 5, "portapapeles: copiado al PC del móvil (5 caracteres, recortado)"},
      {"empty", "", false, 0, "portapapeles: copiado al PC del móvil (0 caracteres)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    from_phone(c.text, c.phone_cut);
    EXPECT_EQ(xclip_paste(), c.text.substr(0, c.kept));
    EXPECT_TRUE(log_.contains(c.line));
  }
  // Copying from the phone sends nothing back to it.
  EXPECT_TRUE(test_support::take_notes(*notes_).empty());
}

TEST_F(ClipboardExchangeX, ThePhoneAsksAndGetsThePcText) {
  struct Case {
    const char* name;
    std::string text;
    std::uint8_t cut_flag;
    std::size_t sent;
  };
  // The first text is 13 characters but 15 bytes, as the check mark takes three; the message
  // carries the byte count and the log the characters. The second is one byte over the limit, so
  // it is cut to 64000 and flagged.
  const Case cases[] = {{"short", "desde el PC ✓", 0, 15}, {"64001 bytes", std::string(64001, 'z'), 1, 64000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xclip_copy(c.text);
    phone_asks();
    auto m = phone_queue_pop(*notes_);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 37 + c.sent);
    EXPECT_EQ((*m)[0], 0x51);
    EXPECT_EQ((*m)[33], c.cut_flag);
    EXPECT_EQ(core::get_le16(&(*m)[35]), c.sent);
    EXPECT_EQ(std::string(m->begin() + 37, m->end()), c.text.substr(0, c.sent));
    EXPECT_TRUE(log_.contains("portapapeles: enviado al móvil a petición suya (" +
                              std::to_string(utf8_character_count(c.text.substr(0, c.sent))) + " caracteres)"));
  }
}

TEST_F(ClipboardExchangeX, NoTextToSendIsOnlyLogged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Held outside the case so that the silent owner still has the clipboard when the phone asks.
  std::unique_ptr<testkit::MuteClipboardOwner> mute;
  // The order matters: "nothing copied" holds only on the fresh server, since the later cases
  // leave an owner behind.
  const Case cases[] = {
      {"nothing copied", [] {}},
      {"a picture alone", [&] { xclip_copy(std::string("\x89PNG\r\n\x1a\n", 8), "image/png"); }},
      {"an owner that never answers",
       [&] {
         auto owner = testkit::MuteClipboardOwner::start(xvfb_->display());
         ASSERT_TRUE(owner);
         mute = std::move(*owner);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    c.arrange();
    phone_asks();
    EXPECT_TRUE(log_.contains("portapapeles: el móvil lo pidió y en el PC no hay texto copiado"));
    EXPECT_EQ(phone_queue_pop(*notes_), std::nullopt);
  }
}

// False tells the caller that the event is not for the clipboard and is still to be handled
// elsewhere.
TEST_F(ClipboardExchangeX, OtherPhoneEventsAreNotTaken) {
  EXPECT_FALSE(exchange_->handle(PhoneEvent{phone_event::Key{0x41, true}}, notes_, log_.log()));
  EXPECT_FALSE(exchange_->handle(PhoneEvent{phone_event::PadState{}}, notes_, log_.log()));
}

}  // namespace
}  // namespace larkspool::client_vh
