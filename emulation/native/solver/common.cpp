#include "common.h"
int solver_main(const char *, int, char **) { return 0; }
