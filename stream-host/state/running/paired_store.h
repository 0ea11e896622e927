// The running host's paired clients and their file: every change goes through the store, which
// writes paired.json under the same hold of the lock, so the list in memory is always the one on
// disk. Readers get the list as it stands, never a way to change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "stream-host/controls/host_controls.h"
#include "stream-host/state/paired_clients.h"

namespace larkspool::stream_host {

class PairedStore {
 public:
  // A failed write is said to `log`.
  PairedStore(PairedClients clients, std::filesystem::path path, core::Log log)
      : clients_(std::move(clients)), path_(std::move(path)), log_(std::move(log)) {}
  PairedStore(const PairedStore&) = delete;
  PairedStore& operator=(const PairedStore&) = delete;

  // `read(const PairedClients&)` under the lock; none when the lock is poisoned.
  template <class F>
  auto read(F&& read) {
    return clients_.with([&](PairedClients& clients) { return read(std::as_const(clients)); });
  }

  // Writes the list to paired.json; a poisoned lock writes nothing. A failed write is logged and returned.
  core::Result<void> save();

  // Lets `change` edit the list and, when it returns true, writes paired.json, all under one hold
  // of the lock. A write that fails undoes the change: a failure then (also for a poisoned lock);
  // false when nothing changed.
  core::Result<bool> change(const std::function<bool(PairedClients&)>& change);

  bool is_unique_id_paired(std::string_view uniqueid);
  // Byte-wise compare with the upper-case hex of the DER (a lower-case stored text never matches).
  bool is_certificate_paired(std::span<const std::uint8_t> cert_der);
  // A trusted entry holds exactly the upper-case hex of this certificate: it may let others in.
  bool is_certificate_trusted(std::span<const std::uint8_t> cert_der);
  // (uniqueid, device_name) of every paired client, in uniqueid order.
  std::vector<std::pair<std::string, std::string>> snapshot();
  // What the page lists of each client, in uniqueid order.
  std::vector<PairedClientRow> rows();

  // The person at the PC trusts or forgets a client: true when it was found and the file
  // written; a failed write is logged and undone.
  bool set_trust(std::string_view uniqueid, bool trusted);
  bool forget(std::string_view uniqueid);
  // The client no longer says it is another (replaced_by): its device key goes. True when it was
  // found and the file written.
  bool drop_claim(std::string_view uniqueid);

  const std::filesystem::path& path() const { return path_; }
  const core::Log& log() const { return log_; }

 private:
  core::Locked<PairedClients> clients_;
  const std::filesystem::path path_;
  const core::Log log_;
};

}  // namespace larkspool::stream_host
