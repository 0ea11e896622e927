// Capture of a private Xvfb: the root colour exactly, pointer-only frames with the hot spot
// applied, a still screen, the second screen, a resized screen told by the
// server's events, a still screen composed once, and a server that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/capture/capture.h"
#include "stream-capture/capture_run.h"
#include "stream-capture/compositor.h"
#include "stream-capture/desktop_front_end.h"
#include "stream-capture/output_selection.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/xrandr_desk.h"

namespace larkspool::stream_capture {
namespace {

using namespace std::chrono_literals;

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // 328 wide: rows end in pixels the capture copies one by one after its blocks of sixteen.
    auto server = testkit::PrivateXvfb::start({{328, 200}, {160, 120}});
    ASSERT_TRUE(server.has_value()) << server.error().detail;
    xvfb_ = std::move(*server);
    system_ = platform::open_capture_system({xvfb_->display()});
    auto outputs = system_->outputs();
    ASSERT_TRUE(outputs.has_value());
    ASSERT_EQ(outputs->size(), 2u);
  }

  CaptureState open_screen(std::uint32_t screen) {
    auto outputs = system_->outputs();
    EXPECT_TRUE(outputs.has_value() && outputs->size() > screen);
    auto opened = open_capture(system_, (*outputs)[screen]);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  void run(std::vector<std::string> argv) {
    auto result = xvfb_->run(std::move(argv));
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    ASSERT_EQ(result->exit_code, 0) << result->err;
  }

  // Capture steps until one satisfies `done`; X events are the only thing waited for.
  template <class Done>
  CaptureStep step_until(CaptureState& state, Done done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto step = capture_frame(state, core::steady_thread_clock());
      EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().words());
      if (!step) return {};
      if (done(*step)) return *step;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the awaited capture step never came";
    return {};
  }

  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::shared_ptr<platform::CaptureSystem> system_;
};

}  // namespace

// The cursor's hot spot as the server reports it (x_hot_spot.cpp keeps Xlib's macros away).
std::pair<int, int> x_cursor_hot_spot(const std::string& display);
// A rectangle of one colour (0xRRGGBB) on screen 0's root, drawn when it returns.
bool x_fill_root(const std::string& display, int x, int y, unsigned width, unsigned height, unsigned long colour);

namespace {

std::pair<int, int> hot_spot(const std::string& display) { return x_cursor_hot_spot(display); }

TEST_F(X11Capture, TheRootColourIsCapturedExactly) {
  auto state = open_screen(0);
  EXPECT_EQ(state.format, CapturePixelFormat::bgra8());
  EXPECT_EQ(state.width, 328u);
  auto first = capture_frame(state, core::steady_thread_clock());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->image_copied);  // the run's first step always copies

  run({"xsetroot", "-solid", "#336699"});
  step_until(state, [](const CaptureStep& s) { return s.image_copied; });
  // The image stays in the shared segment the server wrote; a pixel's fourth byte is the server's.
  ASSERT_TRUE(state.shared.has_value());
  auto wrong_pixels = [](const ImageView& image, std::size_t bytes) {
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x)
        if (std::memcmp(image.row(y) + x * 4, "\x99\x66\x33\xFF", bytes) != 0) ++wrong;
    return wrong;
  };
  EXPECT_EQ(wrong_pixels(state.current_image(), 3), 0u);
  // Copied out, the image is opaque.
  ImageBuffer copy(state.width, state.height, 4);
  ASSERT_TRUE(state.capture->copy_image(copy.bytes(), copy.pitch()).has_value());
  EXPECT_EQ(wrong_pixels(copy.view(), 4), 0u);

  // The screen snapshot sees the same picture.
  auto snapshot = system_->snapshot({0, 0, 320, 200});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(std::memcmp(snapshot->data() + (100 * 320 + 50) * 4, "\x99\x66\x33\xFF", 4), 0);

  // A still screen: xsetroot had finished before the step that copied, and that step waited for
  // the image's reply, so every damage event of its drawing came before it.
  for (int i = 0; i < 3; ++i) {
    auto still = capture_frame(state, core::steady_thread_clock());
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->new_frame);
  }
  // A reopen drops the old segment: the newest image moves into the ring first.
  ASSERT_TRUE(reopen_capture(state).has_value());
  EXPECT_FALSE(state.shared.has_value());
  EXPECT_EQ(wrong_pixels(state.current_image(), 3), 0u);
}

TEST_F(X11Capture, PointerMovesAreCursorOnlyFramesWithTheHotSpotApplied) {
  auto state = open_screen(0);
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  stream_contract::StreamShared shared(10000, 60);
  CaptureRun run_(state, core::steady_thread_clock(), shared, tx);
  auto first = run_.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, IterationCapture::Kind::NewImage);
  ASSERT_EQ(first->pointer, PointerUpdate::Shape);
  ASSERT_EQ(state.pointer.layers.size(), 1u);
  auto [hot_x, hot_y] = hot_spot(xvfb_->display());

  for (auto [x, y] : {std::pair{100, 80}, std::pair{250, 30}}) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<IterationCapture> moved;
    while (!moved && std::chrono::steady_clock::now() < deadline) {
      auto step = run_.next();
      ASSERT_TRUE(step.has_value());
      if (step->kind == IterationCapture::Kind::PointerOnly && state.pointer.x == x - hot_x) moved = *step;
    }
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(state.pointer.x, x - hot_x);
    EXPECT_EQ(state.pointer.y, y - hot_y);
    EXPECT_TRUE(state.pointer.visible);
  }
  EXPECT_GE(shared.counters.cursor_only_frames.load(), 2u);
  EXPECT_EQ(shared.counters.new_images.load(), 1u);

  // The pointer layer lands where the pointer is, and nowhere else.
  auto compositor = Compositor::build(state.format, state.width, state.height, state.width, state.height,
                                      StreamColour{false, 1, false, 203.0f}, 0.0f);
  ASSERT_TRUE(compositor.has_value());
  (*compositor)->compose_frame(state.current_image(), PointerState{});
  const auto& bare_luma = (*compositor)->output().luma;
  std::vector<std::byte> bare(bare_luma.data(), bare_luma.data() + bare_luma.pitch() * bare_luma.height());
  (*compositor)->compose_frame(state.current_image(), state.pointer);
  const auto& luma = (*compositor)->output().luma;
  const auto& layer = state.pointer.layers[0];
  std::size_t inside = 0, outside = 0;
  for (std::uint32_t y = 0; y < state.height; ++y)
    for (std::uint32_t x = 0; x < state.width; ++x) {
      bool changed = luma.row(y)[x] != bare[y * luma.pitch() + x];
      bool in = int(x) >= state.pointer.x && int(x) < state.pointer.x + int(layer.width) && int(y) >= state.pointer.y &&
                int(y) < state.pointer.y + int(layer.height);
      (in ? inside : outside) += changed ? 1 : 0;
    }
  EXPECT_GT(inside, 0u);
  EXPECT_EQ(outside, 0u);
}

// Only the rows the server says changed are copied, into a ring of two images, and only those rows
// are converted again; after each change the image and the picture are those of a whole copy of
// the same screen, pixel for pixel. The changes alternate between the two images of the ring, so
// an image brought up to date also takes the change it missed while the other was written.
TEST_F(X11Capture, ChangedRowsAloneAreCopiedAndConvertedAndMatchAWholeCopy) {
  auto state = open_screen(0);
  auto colour = StreamColour{false, 1, false, 203.0f};
  auto kept = Compositor::build(state.format, state.width, state.height, state.width, state.height, colour, 1.0f);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(step_until(state, [](const CaptureStep& s) { return s.image_copied; }).image_copied);
  // A first picture with rows of every kind, so no change hides in a plain screen.
  ASSERT_TRUE(x_fill_root(xvfb_->display(), 0, 0, 328, 200, 0x203040));
  for (int band = 0; band < 10; ++band)
    ASSERT_TRUE(x_fill_root(xvfb_->display(), band * 31, band * 20, 40, 20, 0x10u * unsigned(band) + 0x804020u));

  struct Change {
    const char* name;
    int x, y;
    unsigned width, height;
    unsigned long colour;
    bool whole;  // the copy is of the whole screen
  } changes[] = {
      // The image not written since the first picture missed it whole: its next copy is whole.
      {"settle the first picture", 0, 0, 0, 0, 0, true},
      {"a small rectangle, into the image that missed the first picture", 40, 30, 25, 12, 0xFF0000, true},
      {"a small rectangle", 60, 60, 20, 12, 0xFF8000, false},
      {"another far below", 200, 150, 60, 30, 0x00FF00, false},
      {"the first again", 41, 31, 10, 5, 0x0000FF, false},
      {"the last row", 0, 199, 328, 1, 0xFFFFFF, false},
      {"the first row, one pixel", 327, 0, 1, 1, 0x123456, false},
      {"the whole screen", 0, 0, 328, 200, 0x336699, true},
      {"small after whole", 100, 100, 8, 8, 0x654321, true},
      {"small again", 100, 100, 8, 8, 0x456789, false},
      {"small elsewhere", 3, 180, 8, 8, 0x987654, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    if (change.width != 0) {
      ASSERT_TRUE(x_fill_root(xvfb_->display(), change.x, change.y, change.width, change.height, change.colour));
    }
    // Steps until one copies (the drawing's damage has come), then until a still one: each step
    // that copies waited for its image's reply, so every damage event of the drawing came before it.
    bool copied_whole = false, copied_part = false;
    auto note = [&](const CaptureStep& step) {
      if (!step.image_copied) return false;
      const auto* rows = state.capture->changed_rows();
      (rows == nullptr ? copied_whole : copied_part) = true;
      if (rows != nullptr) {
        for (const auto& band : rows->bands()) EXPECT_LT(band.end - band.first, state.height);
      }
      return true;
    };
    ASSERT_TRUE(step_until(state, note).image_copied);
    for (;;) {
      auto step = capture_frame(state, core::steady_thread_clock());
      ASSERT_TRUE(step.has_value()) << step.error().words();
      if (!step->new_frame) break;
      note(*step);
    }
    if (change.width != 0) {
      EXPECT_EQ(copied_whole, change.whole);
      EXPECT_EQ(copied_part, !change.whole);
    }
    auto snapshot = system_->snapshot({0, 0, 328, 200});
    ASSERT_TRUE(snapshot.has_value());
    ImageBuffer whole_copy(328, 200, 4);
    for (std::uint32_t y = 0; y < 200; ++y) std::memcpy(whole_copy.row(y), snapshot->data() + y * 328 * 4, 328 * 4);
    auto image = state.current_image();
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < 200; ++y)
      for (std::uint32_t x = 0; x < 328; ++x)
        if (std::memcmp(image.row(y) + x * 4, whole_copy.row(y) + x * 4, 3) != 0) ++wrong;
    EXPECT_EQ(wrong, 0u);

    (*kept)->compose_frame(image, PointerState{}, unseen_rows(state));
    mark_seen(state);
    auto fresh = Compositor::build(state.format, 328, 200, 328, 200, colour, 1.0f);
    ASSERT_TRUE(fresh.has_value());
    (*fresh)->compose_frame(whole_copy.view(), PointerState{});
    const auto& a = (*kept)->output();
    const auto& b = (*fresh)->output();
    std::size_t luma_wrong = 0, chroma_wrong = 0;
    for (std::uint32_t y = 0; y < 200; ++y) luma_wrong += std::memcmp(a.luma.row(y), b.luma.row(y), 328) != 0;
    for (std::uint32_t y = 0; y < 100; ++y) chroma_wrong += std::memcmp(a.chroma.row(y), b.chroma.row(y), 328) != 0;
    EXPECT_EQ(luma_wrong, 0u);
    EXPECT_EQ(chroma_wrong, 0u);
  }
}

TEST_F(X11Capture, ThePointerIsVisibleOnlyOnItsScreen) {
  auto second = open_screen(1);
  EXPECT_EQ(second.output.name, xvfb_->display() + ".1");
  EXPECT_EQ(second.width, 160u);
  run({"xdotool", "mousemove", "--screen", "0", "10", "10"});
  step_until(second, [&](const CaptureStep&) { return !second.pointer.visible; });
  run({"xdotool", "mousemove", "--screen", "1", "50", "60"});
  step_until(second, [&](const CaptureStep&) { return second.pointer.visible; });
  auto [hot_x, hot_y] = hot_spot(xvfb_->display());
  EXPECT_EQ(second.pointer.x, 50 - hot_x);
  EXPECT_EQ(second.pointer.y, 60 - hot_y);
}

// A capture step until one fails; none that succeeds brings an image of another size.
CaptureError failure_after_steps(CaptureState& state) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto step = capture_frame(state, core::steady_thread_clock());
    if (!step) return step.error();
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the capture never failed";
  return CaptureError::of(CaptureError::Kind::NoSuchOutput);
}

TEST_F(X11Capture, AResizedScreenIsToldByTheServerAndEndsTheCapture) {
  auto desk = testkit::start_randr_desk({testkit::mode_1280x720, testkit::mode_1920x1080});
  ASSERT_TRUE(desk.has_value()) << desk.error().detail;
  auto system = platform::open_capture_system({(*desk)->display()});
  auto outputs = system->outputs();
  ASSERT_TRUE(outputs.has_value() && !outputs->empty());
  auto opened = open_capture(system, outputs->front());
  ASSERT_TRUE(opened.has_value());
  auto& state = *opened;
  EXPECT_EQ(state.width, 1280u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture_frame(state, core::steady_thread_clock()).has_value());
  auto resized = (*desk)->run({"xrandr", "--output", "screen", "--mode", "1920x1080_60", "--fb", "1920x1080"});
  ASSERT_TRUE(resized.has_value() && resized->exit_code == 0);
  EXPECT_EQ(failure_after_steps(state).kind(), CaptureError::Kind::AccessLost);
  // Reopened, the output has another size: the run must be rebuilt.
  auto reopened = reopen_capture(state);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().kind(), CaptureError::Kind::OutputChanged);
}

// The front end's two buffers: each is composed once for a still screen, and a change is made
// into each in its turn.
TEST_F(X11Capture, AStillScreenIsComposedOnceAndAChangeComposesAgain) {
  auto factory = desktop_front_end(system_, {});
  stream_contract::StreamParameters request;
  request.width = 328;
  request.height = 200;
  request.fps = 60;
  stream_contract::StreamShared shared(10000, 60);
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto front = factory(request, shared, tx, core::steady_thread_clock());
  ASSERT_TRUE(front.has_value()) << front.error().detail;
  auto& end = **front;
  using Capture = stream_contract::VideoFrontEnd::Capture;
  // Captures until one is `wanted`; every step is one the loop would make.
  auto capture_until = [&](Capture wanted) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = end.capture();
      EXPECT_TRUE(got.has_value());
      if (!got) return false;
      if (*got == wanted) return true;
      std::this_thread::yield();
    }
    return false;
  };
  ASSERT_EQ(end.picture_buffers(), 2u);
  // A mark no conversion writes: luma codes stop at 235 in limited range.
  auto mark = [&](std::size_t buffer) { *const_cast<std::byte*>(end.picture(buffer).luma) = std::byte{0xFF}; };
  auto marked = [&](std::size_t buffer) { return *end.picture(buffer).luma == std::byte{0xFF}; };

  run({"xdotool", "mousemove", "300", "190"});
  ASSERT_TRUE(capture_until(Capture::NewImage));
  end.compose(0);
  EXPECT_FALSE(marked(0));
  mark(0);
  // Nothing changes: the frames the loop repeats take the picture as it is, in the buffer that has
  // it; the other buffer is made once.
  ASSERT_TRUE(capture_until(Capture::NoImage));
  end.compose(1);
  EXPECT_FALSE(marked(1));
  mark(1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(capture_until(Capture::NoImage));
    for (std::size_t b : {0, 1}) {
      end.compose(b);
      EXPECT_TRUE(marked(b));
    }
  }

  // A change is made into the buffer composed, and leaves the other (the encoder may be reading
  // it) until its own turn.
  run({"xsetroot", "-solid", "#FFFFFF"});
  ASSERT_TRUE(capture_until(Capture::NewImage));
  end.compose(0);
  EXPECT_FALSE(marked(0));
  EXPECT_GE(std::to_integer<int>(*end.picture(0).luma), 230);  // white, limited range
  EXPECT_TRUE(marked(1));
  end.compose(1);
  EXPECT_FALSE(marked(1));
  EXPECT_GE(std::to_integer<int>(*end.picture(1).luma), 230);

  // A pointer move makes its rows again (where it lands, all across), and leaves the rest; the
  // other buffer makes them on its turn, with no new capture.
  auto pointer_row = [&](std::size_t buffer) {
    auto picture = end.picture(buffer);
    return const_cast<std::byte*>(picture.luma + 150 * picture.luma_pitch);
  };
  for (std::size_t b : {0, 1}) {
    mark(b);
    *pointer_row(b) = std::byte{0xFF};
  }
  run({"xdotool", "mousemove", "250", "150"});
  ASSERT_TRUE(capture_until(Capture::PointerOnly));
  end.compose(1);
  EXPECT_NE(*pointer_row(1), std::byte{0xFF});
  EXPECT_TRUE(marked(1));
  EXPECT_EQ(*pointer_row(0), std::byte{0xFF});
  end.compose(0);
  EXPECT_NE(*pointer_row(0), std::byte{0xFF});
  EXPECT_TRUE(marked(0));
}

TEST_F(X11Capture, AServerThatGoesAwayIsALostCapture) {
  auto state = open_screen(0);
  ASSERT_TRUE(capture_frame(state, core::steady_thread_clock()).has_value());
  xvfb_->kill();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<CaptureError> error;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    auto step = capture_frame(state, core::steady_thread_clock());
    if (!step) error = step.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CaptureError::Kind::AccessLost);
  auto reopened = reopen_capture(state);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_TRUE(reopened.error().is_loss() || reopened.error().kind() == CaptureError::Kind::NoSuchOutput)
      << reopened.error().words();
}

}  // namespace
}  // namespace larkspool::stream_capture
