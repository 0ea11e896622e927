// The USB/IP attach tool (usbip-win2's usbip.exe on Windows), shaped after what the bridge asks of
// it: list the attached ports, attach the bridge's device, detach a port. Here the Linux usbip tool
// stands in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process/process.h"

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

// Windows ports that the tool's port listing ties to `needle`: a line "Port N: ..." opens port N
// (a number that does not parse opens none), and every later line containing the needle names the
// open port, once per such line. Lines end at LF, a CR before it is dropped, each line is trimmed.
std::vector<std::uint32_t> ports_naming(std::string_view listing, std::string_view needle);

// "usbip://127.0.0.1:{port}/{busid}", as the listing names an attachment to the local server.
std::string usbip_needle(std::uint16_t tcp_port, std::string_view busid);

// Every call blocks until the tool ends (at most the time limit): run it off the runtime workers.
// A failure means the tool could not be started or waited for, or ran past the limit; any exit
// code is a result. Ports are numbered from 1 as usbip-win2 numbers them, so 0 can mean "none";
// the Linux tool counts from 0, and its backend translates both ways.
class UsbipTool {
 public:
  virtual ~UsbipTool() = default;
  virtual const std::filesystem::path& program() const = 0;
  // "port": the attached ports.
  virtual core::Result<RunOutput> list_ports() = 0;
  // "--tcp-port P attach -r HOST -b BUSID": exit code 0 means attached, and the last line of the
  // standard output is the port number.
  virtual core::Result<RunOutput> attach(std::uint16_t tcp_port, std::string_view host, std::string_view busid) = 0;
  // "detach -p N".
  virtual core::Result<RunOutput> detach(std::uint32_t port) = 0;
};

// The tool at `program`; runs end after `limit`.
std::unique_ptr<UsbipTool> open_usbip_tool(std::filesystem::path program,
                                           std::chrono::milliseconds limit = usbip_tool_time_limit);

}  // namespace larkspool::platform
