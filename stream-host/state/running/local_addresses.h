// Where this PC is reached on the home network: found at the host's start and followed while it
// runs, so a PC that started before its network came up shows, and answers with, the address it
// has now. Server info, a launch's session address and the rendezvous candidates read it here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/locked.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/running/server_notices.h"

namespace larkspool::stream_host {

struct LocalAddressFacts {
  asio::ip::address local_ip = asio::ip::address_v4::loopback();  // the address the PC sends from
  std::string mac{no_mac_address};                                // of the adapter holding it
  std::string address;                        // "<local_ip>:<HTTP port>", as the host's status names it
  std::vector<std::string> client_addresses;  // "<address>:<port>" a client may type, the sending one first

  bool operator==(const LocalAddressFacts&) const = default;
};

struct LocalAddresses {
  LocalAddresses(LocalAddressFacts facts, std::shared_ptr<ServerNotices> notices)
      : facts(std::move(facts)), notices(std::move(notices)) {}

  core::Locked<LocalAddressFacts> facts;
  std::shared_ptr<ServerNotices> notices;  // told of each change
};

// True when the facts differ from the stored ones (and are now stored); the host task hears of it.
bool set_local_addresses(LocalAddresses& addresses, LocalAddressFacts facts);
// The stored facts; loopback alone when the slot's lock is broken.
LocalAddressFacts local_addresses(LocalAddresses& addresses);

}  // namespace larkspool::stream_host
