// A controller's input report on its way to the game: an interrupt IN request from a USB/IP client
// on loopback through the local server's connection, the URB relay, the encrypted link and the fake
// phone's pad, and the completion back. Beside it, the same request sent straight over the link,
// which is the phone's own part of the round trip: the difference is what the bridge adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/context/cells.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/link_message.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/fake_phone_usb_device.h"
#include "testkit/usbip/usbip_test_client.h"

namespace {

using namespace larkspool;
using namespace std::chrono_literals;

constexpr std::uint32_t pad_token = 0xC0DE01;
constexpr int warm_up = 200;

// The runtime as the program runs it: the bridge on a worker of its own.
class Runtime {
 public:
  asio::io_context& io() { return workers_.bridge_context(); }

 private:
  client_vh::RuntimeWorkers workers_{core::program_log()};  // panics on the program's log, as the program's
};

// The phone with its pad, and a logged-in encrypted link to it.
struct PhoneRig {
  PhoneRig() : phone(config()), pad(phone, script()) {
    core::UserSettings settings;
    settings.server = phone.server_address();
    settings.servers = {settings.server};
    (void)context.settings->save(settings);
    auto connected = asio::co_spawn(runtime.io(),
                                    client_vh::connect_to_server(phone.server_address(), "PC-BANCO",
                                                                 client_vh::ConnectParts(context)),
                                    asio::use_future)
                         .get();
    if (connected) link.emplace(std::move(*connected));
  }
  static testkit::FakePhoneConfig config() {
    testkit::FakePhoneConfig c;
    c.tick_interval = 0ms;  // nothing on the link but the requests and their answers
    return c;
  }
  static testkit::FakeUsbScript script() {
    testkit::FakeUsbScript s;
    s.send_times = false;
    return s;
  }

  core::test_support::TempPlaces env;
  Runtime runtime;
  client_vh::BridgeContext context = client_vh::test_bridge_context(false, env, core::program_log());
  testkit::FakePhone phone;
  testkit::FakePhoneUsbDevice pad;
  std::optional<client_vh::LinkConnection> link;
};

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void relay_urb_roundtrip(benchmark::State& state) {
  PhoneRig rig;
  if (!rig.link) return state.SkipWithError("the link did not come up");
  asio::ip::tcp::acceptor acceptor(rig.runtime.io(), {asio::ip::address_v4::loopback(), 0});
  auto client = testkit::UsbipTestClient::connect(acceptor.local_endpoint().port());
  if (!client) return state.SkipWithError("the USB/IP client did not connect");
  asio::ip::tcp::socket local(rig.runtime.io());
  acceptor.accept(local);
  local.set_option(asio::ip::tcp::no_delay(true));
  auto attachment = asio::co_spawn(rig.runtime.io(),
                                   client_vh::attachment_supervisor(client_vh::AttachmentInput{
                                       std::move(local), *rig.link, pad_token, rig.context.cells->switch_generation(),
                                       client_vh::AttachmentParts(rig.context)}),
                                   asio::use_future);

  const Bytes report = testkit::gip_input_report(1, 0x0010);
  std::uint32_t seqnum = 0;
  auto round_trip = [&]() -> bool {
    rig.pad.push_report(report);  // the pad has a report ready, so the phone answers at once
    testkit::UsbipSubmit in;
    in.seqnum = ++seqnum;
    in.direction = 1;
    in.endpoint = 1;
    in.transfer_buffer_length = 64;
    if (!client->submit(in)) return false;
    auto ret = client->read_return();
    return ret && ret->seqnum == seqnum;
  };
  for (int i = 0; i < warm_up; ++i)
    if (!round_trip()) return state.SkipWithError("no completion came back");

  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip()) {
      state.SkipWithError("no completion came back");
      break;
    }
    micros.push_back(micros_since(start));
  }
  report_percentiles(state, micros);
  state.SetItemsProcessed(state.iterations());

  client->close();  // the driver lets go: the attachment ends
  (void)attachment.wait_for(10s);
}
BENCHMARK(relay_urb_roundtrip)->Name("relay/urb_roundtrip")->Iterations(20000)->UseRealTime();

// The phone's own part: the same request written on the link and its completion read back.
void relay_phone_alone(benchmark::State& state) {
  PhoneRig rig;
  if (!rig.link) return state.SkipWithError("the link did not come up");
  const Bytes report = testkit::gip_input_report(1, 0x0010);
  auto round_trip = [&]() -> bool {
    rig.pad.push_report(report);
    auto answered = asio::co_spawn(
                        rig.runtime.io(),
                        [&]() -> asio::awaitable<bool> {
                          Bytes payload = client_vh::build_transfer_payload(0x81, client_vh::transfer_kind_in, 64, {});
                          auto sent = co_await client_vh::send_link_request(rig.link->writer, 0x12, 0, pad_token,
                                                                            payload);
                          if (!sent) co_return false;
                          for (;;) {
                            auto frame = co_await client_vh::read_server_message(*rig.link);
                            if (!frame) co_return false;
                            if (frame->is_control() && !frame->body.empty() && frame->body[0] == 0x13) co_return true;
                          }
                        },
                        asio::use_future)
                        .get();
    return answered;
  };
  for (int i = 0; i < warm_up; ++i)
    if (!round_trip()) return state.SkipWithError("no completion came back");

  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip()) {
      state.SkipWithError("no completion came back");
      break;
    }
    micros.push_back(micros_since(start));
  }
  report_percentiles(state, micros);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(relay_phone_alone)->Name("relay/phone_link_roundtrip")->Iterations(20000)->UseRealTime();

}  // namespace
