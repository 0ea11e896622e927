// A private D-Bus session bus for one test: its own socket in a folder of the test's, ended with
// the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/process/process.h"

namespace larkspool::testkit {

class PrivateSessionBus {
 public:
  // Waits until the bus accepts clients; fails when dbus-daemon is missing or does not start.
  static core::Result<std::unique_ptr<PrivateSessionBus>> start(const std::filesystem::path& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Owns `name` on this bus over a connection of its own until the returned holder is dropped.
  core::Result<std::shared_ptr<void>> own_name(const std::string& name) const;

 private:
  PrivateSessionBus(platform::ProcessGroup daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  platform::ProcessGroup daemon_;
  std::string address_;
};

}  // namespace larkspool::testkit
