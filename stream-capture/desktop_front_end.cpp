// The desktop front end of the frame loop.
#include "stream-capture/desktop_front_end.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "stream-capture/canvas_geometry.h"
#include "stream-capture/capture_run.h"
#include "stream-capture/colour_log.h"
#include "stream-capture/compositor.h"
#include "stream-capture/output_selection.h"
#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture {

namespace {

using stream_contract::VideoFrontEnd;

// The conversion is memory-bound: a band thread for about each million pixels of the picture or of
// the desktop it is scaled from, whichever is larger (two at 1080p, four for a 2160p desktop) uses it
// well, up to four, and no more than the processors the stream may use.
unsigned conversion_threads(std::uint32_t width, std::uint32_t height, std::uint32_t desktop_width,
                            std::uint32_t desktop_height) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Counts the processors this thread may run on, which can be fewer than the machine has. If the
  // mask cannot be read, the fallback may itself return 0.
  unsigned processors = sched_getaffinity(0, sizeof mask, &mask) == 0 ? unsigned(CPU_COUNT(&mask))
                                                                      : std::thread::hardware_concurrency();
  // Widened to 64 bits before multiplying, so large sizes cannot overflow.
  std::uint64_t pixels = std::max(std::uint64_t(width) * height, std::uint64_t(desktop_width) * desktop_height);
  // Rounds up to units of 2^20 pixels: 1920x1080 is 2,073,600 pixels and gives 2; 3840x2160 gives
  // 8, which the clamp below cuts to 4.
  auto wanted = unsigned((pixels + (1u << 20) - 1) >> 20);
  // The inner clamp turns an unknown count of 0 into 1, since std::clamp needs an upper bound no
  // lower than its lower one.
  return std::clamp(wanted, 1u, std::clamp(processors, 1u, 4u));
}

// Joins the capture loop to the compositor. capture() advances run_ and marks both buffers stale
// when the image or pointer changed, compose() brings one buffer up to date from state_, and
// picture() lends that buffer out. Buffer numbers are 0 and 1.
class DesktopFrontEnd final : public VideoFrontEnd {
 public:
  DesktopFrontEnd(CaptureState state, std::unique_ptr<Compositor> compositor, core::ThreadClock& clock,
                  stream_contract::StreamShared& shared, const stream_contract::HostEventSender& events)
      : state_(std::move(state)),
        compositor_(std::move(compositor)),
        clock_(clock),
        run_(state_, clock_, shared, events) {}

  core::Expected<Capture, stream_contract::VideoError> capture() override {
    auto step = run_.next();
    if (!step) return std::unexpected(step.error());
    // A pointer move outdates the pictures as much as a new image does, since the pointer is drawn
    // into them. The other outcomes leave the marks alone, so a repeated frame can reuse its
    // buffer.
    switch (step->kind) {
      case IterationCapture::Kind::NewImage: stale_all(); return Capture::NewImage;
      case IterationCapture::Kind::PointerOnly: stale_all(); return Capture::PointerOnly;
      case IterationCapture::Kind::Lost: return Capture::Lost;
      default: return Capture::NoImage;
    }
  }
  bool has_image() const override { return state_.images_copied != 0; }
  std::size_t picture_buffers() const override { return compositor_->pictures(); }
  // Neither the image nor the pointer changed since the buffer's last composition: the picture it
  // holds is still the right one, and a repeated frame costs no conversion. Otherwise only the rows
  // that changed since (those of this capture and those the buffer missed) are made again.
  void compose(std::size_t buffer) override {
    // Tests and sets the mark in one step. After a new image, compose(0) converts, a second
    // compose(0) returns here, and compose(1) still converts.
    if (std::exchange(fresh_[buffer], true)) return;
    compositor_->compose_frame(state_.current_image(), state_.pointer, unseen_rows(state_), buffer);
    // Done after each composition, whichever the buffer: the compositor itself keeps the rows the
    // other buffer has yet to catch up on. Marking before compose_frame would lose the rows it is
    // about to be given.
    mark_seen(state_);
  }
  stream_contract::PictureView picture(std::size_t buffer) const override {
    // The view points into the compositor's own planes without a copy, so its contents last only
    // until this buffer is composed again.
    const auto& f = compositor_->output(buffer);
    return {f.ten_bit, f.width, f.height, f.luma.data(), f.luma.pitch(), f.chroma.data(), f.chroma.pitch()};
  }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }
  std::vector<std::string> colour_lines() const override { return lines_; }

  stream_contract::FrontEndFacts facts_;
  std::vector<std::string> lines_;

 private:
  void stale_all() { fresh_.fill(false); }

  CaptureState state_;
  // Starts all false, so the first composition of each buffer is never skipped. The size must
  // cover the picture count set_up asks of the compositor.
  std::array<bool, 2> fresh_{};  // per buffer: it holds the latest image and pointer
  std::unique_ptr<Compositor> compositor_;
  core::ThreadClock& clock_;
  // Built from state_ and clock_, so it has to stay declared after them: members are initialised
  // in order of declaration, not of the constructor's list.
  CaptureRun run_;
};

// Goes from output to capture to colour to compositor, each step needing the results before it,
// and returns the first failure as a VideoError. The front end is made last, once nothing more can
// be refused.
core::Expected<std::unique_ptr<VideoFrontEnd>, stream_contract::VideoError> set_up(
    const std::shared_ptr<platform::CaptureSystem>& system, const platform::PlatformOptions& displays,
    const stream_contract::StreamParameters& request, stream_contract::StreamShared& shared,
    const stream_contract::HostEventSender& events, core::ThreadClock& clock) {
  auto outputs = list_capture_outputs(*system);
  if (!outputs) return std::unexpected(video_error_from(outputs.error()));
  auto selection = select_capture_output(*outputs, request.display, events);
  auto output = open_capture_output(*system, selection);
  if (!output) return std::unexpected(video_error_from(output.error()));
  auto state = open_capture(system, *output);
  if (!state) return std::unexpected(video_error_from(state.error()));
  raise_video_priority(events);

  DesktopColour desktop = x_screen_colour();
  StreamColour colour = decide_stream_colour(request, display_colour_state(selection.device_name, displays));
  unsigned threads = conversion_threads(request.width, request.height, state->width, state->height);
  // No kernels are named, so the compositor picks them, and two pictures are asked for so one can
  // be composed while the encoder reads the other.
  auto compositor = build_compositor(state->format, state->width, state->height, request.width, request.height, colour,
                                     CompositorOptions{threads, nullptr, request.diagnosis.dither_amplitude, 2});
  if (!compositor)
    return std::unexpected(
        stream_contract::video_failure("capture.error.unsupported", "compose: " + compositor.error().words()));
  auto metadata = derive_hdr_metadata(colour, desktop);
  const auto& canvas = (*compositor)->geometry();
  // Takes the scale and offsets from the canvas actually built, with the output's position on the
  // desktop.
  publish_pointer_geometry(shared.lifecycle,
                           pointer_geometry(canvas, state->width, state->height, selection.left, selection.top));

  stream_contract::FrontEndFacts facts;
  // The size reported is that of the composed picture, not the one requested.
  facts.width = (*compositor)->output().width;
  facts.height = (*compositor)->output().height;
  facts.capture_width = state->width;
  facts.capture_height = state->height;
  facts.display = selection.device_name;
  facts.matrix = colour.matrix;
  facts.full_range = colour.full_range;
  facts.hdr = colour.hdr;
  facts.hdr_metadata = metadata;
  std::vector<std::string> lines;
  lines.push_back(hdr_summary_line(ColourSummary{colour, desktop.hdr_state, request.hdr_requested}));
  if (colour.hdr) lines.push_back(hdr_metadata_line(metadata));
  if (auto scaling = scaling_line(state->width, state->height, facts.width, facts.height)) lines.push_back(*scaling);

  // The capture state and compositor are moved away here, so whatever is read from them must come
  // earlier.
  auto front = std::make_unique<DesktopFrontEnd>(std::move(*state), std::move(*compositor), clock, shared, events);
  front->facts_ = std::move(facts);
  front->lines_ = std::move(lines);
  return front;
}

}  // namespace

stream_contract::VideoFrontEndFactory desktop_front_end(std::shared_ptr<platform::CaptureSystem> system,
                                                        platform::PlatformOptions displays) {
  // The lambda holds its own share of the system, keeping it alive for as long as the factory
  // exists.
  return [system, displays](const stream_contract::StreamParameters& request, stream_contract::StreamShared& shared,
                            const stream_contract::HostEventSender& events, core::ThreadClock& clock) {
    return set_up(system, displays, request, shared, events, clock);
  };
}

stream_contract::VideoFrontEndFactory desktop_front_end(platform::CaptureSystemOptions options) {
  return [options](const stream_contract::StreamParameters& request, stream_contract::StreamShared& shared,
                   const stream_contract::HostEventSender& events, core::ThreadClock& clock) {
    // Opened inside the call, so each run gets a new system. The HDR state is asked of the same
    // display options.
    return set_up(platform::open_capture_system(options), options.displays, request, shared, events, clock);
  };
}

}  // namespace larkspool::stream_capture
