// The value formatters one field at a time, in memory: nanoseconds per field
// over 4096 random fields of each kind (the loop reads them in order, from
// the cache). Run: build/bench/values_bench [--benchmark_filter=Packed]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "trolvane/values.h"

namespace v = trolvane::values;

namespace {

constexpr int kFields = 4096;

template <class Gen, class Fmt>
void Run(benchmark::State& state, std::size_t n, Gen gen, Fmt fmt) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> data(kFields * n);
  for (int i = 0; i < kFields; ++i) gen(rng, &data[i * n]);
  char out[256];
  std::size_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i) total += static_cast<std::size_t>(fmt(&data[i * n], out));
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
  state.SetBytesProcessed(state.iterations() * kFields * static_cast<std::int64_t>(n));
}

// Packed S9(2n-1) with random digits, a few leading zero bytes now and then.
void Packed(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Run(state, n, [n](std::mt19937_64& rng, std::uint8_t* p) {
        for (std::size_t i = 0; i + 1 < n; ++i) p[i] = static_cast<std::uint8_t>((rng() % 10) << 4 | rng() % 10);
        p[n - 1] = static_cast<std::uint8_t>((rng() % 10) << 4 | (rng() % 4 ? 0xC : 0xD));
        for (std::size_t i = 0; i + 1 < n && rng() % 3 == 0; ++i) p[i] = 0;
      },
      [n](const std::uint8_t* p, char* o) { return v::FormatPacked(p, n, 2, o); });
}
BENCHMARK(Packed)->Arg(2)->Arg(4)->Arg(7)->Arg(10);

// EBCDIC zoned, trailing sign, scale 2.
void Zoned(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Run(state, n, [n](std::mt19937_64& rng, std::uint8_t* p) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xF0 + rng() % 10);
        for (std::size_t i = 0; i + 1 < n && rng() % 3 == 0; ++i) p[i] = 0xF0;
        p[n - 1] = static_cast<std::uint8_t>((rng() % 4 ? 0xC0 : 0xD0) | (p[n - 1] & 15));
      },
      [n](const std::uint8_t* p, char* o) { return v::FormatZoned(p, n, v::SignKind::Trailing, 2, v::Charset::Ebcdic, o); });
}
BENCHMARK(Zoned)->Arg(4)->Arg(9)->Arg(18);

// Signed binary of n bytes, values of every size.
void Binary(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Run(state, n, [n](std::mt19937_64& rng, std::uint8_t* p) {
        const std::size_t zeros = rng() % n;
        for (std::size_t i = 0; i < n; ++i) p[i] = i < zeros ? 0 : static_cast<std::uint8_t>(rng());
      },
      [n](const std::uint8_t* p, char* o) { return v::FormatBinary(p, n, true, 0, o); });
}
BENCHMARK(Binary)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

// cp037 text of n bytes, a random part of it trailing blanks.
void Text(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const v::CodePage& cp = *v::FindCodePage("cp037");
  Run(state, n, [n](std::mt19937_64& rng, std::uint8_t* p) {
        const std::size_t len = 1 + rng() % n;
        for (std::size_t i = 0; i < n; ++i) p[i] = i < len ? static_cast<std::uint8_t>(0xC1 + rng() % 9) : 0x40;
      },
      [n, &cp](const std::uint8_t* p, char* o) { return static_cast<int>(v::FormatText(p, n, cp, v::Trim::Right, o)); });
}
BENCHMARK(Text)->Arg(2)->Arg(20)->Arg(40);

// COMP-2 of moderate exponent (about 1e-5 to 1e5), HFP and IEEE.
void Float(benchmark::State& state) {
  const auto f = state.range(0) ? v::FloatFormat::Ieee : v::FloatFormat::Hfp;
  Run(state, 8, [f](std::mt19937_64& rng, std::uint8_t* p) {
        std::uint64_t x = rng();
        if (f == v::FloatFormat::Hfp)
          x = (x & 0x80FFFFFFFFFFFFFFull) | std::uint64_t(0x3C + rng() % 10) << 56 | std::uint64_t{1} << 55;
        else
          x = (x & 0x800FFFFFFFFFFFFFull) | std::uint64_t(1023 - 16 + rng() % 32) << 52;
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(x >> (56 - 8 * i));
      },
      [f](const std::uint8_t* p, char* o) { return v::FormatFloat(p, 8, f, o); });
}
BENCHMARK(Float)->ArgName("ieee")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
