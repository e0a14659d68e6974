// The record length of a fixed-length file, from the start of its data:
// the period at which the bytes repeat best, against the periods one
// shorter and one longer, a divisor of the file size first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "guess_internal.h"

namespace trolvane::guess::detail {
namespace {

// The agreement of bytes one period apart: class and value, 0..2. (The hot
// loop of the length search: kept out of the fuzzer's coverage tracing,
// which would cost it a hundredfold.)
#if defined(__clang__) && __clang_major__ >= 13
__attribute__((no_sanitize("coverage")))
#endif
double PeriodScore(const std::uint8_t* b, const std::uint8_t* cl, std::size_t n, std::size_t period,
                   std::size_t max_pairs) {
  if (period >= n) return 0;
  const std::size_t pairs = std::min(n - period, max_pairs);
  std::size_t same = 0;
  for (std::size_t i = 0; i < pairs; ++i)
    same += std::size_t(cl[i] == cl[i + period]) + std::size_t(b[i] == b[i + period]);
  return double(same) / double(pairs);
}

}  // namespace

LengthFound FindLength(std::span<const std::uint8_t> head, std::uint64_t file_size, const Bytes& by) {
  LengthFound out;
  const std::size_t n = head.size();
  if (n < 4) return out;
  std::vector<std::uint8_t> cl(n);
  for (std::size_t i = 0; i < n; ++i) cl[i] = by.cls[head[i]];
  const std::size_t limit = std::min<std::size_t>(n / 2, 32768);
  if (limit < 2) return out;
  // A period stands out from its neighbours: bytes one record apart agree
  // more than bytes a record and one apart. (Neighbouring bytes agree by
  // themselves, in text and padding, so the score alone favours 1.)
  struct Score { std::size_t period; double score, prominence; };
  constexpr std::size_t kPairs = 1u << 18;
  auto score_at = [&](std::size_t p, std::size_t pairs) {
    return PeriodScore(head.data(), cl.data(), n, p, pairs);
  };
  auto scored = [&](std::size_t p, std::size_t pairs) {
    const double s = score_at(p, pairs);
    const double left = p > 1 ? score_at(p - 1, pairs) : 0.0;
    const double right = score_at(p + 1, pairs);
    return Score{p, s, s - std::max(left, right)};
  };
  // The smallest period that divides the most prominent one and stands out
  // nearly as much (a multiple of the length agrees as well as the length;
  // the noise of a score over k pairs is about 1 / sqrt(k)).
  auto pick = [&](const std::vector<Score>& v, double& best) {
    best = 0;
    std::size_t top = 0;
    for (auto& s : v)
      if (s.prominence > best) { best = s.prominence; top = s.period; }
    if (!top) return std::size_t(0);
    const double noise = kTuning.period_noise / std::sqrt(double(std::min<std::size_t>(n - top, kPairs)));
    const double floor = std::min(kTuning.period_divisor_near * best, best - noise);
    std::size_t choice = top;
    for (auto& s : v)
      if (s.period < choice && top % s.period == 0 && s.prominence >= floor && s.prominence > 0)
        choice = s.period;
    return choice;
  };
  std::vector<Score> divs;
  if (file_size > 0) {
    for (std::uint64_t d = 1; d * d <= file_size; ++d) {
      if (file_size % d) continue;
      for (std::uint64_t q : {d, file_size / d})
        if (q >= 2 && q <= limit &&
            std::none_of(divs.begin(), divs.end(), [&](const Score& s) { return s.period == q; }))
          divs.push_back(scored(std::size_t(q), kPairs));
    }
  }
  double best_div = 0;
  const std::size_t div = divs.empty() ? 0 : pick(divs, best_div);
  // Every period up to the limit, over fewer pairs: for files whose last
  // record is short, or where no divisor stands out clearly.
  double best_scan = 0;
  std::vector<Score> scan;
  if (!(div && best_div >= kTuning.period_divisor_enough)) {
    std::vector<double> all(limit + 2, 0.0);
    for (std::size_t p = 1; p <= limit + 1; ++p) all[p] = score_at(p, std::max<std::size_t>(8192, 2 * p));
    for (std::size_t p = 2; p <= limit; ++p)
      scan.push_back({p, all[p], all[p] - std::max(all[p - 1], all[p + 1])});
    pick(scan, best_scan);
  }
  char buf[256];
  if (div && best_div >= kTuning.period_divisor_vs_scan * best_scan &&
      best_div > kTuning.period_divisor_min) {
    const Score own = scored(div, kPairs);
    out.length = std::uint32_t(div);
    std::snprintf(buf, sizeof buf,
                  "bytes %zu apart agree %.0f%% (class and value), %.0f points above %zu and %zu apart; "
                  "it divides the file size %llu (%llu records)",
                  div, 50 * own.score, 50 * own.prominence, div - 1, div + 1,
                  static_cast<unsigned long long>(file_size),
                  static_cast<unsigned long long>(file_size / div));
    out.evidence = buf;
    return out;
  }
  if (best_scan <= kTuning.period_scan_min) return out;
  // The best of the scan, re-scored over more pairs, smallest first.
  std::vector<Score> near;
  for (const Score& s : scan)
    if (s.prominence >= kTuning.period_scan_near * best_scan && near.size() < 64) near.push_back(scored(s.period, kPairs));
  double best = 0;
  const std::size_t p = pick(near, best);
  if (!p) return out;
  const Score own = scored(p, kPairs);
  out.length = std::uint32_t(p);
  std::snprintf(buf, sizeof buf, "bytes %zu apart agree %.0f%% (class and value), %.0f points above %zu and %zu apart",
                p, 50 * own.score, 50 * own.prominence, p - 1, p + 1);
  out.evidence = buf;
  if (file_size % p) {
    std::snprintf(buf, sizeof buf, "; the file size %llu is not a multiple: the last record is %llu bytes",
                  static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(file_size % p));
    out.evidence += buf;
  }
  return out;
}

}  // namespace trolvane::guess::detail
