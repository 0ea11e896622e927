// What the log says for a page key of the host and its session side ("host.error.bind" gives "no
// se pudieron abrir los puertos del host"): the page shows its keys translated, a person reads
// the log, so a log text names the key's words and never the key.
#pragma once

#include <string_view>

namespace larkspool::stream_contract {

// The key's words; "fallo del host" for a key the host never reports.
std::string_view key_words(std::string_view key);

}  // namespace larkspool::stream_contract
