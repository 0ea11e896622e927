// Rendezvous message handling.
#include "stream-host/rendezvous/message_handling.h"

#include <cctype>
#include <memory>
#include <set>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/async/task.h"
#include "core/text/base64.h"
#include "stream-host/rendezvous/hole_punch.h"
#include "stream-host/rendezvous/ip_text.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/rendezvous/rendezvous_limits.h"
#include "stream-host/state/paired_clients.h"

namespace larkspool::stream_host {

namespace {

// The phone's candidates to punch toward: those whose ip is an IP address, the first for each
// address, none toward an address another run probes, at most `punch_max_candidates`.
std::vector<Candidate> punch_targets(const std::vector<Candidate>& phone, const std::set<asio::ip::address>& busy) {
  std::vector<Candidate> targets;
  std::set<asio::ip::address> chosen;
  for (const auto& candidate : phone) {
    if (targets.size() >= punch_max_candidates) break;
    auto address = parse_ip_text(candidate.ip);
    // insert fails for an address already chosen, so two candidates that differ only in ports give
    // one target, the earlier one. A busy address is dropped before it is entered in chosen.
    if (!address || busy.contains(*address) || !chosen.insert(*address).second) continue;
    targets.push_back(candidate);
  }
  return targets;
}

// Books a run in the shared ledger and spawns it, or logs why not. The limits are checked and the
// booking is made under one lock, so two knocks cannot both take the last place or the same
// address. The coroutine spawned at the end takes the running count and the addresses out again.
void start_punching(HandlingContext& context, const std::vector<Candidate>& phone) {
  std::optional<MediaSockets> sockets = context.host->media_sockets->get().value_or(std::nullopt);
  if (!sockets) {
    (*context.status)(RemoteStatus::log(
        "fuera de casa: no puedo perforar porque el host no está en marcha (los sockets de flujo los abre él)"));
    return;
  }
  if (phone.empty()) {
    (*context.status)(
        RemoteStatus::log("fuera de casa: el móvil no mandó ninguna candidatura; no hay hacia dónde perforar"));
    return;
  }
  auto& ledger = *context.punching;
  std::vector<Candidate> targets;
  // Set under the lock but logged after it, so the status callback does not run while the ledger
  // is held.
  std::optional<std::string> skipped;
  {
    std::lock_guard lock(ledger.mutex);
    // Starts that have left the window are dropped first; otherwise the limit on recent starts
    // would never clear.
    auto now = context.clock->now();
    while (!ledger.starts.empty() && now - ledger.starts.front() >= punch_start_window) ledger.starts.pop_front();
    if (ledger.running >= punch_max_tasks) {
      skipped = fmt::format("fuera de casa: ya hay {} perforaciones en marcha; esta llamada se contesta sin perforar",
                            punch_max_tasks);
    } else if (ledger.starts.size() >= punch_max_starts) {
      skipped = fmt::format(
          "fuera de casa: ya van {} perforaciones en el último minuto; esta llamada se contesta sin perforar",
          punch_max_starts);
    } else {
      targets = punch_targets(phone, ledger.busy);
      if (targets.empty()) {
        skipped =
            "fuera de casa: ninguna candidatura del móvil es una dirección IP hacia la que no se esté perforando ya; "
            "esta llamada se contesta sin perforar";
      } else {
        // Booked before the spawn, so a knock handled before the run begins already sees it. The
        // start time stays in the ledger after the run ends and counts until it ages out of the
        // window.
        ++ledger.running;
        ledger.starts.push_back(now);
        // punch_targets keeps only texts that parse, so the dereference is valid; the run parses
        // the same texts again to erase the same keys.
        for (const auto& target : targets) ledger.busy.insert(*parse_ip_text(target.ip));
      }
    }
  }
  if (skipped) {
    (*context.status)(RemoteStatus::log(std::move(*skipped)));
    return;
  }
  auto summary = candidates_summary(targets);
  // The lambda captures nothing and takes what it needs as parameters: those are kept in the
  // coroutine frame, whereas captures would die with the temporary lambda.
  context.tasks.spawn(
      core::own_strand(context.executor),
      [](std::vector<Candidate> targets, std::string summary, StatusCallback status, MediaSockets sockets,
         std::shared_ptr<core::AwaitingClock> clock, std::shared_ptr<PunchLedger> ledger) -> asio::awaitable<void> {
        co_await punch_holes(std::move(targets), std::move(summary), std::move(status), std::move(sockets),
                             std::move(clock), std::move(ledger));
      }(std::move(targets), std::move(summary), context.status, *sockets, context.clock, context.punching));
}

// A knock is answered with this host's candidates whether remote access is on or not. Punching is
// tried only on acceptance, and a skipped run does not change the answer.
std::optional<ToServer> on_knock(HandlingContext& context, FromServer::Knock knock) {
  const RendezvousHost& host = *context.host;
  bool accept = host.config->remote_enabled;
  auto own = host_candidates(host);
  (*context.status)(RemoteStatus::log(fmt::format("fuera de casa: llama «{}» con {} candidatura(s): {}",
                                                  knock.name.empty() ? "sin nombre" : knock.name,
                                                  knock.candidates.size(), candidates_summary(knock.candidates))));
  if (accept) start_punching(context, knock.candidates);
  return ToServer{
      ToServer::Answer{std::move(knock.token), accept, host_ident(host.identity->cert_der), std::move(own)}};
}

// Opens a relayed channel to one of the host's own services. Success sends nothing back from here;
// a port other than the three configured ones, or a full registry, is answered with Close for that
// token and channel.
std::optional<ToServer> on_open(HandlingContext& context, FromServer::Open open) {
  const auto& config = *context.host->config;
  if (open.port != config.http_port && open.port != config.https_port && open.port != config.rtsp_port) {
    return ToServer{ToServer::Close{std::move(open.token), open.ch}};
  }
  auto key = std::make_pair(open.token, open.ch);
  context.registry.erase(key);  // a second open for the same pair ends the first
  // Entries of ended channels may linger until room is needed; only then are they swept out. If
  // the registry is still full after that, the new channel is refused.
  if (context.registry.size() >= rendezvous_max_channels) {
    std::erase_if(context.registry, [](const auto& entry) { return entry.second.state->ended.load(); });
  }
  if (context.registry.size() >= rendezvous_max_channels) {
    return ToServer{ToServer::Close{std::move(open.token), open.ch}};
  }
  // on_data feeds tx through the registry, and the channel's task gets rx. Both sides share state,
  // which holds the queued byte count and the closing flags.
  auto [tx, rx] = core::mpsc_channel<RelayBlock>();
  auto state = std::make_shared<RelayChannelState>();
  state->token = open.token;
  state->ch = open.ch;
  context.registry.emplace(std::move(key), RelayFeed{std::move(tx), state});
  context.tasks.spawn(core::own_strand(context.executor),
                      run_relay_channel(context.host, open.port, std::move(open.from), std::move(rx), context.outgoing,
                                        std::move(state)));
  return std::nullopt;
}

// Data for an unknown channel, or text that does not decode, is dropped without a reply; in the
// second case the channel stays open.
std::optional<ToServer> on_data(HandlingContext& context, FromServer::Data data) {
  auto found = context.registry.find(std::make_pair(data.token, data.ch));
  if (found == context.registry.end()) return std::nullopt;
  auto block = core::base64_decode_lenient(data.b64);
  if (!block) return std::nullopt;
  auto& state = *found->second.state;
  if (state.queued_bytes.load() + block->size() > relay_max_queued_bytes) {
    // The service does not keep up: the channel ends rather than hold the phone's data without end.
    auto feed = std::move(found->second);
    // feed holds the state through its shared pointer, so the reference stays valid once the entry
    // is gone.
    context.registry.erase(found);
    // exchange lets only the first to set the flag send Close, so one already sent is not
    // repeated.
    if (!state.close_sent.exchange(true)) return ToServer{ToServer::Close{std::move(data.token), data.ch}};
    return std::nullopt;
  }
  std::size_t size = block->size();
  state.queued_bytes.fetch_add(size);
  // A channel whose task has ended keeps its entry; its data is dropped.
  if (!found->second.blocks.send(std::move(*block))) state.queued_bytes.fetch_sub(size);
  return std::nullopt;
}

// The certificate and a signature over the challenge with the host key; none when signing fails.
std::optional<ToServer> on_challenge(HandlingContext& context, const FromServer::Challenge& challenge) {
  const auto& identity = *context.host->identity;
  auto message = registration_proof_message(challenge.nonce, host_ident(identity.cert_der), identity.unique_id);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  Bytes signature;
  // The first EVP_DigestSign call has no output buffer and only asks for the greatest signature
  // length; the second writes the signature. The && chain stops at the first failure, so a missing
  // context or key is not passed on.
  bool signed_ok = ctx && identity.signing_key &&
                   EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, identity.signing_key.get()) == 1 &&
                   EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()) == 1;
  if (signed_ok) {
    signature.resize(length);
    signed_ok = EVP_DigestSign(ctx.get(), signature.data(), &length,
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // The second call sets length to the bytes really written, which for some key types is less
    // than the first call announced.
    signature.resize(length);
  }
  if (!signed_ok) {
    (*context.status)(
        RemoteStatus::log("fuera de casa: no he podido firmar la prueba de identidad que pide el punto de encuentro"));
    return std::nullopt;
  }
  return ToServer{ToServer::Prove{core::base64_encode(identity.cert_der), core::base64_encode(signature)}};
}

}  // namespace

std::string host_ident(std::span<const std::uint8_t> cert_der) {
  auto text = cert_fingerprint16(cert_der);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<Candidate> host_candidates(const RendezvousHost& host) {
  const auto& config = *host.config;
  // The local candidate is always present and stands first; the public one follows only when the
  // stored address is not empty.
  std::vector<Candidate> own{Candidate{"local", local_addresses(*host.local_addresses).local_ip.to_string(),
                                       config.video_port, config.control_port, config.audio_port}};
  if (auto address = public_address(*host.public_address); !address.empty()) {
    own.push_back(Candidate{"public", std::move(address), config.video_port, config.control_port, config.audio_port});
  }
  return own;
}

// Passes a message to its handler by type and returns the reply to send; nullopt means there is
// none.
std::optional<ToServer> handle_from_server(HandlingContext& context, FromServer message) {
  return std::visit(
      [&](auto&& m) -> std::optional<ToServer> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, FromServer::Registered>) {
          // Only an IP address becomes the public candidate a phone is told to reach.
          if (!parse_ip_text(m.public_address)) {
            (*context.status)(RemoteStatus::log(
                "fuera de casa: listo, pero el punto de encuentro no dijo una dirección IP como dirección pública; "
                "se ofrece solo la local"));
            return std::nullopt;
          }
          // Stored before ready is reported, so an answer to a knock from then on can include the
          // public address.
          set_public_address(*context.host->public_address, m.public_address);
          (*context.status)(RemoteStatus::ready(m.public_address));
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, FromServer::Knock>) {
          return on_knock(context, std::move(m));
        } else if constexpr (std::is_same_v<M, FromServer::Open>) {
          return on_open(context, std::move(m));
        } else if constexpr (std::is_same_v<M, FromServer::Data>) {
          return on_data(context, std::move(m));
        } else if constexpr (std::is_same_v<M, FromServer::Close>) {
          // Dropping the entry gives up the registry's sending end of the channel's queue; for an
          // unknown pair nothing happens.
          context.registry.erase(std::make_pair(m.token, m.ch));
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, FromServer::Error>) {
          (*context.status)(RemoteStatus::offline(fmt::format("el punto de encuentro rechaza el registro: {}", m.why)));
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, FromServer::Challenge>) {
          return on_challenge(context, m);
        } else if constexpr (std::is_same_v<M, FromServer::Replaced>) {
          (*context.status)(RemoteStatus::offline("otra conexión de este mismo PC ocupó el sitio"));
          return std::nullopt;
        } else {
          return std::nullopt;  // beat and unknown tags
        }
      },
      std::move(message.value));
}

}  // namespace larkspool::stream_host
