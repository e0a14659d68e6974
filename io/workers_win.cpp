// Windows side of app/workers.h.

#include "trolvane/workers.h"

#include <windows.h>

#include <system_error>
#include <thread>
#include <vector>

namespace trolvane::os {

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct Workers::Impl {
  std::vector<std::thread> threads;
};

// Console events arrive on a thread of their own, so nothing is masked here.
Workers::Workers(unsigned n, void (*fn)(void*), void* arg) : p_(new Impl) {
  for (unsigned i = 0; i < n; ++i) {
    try {
      p_->threads.emplace_back(fn, arg);
    } catch (const std::system_error&) {
      break;
    }
  }
}

Workers::~Workers() {
  for (std::thread& t : p_->threads) t.join();
  delete p_;
}

unsigned Workers::started() const { return static_cast<unsigned>(p_->threads.size()); }

}  // namespace trolvane::os
