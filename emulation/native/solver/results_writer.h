// The results files: the summary (results format version 1, which readers
// of that version keep reading) and the full results (version 2).
#pragma once

#include <string>
#include <vector>

#include "frame_analysis.h"
#include "model.h"

namespace nvx {

struct RunInfo {
  std::string program;  // the program's name
  std::string version;
  std::string input;    // input path
  std::string thermal;  // thf path, or empty
};

std::string format_real(double value);

// A file name made one field of ASCII for the summary: every byte outside
// printable ASCII, the space and '%' as %XX.
std::string encode_name_field(const std::string &name);
// A file name as the rest of a line of the full results: UTF-8 kept as it
// is, '%', control characters and bytes that are no UTF-8 as %XX.
std::string encode_name_text(const std::string &name);

std::string summary_text(const RunInfo &run, const Model &model,
                         const Analysis &analysis,
                         const std::vector<std::string> &warnings);
std::string full_text(const RunInfo &run, const Model &model,
                      const Thermal &thermal, const Analysis &analysis,
                      const std::vector<std::string> &warnings);

// Writes every (path, text) pair through a temporary file in the target's
// directory; either all targets are replaced or none is touched.
void write_files(const std::vector<std::pair<std::string, std::string>> &files);

}  // namespace nvx
