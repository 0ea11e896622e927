// Asio's TLS code, compiled once; units that include asio/ssl link core_asio_ssl.
#include <asio/ssl/impl/src.hpp>
