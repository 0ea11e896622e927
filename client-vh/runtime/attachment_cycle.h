// What follows an accepted import on the local USB/IP server: make sure the session has a link,
// claim the device from the server, run the attachment, give the device back, then re-attach,
// switch or end the session by how the attachment ended.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/runtime/bridge_session.h"
#include "client-vh/usbip/local_usbip_server.h"

namespace larkspool::client_vh {

// True while an attachment runs; the updater reads it.
bool attachment_active();
// Unix seconds when the last attachment ended, 0 before the first.
std::uint64_t last_attachment_end_unix();

asio::awaitable<ImportOutcome> attachment_cycle(SessionState& session, asio::ip::tcp::socket import_connection);

// "Ok(Driver)", "Err(...)" as the end of an attachment is logged.
std::string describe_attachment_end(const core::Result<AttachmentEnd>& end);

}  // namespace larkspool::client_vh
