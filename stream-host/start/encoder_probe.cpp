// Until the encoder backend is built in, no encoder answers the probe.
#include "stream-host/start/encoder_probe.h"

namespace larkspool::stream_host {

TenBitProbe probe_ten_bit_encoder() { return TenBitProbe{std::nullopt, "encode.error.unavailable"}; }

}  // namespace larkspool::stream_host
