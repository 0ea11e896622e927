// The address this PC is reached at from outside, as the last lookup or the rendezvous server
// said; the page and a paired client's server info show it.
#pragma once

#include <memory>
#include <string>

#include "core/locked.h"
#include "stream-host/state/running/server_notices.h"

namespace larkspool::stream_host {

struct PublicAddress {
  explicit PublicAddress(std::shared_ptr<ServerNotices> notices) : notices(std::move(notices)) {}

  core::Locked<std::string> text;
  std::shared_ptr<ServerNotices> notices;  // told of each change
};

// True when the text differs from the stored one (and is now stored).
bool set_public_address(PublicAddress& address, std::string text);
std::string public_address(PublicAddress& address);

}  // namespace larkspool::stream_host
