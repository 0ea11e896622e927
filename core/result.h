// Failures as values: every fallible call returns Result<T>.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::core {

enum class Errc {
  invalid,      // malformed input
  not_found,    // file, key or peer absent
  io,           // the system refused a read, write or call
  unavailable,  // the facility does not exist here
  timeout,
  cancelled,
  refused,    // the peer said no
  link_lost,  // a connection ended
  crypto,     // a key, seal or cipher failed
  exists,     // already there / in use
};

// detail is for the log, never parsed: what a caller acts on is in the other fields.
struct Error {
  Errc code;
  std::string detail;
  std::vector<std::string> causes;  // outermost first, each a line of its own when logged
  int system_error = 0;             // the errno the system refused with (fail_errno, a socket's error); 0 otherwise
  std::string reason_key;           // the page's key for why (core/text/page_reason.h), when the layer knows one
};

// detail, then "Caused by:" and the causes, as the restart log shows an error.
std::string describe_error(const Error& error);

// std::expected that cannot be dropped unread: ignoring one is a warning, and the build makes it an
// error. Where dropping is right, say so with (void).
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Expected(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}

  // Without this, std::expected's value comparison takes the other side for a T and recurses.
  friend constexpr bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

template <class T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

// "{what}: {the system's text for error}", or the system's text alone when what is empty.
std::string errno_text(std::string_view what, int error = errno);

// Turns errno (as left by the failing call) into an Error: errno_text(what), and the errno itself.
std::unexpected<Error> fail_errno(Errc code, std::string_view what);

}  // namespace larkspool::core
