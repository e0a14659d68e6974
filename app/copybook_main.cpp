// trolvane-copybook: decodes mainframe records laid out by a COBOL copybook
// into CSV or JSON lines (see copybook_cli.cpp and man/trolvane-copybook.1).

#include "copybook_cli.h"
#include "trolvane/fileio.h"

int main(int argc, char** argv) {
  const bool stdout_closed = (trolvane::fileio::StartProgram() & 2u) != 0;
  return trolvane::app::CopybookCommand(argc, argv, stdout_closed);
}
