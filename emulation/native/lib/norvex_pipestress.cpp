#include "norvex_pipestress.h"
extern "C" __attribute__((visibility("default"))) const char *nvx_version(void) { return "1.0.0"; }
