// The phone link's trust store as the bridge's rooms share it: the record of our key pair and the
// pinned servers, and the slot that holds it. Reading, sealing and saving it are the link's
// (client-vh/link/link_store.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "client-vh/context/file_places.h"
#include "core/locked.h"

namespace larkspool::client_vh {

struct PinnedPeer {
  std::string static_hex;  // the server's Noise static public key, 64 lower-case hex digits
  std::string label;       // the host the server was reached through when it was pinned

  bool operator==(const PinnedPeer&) const = default;
};

// One per process. Every use happens under the lock of its LinkStoreSlot.
class LinkStore {
 public:
  std::string our_priv;                     // 64 lower-case hex digits; empty only before the first key generation
  std::string our_pub;                      // written with every new pair, read by nothing
  std::map<std::string, PinnedPeer> peers;  // by server id, byte order
  // Made for this run only because link.bin or the seal key could not be read: never saved, so
  // the file is still there, whole, once they can be read again.
  bool provisional = false;
  // Where it is kept (link.bin, the seal key): set by load_link_store, used by every save.
  FilePlaces places;

  // The same keys and pins, wherever kept.
  bool operator==(const LinkStore& other) const {
    return our_priv == other.our_priv && our_pub == other.our_pub && peers == other.peers &&
           provisional == other.provisional;
  }
};

// The process-wide handle: no store until the first load_link_store.
using LinkStoreSlot = core::Locked<std::shared_ptr<LinkStore>>;

}  // namespace larkspool::client_vh
