// Stream colour, conversion constants, HDR metadata, canvas geometry and the colour lines.
#include "stream-capture/stream_colour.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "stream-capture/canvas_geometry.h"
#include "stream-capture/colour_log.h"

namespace larkspool::stream_capture {
namespace {

// The wanted values are doubles written to six decimals, hence the tolerance of 1e-6 on each
// float.
void expect_near4(const std::array<float, 4>& got, std::array<double, 4> want) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "component " << i;
}

// The limited-range rows are the matrix weights scaled to the code range: BT.709 red is 0.2126 *
// 219/255 = 0.182586 and the black offset is 16/255 = 0.062745. In 10 bits the same come from
// 876/1023 and 64/1023, so BT.2020 red is 0.2627 * 876/1023 = 0.224951, and the chroma centre
// moves from 128/255 to 512/1023 = 0.500489. In opts, the first value is the dither amplitude, the
// second the top code and the third the white level over 80 nits.
TEST(BuildCscConstants, MatchTheKnownVectors) {
  auto bt709 = build_csc_constants(CscParams{80.0f, 1, 0, 0, 0}, 1.0f);
  expect_near4(bt709.y_coef, {0.182586, 0.614231, 0.062007, 0.062745});
  expect_near4(bt709.u_coef, {-0.100644, -0.338572, 0.439216, 0.501961});
  expect_near4(bt709.v_coef, {0.439216, -0.398942, -0.040274, 0.501961});
  expect_near4(bt709.opts, {1.0, 255.0, 1.0, 0.0});
  auto bt601 = build_csc_constants(CscParams{80.0f, 0, 0, 0, 0}, 1.0f);
  expect_near4(bt601.y_coef, {0.256788, 0.504129, 0.097906, 0.062745});
  auto bt2020 = build_csc_constants(CscParams{203.0f, 2, 0, 1, 1}, 1.0f);
  expect_near4(bt2020.y_coef, {0.224951, 0.580575, 0.050779, 0.062561});
  EXPECT_NEAR(bt2020.u_coef[3], 0.500489, 1e-6);
  EXPECT_NEAR(bt2020.opts[1], 1023.0, 1e-6);
  EXPECT_NEAR(bt2020.opts[2], 203.0 / 80.0, 1e-6);
  expect_near4(bt2020.m2020_r, {0.6274, 0.3293, 0.0433, 0});
  auto full = build_csc_constants(CscParams{80.0f, 1, 1, 0, 0}, 1.0f);
  EXPECT_NEAR(full.u_coef[3], 0.501961, 1e-6);  // 128/255 in full range too, not 0.5
  expect_near4(full.y_coef, {0.2126, 0.7152, 0.0722, 0.0});
  // A negative white level falls back to a factor of 1 instead of giving -1/80.
  EXPECT_EQ(build_csc_constants(CscParams{-1.0f, 1, 0, 0, 0}, 1.0f).opts[2], 1.0f);
  // 112 bytes is the room of seven rows of four floats; a change of layout shows up here.
  EXPECT_EQ(bt709.bytes().size(), 112u);
}

// Absent, empty, malformed and non-finite texts all give the default of 1, and so does 1e999,
// which overflows a float. A finite value is kept however large, as 1e30 shows, and zero is a
// valid amplitude, not a missing one.
TEST(DitherAmplitude, FromItsText) {
  struct Case {
    const char* value;
    float want;
  } cases[] = {{nullptr, 1.0f}, {"0", 0.0f},    {"0.5", 0.5f}, {"abc", 1.0f},   {"2.5", 2.5f},  {"", 1.0f},
               {"nan", 1.0f},   {"-inf", 1.0f}, {"inf", 1.0f}, {"1e999", 1.0f}, {"1e30", 1e30f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    EXPECT_EQ(parse_dither_amplitude(c.value), c.want);
    // The amplitude must reach the constants unchanged, with no clamping on the way.
    EXPECT_EQ(build_csc_constants(CscParams{}, parse_dither_amplitude(c.value)).opts[0], c.want);
  }
}

// HDR needs the HEVC codec, the request and a capable client together; the display has no say in
// it, only in the white level. The display's own 240 nits are taken just when its HDR is on, and
// 203 otherwise.
TEST(DecideStreamColour, Table) {
  DisplayColourState not_found;
  DisplayColourState hdr_on{0, 240.0f, 1, 1, 0};
  // Differs from hdr_on in the fourth value alone, so that value decides between 240 and 203 nits.
  DisplayColourState hdr_off{0, 240.0f, 1, 0, 0};
  constexpr auto h264 = stream_contract::VideoCodec::H264;
  constexpr auto hevc = stream_contract::VideoCodec::Hevc;
  struct Case {
    const char* name;
    stream_contract::VideoCodec codec;
    bool requested, capable;
    // The low bit is full range and the bits above it pick the matrix: 3 gives matrix 1 in full
    // range, 2 the same matrix in limited range. An HDR stream takes matrix 2 whatever those upper
    // bits say, but still obeys the range bit, as mode 1 shows.
    std::uint32_t csc_mode;
    DisplayColourState display;
    StreamColour want;
  } cases[] = {
      {"HEVC with HDR asked and possible", hevc, true, true, 0, hdr_on, {true, 2, false, 240.0f}},
      {"H.264 never HDR", h264, true, true, 3, not_found, {false, 1, true, 203.0f}},
      {"HDR not possible on the client", hevc, true, false, 2, not_found, {false, 1, false, 203.0f}},
      {"BT.601 limited", hevc, false, false, 0, not_found, {false, 0, false, 203.0f}},
      {"Windows HDR off: 203 whatever the level", hevc, true, true, 1, hdr_off, {true, 2, true, 203.0f}},
      {"display not found", hevc, true, true, 0, not_found, {true, 2, false, 203.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_contract::StreamParameters request;
    request.codec = c.codec;
    request.hdr_requested = c.requested;
    request.hdr_capable = c.capable;
    request.csc_mode = c.csc_mode;
    EXPECT_EQ(decide_stream_colour(request, c.display), c.want);
  }
  EXPECT_EQ(display_colour_state("DUMMY0", {}).force_disabled, 2);
}

TEST(DeriveHdrMetadata, Table) {
  DesktopColour none;  // state 2: the output cannot say
  DesktopColour sane;
  sane.hdr_state = 1;
  sane.red[0] = 0.68f, sane.red[1] = 0.32f;
  sane.green[0] = 0.265f, sane.green[1] = 0.69f;
  sane.blue[0] = 0.15f, sane.blue[1] = 0.06f;
  sane.white[0] = 0.3127f, sane.white[1] = 0.329f;
  sane.max_luminance = 600.4f, sane.min_luminance = 0.05f, sane.max_full_frame_luminance = 350.0f;
  // Zeroes only some fields, to show that defaults are chosen field by field: red and the maximum
  // fall back to 35400, 14600 and 1000, while green, blue and the minimum are still read.
  DesktopColour odd = sane;
  odd.max_luminance = 0.0f;
  odd.red[0] = 0.0f, odd.red[1] = 0.0f;
  odd.max_full_frame_luminance = 0.0f;
  StreamColour hdr{true, 2, false, 203.0f};
  using V = std::array<std::uint16_t, 13>;
  struct Case {
    const char* name;
    DesktopColour desktop;
    // In order: x and y of red, green, blue and white, then maximum and minimum luminance, MaxCLL,
    // MaxFALL and the full-frame luminance.
    V want;
  } cases[] = {
      {"no description", none, {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 203, 203, 0}},
      {"read description: MaxFALL is the SDR white below the full frame's light",
       sane,
       {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 600, 500, 203, 203, 350}},
      {"zero values keep their defaults, MaxCLL is the SDR white",
       odd,
       {35400, 14600, 13250, 34500, 7500, 3000, 15635, 16450, 1000, 500, 203, 203, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = derive_hdr_metadata(hdr, c.desktop);
    EXPECT_EQ(m.flag, 1);
    EXPECT_EQ(m.values, c.want);
  }
  // An SDR stream gets flag 0 even when the display's description is complete.
  EXPECT_EQ(derive_hdr_metadata(StreamColour{}, sane).flag, 0);

  // Publishing must both store the metadata and set the ready flag.
  stream_contract::StreamShared shared(1000, 60);
  auto m = derive_hdr_metadata(hdr, none);
  stream_contract::publish_hdr_metadata(shared.lifecycle, m);
  EXPECT_EQ(shared.lifecycle.hdr_metadata.get(), m);
  EXPECT_EQ(shared.lifecycle.hdr_metadata_ready.load(), 1);
}

// The scale is the smaller of the two ratios, so the whole desktop fits, and the spare room is
// split evenly. For 2560x1080 into 1920x1080 that is min(0.75, 1) = 0.75, a height of 810 and an
// offset of (1080 - 810) / 2 = 135. Odd request sizes go down to even, 1281x721 to 1280x720, but
// never below 2.
TEST(CanvasGeometry, Table) {
  struct Case {
    std::uint32_t request_width, request_height, width, height;
    CanvasGeometry want;
  } cases[] = {
      {1920, 1080, 2560, 1080, {1920, 1080, 0, 135, 1920, 810, 0.75f}},
      {1280, 800, 1920, 1080, {1280, 800, 0, 40, 1280, 720, 1280.0f / 1920.0f}},
      {1920, 1080, 1366, 768, {1920, 1080, 0, 0, 1920, 1079, 1920.0f / 1366.0f}},
      {1281, 721, 1280, 720, {1280, 720, 0, 0, 1280, 720, 1.0f}},
      {1, 2, 2, 2, {2, 2, 0, 0, 2, 2, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto g = canvas_geometry(c.request_width, c.request_height, c.width, c.height);
    EXPECT_EQ(g, c.want);
  }
  // The width ratio wins narrowly over 1080/768 = 1.40625, so the picture is 1079 rows high and
  // the half row left over rounds to an offset of 0.
  EXPECT_NEAR(canvas_geometry(1920, 1080, 1366, 768).scale, 1.4055637, 1e-6);
  EXPECT_FALSE(canvas_geometry(1920, 1080, 2560, 1080).covers());
  EXPECT_TRUE(canvas_geometry(1920, 1080, 1920, 1080).covers());
}

// The visible size is the drawn picture without its bars, while scale_x and scale_y carry the
// canvas size, not a ratio. The origin is signed, since an output can lie above or left of the
// desktop's zero.
TEST(CanvasGeometry, IsPublishedBeforeSetupDone) {
  stream_contract::StreamShared shared(1000, 60);
  auto canvas = canvas_geometry(1920, 1080, 2560, 1080);
  publish_pointer_geometry(shared.lifecycle, pointer_geometry(canvas, 2560, 1080, 1920, -40));
  ASSERT_EQ(shared.lifecycle.setup_done.load(), 1);
  auto g = shared.lifecycle.pointer_geometry.get();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->offset_y, 135.0f);
  EXPECT_EQ(g->visible_width, 1920.0f);
  EXPECT_EQ(g->visible_height, 810.0f);
  EXPECT_EQ(g->scale_x, 1920u);
  EXPECT_EQ(g->scale_y, 1080u);
  EXPECT_EQ(g->output_width, 2560u);
  EXPECT_EQ(g->output_height, 1080u);
  EXPECT_EQ(g->origin_x, 1920);
  EXPECT_EQ(g->origin_y, -40);
}

// The VUI triple follows the stream's matrix: 1 gives (1, 1, 1), 2 gives (9, 16, 9) and 0 gives
// (6, 6, 6). Whole nits print without decimals, 240.5 keeps its own.
TEST(ColourLog, Lines) {
  ColourSummary normal{StreamColour{false, 1, false, 203.0f}, 0, false};
  EXPECT_EQ(
      hdr_summary_line(normal),
      "HDR: no (SDR) · captura BGRA 8 bits (SDR) (el escritorio con el HDR apagado) · sale NV12 8 bits · perfil 8 "
      "bits · VUI primarias/transferencia/matriz (1, 1, 1) · pedido por el aparato no · blanco SDR 203 nits");
  // An X screen is never in HDR: an HDR stream carries the SDR desktop, and says so.
  ColourSummary sdr_in_hdr{StreamColour{true, 2, false, 240.5f}, 0, true};
  EXPECT_EQ(
      hdr_summary_line(sdr_in_hdr),
      "HDR: SÍ (P010, BT.2020 PQ) · captura BGRA 8 bits (SDR) (el escritorio con el HDR apagado) · sale P010 10 "
      "bits · perfil HEVC Main10 · VUI primarias/transferencia/matriz (9, 16, 9) · pedido por el aparato sí · "
      "blanco SDR 240.5 nits · AVISO: el escritorio se captura en SDR y va dentro del contenedor HDR (la tele entra "
      "en HDR y la imagen se ve, sin brillos por encima del blanco)");
  // State 2 changes the text on the desktop's colour space, and a request for HDR is reported even
  // though the stream is SDR.
  ColourSummary unsaid{StreamColour{false, 0, false, 80.0f}, 2, true};
  EXPECT_EQ(hdr_summary_line(unsaid),
            "HDR: no (SDR) · captura BGRA 8 bits (SDR) (el sistema de pantallas no dice el espacio de color) · sale "
            "NV12 8 bits · perfil 8 bits · VUI primarias/transferencia/matriz (6, 6, 6) · pedido por el aparato sí · "
            "blanco SDR 80 nits");

  // The line prints the stored integers with their units, not converted values: a minimum of 50
  // means 0.005 nits.
  stream_contract::HdrMetadata m{1, {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 203, 203, 0}};
  EXPECT_EQ(hdr_metadata_line(m),
            "HDR: metadatos de la pantalla de referencia → rojo (35400,14600) verde (8500,39850) azul (6550,2300) "
            "blanco (15635,16450) ×1/50000 · máx 1000 nits · mín 50 ×1/10000 nits · MaxCLL 203 · MaxFALL 203 · "
            "pantalla completa 0 (los mismos en la SEI y en el mensaje 0x010e)");
  // Equal sizes need no scaling and give no line; otherwise the desktop's size comes first and the
  // requested one second.
  EXPECT_FALSE(scaling_line(1920, 1080, 1920, 1080).has_value());
  EXPECT_EQ(
      *scaling_line(2560, 1080, 1920, 1080),
      "vídeo: el escritorio mide 2560×1080 y el aparato pide 1920×1080, así que la imagen va ESCALADA (con bandas "
      "si la forma no coincide). Para que el escritorio sea de verdad 1920×1080, ese modo tiene que existir en la "
      "pantalla que se captura: o se añade a la pantalla real, o se enciende una pantalla virtual que ya lo "
      "traiga");
}

}  // namespace
}  // namespace larkspool::stream_capture
