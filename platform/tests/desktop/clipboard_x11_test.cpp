// The X11 clipboard against a private Xvfb, with xclip as the other program.
#include "platform/desktop/clipboard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/desktop/mute_clipboard_owner.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testkit::PrivateXvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    dir_ = fs::temp_directory_path() / ("clipboard-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto opened = open_clipboard(std::chrono::milliseconds(500), xvfb_->display());
    ASSERT_TRUE(opened) << opened.error().detail;
    clipboard_ = std::move(*opened);
  }
  void TearDown() override {
    clipboard_.reset();
    xvfb_.reset();
    fs::remove_all(dir_);
  }

  // xclip keeps serving in the background; its output goes nowhere so the run ends with it.
  void xclip_copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    auto file = dir_ / "in";
    std::ofstream(file, std::ios::binary) << bytes;
    auto run = xvfb_->run(
        {"sh", "-c", "xclip -selection clipboard -t '" + type + "' -i '" + file.string() + "' >/dev/null 2>&1"});
    ASSERT_TRUE(run && run->exit_code == 0);
    // xclip takes the clipboard in its background copy: wait until it serves these bytes.
    ASSERT_TRUE(testkit::eventually([&] {
      auto served = xvfb_->run({"xclip", "-o", "-selection", "clipboard", "-t", type});
      return served && served->out == bytes;
    }));
  }

  std::string xclip_paste() {
    auto run = xvfb_->run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_TRUE(run && run->exit_code == 0);
    return run ? run->out : "";
  }

  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::unique_ptr<Clipboard> clipboard_;
  fs::path dir_;
};

TEST_F(ClipboardX11, OurTextIsServedToOtherPrograms) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"accents", "héllo · wörld"}, {"64000 bytes", std::string(64000, 'x')}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clipboard_->write_text(c.text));
    EXPECT_EQ(xclip_paste(), c.text);
  }
}

TEST_F(ClipboardX11, OtherProgramsTextIsRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The large one is more than one X request holds, so xclip hands it over in pieces.
  const Case cases[] = {
      {"short", "del PC ✓"}, {"64001 bytes", std::string(64001, 'p')}, {"300000 bytes", std::string(300000, 'q')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xclip_copy(c.text);
    auto text = clipboard_->read_text();
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text);
    EXPECT_EQ(text->value().size(), c.text.size());
    EXPECT_TRUE(**text == c.text);
  }
}

TEST_F(ClipboardX11, OurOwnTextReadsBack) {
  ASSERT_TRUE(clipboard_->write_text("ida y vuelta"));
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "ida y vuelta");
}

TEST_F(ClipboardX11, NoTextOnOfferReadsAsNone) {
  auto empty = clipboard_->read_text();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "nobody owns the clipboard";

  xclip_copy(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  auto picture = clipboard_->read_text();
  ASSERT_TRUE(picture);
  EXPECT_FALSE(*picture) << "a picture alone";
}

TEST_F(ClipboardX11, AMuteOwnerEndsTheReadAtItsLimit) {
  auto mute = testkit::MuteClipboardOwner::start(xvfb_->display());
  ASSERT_TRUE(mute) << mute.error().detail;
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  // Taking it back from the mute owner still works.
  ASSERT_TRUE(clipboard_->write_text("otra vez nuestro"));
  EXPECT_EQ(xclip_paste(), "otra vez nuestro");
}

}  // namespace
}  // namespace larkspool::platform
