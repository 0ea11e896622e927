// The paired list and its file; each operation takes the lock once, file write included.
#include "stream-host/state/running/paired_store.h"

#include <fmt/format.h>

#include "core/text/hex.h"

namespace larkspool::stream_host {

core::Result<void> PairedStore::save() {
  auto written = clients_.with([&](PairedClients& clients) { return write_paired_json(clients, path_, log_); });
  if (!written) return core::fail(core::Errc::unavailable, "paired-client lock poisoned");
  return *written;
}

core::Result<bool> PairedStore::change(const std::function<bool(PairedClients&)>& change) {
  auto changed = clients_.with([&](PairedClients& clients) -> core::Result<bool> {
    PairedClients before = clients;
    if (!change(clients)) return false;
    if (auto written = write_paired_json(clients, path_, log_); !written) {
      clients = std::move(before);
      return std::unexpected(std::move(written.error()));
    }
    return true;
  });
  if (!changed) return core::fail(core::Errc::unavailable, "paired-client lock poisoned");
  return std::move(*changed);
}

bool PairedStore::is_unique_id_paired(std::string_view uniqueid) {
  return read([&](const PairedClients& clients) {
           for (const auto& [key, client] : clients.by_unique_id) {
             if (paired_uniqueid(key, client) == uniqueid) return true;
           }
           return false;
         })
      .value_or(false);
}

bool PairedStore::is_certificate_paired(std::span<const std::uint8_t> cert_der) {
  auto hex = core::hex_upper(cert_der);
  return read([&](const PairedClients& clients) {
           for (const auto& [uniqueid, client] : clients.by_unique_id) {
             if (client.cert_der_hex == hex) return true;
           }
           return false;
         })
      .value_or(false);
}

bool PairedStore::is_certificate_trusted(std::span<const std::uint8_t> cert_der) {
  return read([&](const PairedClients& clients) { return is_trusted_certificate(clients, cert_der); }).value_or(false);
}

std::vector<std::pair<std::string, std::string>> PairedStore::snapshot() {
  return read([](const PairedClients& clients) {
           std::vector<std::pair<std::string, std::string>> list;
           for (const auto& [uniqueid, client] : clients.by_unique_id) list.emplace_back(uniqueid, client.device_name);
           return list;
         })
      .value_or(std::vector<std::pair<std::string, std::string>>{});
}

std::vector<PairedClientRow> PairedStore::rows() {
  return read([](const PairedClients& clients) {
           std::vector<PairedClientRow> out;
           for (const auto& [id, c] : clients.by_unique_id) {
             out.push_back({id, c.device_name, c.trusted, c.paired_unix, c.last_seen_unix, {}, {}});
             if (auto replaced = replaced_by(clients, id)) {
               out.back().replaces_id = std::move(replaced->first);
               out.back().replaces_name = std::move(replaced->second);
             }
           }
           return out;
         })
      .value_or(std::vector<PairedClientRow>{});
}

namespace {

// Changes one client and writes paired.json; a failed write puts the list back.
template <class Change>
bool change_client(PairedStore& store, std::string_view uniqueid, Change edit) {
  bool found = false;
  auto changed = store.change([&](PairedClients& clients) {
    auto it = clients.by_unique_id.find(std::string(uniqueid));
    if (it == clients.by_unique_id.end()) return false;
    found = true;
    edit(clients, it);
    return true;
  });
  if (!changed && found) {
    store.log().line(
        fmt::format("interfaz: no se pudo guardar la lista de clientes emparejados ({}); el cambio se deshace",
                    changed.error().detail));
  }
  return changed.value_or(false);
}

}  // namespace

bool PairedStore::set_trust(std::string_view uniqueid, bool trusted) {
  return change_client(*this, uniqueid, [trusted](PairedClients&, auto it) { it->second.trusted = trusted; });
}

bool PairedStore::drop_claim(std::string_view uniqueid) {
  return change_client(*this, uniqueid, [](PairedClients&, auto it) { it->second.device_key.clear(); });
}

bool PairedStore::forget(std::string_view uniqueid) {
  return change_client(*this, uniqueid, [](PairedClients& clients, auto it) { clients.by_unique_id.erase(it); });
}

}  // namespace larkspool::stream_host
