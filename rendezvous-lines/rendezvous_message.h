// The lines spoken with the rendezvous server: one compact JSON object per line, tagged by "t".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/text/json_reader.h"

namespace larkspool::stream_host {

// One address at which a device may be reached for hole punching.
struct Candidate {
  std::string kind;
  std::string ip;
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;

  bool operator==(const Candidate&) const = default;
};

struct ServicePorts {
  std::uint16_t http = 0;
  std::uint16_t https = 0;
  std::uint16_t rtsp = 0;
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;

  bool operator==(const ServicePorts&) const = default;
};

struct ToServer {
  struct Register {
    std::string host;
    std::string ident;
    std::string local;
    ServicePorts ports;
    std::string version;
    bool operator==(const Register&) const = default;
  };
  struct Beat {
    bool operator==(const Beat&) const = default;
  };
  struct Answer {
    std::string token;
    bool accept = false;
    std::string ident;
    std::vector<Candidate> candidates;
    bool operator==(const Answer&) const = default;
  };
  struct Data {
    std::string token;
    std::uint32_t ch = 0;
    std::string b64;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    std::string token;
    std::uint32_t ch = 0;
    bool operator==(const Close&) const = default;
  };
  // The reply to a challenge: the host certificate (DER) and a signature over
  // `registration_proof_message` with its key, both in Base64.
  struct Prove {
    std::string cert;
    std::string sig;
    bool operator==(const Prove&) const = default;
  };

  std::variant<Register, Beat, Answer, Data, Close, Prove> value;
  bool operator==(const ToServer&) const = default;
};

struct FromServer {
  struct Registered {
    std::string public_address;  // "public" on the wire
    bool operator==(const Registered&) const = default;
  };
  struct Beat {
    bool operator==(const Beat&) const = default;
  };
  struct Knock {
    std::string token;
    std::string name;
    std::string ident;
    std::vector<Candidate> candidates;
    bool operator==(const Knock&) const = default;
  };
  struct Open {
    std::string token;
    std::uint32_t ch = 0;
    std::uint16_t port = 0;
    std::string from;
    bool operator==(const Open&) const = default;
  };
  struct Data {
    std::string token;
    std::uint32_t ch = 0;
    std::string b64;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    std::string token;
    std::uint32_t ch = 0;
    bool operator==(const Close&) const = default;
  };
  struct Error {
    std::string why;
    bool operator==(const Error&) const = default;
  };
  struct Replaced {
    bool operator==(const Replaced&) const = default;
  };
  // After a register: prove that the PC holds the key of the certificate its tag names by signing
  // this fresh nonce (Base64).
  struct Challenge {
    std::string nonce;
    bool operator==(const Challenge&) const = default;
  };
  // A tag this host does not know.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  std::variant<Registered, Beat, Knock, Open, Data, Close, Error, Replaced, Challenge, Unknown> value;
  bool operator==(const FromServer&) const = default;
};

constexpr std::string_view rendezvous_version = "1.0.1";
constexpr std::uint16_t rendezvous_default_port = 7590;
// No build dials out by mistake: the built-in server lies under a name that never resolves.
constexpr std::string_view rendezvous_builtin_host = "encuentro.larkspool.invalid";
// Values nest at most this deep in a server line.
constexpr std::size_t rendezvous_max_depth = 128;

// The bytes a PC signs to answer a challenge: a label naming this use, the challenge's nonce
// (its Base64 text as sent), the identity tag and the PC's id. Only the id's length varies and it
// comes last, so no two registrations sign the same bytes, and the label keeps a signature of the
// host key made here from standing for one made anywhere else.
std::string registration_proof_message(std::string_view nonce, std::string_view ident, std::string_view host);

// The whole line, LF included. Never fails.
std::string encode_to_server(const ToServer& message);

// One trimmed line. Refused: anything but one object, a missing, repeated or non-text "t", a
// listed member repeated, missing or of another type, numbers out of range or with a fraction.
core::Result<FromServer> decode_from_server(std::string_view line);

// The server's side of the same lines. A server writes the tag first and no white space; it reads
// a host's line by the same strict rules, and a tag it does not know fails (the server skips it).
std::string encode_from_server(const FromServer& message);
core::Result<ToServer> decode_to_server(std::string_view line);

// A candidate list as a JSON array, and read back from one (every element a full candidate);
// other lines that carry candidates use the same form.
void append_candidates(std::string& out, const std::vector<Candidate>& candidates);
core::Result<std::vector<Candidate>> read_candidates(const core::JsonValue& list);

struct RendezvousEndpoint {
  std::string host;
  std::uint16_t port = rendezvous_default_port;
  bool operator==(const RendezvousEndpoint&) const = default;
};

// A server named as "host:port", split at its last ":" (no port, or a bad one: the default port);
// the built-in server when absent or not UTF-8.
RendezvousEndpoint rendezvous_endpoint_from(const char* value);

// "kind ip:video,control,audio" joined with " · ".
std::string candidates_summary(const std::vector<Candidate>& candidates);

}  // namespace larkspool::stream_host
