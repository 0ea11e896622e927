// Texts of the wire errors and the lossy reader of 64-byte text fields.
#include "usbip-protocol/wire.h"

#include <fmt/format.h>

namespace larkspool::usbip_protocol {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Length of the well-formed UTF-8 sequence at text[i], or the length of its longest valid
// prefix as a negative number (at least one byte), so that each maximal invalid subpart becomes
// one U+FFFD.
int utf8_step(std::span<const std::uint8_t> text, std::size_t i) {
  std::uint8_t lead = text[i];
  if (lead < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  int have = 1;
  for (int k = 0; k < need; ++k) {
    std::size_t at = i + 1 + k;
    if (at >= text.size()) return -have;
    std::uint8_t b = text[at];
    bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -have;
    ++have;
  }
  return have;
}

}  // namespace

std::string display_wire_error(const WireError& error) {
  return std::visit(
      Overloaded{
          [](const Truncated& e) { return fmt::format("se esperaban {} bytes y llegaron {}", e.expected, e.got); },
          [](const StringTooLong& e) {
            return fmt::format("`{}` ocupa {} bytes y el campo admite {} contando el terminador", e.field, e.len,
                               e.max);
          },
          [](const InvalidValue& e) { return fmt::format("valor {} no válido para `{}`", e.value, e.field); },
      },
      error);
}

std::string fmt_wire_error(const WireError& error) {
  return std::visit(
      Overloaded{
          [](const Truncated& e) { return fmt::format("Truncated {{ expected: {}, got: {} }}", e.expected, e.got); },
          [](const StringTooLong& e) {
            return fmt::format("StringTooLong {{ field: {}, max: {}, len: {} }}", quoted(e.field), e.max, e.len);
          },
          [](const InvalidValue& e) {
            return fmt::format("InvalidValue {{ field: {}, value: {} }}", quoted(e.field), e.value);
          },
      },
      error);
}

std::string display_bridge_error(const BridgeError& error) {
  return std::visit(Overloaded{
                        [](const WireError& e) { return "formato USB/IP inválido: " + display_wire_error(e); },
                        [](const core::Error& e) { return "error de E/S en el puente: " + e.detail; },
                    },
                    error.cause);
}

std::string fmt_bridge_error(const BridgeError& error) {
  return std::visit(Overloaded{
                        [](const WireError& e) { return "Wire(" + fmt_wire_error(e) + ")"; },
                        [](const core::Error& e) { return "Io(" + quoted(e.detail) + ")"; },
                    },
                    error.cause);
}

core::Error to_error(const WireError& error) {
  return core::Error{core::Errc::invalid, display_wire_error(error), {}};
}

core::Error to_error(const BridgeError& error) {
  core::Errc code = std::holds_alternative<core::Error>(error.cause) ? std::get<core::Error>(error.cause).code
                                                                      : core::Errc::invalid;
  return core::Error{code, display_bridge_error(error), {}};
}

core::Error descriptor_tree_error(const WireError& error) {
  return core::Error{core::Errc::invalid, "árbol de descriptores", {display_wire_error(error)}};
}

std::string nul_padded_text64(std::span<const std::uint8_t, 64> field) {
  std::size_t end = 0;
  while (end < field.size() && field[end] != 0) ++end;
  std::span<const std::uint8_t> text = std::span<const std::uint8_t>(field).first(end);
  std::string out;
  out.reserve(end);
  for (std::size_t i = 0; i < text.size();) {
    int step = utf8_step(text, i);
    if (step > 0) {
      out.append(reinterpret_cast<const char*>(text.data() + i), static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

}  // namespace larkspool::usbip_protocol
