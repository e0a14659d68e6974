// The run of `trolvane FILENAME [RECLEN]`: the input converted into the
// output named after it, through the file layer, with its clean-up. Shared by
// the program and the Python module; it prints nothing and installs no signal
// handler, the caller says what happened.
#pragma once

#include <string>

#include "trolvane/fileio.h"
#include "trolvane/decode.h"

namespace trolvane::run {

enum class ConvertStatus {
  Created,       // "created: OUTPUT"
  NotFound,      // "file FILENAME not found"
  CannotCreate,  // "impossible to create file OUTPUT"
  CannotRead,    // "impossible to read file FILENAME"
  CannotWrite,   // "impossible to write file OUTPUT"
  Stopped,       // keep_going said stop: no output left, no message
};

struct ConvertFileResult {
  ConvertStatus status = ConvertStatus::Created;
  std::string output;  // the output's name (FILENAME with "_ascii" in it)
  int error = 0;       // the system's error number of the failure, when it gave one (fileio::ErrorText)
};

// Converts filename into its output, never onto filename or avoid (standard
// output's file). After any failure, or a stop, no incomplete output is left
// and an older output stays as it was. keep_going, when given, is called
// after each block of input; false stops the run. Per-call state only: runs
// on distinct files may go on in several threads at once.
ConvertFileResult ConvertFile(const char* filename, const ConvertOptions& options,
                              const fileio::FileId& avoid, bool (*keep_going)(void*) = nullptr,
                              void* user = nullptr);

}  // namespace trolvane::run
