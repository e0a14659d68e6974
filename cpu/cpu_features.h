// The x86 features of this CPU, asked once, for the vector code of decode/
// and layout/. Each piece of vector code names its features once, as a
// list such as "avx2,bmi,bmi2": the target attribute it is compiled with
// takes the list, and Has(Features(list)) says whether this CPU runs it.
// A name this probe does not ask about stops the build.
// Header-only and internal to the libraries; not installed.
#pragma once

#include <string_view>

// The vector code is x86 code built with GCC or Clang target attributes.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TROLVANE_X86 1
#include <cpuid.h>
#else
#define TROLVANE_X86 0
#endif

// The features asked of __builtin_cpu_supports, as it and target
// attributes spell them. lzcnt, which Clang's builtin does not know, is
// asked of CPUID.
#define TROLVANE_CPU_FEATURES(X) \
  X(avx2) X(bmi) X(bmi2) X(popcnt) X(pclmul) X(avx512f) X(avx512bw) X(avx512vl) X(avx512vbmi) X(avx512vbmi2)

namespace trolvane::cpu {

// A bit for each feature.
enum : unsigned {
#define TROLVANE_CPU_BIT(f) f##_bit,
  TROLVANE_CPU_FEATURES(TROLVANE_CPU_BIT)
#undef TROLVANE_CPU_BIT
  lzcnt_bit,
  kFeatureCount
};

inline constexpr std::string_view kFeatureNames[kFeatureCount] = {
#define TROLVANE_CPU_NAME(f) #f,
    TROLVANE_CPU_FEATURES(TROLVANE_CPU_NAME)
#undef TROLVANE_CPU_NAME
    "lzcnt"};

// The bits of a comma-separated list of feature names, at compile time.
consteval unsigned Features(std::string_view list) {
  unsigned bits = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    unsigned f = 0;
    while (f < kFeatureCount && kFeatureNames[f] != name) ++f;
    if (f == kFeatureCount) throw "a CPU feature that cpu_features.h does not ask about";
    bits |= 1u << f;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return bits;
}

// The features this CPU has, of those above; none off x86.
inline unsigned Probe() {
  unsigned have = 0;
#if TROLVANE_X86
  __builtin_cpu_init();  // callers may run among the static initialisers
#define TROLVANE_CPU_ASK(f) \
  if (__builtin_cpu_supports(#f)) have |= 1u << f##_bit;
  TROLVANE_CPU_FEATURES(TROLVANE_CPU_ASK)
#undef TROLVANE_CPU_ASK
  unsigned a, b, c, d;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & bit_LZCNT)) have |= 1u << lzcnt_bit;
#endif
  return have;
}

// Whether this CPU has every feature of features. Each caller asks once
// and keeps the answer.
inline bool Has(unsigned features) { return (Probe() & features) == features; }

}  // namespace trolvane::cpu
