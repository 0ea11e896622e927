// Capture failures: their keys, texts and the status mapping.
#include "stream-capture/capture_error.h"

#include <gtest/gtest.h>

namespace larkspool::stream_capture {
namespace {

using Kind = CaptureError::Kind;

TEST(CaptureError, KeysAndTexts) {
  struct Case {
    CaptureError error;
    std::string_view key;
    std::string text;
  } cases[] = {
      {CaptureError::of(Kind::NoSuchOutput), "capture.error.noSuchOutput", "capture.error.noSuchOutput"},
      {CaptureError::of(Kind::OutputNotAttached), "capture.error.outputNotAttached", "capture.error.outputNotAttached"},
      {CaptureError::of(Kind::AccessLost), "capture.error.accessLost", "capture.error.accessLost"},
      {CaptureError::of(Kind::OutputChanged), "capture.error.accessLost", "capture.error.accessLost"},
      {CaptureError::of(Kind::AccessDenied), "capture.error.accessDenied", "capture.error.accessDenied"},
      {CaptureError::of(Kind::OutputBusy), "capture.error.outputBusy", "capture.error.outputBusy"},
      {CaptureError::unsupported_format(CapturePixelFormat::other(28)), "capture.error.unsupportedFormat",
       "capture.error.unsupportedFormat (Other(28))"},
      {CaptureError::unsupported_format(CapturePixelFormat::rgb10a2()), "capture.error.unsupportedFormat",
       "capture.error.unsupportedFormat (Rgb10A2)"},
      {CaptureError::of(Kind::Unsupported), "capture.error.unsupported", "capture.error.unsupported"},
      {CaptureError::system(0x887A0001), "capture.error.system", "capture.error.system (0x887a0001)"},
      {CaptureError::system(2), "capture.error.system", "capture.error.system (0x00000002)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.key(), c.key);
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(std::string_view("capture.error.accessLost").size(), 24u);
  EXPECT_NE(CaptureError::of(Kind::OutputChanged), CaptureError::of(Kind::AccessLost));
}

// What the log says: the key's words with the same values; never a page key.
TEST(CaptureError, WordsForTheLog) {
  EXPECT_EQ(CaptureError::system(0x887A0001).words(), "la captura de pantalla dio un error (0x887a0001)");
  EXPECT_EQ(CaptureError::unsupported_format(CapturePixelFormat::other(28)).words(),
            "el formato de la pantalla no se admite (Other(28))");
  EXPECT_EQ(CaptureError::of(Kind::OutputBusy).words(), "la pantalla la usa otro programa");
  auto failed = video_error_from(CaptureError::system(2));
  EXPECT_EQ(failed, (stream_contract::VideoError{"capture.error.system", "capture.error.system (0x00000002)",
                                                 "la captura de pantalla dio un error (0x00000002)"}));
}

TEST(CaptureError, FromStatus) {
  struct Case {
    std::uint32_t status;
    CaptureError want;
  } cases[] = {
      {0x80070005, CaptureError::of(Kind::AccessDenied)}, {0x80070057, CaptureError::of(Kind::NoSuchOutput)},
      {0x887A0002, CaptureError::of(Kind::NoSuchOutput)}, {0x887A0004, CaptureError::of(Kind::Unsupported)},
      {0x887A0022, CaptureError::of(Kind::OutputBusy)},   {0x887A0026, CaptureError::of(Kind::AccessLost)},
      {0x887A0001, CaptureError::system(0x887A0001)},     {8, CaptureError::system(8)},  // an X BadMatch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(capture_error_from_hresult(c.status), c.want);
  }
  EXPECT_TRUE(CaptureError::of(Kind::OutputBusy).is_loss());
  EXPECT_TRUE(CaptureError::of(Kind::AccessDenied).is_loss());
  EXPECT_FALSE(CaptureError::of(Kind::OutputChanged).is_loss());
}

TEST(CapturePixelFormat, NumbersAndTexts) {
  EXPECT_EQ(CapturePixelFormat::from_number(87), CapturePixelFormat::bgra8());
  EXPECT_EQ(CapturePixelFormat::from_number(10).text(), "Rgba16Float");
  EXPECT_EQ(CapturePixelFormat::from_number(24).text(), "Rgb10A2");
  EXPECT_EQ(CapturePixelFormat::from_number(87).text(), "Bgra8");
  EXPECT_EQ(CapturePixelFormat::from_number(28).text(), "Other(28)");
  EXPECT_FALSE(CapturePixelFormat::from_number(28).known());
}

}  // namespace
}  // namespace larkspool::stream_capture
