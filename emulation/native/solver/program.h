// The command line shared by the solver programs; each program's main
// describes itself with a ProgramDescriptor.
#pragma once

#include <string>

#include "model.h"

namespace nvx {

constexpr const char *kProgramVersion = "2.0.0";

struct ProgramDescriptor {
  const char *name;               // program name in messages and results
  const char *input_usage;        // the input argument in the usage text
  const char *summary_extension;  // results (version 1) beside the input
  const char *full_extension;     // full results (version 2)
  Model (*read_input)(const std::string &path);
};

int run_program(const ProgramDescriptor &program, int argc, char **argv);

}  // namespace nvx
