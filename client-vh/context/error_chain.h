// How the bridge writes an error with its causes in one line, and picks out its innermost cause.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace larkspool::client_vh {

// The detail, then each cause after ": ".
std::string error_chain(const core::Error& error);
// The last cause, or the detail when there is none.
std::string innermost_cause(const core::Error& error);
// `detail` with `cause` (and the cause's own chain) behind it; the cause's errno and page key are kept.
core::Error wrap_error(core::Errc code, std::string detail, const core::Error& cause);

}  // namespace larkspool::client_vh
