// ID3v2 tag bodies of the songs the sound stage plays.
#include "fuzz/fuzz_bytes.h"
#include "stream-audio/stage/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  std::uint8_t version = in.byte();  // the header's byte, unchecked before the frames
  (void)larkspool::stream_audio::parse_tag_frames(in.rest(), version);
  (void)larkspool::stream_audio::decode_tag_text(in.rest());
  return 0;
}
