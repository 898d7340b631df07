#include "common.h"
int main(int argc, char **argv) { return solver_main("aster", argc, argv); }
