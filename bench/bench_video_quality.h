// What a video benchmark says of the picture beside its rate: bands of the source pictures' luma
// kept as they went to the encoder, the stream decoded by the ffmpeg tool, and the SSIM of the two
// (8x8 windows every 4 pixels, as x264's and ffmpeg's SSIM count it).
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream-contract/video_front_end.h"
#include "stream-encode/encoder.h"

namespace larkspool::bench_video {

// SSIM of two luma planes of `width` x `height`.
inline double ssim_luma(const std::uint8_t* a, std::size_t a_pitch, const std::uint8_t* b, std::size_t b_pitch,
                        std::uint32_t width, std::uint32_t height) {
  constexpr double c1 = 0.01 * 0.01 * 255 * 255 * 64, c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
  double sum = 0;
  std::size_t windows = 0;
  for (std::uint32_t y = 0; y + 8 <= height; y += 4)
    for (std::uint32_t x = 0; x + 8 <= width; x += 4) {
      std::int64_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
      for (std::uint32_t j = 0; j < 8; ++j)
        for (std::uint32_t i = 0; i < 8; ++i) {
          int p = a[(y + j) * a_pitch + x + i], q = b[(y + j) * b_pitch + x + i];
          s1 += p;
          s2 += q;
          ss += p * p + q * q;
          s12 += p * q;
        }
      double m = double(s1) * double(s2), vars = double(ss) * 64 - double(s1) * s1 - double(s2) * s2;
      double covar = double(s12) * 64 - m;
      sum += (2 * m + c1) * (2 * covar + c2) / ((double(s1) * s1 + double(s2) * s2 + c1) * (vars + c2));
      ++windows;
    }
  return windows == 0 ? 1.0 : sum / double(windows);
}

// Luma of every `every`-th picture from `from` on: a quarter of its rows, the next quarter on the
// next kept picture (a band, so keeping it costs the stage that keeps it little).
class LumaSamples {
 public:
  static constexpr std::size_t every = 15, from = 60;
  static bool wanted(std::size_t index) { return index >= from && index % every == 0; }

  void keep(std::size_t index, const stream_contract::PictureView& view) {
    if (!wanted(index) || view.ten_bit) return;
    std::uint32_t quarter = view.height / 4, band = std::uint32_t(index / every % 4);
    Band kept{band * quarter, quarter, view.width, {}};
    kept.luma.resize(std::size_t(view.width) * quarter);
    for (std::uint32_t y = 0; y < quarter; ++y)
      std::memcpy(&kept.luma[std::size_t(y) * view.width], view.luma + std::size_t(kept.first + y) * view.luma_pitch,
                  view.width);
    std::lock_guard lock(mutex_);
    bands_[index] = std::move(kept);
  }

  // The mean SSIM of the kept bands against the same rows of `stream` (Annex B, "h264" or "hevc")
  // as ffmpeg decodes it; nothing when ffmpeg is missing or decodes no picture kept.
  std::optional<double> decoded_ssim(const std::vector<std::uint8_t>& stream, const char* format, std::uint32_t width,
                                     std::uint32_t height) const {
    std::lock_guard lock(mutex_);
    if (bands_.empty() || stream.empty()) return std::nullopt;
    char name[] = "/tmp/bench-video-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return std::nullopt;
    bool written = ::write(fd, stream.data(), stream.size()) == ssize_t(stream.size());
    ::close(fd);
    std::optional<double> result;
    if (written) {
      // Only every `every`-th decoded picture comes out: the k-th is picture k * every.
      std::string command = std::string("ffmpeg -nostdin -v error -threads 4 -f ") + format + " -i " + name +
                            " -vf \"select='not(mod(n\\," + std::to_string(every) +
                            "))'\" -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null";
      if (FILE* pipe = popen(command.c_str(), "r")) {
        std::vector<std::uint8_t> picture(std::size_t(width) * height);
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t k = 0; std::fread(picture.data(), 1, picture.size(), pipe) == picture.size(); ++k) {
          auto found = bands_.find(k * every);
          if (found == bands_.end()) continue;
          const Band& band = found->second;
          sum += ssim_luma(band.luma.data(), band.width, picture.data() + std::size_t(band.first) * width, width,
                           band.width, band.rows);
          ++count;
        }
        pclose(pipe);
        if (count != 0) result = sum / double(count);
      }
    }
    std::filesystem::remove(name);
    return result;
  }

 private:
  struct Band {
    std::uint32_t first, rows, width;
    std::vector<std::uint8_t> luma;
  };
  mutable std::mutex mutex_;
  std::map<std::size_t, Band> bands_;
};

// The desktop's front end, keeping samples of the pictures it hands the encoder (one a call of
// picture(), which the loop makes once for each picture it encodes, in order).
class SampledFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  SampledFrontEnd(std::unique_ptr<VideoFrontEnd> inner, LumaSamples& samples)
      : inner_(std::move(inner)), samples_(samples) {}
  core::Expected<Capture, stream_contract::VideoError> capture() override { return inner_->capture(); }
  bool has_image() const override { return inner_->has_image(); }
  std::size_t picture_buffers() const override { return inner_->picture_buffers(); }
  void compose(std::size_t buffer) override { inner_->compose(buffer); }
  stream_contract::PictureView picture(std::size_t buffer) const override {
    auto view = inner_->picture(buffer);
    samples_.keep(handed_++, view);
    return view;
  }
  const stream_contract::FrontEndFacts& facts() const override { return inner_->facts(); }
  std::vector<std::string> colour_lines() const override { return inner_->colour_lines(); }

 private:
  std::unique_ptr<VideoFrontEnd> inner_;
  LumaSamples& samples_;
  mutable std::size_t handed_ = 0;
};

inline stream_contract::VideoFrontEndFactory sampled(stream_contract::VideoFrontEndFactory inner,
                                                     LumaSamples& samples) {
  return [inner = std::move(inner), &samples](const stream_contract::StreamParameters& request,
                                              stream_contract::StreamShared& shared,
                                              const stream_contract::HostEventSender& events, core::ThreadClock& clock)
             -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
    auto made = inner(request, shared, events, clock);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<stream_contract::VideoFrontEnd>(
        std::make_unique<SampledFrontEnd>(std::move(*made), samples));
  };
}

}  // namespace larkspool::bench_video
