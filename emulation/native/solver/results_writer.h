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
  std::string id;       // the run identifier both files carry
};

std::string format_real(double value);

// A file name made one field of ASCII for the summary: every byte outside
// printable ASCII, the space and '%' as %XX.
std::string encode_name_field(const std::string &name);
// A file name as the rest of a line of the full results: UTF-8 kept as it
// is, '%', control characters and bytes that are no UTF-8 as %XX.
std::string encode_name_text(const std::string &name);

// Writes the full results and the summary, streamed, each through a
// temporary file in its target's directory; the full results are renamed
// into place first, then the summary. Both carry the run's identifier, so
// a reader tells a pair that a stopped run left mixed (new full results
// beside an earlier summary). A replaced file keeps its mode. A number that is not finite fails the
// write (NonFiniteError).
void write_results(const std::string &summary_path, const std::string &full_path,
                   const RunInfo &run, const Model &model,
                   const Thermal &thermal, const Analysis &analysis,
                   const std::vector<std::string> &warnings);

}  // namespace nvx
