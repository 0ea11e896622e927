// The strict JSON reader every store and reply goes through.
#include "core/text/json_reader.h"
#include "fuzz/fuzz_bytes.h"

using namespace larkspool::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = read_json(larkspool::fuzz::as_text(data, size));
  if (!value) return 0;
  constexpr std::string_view names[] = {"a", "b", "update_available"};
  (void)json_fields(*value, names);
  (void)json_u64(*value);
  (void)json_u32(*value);
  (void)json_string(*value);
  return 0;
}
