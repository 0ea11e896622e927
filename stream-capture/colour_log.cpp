// Colour log texts.
#include "stream-capture/colour_log.h"

#include <fmt/format.h>

namespace larkspool::stream_capture {

// A matrix of 2 gives (9, 16, 9) with `pq` and (9, 14, 9) without it. The other rows ignore `pq`,
// and a matrix that is neither 1 nor 2, zero included, falls through to (6, 6, 6).
std::array<std::uint32_t, 3> vui_colour_triple(std::uint8_t matrix, bool pq) {
  if (matrix == 2) return {9, pq ? 16u : 14u, 9};
  if (matrix == 1) return {1, 1, 1};
  return {6, 6, 6};
}

// `hdr_requested` is only printed, so the line can show a device that asked for HDR next to a
// stream that goes out in SDR. A `desktop_state` other than 0 or 1 reads as unknown.
std::string hdr_summary_line(const ColourSummary& s) {
  const auto& c = s.colour;
  std::string_view desktop = s.desktop_state == 0   ? "el escritorio con el HDR apagado"
                             : s.desktop_state == 1 ? "el escritorio con el HDR encendido"
                                                    : "el sistema de pantallas no dice el espacio de color";
  auto vui = vui_colour_triple(c.matrix, c.hdr);
  // An X screen is never in HDR: an HDR stream carries the SDR desktop.
  std::string ending;
  if (c.hdr) {
    ending =
        " · AVISO: el escritorio se captura en SDR y va dentro del contenedor HDR (la tele entra en HDR y la imagen "
        "se ve, sin brillos por encima del blanco)";
  }
  // The placeholders are filled by position, so a change of wording that moves one must move its
  // argument too.
  return fmt::format(
      "HDR: {} · captura BGRA 8 bits (SDR) ({}) · sale {} · perfil {} · VUI primarias/transferencia/matriz ({}, {}, {}) · pedido por "
      "el aparato {} · blanco SDR {} nits{}",
      c.hdr ? "SÍ (P010, BT.2020 PQ)" : "no (SDR)", desktop, c.hdr ? "P010 10 bits" : "NV12 8 bits",
      c.hdr ? "HEVC Main10" : "8 bits", vui[0], vui[1], vui[2], s.hdr_requested ? "sí" : "no", c.sdr_white_nits,
      ending);
}

// The units are mixed: coordinates count 1/50000, so 15635 reads as 0.3127, the maximum is in
// whole nits and the minimum in 1/10000 nits.
std::string hdr_metadata_line(const stream_contract::HdrMetadata& m) {
  const auto& v = m.values;
  return fmt::format(
      "HDR: metadatos de la pantalla de referencia → rojo ({},{}) verde ({},{}) azul ({},{}) blanco ({},{}) ×1/50000 · "
      "máx {} nits · mín {} ×1/10000 nits · MaxCLL {} · MaxFALL {} · pantalla completa {} (los mismos en la SEI y en el "
      "mensaje 0x010e)",
      v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
}

std::optional<std::string> scaling_line(std::uint32_t desktop_width, std::uint32_t desktop_height,
                                        std::uint32_t canvas_width, std::uint32_t canvas_height) {
  // One differing side is enough: a 1920×1200 desktop on a 1920×1080 canvas gets the line.
  if (desktop_width == canvas_width && desktop_height == canvas_height) return std::nullopt;
  return fmt::format(
      "vídeo: el escritorio mide {}×{} y el aparato pide {}×{}, así que la imagen va ESCALADA (con bandas si la forma no "
      "coincide). Para que el escritorio sea de verdad {}×{}, ese modo tiene que existir en la pantalla que se captura: "
      "o se añade a la pantalla real, o se enciende una pantalla virtual que ya lo traiga",
      desktop_width, desktop_height, canvas_width, canvas_height, canvas_width, canvas_height);
}

}  // namespace larkspool::stream_capture
