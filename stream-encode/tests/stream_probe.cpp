// Test pictures and the ffmpeg tools.
#include "stream-encode/tests/stream_probe.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace larkspool::stream_encode::testing {

MovingPicture::MovingPicture(std::uint32_t width, std::uint32_t height, bool ten_bit)
    : width_(width), height_(height), ten_bit_(ten_bit) {
  std::size_t sample = ten_bit ? 2 : 1;
  luma_.resize(std::size_t(width) * height * sample);
  // Half the rows, but each holds width / 2 interleaved pairs, so a chroma row is as long as a
  // luma row and both planes share one stride.
  chroma_.resize(std::size_t(width) * (height / 2) * sample);
}

stream_contract::PictureView MovingPicture::frame(std::uint32_t n) {
  // Seeded from n alone, so the same n draws the same picture whatever was drawn before.
  std::uint32_t seed = n * 2654435761u;
  for (std::uint32_t y = 0; y < height_; ++y)
    for (std::uint32_t x = 0; x < width_; ++x) {
      // A gradient that scrolls, with a little noise so the rate controller has work.
      seed = seed * 1664525u + 1013904223u;
      std::uint32_t v = ((x + 3 * n) ^ (y + n)) & 0xFF;
      // Three quarters of 0..255 is at most 191; with 16 and up to 15 of noise the result stays
      // within 16..222, so the final mask cuts nothing.
      v = (v * 3 / 4 + 16 + ((seed >> 24) & 15)) & 0xFF;
      std::size_t i = std::size_t(y) * width_ + x;
      if (ten_bit_) {
        // P010 keeps its ten bits at the top of a 16-bit word: 16 becomes 64 in ten bits, stored
        // as 4096.
        std::uint16_t code = std::uint16_t((v * 4) << 6);
        std::memcpy(&luma_[i * 2], &code, 2);
      } else {
        luma_[i] = std::byte(v);
      }
    }
  for (std::uint32_t y = 0; y < height_ / 2; ++y)
    for (std::uint32_t x = 0; x < width_; ++x) {
      // Swings over 96..159 around neutral 128; x / 2 gives both samples of a pair the same value.
      std::uint32_t v = 128 + ((x / 2 + y + n) % 64) - 32;
      std::size_t i = std::size_t(y) * width_ + x;
      if (ten_bit_) {
        std::uint16_t code = std::uint16_t((v * 4) << 6);
        std::memcpy(&chroma_[i * 2], &code, 2);
      } else {
        chroma_[i] = std::byte(v);
      }
    }
  std::size_t sample = ten_bit_ ? 2 : 1;
  // The view is given pointers into the members, which the next frame() call draws over: encode
  // one picture before drawing the next.
  return stream_contract::PictureView{ten_bit_,        width_,         height_,        luma_.data(),
                                      width_ * sample, chroma_.data(), width_ * sample};
}

namespace {
constexpr std::uint32_t texture_side = 2048;  // a power of two: coordinates wrap with a mask
}

DriftingTexture::DriftingTexture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  luma_.resize(std::size_t(width) * height);
  chroma_.resize(std::size_t(width) * (height / 2));
  // Noise softened twice, so it has texture rather than pure grain.
  std::vector<std::uint32_t> noise(std::size_t(texture_side) * texture_side);
  // A fixed seed, so each run codes the same texture.
  std::uint32_t seed = 12345;
  for (auto& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte, because the low bits of such a generator repeat after short periods.
    v = seed >> 24;
  }
  const std::uint32_t mask = texture_side - 1;
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint32_t y = 0; y < texture_side; ++y)
      for (std::uint32_t x = 0; x < texture_side; ++x) {
        std::size_t i = std::size_t(y) * texture_side + x;
        // Softened in place, weighted 2:1:1 with the right and lower neighbours. The mask wraps at
        // the edges, so the texture tiles without a hard seam as it drifts.
        noise[i] = (noise[i] * 2 + noise[y * texture_side + ((x + 1) & mask)] +
                    noise[((y + 1) & mask) * texture_side + x]) /
                   4;
      }
  texture_.resize(noise.size());
  for (std::size_t i = 0; i < noise.size(); ++i)
    texture_[i] = std::uint8_t(std::clamp<std::uint32_t>(noise[i], 16, 235));
}

stream_contract::PictureView DriftingTexture::frame(std::uint32_t n) {
  const std::uint32_t mask = texture_side - 1;
  // 2.22 pixels right and 1.74 down per frame, in 1/256 pixel.
  std::uint32_t fx = n * 568, fy = n * 445;
  std::uint32_t ix = fx >> 8, iy = fy >> 8, ax = fx & 255, ay = fy & 255;
  for (std::uint32_t y = 0; y < height_; ++y) {
    const std::uint8_t* r0 = &texture_[std::size_t((y + iy) & mask) * texture_side];
    const std::uint8_t* r1 = &texture_[std::size_t((y + iy + 1) & mask) * texture_side];
    auto* out = reinterpret_cast<std::uint8_t*>(&luma_[std::size_t(y) * width_]);
    for (std::uint32_t x = 0; x < width_; ++x) {
      std::uint32_t x0 = (x + ix) & mask, x1 = (x + ix + 1) & mask;
      // Bilinear blend: each pair of weights sums to 256, so the two steps scale by 65536, which
      // the shift by 16 takes out again.
      std::uint32_t top = r0[x0] * (256 - ax) + r0[x1] * ax, bottom = r1[x0] * (256 - ax) + r1[x1] * ax;
      out[x] = std::uint8_t((top * (256 - ay) + bottom * ay) >> 16);
    }
  }
  for (std::uint32_t y = 0; y < height_ / 2; ++y) {
    // Chroma takes every second texture row, 100 rows away from the luma's, and moves in whole
    // pixels only. With texels of 16..235 the pairs below stay within 100..154 and 102..156.
    const std::uint8_t* row = &texture_[std::size_t((2 * y + iy + 100) & mask) * texture_side];
    auto* out = reinterpret_cast<std::uint8_t*>(&chroma_[std::size_t(y) * width_]);
    for (std::uint32_t x = 0; x + 1 < width_; x += 2) {
      out[x] = std::uint8_t(96 + row[(x + ix) & mask] / 4);
      out[x + 1] = std::uint8_t(160 - row[(x + ix + 7) & mask] / 4);
    }
  }
  return stream_contract::PictureView{false, width_, height_, luma_.data(), width_, chroma_.data(), width_};
}

NoisePicture::NoisePicture(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), luma_(std::size_t(width) * height), chroma_(std::size_t(width) * (height / 2)) {}

stream_contract::PictureView NoisePicture::frame(std::uint32_t n) {
  // n + 1 keeps frame 0 from starting at zero, a state xorshift never leaves.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (n + 1);
  // The state is captured by reference, so chroma carries on the sequence where luma stopped
  // instead of repeating it.
  auto fill = [&state](std::vector<std::byte>& plane) {
    for (std::size_t i = 0; i < plane.size(); i += 8) {
      // xorshift64: fast enough to draw 4K at a picture's pace.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // The last piece may be short: a 12-byte plane takes 8 bytes, then 4.
      std::memcpy(&plane[i], &state, std::min<std::size_t>(8, plane.size() - i));
    }
  };
  fill(luma_);
  fill(chroma_);
  return stream_contract::PictureView{false, width_, height_, luma_.data(), width_, chroma_.data(), width_};
}

TempFolder::TempFolder() {
  // mkdtemp writes the name over the X's, so this must be a writable array. If it fails, path_
  // stays empty.
  char pattern[] = "/tmp/larkspool-encode-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code form, so a failed removal cannot throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_stream(const std::filesystem::path& file, const std::vector<EncodedFrame>& frames) {
  // Truncates, so a test may reuse one name. The frames lie end to end with no container, which is
  // why the tools below are told the format.
  std::ofstream out(file, std::ios::binary);
  for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
}

std::string run_tool(const std::string& command) {
  std::string out;
  // The tool's exit status is not passed on: a failure shows only in the text, or as an empty
  // string when the pipe does not open.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

std::string trace_headers(const std::filesystem::path& file, const std::string& format) {
  // The trace goes to stderr, so it has to be redirected before the pipe for grep to see it.
  return run_tool("ffmpeg -hide_banner -v trace -f " + format + " -i '" + file.string() +
                  "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
}

std::vector<std::string> probe_frames(const std::filesystem::path& file, const std::string& format) {
  std::string text = run_tool("ffprobe -v error -f " + format +
                              " -show_frames -show_entries "
                              "frame=key_frame,pict_type,pix_fmt,color_range,color_space,color_primaries,color_"
                              "transfer:frame_side_data -of compact '" +
                              file.string() + "'");
  std::vector<std::string> frames;
  std::istringstream in(text);
  // A frame's second and later side data come on lines of their own.
  for (std::string line; std::getline(in, line);) {
    // Only a line starting "frame|" opens a new entry; other lines join the last one, and what
    // comes before the first frame is dropped.
    if (line.rfind("frame|", 0) == 0) {
      frames.push_back(line);
    } else if (!frames.empty() && !line.empty()) {
      frames.back() += "|" + line;
    }
  }
  return frames;
}

DecodedPictures decode_md5s(const std::filesystem::path& file, const std::string& format) {
  DecodedPictures decoded;
  // Each picture as it comes out of the decoder, none repeated or dropped for a frame rate.
  std::string text = run_tool("ffmpeg -hide_banner -nostats -v error -f " + format + " -i '" + file.string() +
                              "' -fps_mode passthrough -f framemd5 -");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // framemd5 starts with header lines marked '#'.
    if (line.empty() || line[0] == '#') continue;
    auto comma = line.rfind(", ");
    // Picture lines: "stream, dts, pts, duration, size, md5".
    if (std::count(line.begin(), line.end(), ',') == 5 && comma != std::string::npos) {
      decoded.md5s.push_back(line.substr(comma + 2));
    } else {
      // run_tool mixes stderr in, so whatever lacks the five commas of a picture line counts as a
      // decoder message.
      decoded.errors += line + "\n";
    }
  }
  return decoded;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

long trace_value(const std::string& line) {
  // The last "= " on the line, with the number read up to the first non-digit; -1 means there was
  // none.
  auto at = line.rfind("= ");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 2, nullptr, 10);
}

}  // namespace larkspool::stream_encode::testing
