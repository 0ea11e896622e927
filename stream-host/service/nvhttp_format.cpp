// Request-head parsing and response rendering of the pairing service.
#include "stream-host/service/nvhttp_format.h"

#include <fmt/format.h>

#include "core/net/http_head.h"
#include "core/text/hex.h"
#include "core/text/utf8.h"
#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

namespace {

// Turns the text of a request head into an NvRequest and an NvReply into the bytes of a response.
// On the way in, the request line is cut into method, path and query before any percent-decoding;
// on the way out, a reply is first rendered to a type, status and body, and then framed with its
// headers. XML replies carry their own status inside the document, so the status put on the wire
// and the one written to the log can differ for the same reply.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "OK";
  }
}

}  // namespace

bool from_home_network(const NvRequest& request) {
  // A request whose peer address was not set counts as foreign.
  return !request.relayed && request.peer_ip && is_private_address(*request.peer_ip);
}

std::optional<NvRequest> parse_request_head(std::string_view head) {
  auto lines = core::head_lines(head);
  auto tokens = core::split_unicode_space(lines.front());
  if (tokens.size() < 2) return std::nullopt;

  NvRequest request;
  request.method = std::string(tokens[0]);
  std::string_view target = tokens[1];
  std::string_view query_text;
  // The first "?" splits the target and later ones belong to the query: "/a?b=1?2" gives the path
  // "/a" and the value "1?2" for "b".
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    query_text = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  request.path = std::string(target);
  for (auto& [key, value] : query_pairs(query_text)) request.query.insert_or_assign(std::move(key), std::move(value));
  for (auto& [name, value] : core::header_fields(std::span(lines).subspan(1)))
    request.headers.insert_or_assign(std::move(name), std::move(value));
  return request;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The bound is inclusive and `start` steps past the end to stop: "a=1&b" gives "a=1" with start
  // 4, then "b" with start 6, beyond the size of 5.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      // Splitting at the first "=" before decoding keeps encoded separators as data: "k=a%26b=c"
      // becomes the key "k" with the value "a&b=c".
      auto equals = piece.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back(percent_decode(piece), std::string());
      } else {
        pairs.emplace_back(percent_decode(piece.substr(0, equals)), percent_decode(piece.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::optional<int> high, low;
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a cut "%4"
    // or a bad "%zz" is kept as it was written.
    if (c == '%' && i + 2 < text.size()) {
      high = core::hex_digit_value(text[i + 1]);
      low = core::hex_digit_value(text[i + 2]);
    }
    if (c == '+') {
      bytes.push_back(' ');
    } else if (high && low) {
      bytes.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Read as UTF-8 once all bytes are in place, since one character may span several escapes, as
  // "%C3%B1" does for "ñ".
  return core::utf8_lossy(bytes);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  return core::hex_decode(core::trim_unicode_space(text));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

RenderedReply render_nvhttp_reply(NvReply reply) {
  if (auto* xml = std::get_if<XmlReply>(&reply.value)) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    body += fmt::format("<root status_code=\"{}\"", xml->status);
    // The message can quote what the client sent, so it is escaped here; `inner` goes in as it is
    // and must have been escaped by whoever built it.
    if (xml->message) body += fmt::format(" status_message=\"{}\"", xml_escape(*xml->message));
    body += '>';
    body += xml->inner;
    body += "</root>";
    return {"text/xml", 200, std::move(body)};
  }
  if (auto* png = std::get_if<PngReply>(&reply.value)) {
    return {"image/png", 200, std::string(png->bytes.begin(), png->bytes.end())};
  }
  return {"text/plain", 404, "Not Found"};
}

std::string write_http_response(std::uint16_t status, std::string_view content_type, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, reason_phrase(status), content_type, body.size());
  out.append(body);
  return out;
}

std::uint16_t reply_log_status(const NvReply& reply) {
  if (auto* xml = std::get_if<XmlReply>(&reply.value)) return xml->status;
  if (std::holds_alternative<PngReply>(reply.value)) return 200;
  return 404;
}

}  // namespace larkspool::stream_host
