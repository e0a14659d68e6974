// In-memory speed of the converter: input bytes per second for each data kind
// and each kernel this machine has, one core, output to a sink that only
// counts. Data: bench/datagen.h's records (RECLEN 155; text fields full of
// words), padded records (the same kind of record with its text padded with
// 0x00 and binary counts, so that long "fields" occur as in real files), pure
// text and packed-heavy records (all RECLEN 155). Two layouts, both fed in 1 MiB blocks
// as the program does:
//   big64MiB/KIND/KERNEL  a 64 MiB buffer, so the input comes from memory;
//   hot1MiB/KIND/KERNEL   the same 1 MiB block (whole records) again and again,
//                         hot in the cache as a block read() has just filled;
//   chunks256MiB/KIND/threads:N  the 64 MiB buffer four times over (256 MiB,
//                         so that the chunk buffers' first page faults weigh
//                         as little as in a file of that size) through the
//                         chunk pipeline (1 MiB chunks, best kernel) with N
//                         worker threads and the stitching thread, as the
//                         program runs it.
//
//   build-perf/bench/converter_bench [--benchmark_filter=records]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "datagen.h"
#include "trolvane/decode.h"

namespace {

using trolvane_bench::DataKind;

constexpr std::size_t kDataSize = 64u << 20;
constexpr std::size_t kBlock = 1u << 20;

const std::vector<unsigned char>& Data(DataKind kind) {
  static std::vector<unsigned char> data[4];
  auto& v = data[static_cast<int>(kind)];
  if (v.empty()) v = trolvane_bench::MakeData(kind, kDataSize);
  return v;
}

trolvane::Sink CountingSink(std::size_t* out_bytes) {
  trolvane::Sink sink;
  sink.user = out_bytes;
  sink.write = [](void* user, const unsigned char* data, std::size_t size) {
    benchmark::DoNotOptimize(data);
    *static_cast<std::size_t*>(user) += size;
    return true;
  };
  return sink;
}

// The 64 MiB buffer through one converter per iteration.
void ConvertBig(benchmark::State& state, DataKind kind, trolvane::Kernel kernel) {
  const auto& in = Data(kind);
  std::size_t out_bytes = 0;
  const trolvane::Sink sink = CountingSink(&out_bytes);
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

// The first 1 MiB block, cut to whole records (1 MiB less one byte), fed again
// and again to one converter, so that the records stay where the line feeds
// fall as in a file, and input and output stay in the cache.
void ConvertHot(benchmark::State& state, DataKind kind, trolvane::Kernel kernel) {
  const std::size_t size = kBlock / trolvane_bench::kRecord * trolvane_bench::kRecord;
  const std::vector<unsigned char> in(Data(kind).begin(), Data(kind).begin() + static_cast<std::ptrdiff_t>(size));
  std::size_t out_bytes = 0;
  const trolvane::Sink sink = CountingSink(&out_bytes);
  trolvane::ConvertOptions opt;
  opt.byte_max = 155;
  opt.kernel = kernel;
  trolvane::Converter cv(opt, sink);
  for (auto _ : state) {
    cv.Feed({in.data(), in.size()});
    benchmark::ClobberMemory();
  }
  cv.Finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["out/in"] = static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * in.size());
}

// The 64 MiB buffer kPasses times through the chunk pipeline with state.range(0) workers.
constexpr std::size_t kPasses = 4;
void ConvertChunks(benchmark::State& state, DataKind kind) {
  const auto& in = Data(kind);
  std::size_t out_bytes = 0;
  const trolvane::Sink sink = CountingSink(&out_bytes);
  trolvane::Source src;
  src.user = const_cast<std::vector<unsigned char>*>(&in);
  src.read_at = [](void* user, std::uint64_t off, unsigned char* dst, std::size_t n) -> std::ptrdiff_t {
    const auto& v = *static_cast<const std::vector<unsigned char>*>(user);
    if (off >= kPasses * v.size()) return 0;
    n = std::min<std::size_t>(n, kPasses * v.size() - off);
    for (std::size_t done = 0; done < n;) {  // as read() copies from the page cache
      const std::size_t at = (off + done) % v.size(), k = std::min(n - done, v.size() - at);
      std::memcpy(dst + done, v.data() + at, k);
      done += k;
    }
    return static_cast<std::ptrdiff_t>(n);
  };
  trolvane::ConvertOptions opt;
  opt.byte_max = 155;
  const unsigned workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    out_bytes = 0;
    trolvane::Pipeline pipe(opt, sink, src, workers);
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < workers; ++i) ts.emplace_back([&pipe] { pipe.Work(); });
    pipe.Run();
    for (auto& t : ts) t.join();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPasses * in.size()));
  state.counters["out/in"] = static_cast<double>(out_bytes) / static_cast<double>(kPasses * in.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, DataKind> kinds[] = {
      {"records", DataKind::Records}, {"padded", DataKind::Padded}, {"text", DataKind::Text},
      {"packed", DataKind::Packed}};
  for (const auto& [name, kind] : kinds)
    for (trolvane::Kernel k : trolvane::AvailableKernels()) {
      const std::string tail = std::string(name) + "/" + trolvane::KernelName(k);
      benchmark::RegisterBenchmark(("big64MiB/" + tail).c_str(), ConvertBig, kind, k)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("hot1MiB/" + tail).c_str(), ConvertHot, kind, k)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  for (const auto& [name, kind] : kinds) {
    if (kind == DataKind::Text || kind == DataKind::Packed) continue;
    benchmark::RegisterBenchmark((std::string("chunks256MiB/") + name).c_str(), ConvertChunks, kind)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
