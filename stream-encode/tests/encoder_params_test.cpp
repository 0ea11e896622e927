/*
 * Checks the arithmetic and the wording behind the encoder settings: buffer size, reference
 * counts, custom tuning, error texts and the setup line for the log. Tables of inputs and expected
 * results drive most tests, with a trace naming the failing row. The Spanish texts are compared
 * whole, so a change of wording, separator or number format fails here.
 */
#include "stream-encode/encoder_params.h"

#include <gtest/gtest.h>

#include "stream-encode/encode_error.h"

namespace larkspool::stream_encode {
namespace {

struct VbvCase {
  std::uint32_t bitrate_bps, fps, percent, want;
};
// The frame budget is truncated before the percentage is applied: 20,000,000 / 60 gives 333,333,
// and four times that is 1,333,332, where multiplying first would give 1,333,333. The last row's
// budget truncates to 0 and still has to yield 1.
constexpr VbvCase vbv_cases[] = {
    {20'000'000, 60, 110, 366'666},  // 1.1 frames at the rate
    {20'000'000, 60, 0, 333'333},    // every value up to 100 counts as 100
    {20'000'000, 60, 50, 333'333},
    {20'000'000, 60, 100, 333'333},
    {20'000'000, 60, 1000, 1'333'332},  // capped at 400
    {50, 60, 110, 1},                   // below 100 bits
};

TEST(VbvBits, Table) {
  for (const auto& c : vbv_cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(vbv_bits(c.bitrate_bps, c.fps, 1, c.percent), c.want);
  }
}

// A stated count is kept when there are no long-term references, but 2 rises to 5 beside four of
// them, one more than they take. Zero leaves the choice to the function: 4 alone, 6 with four
// long-term references.
TEST(ReferenceCount, Table) {
  struct Case {
    std::uint32_t ref_frames, ltr, want;
  } cases[] = {{0, 4, 6}, {2, 4, 5}, {1, 0, 1}, {0, 0, 4}, {3, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref_frames);
    EXPECT_EQ(reference_count(c.ref_frames, c.ltr), c.want);
  }
}

TEST(LtrCount, NoneWithoutTheCapability) {
  EncoderParams params;
  EncoderCaps caps;
  // The count stays 0 until the capability is set; then the default params ask for at least the
  // two the encoder allows.
  EXPECT_EQ(ltr_count(params, caps), 0u);
  caps.ltr = true;
  caps.max_ltr_frames = 2;
  EXPECT_EQ(ltr_count(params, caps), 2u);
}

TEST(CustomTuning, Table) {
  struct Case {
    stream_contract::EncoderTuning tuning;
    // Tuning values run preset, passes, adaptive quantization, buffer percent, minimum QP, and 0
    // leaves a setting alone. The second row goes one past the highest preset, pass and
    // quantization choices used below, and 99 percent is ignored too; a minimum QP of 60 is
    // instead clamped to 51.
    const char* line;  // nullptr: nothing applies
  } cases[] = {
      {{0, 0, 0, 0, 0}, nullptr},
      {{8, 4, 3, 99, 0}, nullptr},
      {{0, 0, 0, 0, 60}, "codificador a medida: suelo de cuantización 51"},
      {{3, 2, 1, 150, 20},
       "codificador a medida: preset P3 · dos pasadas (cuarto) · sin cuantización adaptativa · holgura 150 % · suelo de "
       "cuantización 20"},
      {{7, 1, 2, 400, 0},
       "codificador a medida: preset P7 · una pasada · cuantización adaptativa siempre · holgura 400 %"},
      {{0, 3, 0, 0, 0}, "codificador a medida: dos pasadas (completas)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "none");
    EncoderParams params;
    auto line = apply_custom_tuning(params, c.tuning);
    if (c.line == nullptr) {
      EXPECT_FALSE(line);
      // Ignored values must leave the params at their defaults, not just produce no line.
      EXPECT_EQ(params, EncoderParams{});
    } else {
      // An assertion rather than an expectation, because the next line dereferences the optional.
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, c.line);
    }
  }
  EncoderParams params;
  // The tuning counts passes from 1 and the params from 0, so 2 becomes multi_pass 1. Adaptive
  // quantization is stored as a bitrate threshold: choice 1 sets 0, which turns it off, and choice
  // 2 sets the largest value, which keeps it on at any rate.
  apply_custom_tuning(params, {3, 2, 1, 150, 60});
  EXPECT_EQ(params.preset, 3u);
  EXPECT_EQ(params.multi_pass, 1);
  EXPECT_EQ(params.aq_below_kbps, 0u);
  EXPECT_EQ(params.vbv_percent, 150u);
  EXPECT_EQ(params.min_qp, 51);
  apply_custom_tuning(params, {0, 0, 2, 0, 0});
  EXPECT_EQ(params.aq_below_kbps, 0xFFFFFFFFu);
}

TEST(EncodeErrorText, Table) {
  using Kind = EncodeError::Kind;
  // The page's key, and the log's words with the error's values.
  struct Case {
    EncodeError error;
    const char* key;
    // Backend codes print in decimal, System codes as hexadecimal padded to eight digits, so 0x5
    // reads 0x00000005.
    const char* words;
  } cases[] = {
      {EncodeError::of(Kind::Unavailable), "encode.error.unavailable", "no hay codificador de vídeo"},
      {EncodeError::unsupported_codec(stream_contract::VideoCodec::Av1), "encode.error.unsupportedCodec",
       "el códec pedido no se admite (Av1)"},
      {EncodeError::unsupported_codec(stream_contract::VideoCodec::H264), "encode.error.unsupportedCodec",
       "el códec pedido no se admite (H264)"},
      {EncodeError::of(Kind::InvalidConfig), "encode.error.invalidConfig", "el codificador no admite esos ajustes"},
      {EncodeError::of(Kind::Busy), "encode.error.busy", "el codificador de vídeo está ocupado"},
      {EncodeError::backend(20), "encode.error.backend", "el codificador de vídeo falló (20)"},
      {{Kind::System, stream_contract::VideoCodec::H264, 0x8007000E},
       "encode.error.system",
       "el codificador de vídeo dio un error (0x8007000e)"},
      {{Kind::System, stream_contract::VideoCodec::H264, 0x5},
       "encode.error.system",
       "el codificador de vídeo dio un error (0x00000005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.error.key(), c.key);
    EXPECT_EQ(encode_error_words(c.error), c.words);
  }
}

TEST(EncoderSetupLine, NamesTheLibraryTheColourAndTheTuning) {
  EncoderParams params;
  params.matrix = 0;
  params.full_range = 1;
  EXPECT_EQ(encoder_setup_line(params, "x264 preset ultrafast (zerolatency) · 4 hilos · 4 franjas", 1),
            "codificador: x264 preset ultrafast (zerolatency) · 4 hilos · 4 franjas · dos pasadas (cuarto) · zonas "
            "planas SÍ · holgura 110 % · QP mínimo 0 · color BT.601 rango completo · VUI "
            "primarias/transferencia/matriz (6, 6, 6) rango completo 1 (csc del aparato 1)");
  // The same params are reused, so the buffer percent and minimum QP still show their defaults,
  // while matrix 2 with pq turns the VUI triple from (6, 6, 6) into (9, 16, 9).
  params.matrix = 2;
  params.pq = 1;
  params.full_range = 0;
  params.aq_below_kbps = 0;
  params.multi_pass = 0;
  EXPECT_EQ(encoder_setup_line(params, "x265 preset fast (zerolatency) · 6 hilos en su reserva", 2),
            "codificador: x265 preset fast (zerolatency) · 6 hilos en su reserva · una pasada · zonas planas no · "
            "holgura 110 % · QP mínimo 0 · color BT.2020 PQ rango limitado · VUI primarias/transferencia/matriz (9, "
            "16, 9) rango completo 0 (csc del aparato 2)");
}

}  // namespace
}  // namespace larkspool::stream_encode
