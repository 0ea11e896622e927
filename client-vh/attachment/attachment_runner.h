// What runs one attachment, as the session's attachment cycle calls it: the accepted driver
// connection and the session's link go in, how the attachment ended comes out.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/link/link_message.h"
#include "core/result.h"

namespace larkspool::client_vh {

// How an attachment ended: the driver let the device go, its connection broke the USB/IP protocol
// and was closed, the server link ended, or a switch.
enum class AttachmentEnd { Driver, Dropped, Server, Switch };

// What one attachment gets; the link and the parts stay the session's.
struct AttachmentInput {
  asio::ip::tcp::socket import_connection;
  LinkConnection& link;
  std::uint32_t token;
  std::uint32_t seen_generation;
  AttachmentParts parts;
};

using AttachmentRunner = std::function<asio::awaitable<core::Result<AttachmentEnd>>(AttachmentInput)>;

}  // namespace larkspool::client_vh
