// Error chains as one line.
#include "client-vh/context/error_chain.h"

namespace larkspool::client_vh {

// Joins an error's detail and causes from outermost to innermost; wrapping keeps that order by
// putting the new detail in front.
std::string error_chain(const core::Error& error) {
  std::string text = error.detail;
  for (const auto& cause : error.causes) text += ": " + cause;
  return text;
}

std::string innermost_cause(const core::Error& error) {
  return error.causes.empty() ? error.detail : error.causes.back();
}

core::Error wrap_error(core::Errc code, std::string detail, const core::Error& cause) {
  // Wrapping detail b with causes {a} as c gives causes {b, a}, so a stays innermost.
  core::Error wrapped{code, std::move(detail), {cause.detail}, cause.system_error, cause.reason_key};
  wrapped.causes.insert(wrapped.causes.end(), cause.causes.begin(), cause.causes.end());
  return wrapped;
}

}  // namespace larkspool::client_vh
