// Encoding and strict decoding of the rendezvous lines, and where the server is.
#include "rendezvous-lines/rendezvous_message.h"

#include <array>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "core/text/json_reader.h"
#include "core/text/json_writer.h"
#include "core/text/tagged_json.h"
#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace {

// ---- writing ----

void put_text(std::string& out, std::string_view name, std::string_view value) {
  // The comma is written unconditionally, so this can only follow another member of the same
  // object: the tag in encode_tagged, or "kind" in put_candidate. The name goes out unescaped,
  // which holds as long as callers pass plain literals.
  out += ",\"";
  out += name;
  out += "\":";
  // The protocol writes \b and \f in their short forms and \u00xx in lower case.
  core::append_json_string(out, value, /*short_forms=*/true);
}

void put_number(std::string& out, std::string_view name, std::uint64_t value) {
  // Ports and channel numbers both widen to 64 bits here, so one function serves them without
  // loss. A "ch" of 7 comes out as ,"ch":7 with the same leading comma as put_text.
  out += fmt::format(",\"{}\":{}", name, value);
}

// The first member is written by hand because put_text and put_number would put a comma straight
// after the brace.
void put_candidate(std::string& out, const Candidate& candidate) {
  out += "{\"kind\":";
  core::append_json_string(out, candidate.kind, true);
  put_text(out, "ip", candidate.ip);
  put_number(out, "video", candidate.video);
  put_number(out, "control", candidate.control);
  put_number(out, "audio", candidate.audio);
  out += "}";
}

// These overloads are picked by the type the variant holds, so a new alternative without its own
// put_fields and tag_of fails to compile. The member names are not checked that way: they must
// match the name lists in read_to_server.
void put_fields(std::string& out, const ToServer::Register& m) {
  put_text(out, "host", m.host);
  put_text(out, "ident", m.ident);
  put_text(out, "local", m.local);
  // Doubled braces are how fmt prints a literal brace. The object is formatted in one go because
  // its first member takes no comma.
  out += fmt::format(",\"ports\":{{\"http\":{},\"https\":{},\"rtsp\":{},\"video\":{},\"control\":{},\"audio\":{}}}",
                     m.ports.http, m.ports.https, m.ports.rtsp, m.ports.video, m.ports.control, m.ports.audio);
  put_text(out, "version", m.version);
}
void put_fields(std::string&, const ToServer::Beat&) {}
void put_fields(std::string& out, const ToServer::Answer& m) {
  put_text(out, "token", m.token);
  // The value is a bare JSON boolean, not text, because read_to_server reads it through json_bool.
  out += m.accept ? ",\"accept\":true" : ",\"accept\":false";
  put_text(out, "ident", m.ident);
  // append_candidates writes only the array, so the name and colon must come first. An empty list
  // still produces a member, "candidates":[], which reads back as an empty list.
  out += ",\"candidates\":";
  append_candidates(out, m.candidates);
}
void put_fields(std::string& out, const ToServer::Data& m) {
  put_text(out, "token", m.token);
  put_number(out, "ch", m.ch);
  put_text(out, "b64", m.b64);
}
void put_fields(std::string& out, const ToServer::Close& m) {
  put_text(out, "token", m.token);
  put_number(out, "ch", m.ch);
}

void put_fields(std::string& out, const ToServer::Prove& m) {
  put_text(out, "cert", m.cert);
  put_text(out, "sig", m.sig);
}

// The wire name is a C++ keyword, so the field cannot share it; read_variant looks for the same
// "public".
void put_fields(std::string& out, const FromServer::Registered& m) { put_text(out, "public", m.public_address); }
void put_fields(std::string&, const FromServer::Beat&) {}
void put_fields(std::string& out, const FromServer::Knock& m) {
  put_text(out, "token", m.token);
  put_text(out, "name", m.name);
  put_text(out, "ident", m.ident);
  out += ",\"candidates\":";
  append_candidates(out, m.candidates);
}
void put_fields(std::string& out, const FromServer::Open& m) {
  put_text(out, "token", m.token);
  put_number(out, "ch", m.ch);
  put_number(out, "port", m.port);
  put_text(out, "from", m.from);
}
// This has the same shape as the host's data line but is a separate type, so a change to the data
// or close form has to be made in both directions.
void put_fields(std::string& out, const FromServer::Data& m) {
  put_text(out, "token", m.token);
  put_number(out, "ch", m.ch);
  put_text(out, "b64", m.b64);
}
void put_fields(std::string& out, const FromServer::Close& m) {
  put_text(out, "token", m.token);
  put_number(out, "ch", m.ch);
}
void put_fields(std::string& out, const FromServer::Error& m) { put_text(out, "why", m.why); }
void put_fields(std::string&, const FromServer::Replaced&) {}
void put_fields(std::string& out, const FromServer::Challenge& m) { put_text(out, "nonce", m.nonce); }
// The tag that was first received is not kept, so encoding this value writes "unknown" whatever
// the line said. Reading that back gives Unknown again, since no branch of read_variant matches
// it.
void put_fields(std::string&, const FromServer::Unknown&) {}

// Each text must equal the one read_variant compares against. Nothing checks this at compile time,
// and a mismatch would not show as an error: the line would simply decode as Unknown.
std::string_view tag_of(const FromServer::Registered&) { return "registered"; }
std::string_view tag_of(const FromServer::Beat&) { return "beat"; }
std::string_view tag_of(const FromServer::Knock&) { return "knock"; }
std::string_view tag_of(const FromServer::Open&) { return "open"; }
std::string_view tag_of(const FromServer::Data&) { return "data"; }
std::string_view tag_of(const FromServer::Close&) { return "close"; }
std::string_view tag_of(const FromServer::Error&) { return "error"; }
std::string_view tag_of(const FromServer::Replaced&) { return "replaced"; }
std::string_view tag_of(const FromServer::Challenge&) { return "challenge"; }
std::string_view tag_of(const FromServer::Unknown&) { return "unknown"; }

// These pair with the comparisons in read_to_server, where a mismatch makes the whole line fail
// with "unknown tag".
std::string_view tag_of(const ToServer::Register&) { return "register"; }
std::string_view tag_of(const ToServer::Beat&) { return "beat"; }
std::string_view tag_of(const ToServer::Answer&) { return "answer"; }
std::string_view tag_of(const ToServer::Data&) { return "data"; }
std::string_view tag_of(const ToServer::Close&) { return "close"; }
std::string_view tag_of(const ToServer::Prove&) { return "prove"; }

// ---- reading ----

using core::JsonValue;
using core::number_member;
using core::object_fields;
using core::text_member;

// The fields come back in the order of the name list, so each index below is tied to a position in
// it. Inserting a name in the middle means renumbering everything after it.
core::Result<Candidate> read_candidate(const JsonValue& value) {
  static constexpr std::array<std::string_view, 5> names{"kind", "ip", "video", "control", "audio"};
  auto fields = object_fields(value, names);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  Candidate candidate;
  auto kind = text_member(f[0], "kind", true);
  if (!kind) return std::unexpected(kind.error());
  auto ip = text_member(f[1], "ip", true);
  if (!ip) return std::unexpected(ip.error());
  // 0xFFFF is the largest value a port field can hold. Passing it as the bound is what lets the
  // casts below narrow without changing the number: 65535 fits, and 65536 would otherwise become
  // 0.
  auto video = number_member(f[2], "video", 0xFFFF);
  if (!video) return std::unexpected(video.error());
  auto control = number_member(f[3], "control", 0xFFFF);
  if (!control) return std::unexpected(control.error());
  auto audio = number_member(f[4], "audio", 0xFFFF);
  if (!audio) return std::unexpected(audio.error());
  return Candidate{std::move(*kind), std::move(*ip), static_cast<std::uint16_t>(*video),
                   static_cast<std::uint16_t>(*control), static_cast<std::uint16_t>(*audio)};
}

// Keeps the result in a local named by the caller, or leaves the enclosing function with its
// error. It has to be a macro because a function could not return on its caller's behalf. It
// expands to two statements, so it cannot be the unbraced body of an if, and names within one
// scope must differ.
#define LS_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

// Tries the tags in turn and returns at the first match. A known tag with bad members is an error,
// while an unknown tag is a valid result, so a caller can tell a malformed line from one it merely
// does not understand.
core::Result<FromServer> read_variant(std::string_view tag, const JsonValue& object) {
  if (tag == "registered") {
    static constexpr std::array<std::string_view, 1> names{"public"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(address, text_member((*f)[0], "public", true));
    return FromServer{FromServer::Registered{std::move(*address)}};
  }
  // A line with no fields of its own is accepted on its tag alone; the object is not looked at, so
  // extra members do not matter here.
  if (tag == "beat") return FromServer{FromServer::Beat{}};
  if (tag == "replaced") return FromServer{FromServer::Replaced{}};
  if (tag == "challenge") {
    static constexpr std::array<std::string_view, 1> names{"nonce"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(nonce, text_member((*f)[0], "nonce", true));
    return FromServer{FromServer::Challenge{std::move(*nonce)}};
  }
  if (tag == "knock") {
    static constexpr std::array<std::string_view, 4> names{"token", "name", "ident", "candidates"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    LS_TRY(name, text_member((*f)[1], "name", false));
    LS_TRY(ident, text_member((*f)[2], "ident", false));
    FromServer::Knock knock{std::move(*token), std::move(*name), std::move(*ident), {}};
    // A null entry means the member was absent, and the knock then keeps its empty list. A list
    // that is present must be fully valid, or the knock is refused with it.
    if (const JsonValue* list = (*f)[3]) {
      LS_TRY(candidates, read_candidates(*list));
      knock.candidates = std::move(*candidates);
    }
    return FromServer{std::move(knock)};
  }
  if (tag == "open") {
    static constexpr std::array<std::string_view, 4> names{"token", "ch", "port", "from"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    // The bound is the largest 32-bit value, so the cast to the channel's type below loses
    // nothing.
    LS_TRY(ch, number_member((*f)[1], "ch", 0xFFFFFFFF));
    LS_TRY(port, number_member((*f)[2], "port", 0xFFFF));
    LS_TRY(from, text_member((*f)[3], "from", false));
    return FromServer{FromServer::Open{std::move(*token), static_cast<std::uint32_t>(*ch),
                                       static_cast<std::uint16_t>(*port), std::move(*from)}};
  }
  if (tag == "data") {
    static constexpr std::array<std::string_view, 3> names{"token", "ch", "b64"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    LS_TRY(ch, number_member((*f)[1], "ch", 0xFFFFFFFF));
    // The payload stays as Base64 text. It is not decoded here, so a successful result says
    // nothing about whether it can be.
    LS_TRY(b64, text_member((*f)[2], "b64", true));
    return FromServer{FromServer::Data{std::move(*token), static_cast<std::uint32_t>(*ch), std::move(*b64)}};
  }
  if (tag == "close") {
    static constexpr std::array<std::string_view, 2> names{"token", "ch"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    LS_TRY(ch, number_member((*f)[1], "ch", 0xFFFFFFFF));
    return FromServer{FromServer::Close{std::move(*token), static_cast<std::uint32_t>(*ch)}};
  }
  if (tag == "error") {
    static constexpr std::array<std::string_view, 1> names{"why"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(why, text_member((*f)[0], "why", true));
    return FromServer{FromServer::Error{std::move(*why)}};
  }
  // Reached only when no tag above matched. Since the object is never inspected, this succeeds
  // whatever its members are.
  return FromServer{FromServer::Unknown{}};
}

// The server's counterpart of read_variant, with the same member handling. ToServer has no Unknown
// alternative, so an unrecognised tag has to be an error here.
core::Result<ToServer> read_to_server(std::string_view tag, const JsonValue& object) {
  if (tag == "register") {
    static constexpr std::array<std::string_view, 5> names{"host", "ident", "local", "ports", "version"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(host, text_member((*f)[0], "host", true));
    LS_TRY(ident, text_member((*f)[1], "ident", true));
    LS_TRY(local, text_member((*f)[2], "local", false));
    // Tested by hand because the nested object is dereferenced just below, and an absent member is
    // a null pointer.
    if ((*f)[3] == nullptr) return core::fail(core::Errc::invalid, "missing `ports`");
    // This order must follow the declaration order of ServicePorts, which is filled by position
    // from the array below. All six values have one type, so swapping two names would compile and
    // silently exchange their ports.
    static constexpr std::array<std::string_view, 6> port_names{"http", "https", "rtsp", "video", "control", "audio"};
    LS_TRY(p, object_fields(*(*f)[3], port_names));
    std::array<std::uint16_t, 6> ports{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // The macro's return leaves the whole function, not just the loop, so one bad port refuses
      // the registration. The name is taken from the list so that the error can say which port it
      // was.
      LS_TRY(port, number_member((*p)[i], port_names[i], 0xFFFF));
      ports[i] = static_cast<std::uint16_t>(*port);
    }
    LS_TRY(version, text_member((*f)[4], "version", false));
    return ToServer{ToServer::Register{std::move(*host), std::move(*ident), std::move(*local),
                                       ServicePorts{ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]},
                                       std::move(*version)}};
  }
  if (tag == "beat") return ToServer{ToServer::Beat{}};
  if (tag == "answer") {
    static constexpr std::array<std::string_view, 4> names{"token", "accept", "ident", "candidates"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    if ((*f)[1] == nullptr) return core::fail(core::Errc::invalid, "missing `accept`");
    // The result has two levels: whether a boolean was read, and its value. The test below looks
    // only at the first, so "accept":false passes it and is carried on as a refusal by the host.
    auto accept = core::json_bool(*(*f)[1]);
    if (!accept) return core::fail(core::Errc::invalid, "`accept` is not a boolean");
    LS_TRY(ident, text_member((*f)[2], "ident", false));
    ToServer::Answer answer{std::move(*token), *accept, std::move(*ident), {}};
    // As in a knock, an absent list is read as an empty one.
    if (const JsonValue* list = (*f)[3]) {
      LS_TRY(candidates, read_candidates(*list));
      answer.candidates = std::move(*candidates);
    }
    return ToServer{std::move(answer)};
  }
  if (tag == "data") {
    static constexpr std::array<std::string_view, 3> names{"token", "ch", "b64"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    LS_TRY(ch, number_member((*f)[1], "ch", 0xFFFFFFFF));
    LS_TRY(b64, text_member((*f)[2], "b64", true));
    return ToServer{ToServer::Data{std::move(*token), static_cast<std::uint32_t>(*ch), std::move(*b64)}};
  }
  if (tag == "close") {
    static constexpr std::array<std::string_view, 2> names{"token", "ch"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(token, text_member((*f)[0], "token", true));
    LS_TRY(ch, number_member((*f)[1], "ch", 0xFFFFFFFF));
    return ToServer{ToServer::Close{std::move(*token), static_cast<std::uint32_t>(*ch)}};
  }
  if (tag == "prove") {
    static constexpr std::array<std::string_view, 2> names{"cert", "sig"};
    LS_TRY(f, object_fields(object, names));
    LS_TRY(cert, text_member((*f)[0], "cert", true));
    LS_TRY(sig, text_member((*f)[1], "sig", true));
    return ToServer{ToServer::Prove{std::move(*cert), std::move(*sig)}};
  }
  // Unlike in read_variant, this is a failure, and the caller decides whether to skip the line or
  // give up on it.
  return core::fail(core::Errc::invalid, "unknown tag");
}

#undef LS_TRY

// Reads a decimal port and falls back to the default on anything else, never reporting an error.
// "+7600" gives 7600, while "76a0" and "70000" both give the default, the latter because it
// exceeds 65535.
std::uint16_t port_or_default(std::string_view text) {
  // Only one sign is dropped; a second one meets the digit check below and gives the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits reach at most 99999, so the sum below cannot overflow. The length counts leading
  // zeros too: "000080" has six characters and gives the default.
  if (text.empty() || text.size() > 5) return rendezvous_default_port;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return rendezvous_default_port;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0xFFFF ? rendezvous_default_port : static_cast<std::uint16_t>(value);
}

// One compact object a line, its tag first.
template <class Variant>
std::string encode_tagged(const Variant& value) {
  // The visit selects tag_of and put_fields for the type held at run time. The tag has to be
  // written before the fields because every field starts with a comma; a close with token "a" and
  // channel 2 becomes {"t":"close","token":"a","ch":2} and a line feed.
  std::string out;
  // Only a starting size to spare short lines repeated growth; longer ones still fit.
  out.reserve(128);
  std::visit(
      [&](const auto& m) {
        out += "{\"t\":\"";
        out += tag_of(m);
        out += "\"";
        put_fields(out, m);
        out += "}\n";
      },
      value);
  return out;
}

}  // namespace

// Signer and verifier must build exactly the same bytes, so any change to the label, the order or
// the separators invalidates signatures made under the old form. The nonce, tag and id are copied
// as they are, with a line feed between them and none after the id.
std::string registration_proof_message(std::string_view nonce, std::string_view ident, std::string_view host) {
  std::string out = "larkspool-rendezvous register v1\n";
  out += nonce;
  out += '\n';
  out += ident;
  out += '\n';
  out += host;
  return out;
}

std::string encode_to_server(const ToServer& message) { return encode_tagged(message.value); }

// Works in two steps: the first settles that the line is one object with a usable tag, the second
// checks the members that tag calls for. The depth limit applies to the first step, before any
// member is examined.
core::Result<FromServer> decode_from_server(std::string_view line) {
  auto tagged = core::read_tagged_object(line, rendezvous_max_depth);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_variant(tagged->tag, tagged->object);
}

std::string encode_from_server(const FromServer& message) { return encode_tagged(message.value); }

// Shares the first step with decode_from_server, so both directions refuse the same malformed
// lines and differ only in the tags they know.
core::Result<ToServer> decode_to_server(std::string_view line) {
  auto tagged = core::read_tagged_object(line, rendezvous_max_depth);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_to_server(tagged->tag, tagged->object);
}

// Adds to the end of the text and never clears it, so a caller can write the member's name first.
// No candidates give [], and two give one comma between their objects.
void append_candidates(std::string& out, const std::vector<Candidate>& candidates) {
  out += "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ",";
    put_candidate(out, candidates[i]);
  }
  out += "]";
}

// All or nothing: the first bad element ends the reading with its error, and the elements before
// it are dropped. Order and duplicates are kept as sent.
core::Result<std::vector<Candidate>> read_candidates(const core::JsonValue& list) {
  if (list.kind != JsonValue::Kind::Array) return core::fail(core::Errc::invalid, "`candidates` is not a list");
  std::vector<Candidate> candidates;
  candidates.reserve(list.items.size());
  for (const auto& item : list.items) {
    auto candidate = read_candidate(item);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

// "host:8000" gives port 8000, while "host" and "host:" both give the default port. A bad port
// does not discard the host in front of it.
RendezvousEndpoint rendezvous_endpoint_from(const char* value) {
  RendezvousEndpoint builtin{std::string(rendezvous_builtin_host), rendezvous_default_port};
  if (value == nullptr) return builtin;
  // The null test above has to come first, since a string_view built from a null pointer is
  // undefined behaviour.
  std::string_view text(value);
  if (!core::is_valid_utf8(text)) return builtin;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return RendezvousEndpoint{std::string(text), rendezvous_default_port};
  return RendezvousEndpoint{std::string(text.substr(0, colon)), port_or_default(text.substr(colon + 1))};
}

std::string candidates_summary(const std::vector<Candidate>& candidates) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The two bytes are the UTF-8 form of the middle dot, spelled out so that the text does not
    // depend on how the source is encoded.
    if (i > 0) out += " \xC2\xB7 ";
    const auto& c = candidates[i];
    out += fmt::format("{} {}:{},{},{}", c.kind, c.ip, c.video, c.control, c.audio);
  }
  return out;
}

}  // namespace larkspool::stream_host
