// The watch on the home network's addresses.
#include "stream-host/start/local_address_watch.h"

#include <fmt/format.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/net/endpoint_text.h"
#include "platform/net/network_watch.h"
#include "stream-host/start/host_start.h"

namespace larkspool::stream_host {

// Gathers the sending address, its hardware address and the client addresses in one look, and
// repeats that look while the host runs. The hardware address and both address texts derive from
// the sending address, so that is found first. The follower stores each look in the shared
// LocalAddresses, prompted by the system's watch or, without one, by a timer.
LocalAddressFacts find_local_addresses(const std::optional<asio::ip::address>& fixed_ip, std::uint16_t http_port) {
  LocalAddressFacts facts;
  facts.local_ip = fixed_ip ? *fixed_ip : probe_local_ip();
  facts.mac = hardware_address_of(facts.local_ip);
  facts.address = core::endpoint_text(facts.local_ip, http_port);
  facts.client_addresses = client_addresses(facts.local_ip, http_port);
  return facts;
}

asio::awaitable<void> follow_local_addresses(std::shared_ptr<LocalAddresses> addresses,
                                             std::optional<asio::ip::address> fixed_ip, std::uint16_t http_port,
                                             core::Log log) {
  auto executor = co_await asio::this_coro::executor;
  auto look = [&] { set_local_addresses(*addresses, find_local_addresses(fixed_ip, http_port)); };
  auto watch = platform::open_network_watch();
  if (!watch) {
    log.line(
        fmt::format("host de streaming: el sistema no avisa de los cambios de la red ({}); las direcciones de "
                    "este PC se miran de nuevo cada {} s",
                    watch.error().detail, local_address_look_period.count()));
    asio::steady_timer timer(executor);
    // This loop has no way out but cancellation or an exception, so the code below it runs only
    // with an open watch.
    for (;;) {
      timer.expires_after(local_address_look_period);
      co_await timer.async_wait(asio::use_awaitable);
      look();
    }
  }
  // The asio descriptor takes ownership and closes it at the end, hence release().
  asio::posix::stream_descriptor changes(executor, watch->release());
  // What changed between the start's look and the watch's opening.
  look();
  for (;;) {
    co_await changes.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // Readiness consumes nothing: undrained, the next wait would return at once.
    if (platform::drain_network_watch(changes.native_handle())) look();
  }
}

}  // namespace larkspool::stream_host
