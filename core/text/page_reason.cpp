// The system's reasons by key, and a reason's JSON.
#include "core/text/page_reason.h"

#include <cerrno>

#include "core/text/json_writer.h"

namespace larkspool::core {

// Gives the page its reasons in machine-readable form: errno values become fixed keys, and a
// reason becomes a compact JSON object. The keys are string literals, so the returned view stays
// valid for the whole run. Two errno names that share a number on the platform cannot both have a
// case here.
std::string_view system_reason_key(int error) {
  switch (error) {
    case EPERM: return "sys.EPERM";
    case ENOENT: return "sys.ENOENT";
    case EACCES: return "sys.EACCES";
    case EEXIST: return "sys.EEXIST";
    case ENOTDIR: return "sys.ENOTDIR";
    case EISDIR: return "sys.EISDIR";
    case ELOOP: return "sys.ELOOP";
    case ENAMETOOLONG: return "sys.ENAMETOOLONG";
    case EROFS: return "sys.EROFS";
    case ENOSPC: return "sys.ENOSPC";
    case EDQUOT: return "sys.EDQUOT";
    case EIO: return "sys.EIO";
    case EBUSY: return "sys.EBUSY";
    case ETXTBSY: return "sys.ETXTBSY";
    case ENOEXEC: return "sys.ENOEXEC";
    case E2BIG: return "sys.E2BIG";
    case ENOMEM: return "sys.ENOMEM";
    case EMFILE: return "sys.EMFILE";
    case ENFILE: return "sys.ENFILE";
    case EXDEV: return "sys.EXDEV";
    case ECONNREFUSED: return "sys.ECONNREFUSED";
    case ETIMEDOUT: return "sys.ETIMEDOUT";
    case EHOSTUNREACH: return "sys.EHOSTUNREACH";
    case ENETUNREACH: return "sys.ENETUNREACH";
    case EADDRINUSE: return "sys.EADDRINUSE";
    case EADDRNOTAVAIL: return "sys.EADDRNOTAVAIL";
    case ECONNRESET: return "sys.ECONNRESET";
    default: return "sys.other";
  }
}

// The inner object is finished first and then added raw, as adding it as text would quote it. One
// value "name" = "a" under sys.EIO gives {"key":"sys.EIO","values":{"name":"a"}}; no values give
// "values":{}.
std::string page_reason_json(const PageReason& reason) {
  JsonObject values;
  for (const auto& [name, value] : reason.values) values.text(name, value);
  return JsonObject().text("key", reason.key).raw("values", values.done()).done();
}

}  // namespace larkspool::core
