// Worker threads for the conversion in chunks: how many processors the
// process may use, and a group of threads that leaves the termination
// signals to the main thread (whose handler cleans up).
#pragma once

namespace trolvane::os {

// Processors this process may run on (its affinity mask), at least 1.
unsigned UsableProcessors();

// Runs fn(arg) on up to n threads of their own; the destructor waits for them.
class Workers {
 public:
  Workers(unsigned n, void (*fn)(void*), void* arg);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Threads that did start (the system may refuse some).
  unsigned started() const;

  struct Impl;

 private:
  Impl* p_;
};

}  // namespace trolvane::os
