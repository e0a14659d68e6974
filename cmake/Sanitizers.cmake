# Build modes for finding faults; both off by default.
#   TROLVANE_SANITIZE: everything with AddressSanitizer + UndefinedBehaviorSanitizer,
#                      any report ends the program (for the test suite).
#   TROLVANE_FUZZ:     the same, plus libFuzzer coverage, and the fuzz/ targets (clang).
option(TROLVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TROLVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)
#   TROLVANE_TSAN:     everything with ThreadSanitizer (the chunk pipeline's threads).
option(TROLVANE_TSAN "Build with ThreadSanitizer" OFF)
if(TROLVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

if(TROLVANE_SANITIZE OR TROLVANE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TROLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TROLVANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
