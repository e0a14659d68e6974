// Linked into a test build of the program (trolvane_alloc_hook): operator new
// fails with std::bad_alloc once the bytes asked for in all, frees not counted,
// pass TROLVANE_TEST_NEW_BUDGET. Stands in for `ulimit -v` where that cannot
// work (the sanitizers reserve terabytes of address space at start).

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::size_t Budget() {
  const char* v = std::getenv("TROLVANE_TEST_NEW_BUDGET");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : static_cast<std::size_t>(-1);
}

std::atomic<std::size_t> g_asked{0};

void* Allocate(std::size_t size, std::size_t align) {
  static const std::size_t budget = Budget();
  if (g_asked.fetch_add(size) + size > budget) return nullptr;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* AllocateOrThrow(std::size_t size, std::size_t align) {
  void* p = Allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
