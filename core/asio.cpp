// Asio's own code, compiled once for the whole tree (ASIO_SEPARATE_COMPILATION): every other unit
// sees only its declarations, which halves the cost of a unit that includes it.
#include <asio/impl/src.hpp>
