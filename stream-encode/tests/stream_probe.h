// Test pictures for the encoder, and ffprobe / ffmpeg's trace_headers run over written streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stream-encode/encoder.h"

namespace larkspool::stream_encode::testing {

// An NV12 or P010 picture with a moving pattern: every frame differs from the one before.
class MovingPicture {
 public:
  MovingPicture(std::uint32_t width, std::uint32_t height, bool ten_bit);
  // Draws frame n and returns its view.
  stream_contract::PictureView frame(std::uint32_t n);

 private:
  std::uint32_t width_, height_;
  bool ten_bit_;
  std::vector<std::byte> luma_, chroma_;
};

// An NV12 picture of a grainy texture drifting by fractions of a pixel each frame, as a game or a
// video moves: the encoder finds no exact match, so the content can take any rate it is given.
class DriftingTexture {
 public:
  DriftingTexture(std::uint32_t width, std::uint32_t height);
  // Draws frame n and returns its view.
  stream_contract::PictureView frame(std::uint32_t n);

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> texture_;
  std::vector<std::byte> luma_, chroma_;
};

// An NV12 picture of fresh noise every frame: nothing to predict from the picture before and
// nothing smooth within it, the hardest picture there is to code.
class NoisePicture {
 public:
  NoisePicture(std::uint32_t width, std::uint32_t height);
  // Draws frame n (the same n, the same noise) and returns its view.
  stream_contract::PictureView frame(std::uint32_t n);

 private:
  std::uint32_t width_, height_;
  std::vector<std::byte> luma_, chroma_;
};

// A temporary folder removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_stream(const std::filesystem::path& file, const std::vector<EncodedFrame>& frames);
// What a program printed on stdout and stderr; the arguments are the test's own paths.
std::string run_tool(const std::string& command);
// ffmpeg's trace_headers over a raw stream ("h264" or "hevc").
std::string trace_headers(const std::filesystem::path& file, const std::string& format);
// ffprobe's frames in compact form, one line per frame, with side data.
std::vector<std::string> probe_frames(const std::filesystem::path& file, const std::string& format);
// The MD5 of each picture ffmpeg decodes from a raw stream, in output order, and what it reported
// as errors (empty when it decoded cleanly).
struct DecodedPictures {
  std::vector<std::string> md5s;
  std::string errors;
};
DecodedPictures decode_md5s(const std::filesystem::path& file, const std::string& format);
// Lines of `text` containing `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);
// The value after "= " on a trace_headers line.
long trace_value(const std::string& line);

}  // namespace larkspool::stream_encode::testing
