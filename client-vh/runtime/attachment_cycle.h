// What follows an accepted import on the local USB/IP server: make sure the session has a link,
// claim the device from the server, run the attachment, give the device back, then re-attach,
// switch or end the session by how the attachment ended.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/attachment/attachment_runner.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/usbip/local_usbip_server.h"

namespace larkspool::client_vh {

asio::awaitable<ImportOutcome> attachment_cycle(SessionState& session, asio::ip::tcp::socket import_connection);

// What the page shows while the device is let go for another.
StatusLine switching_status();

// "Ok(Driver)", "Err(...)" as the end of an attachment is logged.
std::string describe_attachment_end(const core::Result<AttachmentEnd>& end);

}  // namespace larkspool::client_vh
