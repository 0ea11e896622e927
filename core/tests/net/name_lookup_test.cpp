/*
 * Drives the host lookup as a coroutine on a private io_context and checks both its answers and
 * the thread it runs on. Each test spawns the coroutine, runs the context until no work is left,
 * and then reads the future, which is ready by that time. Literals must give exactly one endpoint,
 * while a name may give several, all of them loopback here.
 */
#include "core/net/name_lookup.h"

#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace larkspool::core {
namespace {

using asio::ip::tcp;

std::vector<tcp::endpoint> look_up(const std::string& host, std::uint16_t port) {
  NameLookup lookup(program_log());
  asio::io_context io;
  auto done = asio::co_spawn(io, lookup.look_up(host, port), asio::use_future);
  io.run();
  auto found = done.get();
  EXPECT_TRUE(found) << host << ": " << (found ? "" : found.error().detail);
  // A failed lookup becomes an empty list, so the caller's emptiness check ends the case before
  // front() is reached.
  return found ? *found : std::vector<tcp::endpoint>{};
}

TEST(LookUpHost, LiteralsNeedNoLookupAndNamesComeBackWithTheirPort) {
  struct Case {
    const char* host;
    const char* want;  // one of the addresses found
  };
  for (const Case& c :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"[::1]", "::1"}, Case{"localhost", nullptr}}) {
    SCOPED_TRACE(c.host);
    auto found = look_up(c.host, 7590);
    ASSERT_FALSE(found.empty());
    for (const auto& endpoint : found) {
      EXPECT_EQ(endpoint.port(), 7590);
      EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    }
    if (c.want != nullptr) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found.front().address().to_string(), c.want);
    }
  }
}

// The lookup's thread is named for what it does, not after the worker that asked.
TEST(LookUpHost, ANameIsLookedUpOnAThreadOfItsOwn) {
  char own[16] = {};
  ::prctl(PR_GET_NAME, own);
  ::prctl(PR_SET_NAME, "puente-io");
  // A new Linux thread inherits its creator's name, so the caller is renamed first and the lookup
  // declared after it.
  NameLookup lookup(program_log());
  asio::io_context io;
  auto done = asio::co_spawn(io, lookup.look_up("localhost", 80), asio::use_future);
  io.run();
  ::prctl(PR_SET_NAME, own);
  ASSERT_TRUE(done.get());
  bool seen = false;
  // Read while lookup is still in scope, since a finished thread has no entry here.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    seen = seen || name == "resolucion";
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace larkspool::core
