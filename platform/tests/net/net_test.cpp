// The adapter list: loopback as every machine has it, an adapter with a hardware address in a
// network namespace of the test's own, and the lookups the host makes on the list.
#include "platform/net/net.h"

#include <sched.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace larkspool::platform {
namespace {

using namespace std::chrono_literals;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(NetAdapters, LoopbackHoldsItsAddressAndNoHardwareAddress) {
  auto adapters = list_net_adapters();
  ASSERT_TRUE(adapters) << adapters.error().detail;
  auto loopback = adapter_holding(*adapters, ip("127.0.0.1"));
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->name, "lo");
  EXPECT_FALSE(loopback->hardware_address);                      // all zero: none
  EXPECT_FALSE(adapter_holding(*adapters, ip("203.0.113.77")));  // documentation range: nobody's
}

TEST(NetAdapters, LookupsOnAList) {
  const std::vector<NetAdapter> adapters = {
      {"lo", std::nullopt, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", HardwareAddress{0x02, 0xfc, 0x00, 0x00, 0x0a, 0xbc}, {ip("192.168.1.20"), ip("fe80::fc:ff:fe00:1")}},
      {"eth1", HardwareAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {}},
  };
  struct Case {
    const char* address;
    const char* adapter;  // null: none holds it
  };
  const Case cases[] = {
      {"192.168.1.20", "eth0"},       {"::1", "lo"},
      {"fe80::fc:ff:fe00:1", "eth0"}, {"fe80::fc:ff:fe00:1%1", "eth0"},  // the scope does not matter
      {"192.168.1.21", nullptr},      {"::ffff:192.168.1.20", nullptr},  // a mapped address is another address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto found = adapter_holding(adapters, ip(c.address));
    ASSERT_EQ(found.has_value(), c.adapter != nullptr);
    if (c.adapter) {
      EXPECT_EQ(found->name, c.adapter);
    }
  }
  EXPECT_EQ(hardware_address_text(*adapters[1].hardware_address), "02:fc:00:00:0a:bc");
}

// Runs `body` on a thread of its own in a fresh network namespace; the programs it starts live
// there too. False when this machine does not let the test make one.
bool in_own_network_namespace(const std::function<void()>& body) {
  std::promise<bool> made;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      made.set_value(false);
      return;
    }
    made.set_value(true);
    body();
  });
  bool ok = made.get_future().get();
  thread.join();
  return ok;
}

bool run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_and_wait(argv, 10s);
  return run && run->exit_code == 0;
}

TEST(NetAdapters, AnAdapterWithItsHardwareAndItsAddresses) {
  bool made_adapter = false;
  std::optional<NetAdapter> found;
  bool ran = in_own_network_namespace([&] {
    made_adapter = run_ip({"link", "add", "lk0", "type", "veth", "peer", "name", "lk1"}) &&
                   run_ip({"link", "set", "lk0", "address", "02:00:5e:10:00:07"}) &&
                   run_ip({"addr", "add", "10.9.8.7/24", "dev", "lk0"}) &&
                   run_ip({"-6", "addr", "add", "fd00:9::7/64", "dev", "lk0", "nodad"}) &&
                   run_ip({"link", "set", "lk0", "up"});
    if (!made_adapter) return;
    auto adapters = list_net_adapters();
    if (adapters) found = adapter_holding(*adapters, ip("10.9.8.7"));
  });
  if (!ran || !made_adapter) GTEST_SKIP() << "no network namespace with a veth pair here";
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "lk0");
  ASSERT_TRUE(found->hardware_address);
  EXPECT_EQ(hardware_address_text(*found->hardware_address), "02:00:5e:10:00:07");
  EXPECT_NE(std::find(found->addresses.begin(), found->addresses.end(), ip("fd00:9::7")), found->addresses.end());
}

TEST(NetAdapters, OutboundAddressIsOneOfTheAdapters) {
  auto outbound = outbound_address();
  if (!outbound) GTEST_SKIP() << "no route towards the internet here";
  auto adapters = list_net_adapters();
  ASSERT_TRUE(adapters);
  EXPECT_TRUE(adapter_holding(*adapters, *outbound));
}

}  // namespace
}  // namespace larkspool::platform
