// What the operator-new hook (alloc_hook.cpp) counted, for programs and
// tests linked with it.
#pragma once

#include <cstddef>

namespace trolvane::test {

// Calls of operator new and new[] so far, on every thread.
std::size_t NewCalls();

}  // namespace trolvane::test
