// The pipestress solver program: see docs/solver-formats.md.
#include "program.h"
#include "readers.h"

// Ties the fre reader and its result extensions to the shared command line, whose exit code it
// returns.
int main(int argc, char **argv) {
  static const nvx::ProgramDescriptor program{"pipestress", "DECK.fre", ".psres",
                                              ".psfull", nvx::read_fre};
  return nvx::run_program(program, argc, argv);
}
