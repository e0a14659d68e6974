// In-memory speed of the copybook decoder: input bytes per second on one
// core, for bench/bench.cpy (20 fields in 209 bytes: text, zoned, packed
// with scale, binary) and the records of bench/cbdata.h.
//   Csv/big64MiB, Jsonl/big64MiB  a 64 MiB buffer of records, so the input
//                                 comes from memory;
//   Csv/hot1MiB                   the same 1 MiB of records again and again,
//                                 hot in the cache as a block just read;
// each into one output string emptied whenever it passes 1 MiB, as the
// program's output buffer is; CsvRaw/* the same into a char buffer of the
// caller (the Write overload that zero-fills nothing). Output bytes per
// input byte are reported too.
//
// Accounts/*: the same into a char buffer for bench/accounts.cpy's records
// (bench/acctdata.h: the pipeline benchmark's data set), 1 MiB of them.
//
//   build/bench/copybook_bench [--benchmark_filter=Csv]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "acctdata.h"
#include "cbdata.h"
#include "trolvane/copybook.h"

namespace {

using namespace trolvane::copybook;

std::shared_ptr<const Layout> BenchLayout() {
  static std::shared_ptr<const Layout> layout = [] {
    std::ifstream f(TROLVANE_BENCH_CPY, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Error err;
    auto l = Layout::Parse(text, ParseOptions{}, err);
    if (!l || l->record_length() != trolvane_cbdata::kRecord) {
      std::fprintf(stderr, "%s:%d:%d: %s\n", TROLVANE_BENCH_CPY, err.line, err.column, err.message.c_str());
      std::abort();
    }
    return l;
  }();
  return layout;
}

// bench/accounts.cpy and its records (bench/acctdata.h), 1 MiB of them.
std::shared_ptr<const Layout> AccountsLayout() {
  static std::shared_ptr<const Layout> layout = [] {
    std::ifstream f(TROLVANE_ACCOUNTS_CPY, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Error err;
    auto l = Layout::Parse(text, ParseOptions{}, err);
    if (!l || l->record_length() != trolvane_acctdata::kRecord) std::abort();
    return l;
  }();
  return layout;
}

const std::vector<std::uint8_t>& Accounts() {
  static std::vector<std::uint8_t> v;
  if (v.empty()) {
    const std::size_t n = (1u << 20) / trolvane_acctdata::kRecord;
    v.resize(n * trolvane_acctdata::kRecord);
    for (std::size_t i = 0; i < n; ++i) trolvane_acctdata::Record(v.data() + i * trolvane_acctdata::kRecord);
  }
  return v;
}

const std::vector<std::uint8_t>& Records(std::size_t bytes) {
  static std::vector<std::uint8_t> big, hot;
  auto& v = bytes > (1u << 20) ? big : hot;
  if (v.empty()) {
    const std::size_t n = bytes / trolvane_cbdata::kRecord;
    v.resize(n * trolvane_cbdata::kRecord);
    for (std::size_t i = 0; i < n; ++i) trolvane_cbdata::Record(v.data() + i * trolvane_cbdata::kRecord);
  }
  return v;
}

void Decode(benchmark::State& state, Format format, std::size_t bytes) {
  DecodeOptions opt;
  opt.format = format;
  const Decoder dec(BenchLayout(), opt);
  const auto& data = Records(bytes);
  const std::size_t len = trolvane_cbdata::kRecord;
  std::string out;
  out.reserve(2u << 20);
  std::size_t written = 0;
  std::uint64_t invalid = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at + len <= data.size(); at += len) {
      invalid += dec.Write(std::span<const std::uint8_t>(data.data() + at, len), out).invalid;
      if (out.size() >= (1u << 20)) {
        written += out.size();
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
  }
  written += out.size();
  if (invalid) state.SetLabel("invalid fields!");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["out_per_in"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * data.size());
}

// The same into a caller's char buffer (Write(record, char*, report)), as
// a program with its own output buffer can call it.
void DecodeRaw(benchmark::State& state, Format format, std::size_t bytes, bool accounts = false) {
  DecodeOptions opt;
  opt.format = format;
  const Decoder dec(accounts ? AccountsLayout() : BenchLayout(), opt);
  const auto& data = accounts ? Accounts() : Records(bytes);
  const std::size_t len = accounts ? trolvane_acctdata::kRecord : trolvane_cbdata::kRecord;
  std::vector<char> buf((2u << 20) + dec.buffer_length());
  char* const start = buf.data();
  char* o = start;
  std::size_t written = 0;
  std::uint64_t invalid = 0;
  RecordReport r;
  for (auto _ : state) {
    for (std::size_t at = 0; at + len <= data.size(); at += len) {
      o = dec.Write(std::span<const std::uint8_t>(data.data() + at, len), o, r);
      invalid += r.invalid;
      if (static_cast<std::size_t>(o - start) >= (1u << 20)) {
        written += static_cast<std::size_t>(o - start);
        benchmark::DoNotOptimize(start);
        o = start;
      }
    }
  }
  written += static_cast<std::size_t>(o - start);
  if (invalid) state.SetLabel("invalid fields!");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["out_per_in"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * data.size());
}

void CsvBig(benchmark::State& s) { Decode(s, Format::Csv, 64u << 20); }
void CsvRawBig(benchmark::State& s) { DecodeRaw(s, Format::Csv, 64u << 20); }
void CsvRawHot(benchmark::State& s) { DecodeRaw(s, Format::Csv, 1u << 20); }
void CsvHot(benchmark::State& s) { Decode(s, Format::Csv, 1u << 20); }
void JsonlBig(benchmark::State& s) { Decode(s, Format::Jsonl, 64u << 20); }
void AccountsCsv(benchmark::State& s) { DecodeRaw(s, Format::Csv, 1u << 20, true); }
void AccountsJsonl(benchmark::State& s) { DecodeRaw(s, Format::Jsonl, 1u << 20, true); }

BENCHMARK(CsvBig)->Name("Csv/big64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(CsvHot)->Name("Csv/hot1MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonlBig)->Name("Jsonl/big64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(CsvRawBig)->Name("CsvRaw/big64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(CsvRawHot)->Name("CsvRaw/hot1MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(AccountsCsv)->Name("Accounts/CsvRaw/hot1MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(AccountsJsonl)->Name("Accounts/JsonlRaw/hot1MiB")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
