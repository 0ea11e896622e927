// The reply forms of the local interface, byte for byte. Forms that carry CORS echo the request's
// own Origin once the gate has let it through, never "*", and say "Vary: Origin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspool::core {
class RegularFile;
}

namespace larkspool::client_vh {

// A file sent a piece at a time, read as it goes: no reply holds a whole file.
struct FileBody {
  std::shared_ptr<core::RegularFile> file;
  std::uint64_t size = 0;  // the bytes the head announced, from the file's start
};

// What one route writes: the first part, then (two-write forms) the body as a second write, or
// the file.
struct UiReply {
  std::string head;
  std::string body;  // empty for one-write forms
  std::optional<FileBody> file;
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
UiReply picture_file_reply(std::string_view content_type, FileBody file);
UiReply forbidden_reply();
UiReply too_large_reply();
// The interface holds as many reply bytes as it may for peers still taking theirs.
UiReply busy_reply();

std::string stream_head(const std::optional<std::string>& origin);
std::string sse_event(std::string_view name, std::string_view payload);

}  // namespace larkspool::client_vh
