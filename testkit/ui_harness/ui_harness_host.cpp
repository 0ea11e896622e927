// The harness's streaming host.
#include "testkit/ui_harness/ui_harness_host.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "client-vh/runtime/streaming_host_task.h"
#include "stream-host/start/host_parts.h"

namespace larkspool::testkit {

namespace sh = stream_host;

namespace {

// Without LOCALAPPDATA the path starts at the current directory. Nothing is created here; the host
// command makes the folder.
std::filesystem::path host_folder() {
  const char* root = std::getenv("LOCALAPPDATA");
  return std::filesystem::path(root ? root : ".") / "Larkspool" / "harness-host";
}

}  // namespace

// False means only that the command belongs to someone else, so the script reader tries its own. A
// command that fails is reported through say and still returns true. A host command has to come
// before the first knock, because it sets both handle_ and admission_.
bool HarnessHost::run(std::string_view command, std::string_view rest, client_vh::BridgeContext& context,
                      const std::function<void(std::string)>& say) {
  if (command == "host") {
    // With exceptions off, broken text parses to a discarded value, which is not an object, so the
    // one check below covers both bad JSON and JSON of another kind.
    auto spec = nlohmann::json::parse(rest, nullptr, false);
    if (!spec.is_object()) {
      say("error unreadable host: " + std::string(rest));
      return true;
    }
    auto folder = host_folder();
    std::filesystem::create_directories(folder);
    sh::HostConfig config;
    config.hostname = spec.value("hostname", "banco");
    config.paired_path = folder / "paired.json";
    config.apps_path = folder / "apps.json";
    sh::PairedClients paired;
    for (const auto& c : spec.value("clients", nlohmann::json::array())) {
      if (!c.is_object()) continue;
      // Clients are keyed by id, so of two with the same id the last one stands. The 64-bit zeros
      // also set the type that value() returns, which keeps large numbers whole.
      paired.by_unique_id[c.value("id", "")] = sh::PairedClient{c.value("name", ""),
                                                                "00",
                                                                c.value("trusted", false),
                                                                c.value("paired", std::uint64_t{0}),
                                                                c.value("seen", std::uint64_t{0}),
                                                                c.value("key", "")};
    }
    sh::AppStore apps;
    // The title and the path are read from config here, before config is moved away into
    // make_host_parts.
    apps.desktop = sh::desktop_app_entry(config.desktop_title);
    apps.path = config.apps_path;
    for (const auto& a : spec.value("apps", nlohmann::json::array())) {
      if (!a.is_object()) continue;
      sh::AppEntry entry;
      entry.id = apps.next_id++;
      entry.title = a.value("title", "");
      entry.target = a.value("target", "");
      apps.list.push_back(std::move(entry));
    }
    auto [pin_tx, pin_rx] = core::mpsc_channel<sh::PinRequest>();
    auto [cmd_tx, cmd_rx] = core::mpsc_channel<sh::SessionCommand>();
    // The receiving ends must outlive this block, or the host would hold senders to closed
    // channels. A shared_ptr to void lets both types share one list and still destroys each
    // correctly.
    keep_.push_back(std::make_shared<decltype(pin_rx)>(std::move(pin_rx)));
    keep_.push_back(std::make_shared<decltype(cmd_rx)>(std::move(cmd_rx)));
    auto parts = sh::make_host_parts(sh::HostIdentity{}, std::move(config), pin_tx, cmd_tx, std::move(paired),
                                     std::move(apps), core::program_log());
    admission_ = parts.admission;
    handle_ = std::make_shared<sh::HostHandle>(sh::handle_parts(parts));
    client_vh::set_running_host(*context.host_slot, handle_);
    say("set host");
    return true;
  }
  if (command == "knock" || command == "unknock") {
    // This also guards admission_, which is set together with handle_.
    if (!handle_) {
      say("error no host: " + std::string(command));
      return true;
    }
    // The rest of an unknock is a bare id and not JSON, so it is handled before the parse below.
    if (command == "unknock") {
      // The client of each attempt waiting under that uniqueid hangs up.
      for (const auto& waiting : handle_->waiting_admissions())
        if (waiting.uniqueid == rest) sh::cancel_pending_admission_of(*admission_, waiting.attempt);
      // What the host task does on the change the host tells it of.
      client_vh::publish_pending_admission(context.events, handle_->waiting_admissions());
      say("sent unknock");
      return true;
    }
    auto spec = nlohmann::json::parse(rest, nullptr, false);
    if (!spec.is_object()) {
      say("error unreadable knock: " + std::string(rest));
      return true;
    }
    auto waiting = sh::begin_pending_admission(
        *admission_, spec.value("id", ""), spec.value("name", ""), spec.value("code", ""), spec.value("from", ""),
        spec.value("since", std::uint64_t{0}), spec.value("claims", ""), spec.value("attempt", std::uint64_t{0}));
    // Keeping the receiver keeps the attempt's answer channel open. Moving out of *waiting leaves
    // waiting itself set, so the reply below still tells success from refusal.
    if (waiting) waiting_.push_back(std::move(*waiting));
    client_vh::publish_pending_admission(context.events, handle_->waiting_admissions());
    say(waiting ? "sent knock" : "error another device waits");
    return true;
  }
  return false;
}

}  // namespace larkspool::testkit
