// Reply forms.
#include "client-vh/web/routes/reply_forms.h"

#include <fmt/format.h>

namespace larkspool::client_vh {

// Builds the HTTP/1.1 bytes that answer a request: status line, headers, blank line and, in the
// small forms, the body as well. The page, script and picture forms keep the body or file apart
// from the head, so it goes out as a later write without being formatted into another string.
// Where a form takes an origin, cors_lines supplies lines that each end in CRLF, so they are
// spliced straight before the next header. With no origin, only the Vary line remains.
std::string cors_lines(const std::optional<std::string>& origin) {
  if (!origin) return "Vary: Origin\r\n";
  return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
}

UiReply json_reply(std::string_view body, const std::optional<std::string>& origin) {
  // size() counts bytes, which is what Content-Length needs: a body of "é" in UTF-8 announces 2,
  // not 1.
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\nConnection: "
                      "close\r\n\r\n{}",
                      cors_lines(origin), body.size(), body),
          {}};
}

UiReply empty_reply() { return {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", {}}; }

UiReply empty_cors_reply(const std::optional<std::string>& origin) {
  return {fmt::format("HTTP/1.1 204 No Content\r\n{}Connection: close\r\n\r\n", cors_lines(origin)), {}};
}

UiReply plain_text_reply(std::string_view body, const std::optional<std::string>& origin) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n{}Content-Length: "
                      "{}\r\nConnection: close\r\n\r\n{}",
                      cors_lines(origin), body.size(), body),
          {}};
}

UiReply page_reply(std::string body) {
  // The head is formatted before the body is moved out below; the other way round it would
  // announce the size of a moved-from string.
  auto head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      body.size());
  return {std::move(head), std::move(body)};
}

UiReply script_reply(std::string body) {
  auto head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      body.size());
  return {std::move(head), std::move(body)};
}

UiReply background_reply(std::string body) {
  auto head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: max-age=86400\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      body.size());
  return {std::move(head), std::move(body)};
}

UiReply picture_file_reply(std::string_view content_type, std::string body) {
  auto head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n\r\n", content_type,
      body.size());
  return {std::move(head), std::move(body)};
}

UiReply picture_file_reply(std::string_view content_type, FileBody file) {
  // No file bytes are in memory here, so the length is the size carried in FileBody, and the
  // sender must deliver that many.
  auto head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n\r\n", content_type,
      file.size);
  return {std::move(head), {}, std::move(file)};
}

UiReply busy_reply() {
  return {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
}

UiReply forbidden_reply() { return {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}}; }

UiReply too_large_reply() {
  return {"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
}

std::string stream_head(const std::optional<std::string>& origin) {
  // No Content-Length, since the stream's end is unknown when the head goes out; events from
  // sse_event follow it.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n{}Connection: "
      "keep-alive\r\n\r\n",
      cors_lines(origin));
}

// The blank line ends the event. The payload must be a single line, because a second one would
// lack its "data: " prefix.
std::string sse_event(std::string_view name, std::string_view payload) {
  return fmt::format("event: {}\ndata: {}\n\n", name, payload);
}

}  // namespace larkspool::client_vh
