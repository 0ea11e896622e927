// The program's one updater, wired to the bridge's cells: what the supervisor starts, what the
// local interface and the window call.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/update/updater.h"
#include "core/result.h"

namespace larkspool::client_vh {

// The update service the program's updater asks; set once by the start, before the updater is first
// used (unset: the built-in name).
void set_program_update_service(UpdateService service);

// Created on first use: the update service set above, the data folder's updates folder, the
// system clock and, once its task runs, the bridge context's blocking pool.
Updater& program_updater();

// Started once by the supervisor; watches the context's streaming host. Never returns.
asio::awaitable<void> updater_task(BridgeContext context);

std::string update_status_json();
// Blocks: the re-confirmation request and the digest.
core::Result<std::string> install_update_now();
// The /__update reply for the raw op.
asio::awaitable<std::string> update_request_reply(std::string_view op);

}  // namespace larkspool::client_vh
