// The reply forms of the local interface, byte for byte. Forms that carry CORS echo the request's
// own Origin once the gate has let it through, never "*", and say "Vary: Origin".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspool::client_vh {

// What one route writes: the first part, then (two-write forms) the body as a second write.
struct UiReply {
  std::string head;
  std::string body;  // empty for one-write forms
};

std::string cors_lines(const std::optional<std::string>& origin);

UiReply json_reply(std::string_view body, const std::optional<std::string>& origin);
UiReply empty_reply();
UiReply empty_cors_reply(const std::optional<std::string>& origin);
UiReply plain_text_reply(std::string_view body, const std::optional<std::string>& origin);
UiReply page_reply(std::string body);
UiReply script_reply(std::string body);
UiReply background_reply(std::string body);
UiReply picture_file_reply(std::string_view content_type, std::string body);
UiReply forbidden_reply();
UiReply too_large_reply();

std::string stream_head(const std::optional<std::string>& origin);
std::string sse_event(std::string_view name, std::string_view payload);

}  // namespace larkspool::client_vh
