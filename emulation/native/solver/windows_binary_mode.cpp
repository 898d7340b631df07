// Linked into the solver programs built for Windows: files they open, and
// their standard streams, are binary, so that they write exactly what they
// write on the other systems ("\n" ends a line, never "\r\n").
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int BinaryMode() {
  _fmode = _O_BINARY;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return 0;
}

const int binary_mode = BinaryMode();

}  // namespace
