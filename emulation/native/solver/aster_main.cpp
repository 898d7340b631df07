// The aster solver program: see docs/solver-formats.md.
#include "program.h"
#include "readers.h"

int main(int argc, char **argv) {
  static const nvx::ProgramDescriptor program{"aster", "INPUT.aster", ".asres",
                                              ".asfull", nvx::read_aster};
  return nvx::run_program(program, argc, argv);
}
