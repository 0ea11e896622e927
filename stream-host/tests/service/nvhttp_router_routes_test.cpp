// The router's paths: those that name no route, the paired-only routes, unpairing with the pairing's
// own certificate, device keys.
#include "stream-host/tests/service/router_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace router_rig;

// Paths match whole and by exact case: "/serverinfo/" and "/serverinfo2" would slip through a
// prefix match, and "/pairs" would do so for /pair.
TEST_F(RouterTest, PathsThatNameNoRoute) {
  for (std::string target : {"/SERVERINFO", "/serverinfo/", "/", "/pairs", "/unknown-route-x", "/serverinfo2"}) {
    SCOPED_TRACE(target);
    auto reply = route(target);
    EXPECT_EQ(xml(reply).status, 404);
    EXPECT_EQ(xml(reply).message, "Not Found");
    EXPECT_EQ(xml(reply).inner, "");
  }
  // Any method token reaches the same route.
  auto request = *parse_request_head("BREW /serverinfo");
  // Spawned by hand because route() writes GET into the request head itself.
  auto reply =
      asio::co_spawn(io_, route_nvhttp_request(request, host_, std::nullopt, options_), asio::use_future).get();
  EXPECT_EQ(xml(reply).status, 200);
}

TEST_F(RouterTest, PairedOnlyRoutesAnswer401ToPlainRequests) {
  // A paired client's rikey of two digits is answered 400, so the 401 here also shows that the
  // certificate is checked before the parameters.
  for (std::string target : {"/applist", "/appasset?appid=1", "/launch?rikey=00", "/resume", "/cancel", "/pending"}) {
    SCOPED_TRACE(target);
    auto reply = route(target);
    EXPECT_EQ(xml(reply).status, 401);
    EXPECT_EQ(xml(reply).message, "The client is not authorized. Certificate verification failed.");
  }
  // get() wraps the optional record in an optional of its own; the inner one is empty while no
  // session runs.
  EXPECT_TRUE(host_->launch->running.get()->has_value() == false);
  EXPECT_FALSE(commands_->try_recv().has_value());  // /cancel touched nothing
  auto decide = route("/decide?uniqueid=x&accept=1");
  EXPECT_EQ(xml(decide).status, 401);
}

TEST_F(RouterTest, PairedPairRequestIsAlreadyPaired) {
  auto cert = pair("A");
  // The certificate is A's, the uniqueid B's and the salt far too short. The certificate settles
  // the answer first, or this would be a 400.
  auto reply = route("/pair?uniqueid=B&phrase=getservercert&salt=00&clientcert=00", cert);
  EXPECT_EQ(xml(reply).status, 200);
  EXPECT_EQ(xml(reply).inner, "<paired>1</paired>");
  EXPECT_EQ(attempt_count(), 0u);
}

// The steps share one host and run in order: the first five must leave A paired, the sixth removes
// it and the last relies on that.
TEST_F(RouterTest, UnpairOnlyWithThePairingsOwnCertificate) {
  auto cert_a = pair("A");
  auto cert_b = pair("B");
  ASSERT_TRUE(host_->paired->save().has_value());
  const std::string before = testing::read_all(host_->config->paired_path);
  const std::string refusal = "The client is not authorized. Certificate verification failed.";
  struct Step {
    std::string name;
    std::string target;
    std::optional<CertDer> cert;
    std::uint16_t status;
    // None means the reply must carry no message.
    std::optional<std::string> message;
    std::string inner;
    bool a_stays;
  };
  // The certificate is judged before a missing uniqueid (401 for the plain request, 400 for A's
  // own), while a uniqueid nobody holds gives 404.
  const Step steps[] = {
      {"plain request", "/unpair?uniqueid=A", std::nullopt, 401, refusal, "", true},
      {"plain request without uniqueid", "/unpair", std::nullopt, 401, refusal, "", true},
      {"another paired client's certificate", "/unpair?uniqueid=A", cert_b, 401, refusal, "", true},
      {"own certificate without uniqueid", "/unpair", cert_a, 400, "Missing uniqueid", "", true},
      {"a uniqueid never paired", "/unpair?uniqueid=Z", cert_a, 404, "Not paired", "<paired>0</paired>", true},
      {"own certificate", "/unpair?uniqueid=A", cert_a, 200, std::nullopt, "<paired>0</paired>", false},
      {"again", "/unpair?uniqueid=A", cert_a, 404, "Not paired", "<paired>0</paired>", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto reply = route(step.target, step.cert);
    EXPECT_EQ(xml(reply).status, step.status);
    EXPECT_EQ(xml(reply).message, step.message);
    EXPECT_EQ(xml(reply).inner, step.inner);
    EXPECT_EQ(host_->paired->is_unique_id_paired("A"), step.a_stays);
    EXPECT_TRUE(host_->paired->is_unique_id_paired("B"));
    // Read again after each step, so that the file is held to the same outcome as the pairings in
    // memory.
    auto file = testing::read_all(host_->config->paired_path);
    if (step.a_stays) {
      EXPECT_EQ(file, before);
    } else {
      // The quotes make this match the uniqueid alone; the stored name "dev A" does not contain
      // it.
      EXPECT_EQ(file.find("\"A\""), std::string::npos);
      EXPECT_NE(file.find("\"B\""), std::string::npos);
    }
  }
}

// An unpairing paired.json cannot keep (its temporary file cannot be made) would be undone by the
// next start: it is answered as a failure and the pairing stays, in memory as on disk.
TEST_F(RouterTest, AnUnpairThatCannotBeSavedIsAFailureAndKeepsThePairing) {
  auto cert_a = pair("A");
  pair("B");
  ASSERT_TRUE(host_->paired->save().has_value());
  const auto& path = host_->config->paired_path;
  const std::string before = testing::read_all(path);
  // paired.json becomes paired.json.tmp, and a directory of that name keeps the save from opening
  // its temporary file.
  auto blocker = std::filesystem::path(path).replace_extension("json.tmp");
  ASSERT_TRUE(std::filesystem::create_directory(blocker));

  auto refused = route("/unpair?uniqueid=A", cert_a);
  EXPECT_EQ(xml(refused).status, 500);
  EXPECT_EQ(xml(refused).message, "The host could not save the change");
  EXPECT_EQ(xml(refused).inner, "");
  EXPECT_TRUE(host_->paired->is_unique_id_paired("A"));
  EXPECT_EQ(testing::read_all(path), before);
  // Compares the whole set, so a change to B or to another field of A would show too.
  EXPECT_EQ(host_->paired->read([](const PairedClients& c) { return c; }),
            std::optional<PairedClients>(load_paired_clients(path, core::program_log())));

  std::filesystem::remove(blocker);
  // The same request with the same certificate now succeeds, so the failed try left the pairing
  // usable.
  auto done = route("/unpair?uniqueid=A", cert_a);
  EXPECT_EQ(xml(done).status, 200);
  EXPECT_FALSE(host_->paired->is_unique_id_paired("A"));
  EXPECT_EQ(host_->paired->read([](const PairedClients& c) { return c; }),
            std::optional<PairedClients>(load_paired_clients(path, core::program_log())));
}

// Sizes reach the virtual display only from a pairing that completes (the live tests pair one).
TEST_F(RouterTest, NativeSizesOfUnfinishedPairingsLeaveTheDisplayFileAlone) {
  auto settings = vdd_settings_path({.data = core::DataPlaces{folder_.path().string()}});
  options_.displays.virtual_driver_file = settings;
  std::filesystem::create_directories(settings.parent_path());
  // The list starts empty, so one added size would change the text.
  const std::string base = "<vdd_settings>\n    <resolutions>\n    </resolutions>\n</vdd_settings>\n";
  testing::write_all(settings, base);
  const std::string phases[] = {"phrase=pairchallenge", "phrase=getservercert", "clientpairingsecret=00", ""};
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // Each request has its own uniqueid and size: i = 0 gives 640x480, 999 gives 1639x480, 1000
    // gives 640x481 and 2999 gives 1639x482. The four endings take turns, the last naming no step.
    auto reply = route(fmt::format("/pair?uniqueid=U{}&x-ls-native={}x{}&{}", i, 640 + i % 1000, 480 + i / 1000,
                                   phases[i % std::size(phases)]));
    ASSERT_NE(xml(reply).status, 500);
  }
  EXPECT_EQ(testing::read_all(settings), base);
  // The sizes must not be recorded for later either.
  EXPECT_FALSE(std::filesystem::exists(native_sizes_record_path(folder_.path())));
}

TEST_F(RouterTest, AnEmptyDeviceKeyFindsNobody) {
  // K is stored with an empty key, so a plain comparison with "" would find it.
  pair("K", false, "");
  EXPECT_FALSE(locked_paired_by_device_key(*host_, "").has_value());
}

}  // namespace
}  // namespace larkspool::stream_host
