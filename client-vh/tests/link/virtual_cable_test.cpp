// The virtual cable rule: a render endpoint named like a cable, paired by name with a capture one.
#include "client-vh/link/virtual_cable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"

namespace larkspool::client_vh {
namespace {

CableEndpoint endpoint(std::string id, std::string name) {
  return CableEndpoint{std::move(id), std::move(name), 2, false};
}

struct CableCase {
  const char* name;
  EndpointLists lists;
  std::optional<std::pair<std::string, std::string>> want;  // render id, capture id
};

TEST(PickVirtualCable, Table) {
  const CableCase cases[] = {
      {"nothing listed", {}, std::nullopt},
      {"ordinary speakers only", {{endpoint("r1", "Altavoces")}, {endpoint("c1", "Altavoces")}}, std::nullopt},
      {"cable with its capture side",
       {{endpoint("r1", "Altavoces"), endpoint("r2", "CABLE Input (VB-Audio Virtual Cable)")},
        {endpoint("c1", "Micrófono"), endpoint("c2", "CABLE Input (VB-Audio Virtual Cable)")}},
       std::pair<std::string, std::string>{"r2", "c2"}},
      {"upper case marks count",
       {{endpoint("r", "VIRTUAL Aux")}, {endpoint("c", "VIRTUAL Aux")}},
       std::pair<std::string, std::string>{"r", "c"}},
      {"the program's own virtual microphone is not a cable",
       {{endpoint("larkspool_phone_mic_sink", "Virtual X"), endpoint("r", "Virtual X")}, {endpoint("c", "Virtual X")}},
       std::pair<std::string, std::string>{"r", "c"}},
      {"names must match byte for byte",
       {{endpoint("r", "Virtual Cable")}, {endpoint("c", "virtual cable")}},
       std::nullopt},
      {"first render without a partner is passed over",
       {{endpoint("r1", "Virtual A"), endpoint("r2", "Virtual B")}, {endpoint("c2", "Virtual B")}},
       std::pair<std::string, std::string>{"r2", "c2"}},
      {"first capture of that name wins",
       {{endpoint("r", "cable x")}, {endpoint("c1", "cable x"), endpoint("c2", "cable x")}},
       std::pair<std::string, std::string>{"r", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pick_virtual_cable(c.lists);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->render.id, c.want->first);
      EXPECT_EQ(got->capture.id, c.want->second);
    }
  }
}

// The microphone's witness goes only where no other account can reach: the data folder, else
// $XDG_RUNTIME_DIR when it is the user's alone; never a fixed name in the shared temporary folder,
// where a link could send the write onto a file of the user's.
TEST(VirtualMicWitness, NeverLandsInASharedFolder) {
  namespace fs = std::filesystem;
  core::test_support::TempPlaces env;
  // The shared temporary folder, where the old fixed name must never appear.
  const fs::path old_name = fs::temp_directory_path() / "virtual-mic.txt", runtime = env.root() / "run";
  ASSERT_FALSE(fs::exists(old_name));
  fs::create_directories(runtime);
  core::test_support::write_text(env.root() / "precious.txt", "the user's own\n");
  // No data folder can be made: its root is a file.
  core::test_support::write_text(env.root() / "no-folder", "");
  core::DataPlaces places{.local_app_data = (env.root() / "no-folder").string(),
                          .xdg_data_home = {},
                          .home = (env.root() / "no-folder").string(),
                          .runtime = {}};
  // No sound service is asked: without a witness nothing gets that far.
  const platform::SoundServer nowhere{"unix:/nonexistent/larkspool-no-pulse"};

  struct Case {
    const char* what;
    std::optional<mode_t> runtime_mode;  // none: XDG_RUNTIME_DIR unset
    bool placed;
  };
  const Case cases[] = {
      {"no runtime folder", std::nullopt, false},
      {"a runtime folder others can enter", 0755, false},
      {"the user's own runtime folder", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.runtime_mode) {
      ASSERT_EQ(::chmod(runtime.c_str(), *c.runtime_mode), 0);
      places.runtime = runtime.string();
    } else {
      places.runtime.clear();
    }
    auto witness = virtual_mic_witness(places);
    EXPECT_EQ(witness, c.placed ? std::optional(runtime / "larkspool-virtual-mic.txt") : std::nullopt);
    if (c.placed) {
      // A link standing at the witness's name is not followed: the write fails, and so the devices.
      fs::create_symlink(env.root() / "precious.txt", *witness);
      EXPECT_FALSE(make_phone_microphone(nowhere, places));
      EXPECT_TRUE(fs::is_symlink(*witness));
    } else {
      // Nowhere to note the devices: none are made, and nothing is written anywhere.
      EXPECT_FALSE(make_phone_microphone(nowhere, places));
    }
    EXPECT_EQ(core::test_support::read_text(env.root() / "precious.txt"), "the user's own\n");
    EXPECT_FALSE(fs::exists(old_name));
    fs::remove(old_name);  // a fault's file would fail every later run
  }
}

}  // namespace
}  // namespace larkspool::client_vh
