// Attach and detach through the USB/IP attach tool.
#include "client-vh/usbip/usbip_attach.h"

#include <cctype>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "client-vh/context/ui_events.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/log/log.h"
#include "core/text/page_reason.h"
#include "platform/input/pad_setup.h"
#include "platform/usbip/usbip_tool.h"

namespace larkspool::client_vh {

namespace {

// One tool run on the blocking pool. Absent when a switch away from `seen` came first; the run
// itself then goes on until it ends or reaches the tool's limit, with nobody waiting for it.
template <class T>
asio::awaitable<std::optional<core::Result<T>>> run_tool(UsbipParts& parts, std::filesystem::path program,
                                                         std::function<core::Result<T>(platform::UsbipTool&)> job,
                                                         std::optional<std::uint32_t> seen) {
  using namespace asio::experimental::awaitable_operators;
  using ToolRun = core::Result<T>;
  auto [sender, receiver] = core::oneshot_channel<ToolRun>();
  auto shared_sender = std::make_shared<core::OneshotSender<ToolRun>>(std::move(sender));
  // The job holds the signals, never the pool's owner: a pool must not be dropped by its own thread.
  auto signals = parts.signals;
  ++signals->usbip_tool_runs;
  parts.blocking_pool->post([program = std::move(program), job = std::move(job), shared_sender, signals] {
    auto tool = platform::open_usbip_tool(program);
    shared_sender->send(job(*tool));
    --signals->usbip_tool_runs;
  });
  std::optional<ToolRun> got;
  if (!seen) {
    got = co_await receiver.recv();
  } else {
    auto outcome = co_await (receiver.recv() || parts.cells->wait_for_switch(*seen));
    if (outcome.index() == 1) co_return std::nullopt;
    got = std::get<0>(std::move(outcome));
  }
  // The job threw before it sent: the run counts as one that could not be waited for.
  if (!got) co_return ToolRun(core::fail(core::Errc::io, "usbip: la ejecución se perdió"));
  co_return got;
}

}  // namespace

std::string attach_advice(const std::filesystem::path& vhci_folder) {
  if (auto problem = platform::vhci_problem(vhci_folder)) {
    auto advice = platform::pad_setup_advice(*problem);
    advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));  // always ASCII
    return advice + ".";
  }
  return "Comprueba el módulo vhci-hcd y los permisos de sus ficheros attach y detach (README).";
}

namespace {

// `said`: what failed as the page says it, by a key of its own ("detailKey") and the parts it names;
// the log keeps the Spanish chain.
void fail_attach(UsbipParts& parts, const core::Error& error,
                 std::vector<std::pair<std::string_view, std::string>> said) {
  auto text = error_chain(error);
  parts.log.line("driver: " + text);
  const std::filesystem::path vhci_folder = parts.places.platform.vhci_dir;
  StatusLine line{.text = fmt::format("Linux no ha adjuntado el mando: {}. {}", text, attach_advice(vhci_folder)),
                  .key = "main.status.attachFailed",
                  .values = {{"detail", text}}};
  for (auto& part : said) line.values.push_back(std::move(part));
  // The page words the advice itself when it knows what is missing.
  if (auto problem = platform::vhci_problem(vhci_folder)) {
    line.key = problem->kind == platform::PadSetupProblem::Kind::VhciRights ? "main.status.attachFailed.vhciRights"
                                                                            : "main.status.attachFailed.vhci";
    line.values.emplace_back("path", problem->path);
    line.values.emplace_back("why", problem->why);
    line.values.emplace_back("whyKey", problem->why_key);
  }
  publish_status(parts.events, *parts.status, line, true);
}

}  // namespace

std::string exit_status_text(int code) {
  if (code < 0) return "exit code: unknown";
  return fmt::format("exit code: {}", code);
}

asio::awaitable<void> usbip_attach(UsbipParts parts, AttachedPort attached_port, std::chrono::milliseconds delay,
                                   std::uint16_t usbip_port, std::shared_ptr<core::AwaitingClock> clock,
                                   std::optional<std::uint32_t> seen_generation) {
  using namespace asio::experimental::awaitable_operators;
  if (seen_generation) {
    auto slept = co_await (clock->sleep_for(delay) || parts.cells->wait_for_switch(*seen_generation));
    if (slept.index() == 1) co_return;
  } else {
    co_await clock->sleep_for(delay);
  }

  auto program = platform::find_usbip_tool(parts.places.platform.search_path);
  if (!program) {
    fail_attach(parts, core::Error{core::Errc::not_found, usbip_tool_missing, {}},
                {{"detailKey", "main.attach.why.noTool"}});
    co_return;
  }

  // A port left attached by an earlier run still names this bridge's address: release it first.
  std::function list = [](platform::UsbipTool& tool) { return tool.list(); };
  auto listing = co_await run_tool(parts, *program, std::move(list), seen_generation);
  if (!listing) co_return;
  if (*listing) {
    const platform::UsbipRemote ours{"127.0.0.1", usbip_port, std::string(exported_busid)};
    for (const auto& stale : **listing) {
      if (stale.remote != ours) continue;
      parts.log.line(fmt::format("driver: puerto {} apuntaba a este puente; se suelta", stale.port.number));
      co_await usbip_detach(parts, stale.port, seen_generation);
    }
  }

  std::function attach = [usbip_port](platform::UsbipTool& tool) {
    return tool.attach(usbip_port, "127.0.0.1", exported_busid);
  };
  auto attached = co_await run_tool(parts, *program, std::move(attach), seen_generation);
  if (!attached) co_return;
  if (!*attached) {
    const auto& failure = attached->error();
    // The tool ran and attached, but its port listing then failed or no longer named the device.
    if (failure.code == core::Errc::refused || failure.code == core::Errc::link_lost) {
      fail_attach(parts, failure, {});
      co_return;
    }
    auto why_key = failure.reason_key.empty() ? std::string(core::system_reason_key(failure.system_error))
                                              : failure.reason_key;
    fail_attach(parts, wrap_error(core::Errc::io, "ejecutando " + program->string(), failure),
                {{"detailKey", "main.attach.why.run"}, {"program", program->string()}, {"runWhyKey", why_key}});
    co_return;
  }
  if (const auto* refusal = std::get_if<platform::UsbipRefusal>(&**attached)) {
    // The tool's own line is quoted as it wrote it; the words around it are the page's.
    fail_attach(
        parts,
        core::Error{core::Errc::refused,
                    fmt::format("usbip attach falló ({}): {}", exit_status_text(refusal->exit_code), refusal->said),
                    {}},
        {{"detailKey", refusal->said.empty() ? "main.attach.why.exit.silent" : "main.attach.why.exit"},
         {"code", std::to_string(refusal->exit_code)},
         {"said", refusal->said}});
    co_return;
  }
  auto port = std::get<platform::UsbipPort>(**attached);
  parts.log.line(fmt::format("driver: adjuntado (puerto {} del hub virtual)", port.number));
  parts.signals->usbip_attached.store(true);
  (void)attached_port->set(port);
}

asio::awaitable<void> usbip_detach(UsbipParts parts, std::optional<platform::UsbipPort> port,
                                   std::optional<std::uint32_t> seen_generation) {
  parts.signals->usbip_attached.store(false);
  if (!port) co_return;
  auto program = platform::find_usbip_tool(parts.places.platform.search_path);
  if (!program) co_return;
  std::function detach = [port = *port](platform::UsbipTool& tool) { return tool.detach(port); };
  auto detached = co_await run_tool(parts, *program, std::move(detach), seen_generation);
  if (!detached) co_return;
  if (!*detached) {
    parts.log.line("driver: detach: " + error_chain(detached->error()));
    co_return;
  }
  parts.log.line(fmt::format("driver: detach del puerto {}: {}", port->number, **detached));
}

}  // namespace larkspool::client_vh
