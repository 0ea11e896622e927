// audio-default.txt, the witness of a moved default output, as a killed session may have left it.
#include "fuzz/fuzz_bytes.h"
#include "stream-audio/audio_endpoints.h"

using namespace larkspool::stream_audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = parse_audio_witness_text(larkspool::fuzz::as_text(data, size));
  if (!read) return 0;
  if (read->first.empty() || read->second.empty() ||
      parse_audio_witness_text(audio_witness_text(read->first, read->second)) != read)
    __builtin_trap();
  return 0;
}
