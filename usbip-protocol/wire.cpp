// Texts of the wire errors and the lossy reader of 64-byte text fields.
#include "usbip-protocol/wire.h"

#include <fmt/format.h>

#include "core/text/ascii.h"

namespace larkspool::usbip_protocol {

namespace {

// Turns the error variants into Spanish user texts, debug forms and general core errors. Each
// formatter visits its variant with a set of lambdas joined into one callable, so an alternative
// added to the variant without a matching lambda fails to compile. The bridge functions add a
// prefix or wrapper around the wire functions' output, and the to_error conversions reuse the
// display texts, so a wording change reaches them too.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string display_wire_error(const WireError& error) {
  return std::visit(
      Overloaded{
          [](const Truncated& e) { return fmt::format("se esperaban {} bytes y llegaron {}", e.expected, e.got); },
          [](const StringTooLong& e) {
            // The length comes before the limit here: len 40 and max 32 read as 40 bytes in a
            // field of 32.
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
            // Doubled braces print as single ones, and max precedes len, the reverse of the
            // display text.
            return fmt::format("StringTooLong {{ field: {}, max: {}, len: {} }}", core::debug_quoted(e.field), e.max,
                               e.len);
          },
          [](const InvalidValue& e) {
            return fmt::format("InvalidValue {{ field: {}, value: {} }}", core::debug_quoted(e.field), e.value);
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
                        [](const core::Error& e) { return "Io(" + core::debug_quoted(e.detail) + ")"; },
                    },
                    error.cause);
}

core::Error to_error(const WireError& error) { return core::Error{core::Errc::invalid, display_wire_error(error), {}}; }

core::Error to_error(const BridgeError& error) {
  // Checking the alternative first keeps std::get from throwing when the cause is a WireError,
  // which has no code of its own and maps to invalid.
  core::Errc code = std::holds_alternative<core::Error>(error.cause) ? std::get<core::Error>(error.cause).code
                                                                     : core::Errc::invalid;
  // Of a wrapped core error just the code and detail carry over; its own causes are not copied.
  return core::Error{code, display_bridge_error(error), {}};
}

core::Error descriptor_tree_error(const WireError& error) {
  // The detail stays fixed and the parser's text goes in as the single cause.
  return core::Error{core::Errc::invalid, "árbol de descriptores", {display_wire_error(error)}};
}

}  // namespace larkspool::usbip_protocol
