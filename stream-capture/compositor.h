// Composition and colour conversion on the CPU: the desktop image is placed on a canvas of the
// encode size (scaled to fit, centred, black bars), the pointer layers are drawn over it, and the
// canvas becomes NV12 (normal stream) or P010 (HDR stream), in bands of rows over a few threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/capture/capture.h"
#include "stream-capture/canvas_geometry.h"
#include "stream-capture/capture_error.h"
#include "stream-capture/detail/plane_scaler.h"
#include "stream-capture/detail/scaler.h"
#include "stream-capture/image_buffer.h"
#include "stream-capture/pointer_shape.h"
#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture {

namespace detail {
struct ComposeKernels;
class BandPool;
struct Nv12Constants;
struct P010Constants;
}  // namespace detail

// The encoder's input: NV12 (bytes) or P010 (16-bit samples, the code in the top 10 bits).
struct VideoFrame {
  bool ten_bit = false;
  std::uint32_t width = 0, height = 0;
  ImageBuffer luma;    // width x height samples
  ImageBuffer chroma;  // height / 2 rows of width / 2 (U, V) pairs
};

struct CompositorOptions {
  unsigned threads = 1;                             // the caller counts as one
  const detail::ComposeKernels* kernels = nullptr;  // none: the best the processor runs
  float dither_amplitude = 1.0f;                    // of the ordered dither, in output levels
  // Output pictures (1 or 2): while the encoder reads one, the next is composed into another.
  unsigned pictures = 1;
  // An 8-bit desktop enlarged on a normal stream: converted at its own size and the NV12 planes
  // enlarged. Off: the B, G, R, A canvas enlarged, then converted (the reference the tests hold
  // the planes to).
  bool enlarge_planes = true;
};

class Compositor {
 public:
  ~Compositor();

  // Unsupported for a capture format it cannot read (any but Bgra8).
  static core::Expected<std::unique_ptr<Compositor>, CaptureError> build(
      CapturePixelFormat capture_format, std::uint32_t capture_width, std::uint32_t capture_height,
      std::uint32_t request_width, std::uint32_t request_height, const StreamColour& colour, float dither_amplitude,
      CompositorOptions options = {});

  // The image (capture format and size) and the pointer into output(slot). Given the image's rows
  // that changed since the image of the last composition (into any slot), only the rows of the
  // slot those reach, the rows changed since the slot's own last composition, and the pointer's
  // (where it was in the slot and where it is) are made again; the rest stays as it was, which is
  // what the whole pass would have made of them.
  void compose_frame(const ImageView& image, const PointerState& pointer,
                     const platform::ChangedRows* changed = nullptr, std::size_t slot = 0);

  std::size_t pictures() const { return slots_.size(); }
  const VideoFrame& output(std::size_t slot = 0) const { return slots_[slot].output; }
  const CanvasGeometry& geometry() const { return geometry_; }
  const Csc& csc() const { return csc_; }
  bool hdr() const { return hdr_; }
  std::uint64_t cursor_draws() const { return cursor_draws_; }
  std::string_view kernel_name() const;

 private:
  Compositor() = default;
  void desktop_rows(const ImageView& image, unsigned band, std::uint32_t first, std::uint32_t end);
  void sdr_row(const ImageView& image, unsigned band, std::uint32_t y);
  void hdr_row(const ImageView& image, std::uint32_t y);
  void draw_pointer(const ImageView& image, const PointerState& pointer);
  void convert_rows(const ImageView& image, VideoFrame& output, std::uint32_t first_pair, std::uint32_t end_pair);
  // The canvas rows the pointer's layers cover, none when it is not drawn.
  platform::RowBand pointer_rows(const PointerState& pointer) const;
  // The row pairs of the canvas that the changed image rows and the pointer reach.
  void changed_pairs(const platform::ChangedRows& changed, platform::RowBand last_pointer, const PointerState& pointer);
  // Runs pass(band, first, end) over the pairs of `bands`, split over the pool's bands.
  template <class Pass>
  void over_pairs(std::span<const platform::RowBand> bands, Pass pass);
  unsigned pool_bands() const;
  // Enlarging planes: the desktop's row pairs the output pairs of `bands` read, converted at its
  // size; then those output pairs; then the pointer over them.
  void convert_small(const ImageView& image, std::span<const platform::RowBand> bands);
  void enlarge_pairs(VideoFrame& output, unsigned band, std::uint32_t first, std::uint32_t end);
  void draw_pointer_planes(const ImageView& image, const PointerState& pointer, VideoFrame& output);

  std::uint32_t source_width_ = 0, source_height_ = 0;
  CanvasGeometry geometry_;
  StreamColour colour_;
  Csc csc_;
  bool hdr_ = false;
  bool identity_ = false;  // the image fills the canvas pixel for pixel
  float white_ = 1.0f;     // SDR white in scRGB units, for SDR content on an HDR canvas
  std::uint64_t cursor_draws_ = 0;
  // One output picture and what it lacks of the latest image.
  struct Slot {
    VideoFrame output;
    bool whole = true;               // every row is to be made (never composed, or an image of unknown changes)
    platform::ChangedRows pending;   // image rows changed since this slot's last composition
    platform::RowBand last_pointer;  // the canvas rows the pointer was drawn on in this slot
  };
  std::vector<Slot> slots_;
  platform::ChangedRows pairs_;  // this frame's row pairs to make again
  // Of those, the pairs made and converted in one pass, band by band while the canvas rows are in
  // the cache, and the pairs under the pointer, converted once it is drawn.
  std::vector<platform::RowBand> fused_, drawn_;

  // Canvas: B, G, R, A rows for a normal stream, planes R, G, B of floats for HDR. It and the rest
  // of the scratch below are made again from the image for the rows made, so the slots share them.
  ImageBuffer canvas_;
  std::vector<const std::uint8_t*> rows_;
  std::vector<float> planes_[3];
  std::vector<float> linear_table_;  // identity HDR canvas: code to linear value
  // An 8-bit desktop in an HDR stream at its own size: the kernels read the image itself, and only
  // the rows under the pointer go through the planes (`planar_`, per row, this frame).
  bool direct_ = false;
  std::vector<std::uint8_t> planar_;

  // Per canvas column and row: the two source texels and the weight of the second.
  struct Tap {
    std::uint32_t first, second;
    float weight;
  };
  std::vector<Tap> column_taps_, row_taps_;
  // An 8-bit desktop on a normal stream at another size: the integer scaler, with a scratch row
  // for each of the pool's bands.
  std::unique_ptr<detail::Scaler> scaler_;
  std::vector<detail::Scaler::Scratch> scratch_;
  // Enlarging planes: the desktop as NV12 at its own size (rows padded for the kernels' reads), the
  // planes' scalers with a scratch for each of the pool's bands, the desktop's pairs to convert
  // this frame, and the bars' codes.
  std::unique_ptr<detail::PlaneScaler> luma_scaler_, chroma_scaler_;
  std::vector<detail::PlaneScaler::Scratch> luma_scratch_, chroma_scratch_;
  std::vector<std::uint8_t> small_luma_, small_chroma_;
  std::size_t small_stride_ = 0;
  platform::ChangedRows small_pairs_;
  std::uint8_t black_[3] = {};  // Y, U, V
  // Per canvas row, the image rows it is made from (none in the bars).
  std::vector<platform::RowBand> source_rows_;

  std::unique_ptr<detail::Nv12Constants> nv12_;
  std::unique_ptr<detail::P010Constants> p010_;
  const detail::ComposeKernels* kernels_ = nullptr;
  std::unique_ptr<detail::BandPool> pool_;
};

// A compositor for the capture's format and size, LARKSPOOL_DITHER read now.
core::Expected<std::unique_ptr<Compositor>, CaptureError> build_compositor(
    CapturePixelFormat capture_format, std::uint32_t capture_width, std::uint32_t capture_height,
    std::uint32_t request_width, std::uint32_t request_height, const StreamColour& colour,
    CompositorOptions options = {});

}  // namespace larkspool::stream_capture
