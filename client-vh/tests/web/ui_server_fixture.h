// The interface server on a real loopback port for the server cases: a data folder, a captured log,
// the updater against a closed port, and the server over them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/link_store.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "client-vh/update/program_updater.h"
#include "core/files/store_file.h"
#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/open_files.h"
#include "testkit/process/other_account.h"
#include "testkit/process_options.h"

namespace larkspool::client_vh::ui_server_fixture {

namespace fs = std::filesystem;
using namespace web_test;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UiServer : public ::testing::Test {
 protected:
  // Whether the page wrote a line holding `text` to the log the test handed it.
  bool logged(const std::string& text) const { return log_.contains(text); }
  fs::path config_file() const { return env_.data() / "config.ini"; }
  void write_config(const std::string& text) {
    fs::create_directories(env_.data());
    std::ofstream(config_file()) << text;
  }

  // The program's updater against a closed loopback port; made before the server and ended after it,
  // so a check the page started has ended, its thread joined, when the case does.
  // The page's displays and pad device are those `neighbours` reach: the program's own on the
  // test program's choices unless a case names others.
  static UiServerOptions with_updater(
      ProgramUpdater& updater, WebNeighbours neighbours = program_neighbours(testkit::environment_platform_options())) {
    UiServerOptions options;
    options.neighbours = std::move(neighbours);
    options.neighbours.update = update_reply_of(updater);
    return options;
  }

  core::test_support::TempPlaces env_;
  testkit::CapturedLog log_;
  ProgramUpdater updater_{{.service = update_service_from("https://127.0.0.1:9/api/v1"), .log = log_.log()}};
  ServerHarness server_{test_bridge_context(true, env_, log_.log()), with_updater(updater_)};
};

}  // namespace larkspool::client_vh::ui_server_fixture
