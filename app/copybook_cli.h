// trolvane-copybook's run as a function: the arguments in, the exit status
// out (0, 1 or 2), messages on standard error. It never calls exit, so a
// caller (the program, a fuzz target) gets control back with every thread
// ended and every output either published or removed.
#pragma once

namespace trolvane::app {

// stdout_closed: standard output was closed when the process started (the
// file layer's StartProgram tells), so nothing meant for it may be written.
int CopybookCommand(int argc, char** argv, bool stdout_closed);

}  // namespace trolvane::app
