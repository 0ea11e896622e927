// Lookups on a pool of their own, so every thread the program starts carries a name of its own.
#include "core/net/name_lookup.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "core/async/blocking_pool.h"
#include "core/log/panic.h"

namespace larkspool::core {

namespace {

using asio::ip::tcp;

constexpr std::size_t lookup_threads = 2;

// An empty `failure` means success; look_up decides by that alone.
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::string failure;
};

// Blocks its thread until the resolver answers, which is why look_up runs it on the pool.
Lookup look_up_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type asked for, an address is not repeated for datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  // Address families this machine has no address for are left out, and the port is read as a
  // number, never as a service name.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  auto service = std::to_string(port);
  int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0)
    return {{},
            code == EAI_NONAME || code == EAI_NODATA || code == EAI_AGAIN ? "could not resolve to any address"
                                                                          : ::gai_strerror(code)};
  // Frees the resolver's list on each way out, a throwing push_back included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
  Lookup lookup;
  for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    // An address larger than the endpoint's storage is passed over before the copy could overrun
    // it.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    lookup.endpoints.push_back(endpoint);
  }
  if (lookup.endpoints.empty()) lookup.failure = "could not resolve to any address";
  return lookup;
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

NameLookup::NameLookup(Log log)
    : pool_(lookup_threads, std::move(log), [] {
        ::pthread_setname_np(::pthread_self(), "resolucion");
        remember_thread_name("resolucion");
      }) {}

asio::awaitable<Result<std::vector<tcp::endpoint>>> NameLookup::look_up(std::string host, std::uint16_t port) {
  // make_address takes no brackets: "[fd12::1]" has to become "fd12::1" to be read as a literal.
  host = strip_brackets(std::move(host));
  std::error_code literal_error;
  auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto job = [host, port] { return look_up_blocking(host, port); };
  // The job owns copies of host and port, as it runs on another thread.
  auto lookup = co_await spawn_blocking(pool_, std::move(job));
  if (!lookup.failure.empty()) co_return fail(Errc::io, std::move(lookup.failure));
  co_return std::move(lookup.endpoints);
}

}  // namespace larkspool::core
