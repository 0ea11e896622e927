// The small HTTP/1.1 subset of the pairing service: one request head in, one response out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

namespace larkspool::stream_host {

// A parsed request head; peer_ip is set by the connection, never by the parser.
struct NvRequest {
  std::string method;
  std::string path;                            // before the first "?", not decoded
  std::map<std::string, std::string> query;    // percent-decoded, last occurrence wins
  std::map<std::string, std::string> headers;  // names trimmed and ASCII lower-cased
  std::optional<asio::ip::address> peer_ip;
  bool relayed = false;  // through a relay channel: peer_ip is shown, never trusted as home
};

// A peer on the home network, which may be let in again without a person; never a relayed one.
bool from_home_network(const NvRequest& request);

// An XML document whose real status travels in the root's attributes (the HTTP status says 200).
struct XmlReply {
  std::string inner;  // already XML
  std::uint16_t status = 200;
  std::optional<std::string> message;
};
struct PngReply {
  std::vector<std::uint8_t> bytes;
};
struct NotFoundReply {};

struct NvReply {
  std::variant<XmlReply, PngReply, NotFoundReply> value;
};

struct RenderedReply {
  std::string content_type;
  std::uint16_t status = 200;
  std::string body;
};

// Empty only when the request line lacks a method or a target. Lines end at CR LF only.
std::optional<NvRequest> parse_request_head(std::string_view head);

// (key, value) in order of appearance, both percent-decoded; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// "+" is a space, "%XX" a byte; the result is read as UTF-8 with U+FFFD for ill-formed parts.
std::string percent_decode(std::string_view text);

// Whitespace-trimmed hex of either case; absent on any malformed input.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Escapes & < > and the double quote; nothing else.
std::string xml_escape(std::string_view text);

// Content type, HTTP status and body of a reply.
RenderedReply render_nvhttp_reply(NvReply reply);

// The whole response: status line, three headers, blank line, body.
std::string write_http_response(std::uint16_t status, std::string_view content_type, std::string_view body);

// The status a request log records: the XML code, 200 for a PNG, 404 for not found.
std::uint16_t reply_log_status(const NvReply& reply);

}  // namespace larkspool::stream_host
