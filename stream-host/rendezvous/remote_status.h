// What the rendezvous client reports, and the callback that writes each report as a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/log/log_sink.h"

namespace larkspool::stream_host {

struct RemoteStatus {
  enum class Kind { Off, Connecting, Ready, Offline, NoServer, Log };
  Kind kind = Kind::Log;
  std::string text;  // Ready: the public address; Offline: the reason; NoServer: the server; Log: the whole line

  static RemoteStatus off() { return {Kind::Off, {}}; }
  static RemoteStatus connecting() { return {Kind::Connecting, {}}; }
  static RemoteStatus ready(std::string address) { return {Kind::Ready, std::move(address)}; }
  static RemoteStatus offline(std::string reason) { return {Kind::Offline, std::move(reason)}; }
  // The server's name never resolves: nothing is tried.
  static RemoteStatus no_server(std::string server) { return {Kind::NoServer, std::move(server)}; }
  static RemoteStatus log(std::string line) { return {Kind::Log, std::move(line)}; }
};

// The log line of one report.
std::string remote_status_line(const RemoteStatus& status);

// Shared by the client, its message handling and every punching task; callable from any task.
using StatusCallback = std::shared_ptr<const std::function<void(RemoteStatus)>>;

// Writes each report's line in `log`, then hands the report to `observer` when there is one.
StatusCallback log_remote_access_status(core::Log log, std::function<void(const RemoteStatus&)> observer = {});

}  // namespace larkspool::stream_host
