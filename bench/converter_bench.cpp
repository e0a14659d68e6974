// In-memory speed of the converter: input bytes per second for each data kind
// and each kernel this machine has, one core, output to a sink that only
// counts. Data: 64 MiB of bench/datagen.h's records (RECLEN 155), pure text
// (RECLEN 155) and packed-heavy records (RECLEN 155), fed in 1 MiB blocks as
// the program does.
//
//   build-perf/bench/converter_bench [--benchmark_filter=records]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "datagen.h"
#include "trolvane/decode.h"

namespace {

using trolvane_bench::DataKind;

constexpr std::size_t kDataSize = 64u << 20;
constexpr std::size_t kBlock = 1u << 20;

const std::vector<unsigned char>& Data(DataKind kind) {
  static std::vector<unsigned char> data[3];
  auto& v = data[static_cast<int>(kind)];
  if (v.empty()) v = trolvane_bench::MakeData(kind, kDataSize);
  return v;
}

void Convert(benchmark::State& state, DataKind kind, trolvane::Kernel kernel) {
  const auto& in = Data(kind);
  std::size_t out_bytes = 0;
  trolvane::Sink sink;
  sink.user = &out_bytes;
  sink.write = [](void* user, const unsigned char* data, std::size_t size) {
    benchmark::DoNotOptimize(data);
    *static_cast<std::size_t*>(user) += size;
    return true;
  };
  trolvane::ConvertOptions opt;
  opt.byte_max = 155;
  opt.kernel = kernel;
  for (auto _ : state) {
    out_bytes = 0;
    trolvane::Converter cv(opt, sink);
    for (std::size_t i = 0; i < in.size(); i += kBlock)
      cv.Feed({in.data() + i, std::min(kBlock, in.size() - i)});
    cv.Finish();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["out/in"] = static_cast<double>(out_bytes) / static_cast<double>(in.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, DataKind> kinds[] = {
      {"records", DataKind::Records}, {"text", DataKind::Text}, {"packed", DataKind::Packed}};
  for (const auto& [name, kind] : kinds)
    for (trolvane::Kernel k : trolvane::AvailableKernels())
      benchmark::RegisterBenchmark((std::string(name) + "/" + trolvane::KernelName(k)).c_str(),
                                   Convert, kind, k)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
