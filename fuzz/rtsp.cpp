// RTSP requests of a streaming client, the ANNOUNCE's stream description included.
#include "stream-host/session/rtsp.h"
#include "fuzz/fuzz_bytes.h"
#include "stream-host/session/stream_description.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffer = larkspool::fuzz::as_text(data, size);
  DescribeConfig config;
  RtspSessionInfo session{"0123456789ABCDEF", "FEDCBA9876543210", 0x1235, 47998, 48000, 47999};
  // As the connection reads them: every complete request in the buffer, one after the other.
  for (int i = 0; i < 64 && !buffer.empty(); ++i) {
    auto request_size = rtsp_request_size(buffer);
    if (!request_size) break;
    if (*request_size == 0 || *request_size > buffer.size()) __builtin_trap();
    auto request = parse_rtsp_request(buffer.substr(0, *request_size));
    buffer.remove_prefix(*request_size);
    if (!request) continue;
    auto answer = answer_rtsp_request(*request, config, (i % 2) != 0 ? std::optional(session) : std::nullopt);
    (void)rtsp_response_text(answer.response);
  }
  // The ANNOUNCE body on its own, with and without a host header.
  auto whole = larkspool::fuzz::as_text(data, size);
  (void)stream_parameters_from_announce(whole, std::nullopt);
  (void)stream_parameters_from_announce(whole, std::string_view("127.0.0.1:48010"));
  return 0;
}
