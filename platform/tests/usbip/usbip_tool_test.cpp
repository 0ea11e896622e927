// The attach tool: where it is found, how its port listing is read, and the Linux backend driving a
// stand-in usbip program that prints what the Linux tool prints.
#include "platform/usbip/usbip_tool.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "larkspool-usbip-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FindTool, FixedPlacesFirstThenPathSkippingDirectories) {
  TempDir dir;
  const fs::path fixed_a = dir.root() / "fixed-a" / "usbip";
  const fs::path fixed_b = dir.root() / "fixed-b" / "usbip";
  fs::create_directories(fixed_a);  // a directory named like the tool
  const fs::path path_dir = dir.root() / "on-path" / "usbip";
  fs::create_directories(path_dir);  // same, on PATH
  write_file(dir.root() / "later" / "usbip", "#!/bin/sh\n");
  const fs::path fixed[] = {fixed_a, fixed_b};
  std::string path_env = (dir.root() / "on-path").string() + "::" + (dir.root() / "later").string();

  EXPECT_EQ(find_tool(fixed, path_env.c_str(), "usbip"), dir.root() / "later" / "usbip");
  EXPECT_EQ(find_tool(fixed, nullptr, "usbip"), std::nullopt);

  write_file(fixed_b, "#!/bin/sh\n");
  EXPECT_EQ(find_tool(fixed, path_env.c_str(), "usbip"), fixed_b);
}

TEST(PortsNaming, ReadsTheListingAsTheToolWritesIt) {
  const std::string needle = usbip_needle(3240, "1-1");
  EXPECT_EQ(needle, "usbip://127.0.0.1:3240/1-1");
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"linux listing",
       "Imported USB devices\n====================\nPort 01: <Port in Use> at Full Speed(12Mbps)\n"
       "       unknown vendor : unknown product (3285:0689)\n"
       "       1-1 -> usbip://127.0.0.1:3240/1-1\n           -> remote bus/dev 001/002\n",
       {1}},
      {"crlf and plus sign", "Port +7: x\r\n  usbip://127.0.0.1:3240/1-1\r\n", {7}},
      {"other local port", "Port 01: x\n  usbip://127.0.0.1:3241/1-1\n", {}},
      {"other bus id", "Port 01: x\n  usbip://127.0.0.1:3240/1-2\n", {}},
      {"needle before any port", "  usbip://127.0.0.1:3240/1-1\nPort 02: x\n", {}},
      {"unparsable port closes the previous one",
       "Port 01: x\n  usbip://127.0.0.1:3240/1-1\nPort zz: y\n  usbip://127.0.0.1:3240/1-1\n"
       "Port 03: z\n  usbip://127.0.0.1:3240/1-1\n",
       {1, 3}},
      {"no colon after the number", "Port 4\n  usbip://127.0.0.1:3240/1-1\n", {4}},
      {"one port per matching line", "Port 5:\n usbip://127.0.0.1:3240/1-1\n usbip://127.0.0.1:3240/1-1", {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ports_naming(c.listing, needle), c.want);
  }
}

// The stand-in installed as "usbip" in a folder of its own, with its state folder beside it.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.root() / "bin");
    fs::copy_file(USBIP_STANDIN_SCRIPT, program());
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  fs::path program() const { return dir_.root() / "bin" / "usbip"; }
  fs::path state() const { return dir_.root() / "state"; }  // the stand-in's, beside its folder
  std::string calls() const { return read_file(state() / "calls"); }

  TempDir dir_;
};

// The Linux tool counts ports from 0 ("Port 00:"); the interface counts from 1, so 0 is "none".
TEST_F(StandIn, AttachReportsThePortTheListingNamesCountedFromOne) {
  write_file(state() / "port.0", "usbip://127.0.0.1:4000/1-1\n");  // someone else's attachment
  auto tool = open_usbip_tool(program());
  auto attached = tool->attach(3240, "127.0.0.1", "1-1");
  ASSERT_TRUE(attached) << attached.error().detail;
  EXPECT_EQ(attached->exit_code, 0);
  EXPECT_EQ(attached->out, "2\n");

  auto listing = tool->list_ports();
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->out.find("Port 01: <Port in Use>"), std::string::npos) << listing->out;
  EXPECT_EQ(ports_naming(listing->out, usbip_needle(3240, "1-1")), std::vector<std::uint32_t>{2});

  auto detached = tool->detach(2);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->exit_code, 0);
  EXPECT_EQ(calls(),
            "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n"
            "port\n"
            "port\n"
            "detach\t-p\t1\n");
  EXPECT_FALSE(fs::exists(state() / "port.1"));
  EXPECT_TRUE(fs::exists(state() / "port.0"));
  EXPECT_FALSE(tool->detach(0));
}

TEST_F(StandIn, AFailedAttachKeepsItsOutputAndAsksNothingMore) {
  write_file(state() / "attach.exit", "1");
  write_file(state() / "attach.err", "usbip: error: tcp connect\n");
  auto attached = open_usbip_tool(program())->attach(3240, "127.0.0.1", "1-1");
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->exit_code, 1);
  EXPECT_EQ(attached->err, "usbip: error: tcp connect\n");
  EXPECT_EQ(calls(), "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n");
}

TEST_F(StandIn, ARunThatNeverEndsIsCutAtTheLimit) {
  write_file(state() / "hang.detach", "");
  auto detached = open_usbip_tool(program(), 200ms)->detach(3);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, core::Errc::timeout);
}

TEST_F(StandIn, AMissingProgramIsAFailure) {
  auto ran = open_usbip_tool(dir_.root() / "nowhere" / "usbip")->list_ports();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, core::Errc::not_found);
}

}  // namespace
}  // namespace larkspool::platform
