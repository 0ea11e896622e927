// The USB/IP attach tool, shaped after what the bridge asks of it: list the attached ports, attach
// the bridge's device, detach a port. On Linux it is the usbip tool of the kernel's USB/IP tools,
// and its answers come back as records, never as text for the caller to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace larkspool::platform {

// A run that takes longer is killed; the bridge never waits on the tool for ever.
constexpr std::chrono::seconds usbip_tool_time_limit{20};

// First hit: each of `fixed` that is a regular file (a directory of that name does not count), then
// each directory of `path_env` (':'-separated; none when null) joined with `name`.
std::optional<std::filesystem::path> find_tool(std::span<const std::filesystem::path> fixed, const char* path_env,
                                               std::string_view name);

// Where the bridge finds the tool: "usbip" on `search_path` (the PATH the start read), then the
// system's sbin folders.
std::optional<std::filesystem::path> find_usbip_tool(const std::string& search_path);

// A port of the virtual host controller (vhci-hcd), numbered as the kernel and the tool number
// it: from 0, the number "usbip port" lists and "usbip detach -p" takes.
struct UsbipPort {
  std::uint32_t number = 0;
  bool operator==(const UsbipPort&) const = default;
};

// Where an attached device comes from: the server and the bus id there.
struct UsbipRemote {
  std::string host;
  std::uint16_t tcp_port = 0;
  std::string busid;
  bool operator==(const UsbipRemote&) const = default;
};

// One port of the tool's port listing; no remote when the tool knows none for it.
struct UsbipAttachment {
  UsbipPort port;
  std::optional<UsbipRemote> remote;
  bool operator==(const UsbipAttachment&) const = default;
};

// What the tool said when it ended with an exit code other than 0: the code, and the last line it
// wrote (its standard error, or its standard output when that is empty once trimmed).
struct UsbipRefusal {
  int exit_code = 0;
  std::string said;
  bool operator==(const UsbipRefusal&) const = default;
};

// An attach takes a port, or the tool refuses it.
using UsbipAttachAnswer = std::variant<UsbipPort, UsbipRefusal>;

// The attachments of the port listing "usbip port" prints: a line "Port NN: ..." opens one (a
// number that does not parse opens none), a later line "BUSID -> usbip://HOST:PORT/BUSID" names
// its remote. Lines end at LF, a CR before it is dropped, each line is trimmed.
std::vector<UsbipAttachment> read_port_listing(std::string_view listing);

// The last line a run of the tool wrote, trimmed: of its standard error, leaving out the lines it
// notes what it goes on with on ("usbip: info: ..."), or else of its standard output; empty when
// there is none.
std::string tool_said(std::string_view out, std::string_view err);

// Every call blocks until the tool ends (at most the time limit): run it off the runtime workers.
// A failure means the tool could not be started or waited for, or ran past the limit; list and
// detach fail as well when the tool refuses (Errc::refused, its exit code and last line in the
// detail).
class UsbipTool {
 public:
  virtual ~UsbipTool() = default;
  virtual const std::filesystem::path& program() const = 0;
  // "port": the attached ports.
  virtual core::Result<std::vector<UsbipAttachment>> list() = 0;
  // "--tcp-port P attach -r HOST -b BUSID". The tool prints no port: the port listing names the
  // new attachment. After an attach the tool made, a listing it refuses fails with Errc::refused,
  // one that no longer names the attachment with Errc::link_lost; no failure to run has either code.
  virtual core::Result<UsbipAttachAnswer> attach(std::uint16_t tcp_port, std::string_view host,
                                                 std::string_view busid) = 0;
  // "detach -p N": the last line the tool wrote about it.
  virtual core::Result<std::string> detach(UsbipPort port) = 0;
};

// The tool at `program`; runs end after `limit`.
std::unique_ptr<UsbipTool> open_usbip_tool(std::filesystem::path program,
                                           std::chrono::milliseconds limit = usbip_tool_time_limit);

}  // namespace larkspool::platform
