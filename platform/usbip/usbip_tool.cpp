// Linux backend of usbip_tool.h: the usbip tool of the Linux kernel's USB/IP tools.
#include "platform/usbip/usbip_tool.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/decimal.h"
#include "platform/options.h"

namespace larkspool::platform {

namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

class LinuxUsbipTool final : public UsbipTool {
 public:
  LinuxUsbipTool(fs::path program, std::chrono::milliseconds limit) : program_(std::move(program)), limit_(limit) {}

  // UsbipTool
  const fs::path& program() const override { return program_; }
  core::Result<RunOutput> list_ports() override;
  core::Result<RunOutput> attach(std::uint16_t tcp_port, std::string_view host, std::string_view busid) override;
  core::Result<RunOutput> detach(std::uint32_t port) override;

 private:
  core::Result<RunOutput> run(std::vector<std::string> args) {
    args.insert(args.begin(), program_.string());
    return run_and_wait(args, limit_);
  }

  fs::path program_;
  std::chrono::milliseconds limit_;
};

// The Linux tool's "Port NN:" lines, renumbered from 1.
std::string renumber_listing(std::string_view listing) {
  std::string out;
  while (!listing.empty()) {
    auto end = listing.find('\n');
    auto line = listing.substr(0, end == std::string_view::npos ? listing.size() : end + 1);
    listing.remove_prefix(line.size());
    auto text = core::trim_ascii_space(line);
    auto colon = text.find(':');
    std::optional<std::uint32_t> port;
    if (text.starts_with("Port ") && colon != std::string_view::npos)
      port = core::parse_decimal_as<std::uint32_t>(core::trim_ascii_space(text.substr(5, colon - 5)));
    if (!port) {
      out += line;
      continue;
    }
    out += fmt::format("Port {:02}{}", *port + 1, text.substr(colon));
    if (line.back() == '\n') out += '\n';
  }
  return out;
}

core::Result<RunOutput> LinuxUsbipTool::list_ports() {
  auto listing = run({"port"});
  if (listing) listing->out = renumber_listing(listing->out);
  return listing;
}

core::Result<RunOutput> LinuxUsbipTool::detach(std::uint32_t port) {
  if (port == 0) return core::fail(core::Errc::invalid, "usbip: port 0 names no attachment");
  return run({"detach", "-p", std::to_string(port - 1)});
}

core::Result<RunOutput> LinuxUsbipTool::attach(std::uint16_t tcp_port, std::string_view host, std::string_view busid) {
  auto attached = run(
      {"--tcp-port", std::to_string(tcp_port), "attach", "-r", std::string(host), "-b", std::string(busid)});
  if (!attached || attached->exit_code != 0) return attached;
  // The Linux tool prints no port number; its port listing names the new attachment.
  auto listing = list_ports();
  if (!listing) return attached;
  auto ports = ports_naming(listing->out, fmt::format("usbip://{}:{}/{}", host, tcp_port, busid));
  if (ports.empty()) return attached;
  if (!attached->out.empty() && attached->out.back() != '\n') attached->out += '\n';
  attached->out += std::to_string(ports.back()) + "\n";
  return attached;
}

}  // namespace

std::optional<fs::path> find_tool(std::span<const fs::path> fixed, const char* path_env, std::string_view name) {
  for (const auto& candidate : fixed)
    if (is_file(candidate)) return candidate;
  if (path_env == nullptr) return std::nullopt;
  std::string_view dirs(path_env);
  while (true) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_usbip_tool(const std::string& search_path) {
  // PATH comes first so a user's (or a test's) tool wins over the distribution's.
  if (auto on_path = find_tool({}, search_path.empty() ? nullptr : search_path.c_str(), "usbip")) return on_path;
  static const fs::path system_places[] = {"/usr/sbin/usbip", "/usr/local/sbin/usbip", "/sbin/usbip"};
  return find_tool(system_places, nullptr, "usbip");
}

std::vector<std::uint32_t> ports_naming(std::string_view listing, std::string_view needle) {
  std::vector<std::uint32_t> ports;
  std::optional<std::uint32_t> current;
  while (!listing.empty()) {
    auto end = listing.find('\n');
    auto line = core::trim_ascii_space(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.starts_with("Port ")) {
      auto rest = line.substr(5);
      current = core::parse_decimal_as<std::uint32_t>(core::trim_ascii_space(rest.substr(0, rest.find(':'))));
    } else if (current && line.find(needle) != std::string_view::npos) {
      ports.push_back(*current);
    }
  }
  return ports;
}

std::string usbip_needle(std::uint16_t tcp_port, std::string_view busid) {
  return fmt::format("usbip://127.0.0.1:{}/{}", tcp_port, busid);
}

std::unique_ptr<UsbipTool> open_usbip_tool(fs::path program, std::chrono::milliseconds limit) {
  return std::make_unique<LinuxUsbipTool>(std::move(program), limit);
}

}  // namespace larkspool::platform
