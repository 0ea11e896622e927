// The virtual cable rule: a render endpoint named like a cable, paired by name with a capture one.
#include "client-vh/link/virtual_cable.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace larkspool::client_vh
