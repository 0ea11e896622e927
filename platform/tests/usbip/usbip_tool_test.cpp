// The attach tool: where it is found, how its port listing is read, and the Linux backend driving a
// stand-in usbip program that prints what the Linux tool prints.
#include "platform/usbip/usbip_tool.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace larkspool::platform {

// Checks the search for the usbip program, the parsing of its port listing, the choice of the line
// quoted from a run, and the Linux backend end to end. The parsing functions get literal text; the
// backend runs a script copied into a fresh temporary folder, steered by files a test puts into
// the state folder and checked through the call log kept there. One test holds that script against
// the installed tool, so the other backend tests rest on the same wording. The printers ahead of
// the tests make failed comparisons readable.
void PrintTo(const UsbipPort& port, std::ostream* os) { *os << "port " << port.number; }
// googletest finds these overloads by argument-dependent lookup, so they stand in the namespace of
// the types they print, outside the unnamed one below.
void PrintTo(const UsbipRemote& remote, std::ostream* os) {
  *os << "usbip://" << remote.host << ':' << remote.tcp_port << '/' << remote.busid;
}
void PrintTo(const UsbipAttachment& attachment, std::ostream* os) {
  PrintTo(attachment.port, os);
  *os << " -> ";
  // A port without a remote prints as "port 2 -> ?", so a missing remote shows in the failure
  // text.
  if (attachment.remote)
    PrintTo(*attachment.remote, os);
  else
    *os << "?";
}
void PrintTo(const UsbipRefusal& refusal, std::ostream* os) { *os << refusal.exit_code << ": " << refusal.said; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one fresh directory for the life of a test: made by the constructor, removed with all its
// content by the destructor.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place with the name it picked, so it needs a writable
    // string, not a literal.
    std::string pattern = (fs::temp_directory_path() / "larkspool-usbip-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error-code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Makes the parent folders first, so the first write into the state folder also creates it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // program started next reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so an absent call log compares as no
// calls.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FindTool, FixedPlacesFirstThenPathSkippingDirectories) {
  TempDir dir;
  const fs::path fixed_a = dir.root() / "fixed-a" / "usbip";
  const fs::path fixed_b = dir.root() / "fixed-b" / "usbip";
  // With fixed_b not yet written, neither fixed place holds a regular file, and the first two
  // searches have to go on to PATH or give up.
  fs::create_directories(fixed_a);  // a directory named like the tool
  const fs::path path_dir = dir.root() / "on-path" / "usbip";
  fs::create_directories(path_dir);  // same, on PATH
  write_file(dir.root() / "later" / "usbip", "#!/bin/sh\n");
  const fs::path fixed[] = {fixed_a, fixed_b};
  // The doubled colon leaves an empty entry between the two folders; the search has to step over
  // it and still reach "later".
  std::string path_env = (dir.root() / "on-path").string() + "::" + (dir.root() / "later").string();

  EXPECT_EQ(find_tool(fixed, path_env.c_str(), "usbip"), dir.root() / "later" / "usbip");
  EXPECT_EQ(find_tool(fixed, nullptr, "usbip"), std::nullopt);

  // Once a fixed place holds a regular file it wins, although the same PATH still has a match.
  write_file(fixed_b, "#!/bin/sh\n");
  EXPECT_EQ(find_tool(fixed, path_env.c_str(), "usbip"), fixed_b);
}

TEST(UsbipListing, ReadsTheAttachmentsAsTheToolListsThem) {
  const UsbipRemote ours{"127.0.0.1", 3240, "1-1"};
  // Builds an expected entry from a bare port number and an optional remote, to keep the table
  // short.
  auto at = [](std::uint32_t port, std::optional<UsbipRemote> remote) {
    return UsbipAttachment{.port = {port}, .remote = std::move(remote)};
  };
  struct Case {
    const char* name;
    std::string listing;
    std::vector<UsbipAttachment> want;
  };
  // Each row is a whole listing with the records it must give. The first has two "-> " lines per
  // port, of which the "remote bus/dev" one must not replace the remote. 4294967296 is one more
  // than a 32-bit number holds, so that port opens no entry and the remote after it is dropped;
  // 99999 is past the 16-bit range, so its port stays listed without a remote.
  const Case cases[] = {
      {"linux listing",
       "Imported USB devices\n====================\nPort 00: <Port in Use> at Full Speed(12Mbps)\n"
       "       unknown vendor : unknown product (3285:0689)\n"
       "       3-1 -> usbip://127.0.0.1:3240/1-1\n           -> remote bus/dev 001/002\n"
       "Port 09: <Port in Use> at Super Speed(5000Mbps)\n"
       "       unknown vendor : unknown product (0bda:8153)\n"
       "       4-2 -> usbip://192.168.1.7:3241/2-4\n           -> remote bus/dev 002/003\n",
       {at(0, ours), at(9, UsbipRemote{"192.168.1.7", 3241, "2-4"})}},
      {"no remote known",
       "Port 02: <Port in Use> at Full Speed(12Mbps)\n"
       "       3-3 -> unknown host, remote port and remote busid\n           -> remote bus/dev 001/002\n",
       {at(2, std::nullopt)}},
      {"crlf and plus sign", "Port +7: x\r\n  3-8 -> usbip://127.0.0.1:3240/1-1\r\n", {at(7, ours)}},
      {"an address with colons",
       "Port 01: x\n  3-2 -> usbip://::1:3240/1-1\n",
       {at(1, UsbipRemote{"::1", 3240, "1-1"})}},
      {"remote before any port", "  3-1 -> usbip://127.0.0.1:3240/1-1\nPort 02: x\n", {at(2, std::nullopt)}},
      {"unparsable port closes the previous one",
       "Port 01: x\n  3-2 -> usbip://127.0.0.1:3240/1-1\nPort zz: y\n  3-3 -> usbip://127.0.0.1:3240/1-1\n"
       "Port 03: z\n  3-4 -> usbip://127.0.0.1:3240/1-1\n",
       {at(1, ours), at(3, ours)}},
      {"numbers out of range or signed twice", "Port 4294967296: x\n  a -> usbip://h:1/b\nPort ++3: y\n", {}},
      {"no colon after the number", "Port 4\n  3-5 -> usbip://127.0.0.1:3240/1-1\n", {at(4, ours)}},
      {"the first remote of a port counts",
       "Port 05:\n 3-6 -> usbip://127.0.0.1:3240/1-1\n 3-6 -> usbip://127.0.0.1:3241/1-1",
       {at(5, ours)}},
      {"malformed remotes name none",
       "Port 00: a\n x -> usbip://127.0.0.1/1-1\nPort 01: b\n x -> usbip://127.0.0.1:99999/1-1\n"
       "Port 02: c\n x -> usbip://127.0.0.1:3240/\nPort 03: d\n x -> http://127.0.0.1:3240/1-1\n",
       {at(0, std::nullopt), at(1, std::nullopt), at(2, std::nullopt), at(3, std::nullopt)}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the comparison below is the same line for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_port_listing(c.listing), c.want);
  }
}

TEST(UsbipToolSaid, TheLastLineOfTheErrorElseOfTheOutput) {
  // Standard error holds just blanks here, which counts as empty, so the answer comes from
  // standard output.
  EXPECT_EQ(tool_said("uno\ndos\n", "  \n"), "dos");
  EXPECT_EQ(tool_said("uno\n", "error: a\nerror: b\r\n"), "error: b");
  EXPECT_EQ(tool_said("a\n 12 \r\n\n", ""), "12");
  EXPECT_EQ(tool_said("", ""), "");
  // What the tool notes on its way is not what it ended with.
  EXPECT_EQ(tool_said("usage: usbip attach <args>\n", "usbip: info: using port 3240 (\"3240\")\n"),
            "usage: usbip attach <args>");
  // The blank line at the end is passed over first; the error line is then found before the note
  // is reached.
  EXPECT_EQ(tool_said("", "usbip: info: using port 1 (\"1\")\nusbip: error: tcp connect\n\n"),
            "usbip: error: tcp connect");
  // Here the note comes last, so the search has to step back over it to the error.
  EXPECT_EQ(tool_said("", "usbip: error: a\nusbip: info: Port 3 is now detached!\n\n"), "usbip: error: a");
}

// The stand-in installed as "usbip" in a folder of its own, with its state folder beside it.
class UsbipStandIn : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test gets its own copy of the script
  // and starts without a state folder.
  void SetUp() override {
    fs::create_directories(dir_.root() / "bin");
    fs::copy_file(USBIP_STANDIN_SCRIPT, program());
    // Replaces whatever mode the copy came with: the owner needs the execute bit for the backend
    // to start the script.
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  fs::path program() const { return dir_.root() / "bin" / "usbip"; }
  fs::path state() const { return dir_.root() / "state"; }  // the stand-in's, beside its folder
  std::string calls() const { return read_file(state() / "calls"); }

  TempDir dir_;
};

// The tool prints no port on an attach: the backend reads it from the port listing, numbered as
// Linux numbers it, and detaches that same number.
TEST_F(UsbipStandIn, AttachReportsThePortTheListingNames) {
  // Taking port 0 beforehand makes the attach land on port 1, so an answer left at the default
  // number 0 would be caught. The differing TCP port checks that the whole remote is matched, not
  // just host and bus id.
  write_file(state() / "port.0", "usbip://127.0.0.1:4000/1-1\n");  // someone else's attachment
  auto tool = open_usbip_tool(program());
  auto attached = tool->attach(3240, "127.0.0.1", "1-1");
  ASSERT_TRUE(attached) << attached.error().detail;
  EXPECT_EQ(*attached, UsbipAttachAnswer(UsbipPort{1}));

  auto listing = tool->list();
  ASSERT_TRUE(listing) << listing.error().detail;
  EXPECT_EQ(*listing, (std::vector<UsbipAttachment>{{{0}, UsbipRemote{"127.0.0.1", 4000, "1-1"}},
                                                    {{1}, UsbipRemote{"127.0.0.1", 3240, "1-1"}}}));

  auto detached = tool->detach(UsbipPort{1});
  ASSERT_TRUE(detached) << detached.error().detail;
  EXPECT_EQ(*detached, "usbip: info: Port 1 is now detached!");
  // The first "port" run belongs to the attach, which looks up its own number; the second is the
  // explicit list call.
  EXPECT_EQ(calls(),
            "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n"
            "port\n"
            "port\n"
            "detach\t-p\t1\n");
  EXPECT_FALSE(fs::exists(state() / "port.1"));
  EXPECT_TRUE(fs::exists(state() / "port.0"));

  // Port 0 is a port like any other.
  detached = tool->detach(UsbipPort{0});
  ASSERT_TRUE(detached) << detached.error().detail;
  EXPECT_FALSE(fs::exists(state() / "port.0"));
  listing = tool->list();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
}

TEST_F(UsbipStandIn, AFailedAttachIsTheToolsRefusalAndAsksNothingMore) {
  // The three files set the exit code and both streams of the next attach. Standard output has a
  // line too, to show that standard error is preferred.
  write_file(state() / "attach.exit", "1");
  write_file(state() / "attach.out", "usbip: conectando\n");
  write_file(state() / "attach.err", "usbip: error: tcp connect\n");
  auto attached = open_usbip_tool(program())->attach(3240, "127.0.0.1", "1-1");
  // A refused attach is still a successful result that carries a refusal; an error would mean that
  // no answer came from the tool.
  ASSERT_TRUE(attached) << attached.error().detail;
  EXPECT_EQ(*attached, UsbipAttachAnswer(UsbipRefusal{1, "usbip: error: tcp connect"}));
  // No "port" line follows: after a non-zero exit code the backend does not ask for the listing.
  EXPECT_EQ(calls(), "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n");
}

// What the tool refuses is a failure with its exit code and its words; a port the listing does
// not name after an attach leaves no port to hold.
TEST_F(UsbipStandIn, RefusalsOfTheListingAndTheDetachAreFailures) {
  write_file(state() / "no-vhci", "");
  auto tool = open_usbip_tool(program());
  auto listing = tool->list();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().code, core::Errc::refused);
  EXPECT_EQ(listing.error().detail, "usbip port falló (exit code: 1): usbip: error: list imported devices");
  // Has to go before the detach, whose expected refusal is about the port number and not the
  // missing module.
  fs::remove(state() / "no-vhci");

  auto detached = tool->detach(UsbipPort{16});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, core::Errc::refused);
  EXPECT_EQ(detached.error().detail,
            "usbip detach -p 16 falló (exit code: 1): usbip: error: Invalid port 16 > maxports 16");

  // An attach the tool made whose port was free again before the listing.
  write_file(state() / "attach.dropped", "");
  // The attach run itself succeeds, so the loss shows up just in the listing that follows, as
  // link_lost and not as refused.
  auto unlisted = tool->attach(3240, "127.0.0.1", "1-1");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().code, core::Errc::link_lost);
  EXPECT_EQ(unlisted.error().detail, "usbip port ya no nombra el adjunto a usbip://127.0.0.1:3240/1-1");
}

// Where the real tool cannot attach (no vhci-hcd), the stand-in without the module says what it
// says, on the same streams, with the same exit codes.
TEST_F(UsbipStandIn, SaysWhatTheLinuxToolSaysWithoutTheModule) {
  static const fs::path system_places[] = {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"};
  // With a null PATH just the fixed system places are searched, so another usbip on the PATH
  // cannot pass for the real one.
  auto real_tool = find_tool(system_places, nullptr, "usbip");
  ASSERT_TRUE(real_tool) << "the usbip package is not installed";
  // The comparison holds just for a machine without the module, so it is skipped where the
  // controller exists.
  if (fs::exists("/sys/devices/platform/vhci_hcd.0")) GTEST_SKIP() << "vhci-hcd is loaded here";
  write_file(state() / "no-vhci", "");
  // Covers valid commands, bad values, missing arguments, unknown options and, with the empty
  // entry, a run without arguments.
  const std::vector<std::vector<std::string>> command_lines = {
      {"port"},
      {"--tcp-port", "3240", "port"},
      {"-t", "5", "port"},
      {"--tcp-port", "abc", "port"},
      {"--tcp-port", "70000", "port"},
      {"port", "extra"},
      {"detach", "-p", "3"},
      {"detach", "-p", "3", "-p", "4"},
      {"detach", "-p", "abc"},
      {"detach", "-p", "-1"},
      {"detach"},
      {"attach", "-r", "127.0.0.1"},
      {"attach", "-b", "1-1"},
      {"attach", "-r", "127.0.0.1", "-b", "1-1", "-z"},
      {"detach", "--port=3"},
      {"attach", "--remote=127.0.0.1", "-b"},
      {"bogus"},
      {"-x", "port"},
      {"--tcp-port"},
      {},
      {"version"},
      {"help"},
  };
  for (const auto& args : command_lines) {
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    SCOPED_TRACE(line);
    auto with = [&](const fs::path& program) {
      // The program's own path goes first, as in the backend, and the same arguments follow for
      // both programs.
      std::vector<std::string> argv{program.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return run_and_wait(argv, 20s);
    };
    auto real = with(*real_tool);
    auto stand_in = with(program());
    // A program that could not be run ends the test here, before its result is read; differing
    // output is noted and the loop goes on.
    ASSERT_TRUE(real) << real.error().detail;
    ASSERT_TRUE(stand_in) << stand_in.error().detail;
    EXPECT_EQ(stand_in->exit_code, real->exit_code);
    EXPECT_EQ(stand_in->out, real->out);
    EXPECT_EQ(stand_in->err, real->err);
  }
}

TEST_F(UsbipStandIn, ARunThatNeverEndsIsCutAtTheLimit) {
  write_file(state() / "hang.detach", "");
  // The short limit replaces the default of 20 seconds, so the hanging detach is given up after
  // about 200 ms.
  auto detached = open_usbip_tool(program(), 200ms)->detach(UsbipPort{3});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, core::Errc::timeout);
}

TEST_F(UsbipStandIn, AMissingProgramIsAFailure) {
  // Opening just stores the path and succeeds; the missing program shows at the first run, whose
  // error list passes on unchanged.
  auto ran = open_usbip_tool(dir_.root() / "nowhere" / "usbip")->list();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, core::Errc::not_found);
}

}  // namespace
}  // namespace larkspool::platform
