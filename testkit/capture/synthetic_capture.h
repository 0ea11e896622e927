// A capture system a test describes and scripts, for what an X server will not do on cue: an
// output lost or refused at a chosen step, one that comes back at another size or with pixels of
// another kind, a reopen that fails so many times. It plays the capture contract as X does: only
// B, G, R, x screens are read, a listing names every output, opening a missing one is Gone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"

namespace larkspool::testkit {

struct SyntheticOutput {
  std::string name;
  platform::DesktopRect rect;
  platform::ScreenFormat format;
};

struct SyntheticCursor {
  platform::CursorPlace place{0, 0, true};
  std::optional<platform::CursorImage> image;  // a new image
};

// What the next look at an output brings.
struct SyntheticStep {
  enum class Kind { Image, Nothing, CursorOnly, Failure };
  Kind kind = Kind::Nothing;
  platform::CaptureFailure failure;       // Failure
  std::optional<SyntheticCursor> cursor;  // Image, CursorOnly

  static SyntheticStep image() { return {Kind::Image}; }
  static SyntheticStep nothing() { return {Kind::Nothing}; }
  static SyntheticStep lost(
      platform::CaptureFailure failure = platform::CaptureFailure::of(platform::CaptureFailure::Kind::Lost)) {
    return {Kind::Failure, failure};
  }
};

// Shared by the test that scripts it and the capture that plays it; every call locks.
class SyntheticCapture final : public platform::CaptureSystem, public std::enable_shared_from_this<SyntheticCapture> {
 public:
  explicit SyntheticCapture(std::vector<SyntheticOutput> outputs);

  // Steps are played in order; with none left an output brings nothing.
  void push(const std::string& output, SyntheticStep step, std::size_t times = 1);
  // The image every new frame of the output carries (B, G, R, A at the output's size).
  void set_image(const std::string& output, std::vector<std::byte> pixels);
  // What a snapshot of the output's area gives (B, G, R, A); default mid-grey.
  void set_snapshot(const std::string& output, std::vector<std::byte> bgra);
  // The output comes back with another size or format (the next opens see it).
  void set_mode(const std::string& output, std::uint32_t width, std::uint32_t height, platform::ScreenFormat format);
  // The next `count` opens of the output fail so.
  void fail_opens(const std::string& output, std::size_t count, platform::CaptureFailure failure);

  std::size_t snapshots_taken() const;
  std::size_t captures_opened(const std::string& output) const;
  std::size_t open_requests(const std::string& output) const;

  // platform::CaptureSystem
  platform::CaptureResult<std::vector<platform::CaptureOutput>> outputs() override;
  platform::CaptureResult<std::unique_ptr<platform::OutputCapture>> open_output(std::string_view output) override;
  std::optional<std::vector<std::byte>> snapshot(const platform::DesktopRect& area) override;

  // The played output capture's side.
  SyntheticStep next_step(const std::string& output);
  std::vector<std::byte> image_of(const std::string& output, std::uint32_t width, std::uint32_t height);

 private:
  struct OutputState {
    std::deque<SyntheticStep> steps;
    std::vector<std::byte> image;     // empty: mid-grey
    std::vector<std::byte> snapshot;  // empty: mid-grey
    std::size_t open_failures = 0;
    platform::CaptureFailure open_failure;
    std::size_t opened = 0;
    std::size_t open_requests = 0;  // failed ones too
  };

  mutable std::mutex mutex_;
  std::vector<SyntheticOutput> outputs_;
  std::map<std::string, OutputState, std::less<>> states_;
  std::size_t snapshots_ = 0;
};

}  // namespace larkspool::testkit
