// errno turned into an Error at the edge.
#include "core/result.h"

#include <cerrno>
#include <system_error>

#include "core/text/page_reason.h"

namespace larkspool::core {

std::string errno_text(std::string_view what, int error) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  // strerror's buffer is shared between threads; the category's message is not.
  text += std::error_code(error, std::generic_category()).message();
  return text;
}

std::unexpected<Error> fail_errno(Errc code, std::string_view what) {
  int err = errno;
  return std::unexpected(Error{code, errno_text(what, err), {}, err, std::string(system_reason_key(err))});
}

std::string describe_error(const Error& error) {
  std::string text = error.detail;
  if (error.causes.empty()) return text;
  text += "\n\nCaused by:";
  if (error.causes.size() == 1) {
    text += "\n    " + error.causes.front();
    return text;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) text += "\n    " + std::to_string(i) + ": " + error.causes[i];
  return text;
}

}  // namespace larkspool::core
