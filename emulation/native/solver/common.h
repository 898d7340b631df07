#pragma once
int solver_main(const char *program, int argc, char **argv);
