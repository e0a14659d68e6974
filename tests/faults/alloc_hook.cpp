// Linked into a test build of the program (trolvane_alloc_hook): operator new
// and new[] fail with std::bad_alloc once the bytes asked for in all, frees
// not counted, pass TROLVANE_TEST_NEW_BUDGET. Stands in for `ulimit -v` where
// that cannot work (the sanitizers reserve terabytes of address space at
// start). The link wraps the two symbols (-Wl,--wrap), so the program's own
// calls come here and go on to the real ones, whichever runtime defines them
// (the C++ library's, or a sanitizer's).
//
// The calls are counted as well (NewCalls, alloc_hook.h), for the tests that
// check that a loop does not allocate.
//
// sched_getaffinity is wrapped too: with TROLVANE_TEST_PROCESSORS=N the
// program counts N processors whatever the machine has, so that the
// worker-thread path, taken only with several processors, runs out of
// memory on a two-core machine as well. The threads still run wherever the
// real mask lets them.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <sched.h>

#include "alloc_hook.h"

extern "C" void* __real__Znwm(std::size_t size);
extern "C" void* __real__Znam(std::size_t size);
extern "C" int __real_sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t* set);

namespace {

std::size_t Budget() {
  const char* v = std::getenv("TROLVANE_TEST_NEW_BUDGET");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : static_cast<std::size_t>(-1);
}

std::atomic<std::size_t> g_asked{0};
std::atomic<std::size_t> g_calls{0};

void Count(std::size_t size) {
  static const std::size_t budget = Budget();
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (g_asked.fetch_add(size) + size > budget) throw std::bad_alloc();
}

}  // namespace

std::size_t trolvane::test::NewCalls() { return g_calls.load(std::memory_order_relaxed); }

extern "C" void* __wrap__Znwm(std::size_t size) {  // operator new(std::size_t)
  Count(size);
  return __real__Znwm(size);
}

extern "C" void* __wrap__Znam(std::size_t size) {  // operator new[](std::size_t)
  Count(size);
  return __real__Znam(size);
}

extern "C" int __wrap_sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t* set) {
  const int r = __real_sched_getaffinity(pid, size, set);
  const char* v = std::getenv("TROLVANE_TEST_PROCESSORS");
  if (r != 0 || v == nullptr) return r;
  const long n = std::strtol(v, nullptr, 10);
  CPU_ZERO_S(size, set);
  for (long i = 0; i < n && static_cast<std::size_t>(i) < 8 * size; ++i) CPU_SET_S(i, size, set);
  return 0;
}
