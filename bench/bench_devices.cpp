// The phone's devices: pad states through the virtual pad into the in-process bus, and the bytes
// the phone's link carries through our Noise transport beside OpenSSL's bare seal.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include <X11/keysym.h>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/devices/virtual_pad.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/noise/noise.h"
#include "platform/options.h"
#include "stream-input/injector.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/x_input_recorder.h"
#include "testkit/pad/emulated_pad_bus.h"

namespace {

using namespace larkspool;

void pad_present(benchmark::State& state, std::uint32_t kind) {
  testkit::emulated_pad_bus::reset();
  core::test_support::TempPlaces temp;
  auto context = client_vh::test_bridge_context(false, temp, core::program_log());
  context.window_shown->store(false);
  client_vh::PadOptions options;
  options.open_bus = testkit::open_emulated_pad_bus;
  options.bus_name = testkit::emulated_pad_bus_name;
  options.pad_kind = [kind] { return kind; };
  client_vh::PadSlot slot(client_vh::DeviceParts(context), options);
  client_vh::PhonePadState pad{};
  slot.present(pad);
  std::int16_t x = 0;
  for (auto _ : state) {
    pad.left_x = x += 97;
    pad.buttons = static_cast<std::uint16_t>(x) & 0xF00F;
    benchmark::DoNotOptimize(slot.present(pad));
  }
  state.SetItemsProcessed(state.iterations());
  testkit::emulated_pad_bus::reset();
}

void pad_present_x360(benchmark::State& state) { pad_present(state, 0); }
void pad_present_ds4(benchmark::State& state) { pad_present(state, 1); }
BENCHMARK(pad_present_x360)->Name("pad/present/x360");
BENCHMARK(pad_present_ds4)->Name("pad/present/ds4");

constexpr std::size_t frame_bytes = 16 * 1024;

// One frame sealed by one side and opened by the other, as the link does it: into buffers the
// link holds for its whole life.
void link_noise(benchmark::State& state) {
  core::Key32 key{};
  key[0] = 7;
  core::CipherState sender(key), receiver(key);
  Bytes plain(frame_bytes, 0x5A), sealed(frame_bytes + core::noise_tag_size), opened(frame_bytes);
  for (auto _ : state) {
    if (!sender.encrypt_into({}, plain, sealed) || !receiver.decrypt_into({}, sealed, opened)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(state.iterations() * frame_bytes);
}
BENCHMARK(link_noise)->Name("link/noise/16KiB");

// The ceiling: OpenSSL's ChaCha20-Poly1305 sealing and opening the same frame, nothing around it.
void link_bare_seal(benchmark::State& state) {
  unsigned char key[32] = {7}, nonce[12] = {}, tag[16];
  std::vector<unsigned char> plain(frame_bytes, 0x5A), sealed(frame_bytes), opened(frame_bytes);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(seal, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(seal, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(open, opened.data(), &n, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(open, opened.data() + n, &n) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    ++nonce[0];
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  state.SetBytesProcessed(state.iterations() * frame_bytes);
}
BENCHMARK(link_bare_seal)->Name("link/chacha20poly1305/16KiB");

// Injection into a private Xvfb: a batch of events, then a key that comes back to a recording
// client, so every event of the batch was taken by the server and delivered.
constexpr int inject_batch = 100;

void inject_xtest(benchmark::State& state, bool keys) {
  auto xvfb = testkit::PrivateXvfb::start({testkit::XvfbScreen{1920, 1080}});
  if (!xvfb) return state.SkipWithError("no Xvfb");
  stream_input::InputInjector injector(
      stream_input::system_injection_backends((*xvfb)->display(), platform::PlatformOptions{}.uinput));
  auto recorder = testkit::XInputRecorder::start((*xvfb)->display());
  if (!recorder || !injector.input()) return state.SkipWithError("no X connection");
  auto round_trip = [&] {
    (*recorder)->clear();
    injector.inject(stream_contract::key_event(0x7B, true));
    injector.inject(stream_contract::key_event(0x7B, false));
    bool back = (*recorder)->wait_for(
        [](const testkit::RecordedInput& e) { return e.type == testkit::RecordedInput::KeyUp && e.keysym == XK_F12; });
    return back;
  };
  std::int32_t x = 0;
  for (auto _ : state) {
    for (int i = 0; i < inject_batch; ++i) {
      if (keys) {
        injector.inject(stream_contract::key_event(0x41, (i & 1) == 0));
      } else {
        x = (x + 7) % 1920;
        injector.inject(stream_contract::absolute_pixels_event(x, x % 1080));
      }
    }
    if (!round_trip()) {
      state.SkipWithError("the round trip did not come back");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * inject_batch);
  recorder->reset();
}

void inject_xtest_move(benchmark::State& state) { inject_xtest(state, false); }
void inject_xtest_key(benchmark::State& state) { inject_xtest(state, true); }
BENCHMARK(inject_xtest_move)->Name("inject/xtest/move")->UseRealTime();  // the work is in the X server
BENCHMARK(inject_xtest_key)->Name("inject/xtest/key")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
