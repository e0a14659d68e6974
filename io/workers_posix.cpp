// POSIX side of app/workers.h.

#include "trolvane/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

namespace trolvane::os {

unsigned UsableProcessors() {
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

struct Workers::Impl {
  std::vector<std::thread> threads;
};

Workers::Workers(unsigned n, void (*fn)(void*), void* arg) : p_(new Impl) {
  // The new threads inherit a mask that blocks every signal, so the ones
  // that end the run are taken by the main thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (unsigned i = 0; i < n; ++i) {
    try {
      p_->threads.emplace_back(fn, arg);
    } catch (const std::system_error&) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Workers::~Workers() {
  for (std::thread& t : p_->threads) t.join();
  delete p_;
}

unsigned Workers::started() const { return static_cast<unsigned>(p_->threads.size()); }

}  // namespace trolvane::os
