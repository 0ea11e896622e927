// Errors of the USB/IP wire layer and of the bridge's wire connections, with their texts; the
// reader of the phone's 64-byte text fields.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "core/result.h"

namespace larkspool::usbip_protocol {

struct Truncated {
  std::size_t expected = 0;  // bytes needed
  std::size_t got = 0;       // bytes present
};

struct StringTooLong {
  std::string field;
  std::size_t max = 0;  // field size, terminator included
  std::size_t len = 0;  // the text's length in bytes
};

struct InvalidValue {
  std::string field;
  std::uint32_t value = 0;
};

using WireError = std::variant<Truncated, StringTooLong, InvalidValue>;

template <class T>
using WireResult = core::Expected<T, WireError>;

// "se esperaban {} bytes y llegaron {}" and the other texts shown to the user.
std::string display_wire_error(const WireError& error);
// Variant name and fields, for the log: Truncated { expected: 18, got: 17 }.
std::string fmt_wire_error(const WireError& error);

// Wire (a WireError) or Io (a system I/O error).
struct BridgeError {
  std::variant<WireError, core::Error> cause;
};

// "formato USB/IP inválido: {}" or "error de E/S en el puente: {}".
std::string display_bridge_error(const BridgeError& error);
// Wire(...) or Io(...) around the inner debug form.
std::string fmt_bridge_error(const BridgeError& error);

// The program's general error values, carrying the texts above.
core::Error to_error(const WireError& error);
core::Error to_error(const BridgeError& error);

// A descriptor tree that did not parse: "árbol de descriptores", caused by the parser's error.
core::Error descriptor_tree_error(const WireError& error);

}  // namespace larkspool::usbip_protocol
