// errno turned into an Error at the edge.
#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace larkspool::core {

std::unexpected<Error> fail_errno(Errc code, std::string what) {
  int err = errno;
  what += ": ";
  what += std::strerror(err);
  return fail(code, std::move(what));
}

}  // namespace larkspool::core
