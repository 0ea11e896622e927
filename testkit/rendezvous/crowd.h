// A crowd for the rendezvous server: many connections from many source addresses, on one thread
// of its own. PCs register with keys of the crowd's own and accept every knock, callers call the
// crowd's PCs, bare connections send nothing. Lines are built and read here, never by the server's
// code. Sources must be addresses the process may bind (127.0.0.0/8, or IPv6 addresses the test
// put on the loopback of its own network).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/rendezvous/test_pc.h"

namespace larkspool::testkit {

// What the crowd's PCs prove: their own identities, or each challenge answered with a proof that
// fails (signed by a key other than the certificate's): for identities of their own, for the
// `claimed` PC showing its certificate, or naming the claimed PC while showing their own.
enum class CrowdProofs { real, wrong_signature, claimed_certificate, claimed_tag };

struct CrowdPlan {
  std::vector<std::string> sources;
  std::size_t pcs_per_source = 0;
  std::size_t callers_per_source = 0;
  std::size_t bare_per_source = 0;
  // Connect again, `again_after` to twice that later, whenever the server ends or refuses a
  // connection; otherwise each connects once. 0: at once, as fast as the crowd can.
  bool again = false;
  std::chrono::milliseconds again_after{1000};
  // Distinct PC identities; 0: one per PC connection.
  std::size_t identities = 0;
  // Each call names one of the crowd's PCs registered at the time (its own when none is), so the
  // callers fill the call places of the PCs that got in.
  bool call_registered = false;
  CrowdProofs proofs = CrowdProofs::real;
  PcKey claimed;  // its certificate and tag; the private key is never used
};

class RendezvousCrowd {
 public:
  // Starts connecting to 127.0.0.1 or [::1] at `port`, each source to the loopback of its kind.
  static std::unique_ptr<RendezvousCrowd> start(std::uint16_t port, CrowdPlan plan);
  ~RendezvousCrowd();  // closes every connection and joins its thread
  RendezvousCrowd(const RendezvousCrowd&) = delete;
  RendezvousCrowd& operator=(const RendezvousCrowd&) = delete;

  // Now: connections open, PCs registered, calls answered, connections ended, connects tried.
  std::size_t open() const;
  std::size_t registered() const;
  std::size_t answered() const;
  std::size_t ended() const;
  std::size_t attempts() const;
  // Without `again`: true once every connection is registered, answered, connected bare or ended.
  bool settled() const;

  struct State;

 private:
  explicit RendezvousCrowd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// `count` IPv4 sources 127.`second`.B.C, `per_block` to a /24 before the next.
std::vector<std::string> crowd_v4_sources(int second, std::size_t count, std::size_t per_block = 254);
// `count` IPv6 sources from `pattern` with the index in hexadecimal (e.g. "fd01:0:0:{:x}::1", one
// /64 each of one /48).
std::vector<std::string> crowd_v6_sources(std::string_view pattern, std::size_t count);
// Puts IPv6 sources on the loopback (of the test's own network); false when `ip` fails.
bool add_loopback_v6(const std::vector<std::string>& sources);

}  // namespace larkspool::testkit
