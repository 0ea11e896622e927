// What the phone's pad lacks on this PC: each check against real files in a scratch folder.
#include "platform/input/pad_setup.h"
#include "platform/options.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
using Kind = PadSetupProblem::Kind;

class PadSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pad-setup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file(const std::string& name) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << "";
    return root_ / name;
  }
  fs::path root_;
};

TEST_F(PadSetup, UinputMustOpenForWriting) {
  EXPECT_EQ(uinput_problem(file("uinput")), std::nullopt);
  auto missing = uinput_problem(root_ / "none");
  ASSERT_TRUE(missing);
  // The system's words for the log, its key for the page, which says it in its own language.
  EXPECT_EQ(*missing,
            (PadSetupProblem{Kind::Uinput, (root_ / "none").string(), "No such file or directory", "sys.ENOENT"}));
  // A folder in its place does not open for writing either, whoever runs the test.
  fs::create_directory(root_ / "dir");
  auto folder = uinput_problem(root_ / "dir");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->why, "Is a directory");
  EXPECT_EQ(folder->why_key, "sys.EISDIR");
}

TEST_F(PadSetup, VhciNeedsTheModulesFolderAndBothFilesWritable) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made under the folder; a name ending in '/' is a folder
    std::optional<Kind> kind;
    std::string path;  // relative to the module's folder
  };
  const Case cases[] = {
      {"module not loaded", {}, Kind::VhciModule, ""},
      {"ready", {"attach", "detach"}, std::nullopt, ""},
      {"no attach file", {"detach"}, Kind::VhciRights, "attach"},
      {"detach not writable", {"attach", "detach/"}, Kind::VhciRights, "detach"},
      {"attach checked first", {"attach/", "detach/"}, Kind::VhciRights, "attach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = root_ / c.name / "vhci_hcd.0";
    if (c.kind != Kind::VhciModule) fs::create_directories(folder);
    for (const auto& f : c.files) {
      if (f.ends_with('/'))
        fs::create_directories(folder / f.substr(0, f.size() - 1));
      else
        file((fs::path(c.name) / "vhci_hcd.0" / f).string());
    }
    auto problem = vhci_problem(folder);
    EXPECT_EQ(problem.has_value(), c.kind.has_value());
    if (problem && c.kind) {
      EXPECT_EQ(problem->kind, *c.kind);
      EXPECT_EQ(problem->path, (c.path.empty() ? folder : folder / c.path).string());
      EXPECT_FALSE(problem->why.empty());
    }
  }
}

TEST_F(PadSetup, PathsComeFromTheOptionsAndTheAdviceNamesTheFix) {
  // The search path the test program was started with.
  PlatformOptions options = platform_options_from([](const char* name) { return std::getenv(name); });
  options.uinput = (root_ / "none").string();
  options.vhci_dir = (root_ / "vhci").string();
  auto problems = pad_setup_problems(options);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].kind, Kind::Uinput);
  EXPECT_EQ(problems[1].kind, Kind::VhciModule);
  // Where no variable names them, the system's own.
  auto unnamed = platform_options_from([](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(unnamed.uinput, "/dev/uinput");
  EXPECT_EQ(unnamed.vhci_dir, "/sys/devices/platform/vhci_hcd.0");

  struct Case {
    PadSetupProblem problem;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{Kind::Uinput, "/dev/uinput", "Permission denied"},
       {"no se puede escribir en /dev/uinput (Permission denied)", "sudo modprobe uinput", "regla de udev"}},
      {{Kind::VhciModule, "/sys/devices/platform/vhci_hcd.0", "No such file or directory"},
       {"falta el módulo vhci-hcd", "sudo modprobe vhci-hcd", "/etc/modules-load.d/"}},
      {{Kind::VhciRights, "/sys/devices/platform/vhci_hcd.0/attach", "Permission denied"},
       {"no se puede escribir en /sys/devices/platform/vhci_hcd.0/attach (Permission denied)", "regla de udev"}},
      {{Kind::UsbipTool, "usbip", "No such file or directory"}, {"la orden usbip", "sudo apt install usbip"}},
  };
  for (const auto& c : cases) {
    auto advice = pad_setup_advice(c.problem);
    for (const auto& s : c.said) EXPECT_NE(advice.find(s), std::string::npos) << advice << " / " << s;
  }
}

}  // namespace
}  // namespace larkspool::platform
