// host/apps.json as another program or a damaged disk may have left it.
#include "fuzz/fuzz_bytes.h"
#include "stream-host/state/apps/app_store.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stored = parse_apps_json(larkspool::fuzz::as_text(data, size));
  if (!stored) return 0;
  for (auto& app : stored->apps) (void)sanitize_app_entry(app);
  auto again = parse_apps_json(apps_json_text(*stored));
  if (!again || !(*again == *stored)) __builtin_trap();
  return 0;
}
