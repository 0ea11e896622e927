// Media transport kernels: video parity against the plain table method and ISA-L, and the
// packetiser. The ISA-L cases say which ISA-L they measured (its headers' version and the library
// file loaded) and whether its GFNI path ran: a build without one (Debian's 2.30) is a slower
// anchor than a current ISA-L on a processor with GFNI.
#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <isa-l.h>
#include <isa-l/erasure_code.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream-host/media/rs.h"
#include "stream-host/media/video_tx.h"

namespace {

using namespace larkspool::stream_host;

// One parity block: d data datagrams of len bytes and m parity rows, the Cauchy matrix of the
// video stream, and ISA-L's tables for that same matrix.
struct Block {
  std::size_t d, m, len;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> out;
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;
  std::vector<std::uint8_t> coefficients;
  std::vector<unsigned char> isal_tables;

  Block(std::size_t d_, std::size_t m_, std::size_t len_)
      : d(d_), m(m_), len(len_), bytes(d_ * len_), out(m_ * len_), coefficients(d_ * m_), isal_tables(32 * d_ * m_) {
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < d; ++i) data.push_back(&bytes[i * len]);
    for (std::size_t j = 0; j < m; ++j) parity.push_back(&out[j * len]);
    cauchy_coefficients(d, m, coefficients);
    ec_init_tables(static_cast<int>(d), static_cast<int>(m), coefficients.data(), isal_tables.data());
  }

  void isal() {
    ec_encode_data(static_cast<int>(len), static_cast<int>(d), static_cast<int>(m), isal_tables.data(),
                   const_cast<unsigned char**>(data.data()), parity.data());
  }
};

struct Case {
  const char* name;
  std::size_t d, m, len;
};

// The largest block at 20 % and a 1080p frame of 40 datagrams at 20 % (8 parity rows).
constexpr Case cases[] = {
    {"d209_m44_1392B", 209, 44, 1392},
    {"d40_m8_1392B", 40, 8, 1392},
};

void report(benchmark::State& state, const Block& block) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.d * block.len));
}

void parity_ours(benchmark::State& state, Case c) {
  Block block(c.d, c.m, c.len);
  for (auto _ : state) {
    cauchy_parity(block.data, block.parity, block.len);
    benchmark::DoNotOptimize(block.out.data());
    benchmark::ClobberMemory();
  }
  report(state, block);
  state.SetLabel(gf_kernel_name(gf_best_kernel()));
}

void parity_kernel(benchmark::State& state, Case c, GfKernel kernel) {
  if (!gf_kernel_supported(kernel)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  Block block(c.d, c.m, c.len);
  for (auto _ : state) {
    gf_matrix_mul(kernel, block.coefficients, block.data, block.parity, block.len);
    benchmark::DoNotOptimize(block.out.data());
    benchmark::ClobberMemory();
  }
  report(state, block);
}

void parity_table(benchmark::State& state, Case c) {
  Block block(c.d, c.m, c.len);
  for (auto _ : state) {
    gf_matrix_mul_table(block.coefficients, block.data, block.parity, block.len);
    benchmark::DoNotOptimize(block.out.data());
    benchmark::ClobberMemory();
  }
  report(state, block);
}

// "ISA-L 2.30.0 (libisal.so.2.0.30)": the version its headers name and the library file that
// ec_encode_data was loaded from.
std::string isal_measured() {
  std::string text = "ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
                     std::to_string(ISAL_PATCH_VERSION);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ec_encode_data), &info) != 0 && info.dli_fname != nullptr) {
    char resolved[PATH_MAX];
    std::string file = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    text += " (" + file.substr(file.find_last_of('/') + 1) + ")";
  }
  return text;
}

// Whether ISA-L's encoder took a GFNI path: its dispatcher picks one when the library has it and
// the processor runs it (AVX-512 with GFNI, or AVX2 with GFNI).
std::string isal_gfni() {
  bool gfni = __builtin_cpu_supports("gfni");
  bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vl");
  bool has512 = dlsym(RTLD_DEFAULT, "ec_encode_data_avx512_gfni") != nullptr;
  bool has256 = dlsym(RTLD_DEFAULT, "ec_encode_data_avx2_gfni") != nullptr;
  if (!has512 && !has256) return "GFNI path: none in this build, did not run";
  if (!gfni) return "GFNI path: in the build, not run (no GFNI on this processor)";
  if (has512 && avx512) return "GFNI path: ran (AVX-512)";
  if (has256 && __builtin_cpu_supports("avx2")) return "GFNI path: ran (AVX2)";
  return "GFNI path: in the build, not run (its vector width is missing here)";
}

void parity_isal(benchmark::State& state, Case c) {
  Block block(c.d, c.m, c.len);
  for (auto _ : state) {
    block.isal();
    benchmark::DoNotOptimize(block.out.data());
    benchmark::ClobberMemory();
  }
  report(state, block);
  state.SetLabel(isal_measured() + ", " + isal_gfni());
}

// The three must agree before their speeds mean anything.
bool same_parity(const Case& c) {
  Block ours(c.d, c.m, c.len), table(c.d, c.m, c.len), isal(c.d, c.m, c.len);
  cauchy_parity(ours.data, ours.parity, ours.len);
  gf_matrix_mul_table(table.coefficients, table.data, table.parity, table.len);
  isal.isal();
  return ours.out == table.out && ours.out == isal.out;
}

void packetize(benchmark::State& state, std::size_t frame_bytes) {
  std::vector<std::uint8_t> frame(frame_bytes);
  std::mt19937 rng(11);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  // 1392-byte datagrams, 20 % parity, timing record with the frame's CRC.
  VideoTx tx = make_video_tx(1376, 2);
  std::size_t datagrams = 0;
  for (auto _ : state) {
    VideoDatagrams out = packetize_video_frame(tx, frame, 50, 0, frame_type_ordinary, FrameTiming{1000, 50, true});
    datagrams = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  state.counters["datagrams"] = static_cast<double>(datagrams);
}

void register_all() {
  for (const Case& c : cases) {
    if (!same_parity(c)) {
      std::fprintf(stderr, "parity of %s differs between ours, table and isal\n", c.name);
      std::exit(1);
    }
    const std::string name = c.name;
    benchmark::RegisterBenchmark(("parity/ours/" + name).c_str(), parity_ours, c);
    benchmark::RegisterBenchmark(("parity/table/" + name).c_str(), parity_table, c);
    benchmark::RegisterBenchmark(("parity/isal/" + name).c_str(), parity_isal, c);
    for (GfKernel k : {GfKernel::Gfni, GfKernel::Avx512, GfKernel::Avx2, GfKernel::Ssse3, GfKernel::Scalar}) {
      benchmark::RegisterBenchmark(("parity_kernel/" + std::string(gf_kernel_name(k)) + "/" + name).c_str(),
                                   parity_kernel, c, k);
    }
  }
  benchmark::RegisterBenchmark("packetize_video_frame/50KB", packetize, std::size_t{50'000});
  benchmark::RegisterBenchmark("packetize_video_frame/500KB", packetize, std::size_t{500'000});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("isa-l", isal_measured() + ", " + isal_gfni());
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
