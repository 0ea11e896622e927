// Capture failures: their keys, words and what each outcome on X becomes.
#include "stream-capture/capture_error.h"

#include <gtest/gtest.h>

namespace larkspool::stream_capture {
namespace {

using Kind = CaptureError::Kind;
using Failure = platform::CaptureFailure;

// The page's key, and what the log says: the key's words with the same values, never a page key.
TEST(CaptureError, KeysAndWords) {
  struct Case {
    CaptureError error;
    std::string_view key;
    std::string words;
  } cases[] = {
      {CaptureError::of(Kind::NoSuchOutput), "capture.error.noSuchOutput", "esa pantalla no existe"},
      {CaptureError::of(Kind::AccessLost), "capture.error.accessLost", "se perdió el acceso a la pantalla"},
      {CaptureError::of(Kind::OutputChanged), "capture.error.accessLost", "se perdió el acceso a la pantalla"},
      {CaptureError::of(Kind::OutputBusy), "capture.error.outputBusy", "la pantalla la usa otro programa"},
      {CaptureError::unsupported_format(CapturePixelFormat::other(16)), "capture.error.unsupportedFormat",
       "el formato de la pantalla no se admite (Other(16 bits))"},
      {CaptureError::of(Kind::Unsupported), "capture.error.unsupported", "esta pantalla no se puede capturar"},
      {CaptureError::system(Failure::x(Failure::Kind::Refused, 8)), "capture.error.system",
       "la captura de pantalla dio un error (error 8 del servidor X)"},
      {CaptureError::system(Failure::system(Failure::Kind::Refused, 22)), "capture.error.system",
       "la captura de pantalla dio un error (errno 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(c.error.key(), c.key);
    EXPECT_EQ(c.error.words(), c.words);
  }
  EXPECT_NE(CaptureError::of(Kind::OutputChanged), CaptureError::of(Kind::AccessLost));
  // A run that ends on it carries the key for the page and the words for the log.
  auto failed = video_error_from(CaptureError::system(Failure::x(Failure::Kind::Refused, 8)));
  EXPECT_EQ(failed, (stream_contract::VideoError{"capture.error.system",
                                                 "la captura de pantalla dio un error (error 8 del servidor X)"}));
}

// What happened on X decides what the capture does: a lost output or a busy server is reopened, the
// rest end the run; the code X or the system gave stays with a refusal.
TEST(CaptureError, FromWhatHappenedOnX) {
  struct Case {
    Failure failure;
    CaptureError want;
    bool loss;
  } cases[] = {
      {Failure::of(Failure::Kind::Lost), CaptureError::of(Kind::AccessLost), true},
      {Failure::x(Failure::Kind::Busy, 11), CaptureError::of(Kind::OutputBusy), true},
      {Failure::of(Failure::Kind::Gone), CaptureError::of(Kind::NoSuchOutput), false},
      {Failure::of(Failure::Kind::Unsupported), CaptureError::of(Kind::Unsupported), false},
      {Failure::x(Failure::Kind::Refused, 8), CaptureError::system(Failure::x(Failure::Kind::Refused, 8)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.words());
    auto error = capture_error_from(c.failure);
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(error.is_loss(), c.loss);
  }
  EXPECT_EQ(capture_error_from(Failure::x(Failure::Kind::Refused, 8)).x_error(), 8);
  EXPECT_EQ(capture_error_from(Failure::system(Failure::Kind::Refused, 12)).error_number(), 12);
  EXPECT_FALSE(CaptureError::of(Kind::OutputChanged).is_loss());
}

TEST(CapturePixelFormat, OfAScreenAndTexts) {
  EXPECT_EQ(CapturePixelFormat::of_screen({24, true}), CapturePixelFormat::bgra8());
  EXPECT_EQ(CapturePixelFormat::of_screen({32, true}), CapturePixelFormat::bgra8());
  EXPECT_EQ(CapturePixelFormat::of_screen({16, false}), CapturePixelFormat::other(16));
  EXPECT_FALSE(CapturePixelFormat::of_screen({30, false}).known());
  EXPECT_EQ(CapturePixelFormat::bgra8().text(), "Bgra8");
  EXPECT_EQ(CapturePixelFormat::other(30).text(), "Other(30 bits)");
}

}  // namespace
}  // namespace larkspool::stream_capture
