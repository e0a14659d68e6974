// Linked into a test build of the program (trolvane_alloc_hook): operator new
// and new[] fail with std::bad_alloc once the bytes asked for in all, frees
// not counted, pass TROLVANE_TEST_NEW_BUDGET. Stands in for `ulimit -v` where
// that cannot work (the sanitizers reserve terabytes of address space at
// start). The link wraps the two symbols (-Wl,--wrap), so the program's own
// calls come here and go on to the real ones, whichever runtime defines them
// (the C++ library's, or a sanitizer's).

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" void* __real__Znwm(std::size_t size);
extern "C" void* __real__Znam(std::size_t size);

namespace {

std::size_t Budget() {
  const char* v = std::getenv("TROLVANE_TEST_NEW_BUDGET");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : static_cast<std::size_t>(-1);
}

std::atomic<std::size_t> g_asked{0};

void Count(std::size_t size) {
  static const std::size_t budget = Budget();
  if (g_asked.fetch_add(size) + size > budget) throw std::bad_alloc();
}

}  // namespace

extern "C" void* __wrap__Znwm(std::size_t size) {  // operator new(std::size_t)
  Count(size);
  return __real__Znwm(size);
}

extern "C" void* __wrap__Znam(std::size_t size) {  // operator new[](std::size_t)
  Count(size);
  return __real__Znam(size);
}
