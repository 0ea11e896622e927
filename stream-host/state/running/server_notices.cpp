// The host's events to its task.
#include "stream-host/state/running/server_notices.h"

namespace larkspool::stream_host {

void send_server_event(ServerNotices& notices, ServerEvent event) {
  auto sender = notices.sender.get();
  if (sender && *sender) (*sender)->send(std::move(event));
}

}  // namespace larkspool::stream_host
