// How one frame's send result reaches the stream's cumulative counters.
#pragma once

#include "stream-host/media/datagram_sender.h"

namespace larkspool::stream_host {

// Counters is the stream's shared record: any type with the u64 atomics bytes_sent_total and
// datagrams_dropped. Drops are added only when there are any, so a quiet second leaves the
// counter untouched.
template <class Counters>
void add_send_tally(Counters& shared, const SendTally& tally) {
  shared.bytes_sent_total.fetch_add(tally.bytes_sent);
  if (tally.dropped != 0) shared.datagrams_dropped.fetch_add(tally.dropped);
}

}  // namespace larkspool::stream_host
