// Linux backend of usbip_tool.h: the usbip tool of the Linux kernel's USB/IP tools.
#include "platform/usbip/usbip_tool.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/decimal.h"
#include "platform/options.h"
#include "platform/process/process.h"

namespace larkspool::platform {

namespace {

namespace fs = std::filesystem;

// Finds the usbip program, runs it for each request and turns its text and exit code into records
// or errors. Runs go through one helper that puts the program path before the arguments and
// applies the time limit. An attach that succeeds takes a second run, since its port is learned
// from the listing parsed afterwards. The backend keeps just the path and the limit between calls,
// so the tool's listing is the record of what is attached. File checks use the error-code
// overload, so a missing path counts as no file instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The last non-empty line of `text` that `counts`, trimmed; empty when none does.
template <class Counts>
std::string_view last_line_that(std::string_view text, Counts counts) {
  // Walks from the end, cutting off one line per turn, so blank lines and a final newline are
  // passed over. The result is a view into the caller's text and must not outlive it.
  while (!text.empty()) {
    auto at = text.rfind('\n');
    auto line = core::trim_ascii_space(at == std::string_view::npos ? text : text.substr(at + 1));
    text = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
    if (!line.empty() && counts(line)) return line;
  }
  return {};
}

class LinuxUsbipTool final : public UsbipTool {
 public:
  LinuxUsbipTool(fs::path program, std::chrono::milliseconds limit) : program_(std::move(program)), limit_(limit) {}

  // UsbipTool
  const fs::path& program() const override { return program_; }
  core::Result<std::vector<UsbipAttachment>> list() override;
  core::Result<UsbipAttachAnswer> attach(std::uint16_t tcp_port, std::string_view host,
                                         std::string_view busid) override;
  core::Result<std::string> detach(UsbipPort port) override;

 private:
  // Takes the arguments by value because the program path is inserted in front of them. An error
  // here means the run itself failed; a non-zero exit code comes back as output for the caller to
  // judge.
  core::Result<RunOutput> run(std::vector<std::string> args) {
    args.insert(args.begin(), program_.string());
    return run_and_wait(args, limit_);
  }

  fs::path program_;
  std::chrono::milliseconds limit_;
};

// Turns a non-zero exit into an error for list and detach. attach does not use it for its own run,
// since there a refusal is one of the regular answers.
std::unexpected<core::Error> refused(std::string_view what, const RunOutput& run) {
  return core::fail(core::Errc::refused, fmt::format("usbip {} falló (exit code: {}): {}", what, run.exit_code,
                                                     tool_said(run.out, run.err)));
}

core::Result<std::vector<UsbipAttachment>> LinuxUsbipTool::list() {
  auto listing = run({"port"});
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->exit_code != 0) return refused("port", *listing);
  return read_port_listing(listing->out);
}

core::Result<std::string> LinuxUsbipTool::detach(UsbipPort port) {
  auto number = std::to_string(port.number);
  auto detached = run({"detach", "-p", number});
  if (!detached) return std::unexpected(std::move(detached.error()));
  if (detached->exit_code != 0) return refused("detach -p " + number, *detached);
  // It says how the detach went in a note ("usbip: info: Port 3 is now detached!").
  auto any = [](std::string_view) { return true; };
  // tool_said would leave this note out as an "info" line, so the last line is taken unfiltered,
  // with standard output as the fallback.
  auto said = last_line_that(detached->err, any);
  return std::string(said.empty() ? last_line_that(detached->out, any) : said);
}

core::Result<UsbipAttachAnswer> LinuxUsbipTool::attach(std::uint16_t tcp_port, std::string_view host,
                                                       std::string_view busid) {
  auto attached = run(
      {"--tcp-port", std::to_string(tcp_port), "attach", "-r", std::string(host), "-b", std::string(busid)});
  if (!attached) return std::unexpected(std::move(attached.error()));
  if (attached->exit_code != 0)
    return UsbipAttachAnswer(UsbipRefusal{attached->exit_code, tool_said(attached->out, attached->err)});
  // The tool prints no port number; its port listing names the new attachment. An older one of the
  // same remote is the caller's to release before: the last named is taken.
  auto listing = list();
  if (!listing) return std::unexpected(std::move(listing.error()));
  const UsbipRemote wanted{std::string(host), tcp_port, std::string(busid)};
  std::optional<UsbipPort> port;
  // Compares host, TCP port and bus id together and runs to the end without stopping, so the last
  // match stays. The host has to be listed in the same spelling the attach was given.
  for (const auto& attachment : *listing)
    if (attachment.remote == wanted) port = attachment.port;
  if (!port)
    return core::fail(core::Errc::link_lost,
                      fmt::format("usbip port ya no nombra el adjunto a usbip://{}:{}/{}", host, tcp_port, busid));
  return UsbipAttachAnswer(*port);
}

// "usbip://HOST:PORT/BUSID", the host as the attach named it.
std::optional<UsbipRemote> read_remote(std::string_view text) {
  constexpr std::string_view scheme = "usbip://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto authority = text.substr(0, slash);
  auto busid = text.substr(slash + 1);
  // Splits at the last colon, so an address with colons stays whole: "::1:3240" gives host "::1"
  // and port 3240.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || busid.empty()) return std::nullopt;
  // Parsing as 16 bits turns down values above 65535, such as 99999.
  auto tcp_port = core::parse_decimal_as<std::uint16_t>(authority.substr(colon + 1));
  if (!tcp_port) return std::nullopt;
  return UsbipRemote{std::string(authority.substr(0, colon)), *tcp_port, std::string(busid)};
}

}  // namespace

std::optional<fs::path> find_tool(std::span<const fs::path> fixed, const char* path_env, std::string_view name) {
  for (const auto& candidate : fixed)
    if (is_file(candidate)) return candidate;
  if (path_env == nullptr) return std::nullopt;
  std::string_view dirs(path_env);
  // The check for the last entry sits at the bottom, so the part after the final colon is still
  // tried. "a::b" tries a, skips the empty entry, then tries b.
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

std::vector<UsbipAttachment> read_port_listing(std::string_view listing) {
  constexpr std::string_view remote_mark = "-> ";
  std::vector<UsbipAttachment> attachments;
  bool open = false;  // the last "Port" line opened an attachment
  while (!listing.empty()) {
    auto end = listing.find('\n');
    // Without a final newline, end is npos and substr takes the rest, so an unfinished last line
    // is read too.
    auto line = core::trim_ascii_space(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.starts_with("Port ")) {
      auto rest = line.substr(5);
      auto number = core::parse_decimal_as<std::uint32_t>(core::trim_ascii_space(rest.substr(0, rest.find(':'))));
      // An unparsable number closes the previous entry as well; otherwise the remote after "Port
      // zz" would be credited to the port before it.
      open = number.has_value();
      if (open) attachments.push_back({.port = {*number}, .remote = std::nullopt});
      continue;
    }
    auto mark = line.find(remote_mark);
    // open is true just after an entry was pushed, so testing it first keeps back() off an empty
    // vector. A remote already read is kept, which also passes over the "remote bus/dev" line.
    if (!open || mark == std::string_view::npos || attachments.back().remote) continue;
    // Text that is no usbip address leaves the remote empty, so a later line of the same port may
    // still fill it.
    attachments.back().remote = read_remote(core::trim_ascii_space(line.substr(mark + remote_mark.size())));
  }
  return attachments;
}

std::string tool_said(std::string_view out, std::string_view err) {
  // The tool notes on its standard error what it goes on with ("usbip: info: using port 3240"):
  // those lines say nothing about how it ended.
  auto said = last_line_that(err, [](std::string_view line) { return !line.starts_with("usbip: info: "); });
  // An error stream with nothing but notes counts as silent, so a usage text on standard output is
  // quoted instead.
  if (said.empty()) said = last_line_that(out, [](std::string_view) { return true; });
  return std::string(said);
}

// Nothing is run or checked here; a wrong path shows at the first call.
std::unique_ptr<UsbipTool> open_usbip_tool(fs::path program, std::chrono::milliseconds limit) {
  return std::make_unique<LinuxUsbipTool>(std::move(program), limit);
}

}  // namespace larkspool::platform
