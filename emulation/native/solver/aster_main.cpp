// The aster solver program: see docs/solver-formats.md.
#include "common.h"

int main(int argc, char **argv) { return nvx::solver_main("aster", argc, argv); }
