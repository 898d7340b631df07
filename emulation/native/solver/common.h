// Shared parts of the two solver programs: input readers, the analysis and
// the results file.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvx {

constexpr const char *kProgramVersion = "1.0.0";

enum ExitCode {
  kExitOk = 0,
  kExitWarnings = 1,
  kExitMalformed = 2,
  kExitUsage = 3,
  kExitIo = 4,
};

// Malformed input: the file, the 1-based line (0 when it concerns the whole
// file) and what is wrong.
struct InputError : std::runtime_error {
  InputError(std::string file, int line, const std::string &message)
      : std::runtime_error(message), file(std::move(file)), line(line) {}
  std::string file;
  int line;
};

// A file that cannot be read or written.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Node {
  int id;
  double x, y, z;
};

struct Element {
  int id;
  int from, to;
  double od, wt, density;
  int line;
};

struct Support {
  int node;
  std::string type;
  double angle;  // radians
};

struct Load {
  int node;
  double fx, fy, fz;
};

struct Model {
  std::string module;
  std::vector<Node> nodes;
  std::vector<Element> elements;
  std::vector<Support> supports;
  std::vector<Load> loads;
  bool keep_distant = true;
};

struct Thermal {
  bool present = false;
  std::string file;
  double alpha = 1.2e-5;
  std::map<int, double> dt;  // element id -> kelvin
};

// Readers (throw InputError or IoError).
Model read_fre(const std::string &path);
Model read_aster(const std::string &path);
Thermal read_thf(const std::string &path, const Model &model,
                 std::vector<std::string> &warnings);

// Entry point shared by both programs; `kind` is "pipestress" or "aster".
int solver_main(const std::string &kind, int argc, char **argv);

}  // namespace nvx
