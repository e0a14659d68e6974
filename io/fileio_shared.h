// What the POSIX and Windows sides of the file layer decide alike.
#pragma once

#include <cstddef>

#include "trolvane/fileio.h"

namespace trolvane::fileio::detail {

inline bool Same(const FileId& a, const FileId& b) {
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino;
}

// Whether an existing file id may take an output made from input: Input or
// Avoided (with the index into options.avoid) when it is one of them.
inline Output::Refusal RefuseIdentity(const FileId& id, const OutputOptions& options, std::size_t& avoided) {
  if (options.input != nullptr && Same(id, options.input->id())) return Output::Refusal::Input;
  for (std::size_t i = 0; i < options.avoid.size(); ++i)
    if (Same(id, options.avoid[i])) {
      avoided = i;
      return Output::Refusal::Avoided;
    }
  return Output::Refusal::None;
}

}  // namespace trolvane::fileio::detail
