/*
 * Takes a solver program from its arguments to its exit code. The descriptor supplies the reader
 * and the two results extensions; the model read passes through the optional thermal file and the
 * analysis to the results writer, and one list of warnings is handed along the way. Both results
 * paths are settled before any reading starts, because every failure after that point removes the
 * files under them. Wrong usage returns earlier and leaves the results of an earlier run alone.
 */
#include "program.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "frame_analysis.h"
#include "readers.h"
#include "results_temporary.h"
#include "results_writer.h"

namespace nvx {
namespace {

std::string base_name(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The input's path without its last extension, then `ext`. Leading dots of
// the name start no extension (".aster" and "..aster" keep their whole
// name), as the object model and scripts name the results.
std::string results_path(const std::string &input, const std::string &ext) {
  // Only a dot within the last path component counts: with ext ".out", "runs/line.v2.fre" gives
  // "runs/line.v2.out", while "runs.v2/line" has its last dot before `start` and gives
  // "runs.v2/line.out".
  std::size_t slash = input.find_last_of('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = input.find_last_of('.');
  std::size_t first = input.find_first_not_of('.', start);
  bool extension = dot != std::string::npos && dot >= start &&
                   first != std::string::npos && first < dot;
  return (extension ? input.substr(0, dot) : input) + ext;
}

std::string directory_of(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  // The slash stays on, so a name can be appended directly; a bare file name gives an empty
  // string, which remove_stopped_temporaries reads as the current directory.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "SUS, EXP, OPE": the analysed load cases, in their order.
std::string case_names(const Analysis &analysis) {
  std::string names;
  for (const LoadCase &c : analysis.cases)
    names += (names.empty() ? "" : ", ") + c.name;
  return names;
}

// The warnings on standard error, written at once: every one up to
// kShownWarnings, then their count (the results files hold them all).
constexpr std::size_t kShownWarnings = 10;

void report_warnings(const std::string &name,
                     const std::vector<std::string> &warnings) {
  std::string text;
  const std::size_t shown = std::min(warnings.size(), kShownWarnings);
  for (std::size_t i = 0; i < shown; ++i)
    text += name + ": warning: " + warnings[i] + '\n';
  // With 13 warnings, ten are printed and this line says "3 more warnings, 13 in all".
  if (shown < warnings.size())
    text += name + ": warning: " + std::to_string(warnings.size() - shown) +
            " more warnings, " + std::to_string(warnings.size()) +
            " in all in the results files\n";
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

int usage(const ProgramDescriptor &program) {
  std::cerr << "usage: " << program.name << ' ' << program.input_usage
            << " [FILE.thf]\n       " << program.name << " --version\n";
  return kExitUsage;
}

}  // namespace

int run_program(const ProgramDescriptor &program, int argc, char **argv) {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // Up to 1 GiB of free memory at the top of the heap stays with the process, ready for later
  // allocations.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  const std::string name = program.name;
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << name << ' ' << kProgramVersion << '\n';
    return kExitOk;
  }
  if (argc < 2 || argc > 3) return usage(program);
  std::string input = argv[1];
  std::string thf = argc == 3 ? argv[2] : "";
  // An empty argument is refused here because further down an empty `thf` means that no thermal
  // file was given.
  if (input.empty() || (argc == 3 && thf.empty())) return usage(program);
  const std::string summary = results_path(input, program.summary_extension);
  const std::string full = results_path(input, program.full_extension);
  // Results on disk always belong to the last run: a run that fails removes
  // those of an earlier one.
  auto fail = [&](int code, const std::string &where, int line,
                  const std::string &message) {
    // The result of std::remove is ignored: on a first run there is nothing to remove.
    std::remove(summary.c_str());
    std::remove(full.c_str());
    std::cerr << name << ": error: ";
    if (!where.empty()) {
      std::cerr << where;
      if (line > 0) std::cerr << ':' << line;
      std::cerr << ": ";
    }
    std::cerr << message << '\n';
    return code;
  };
  remove_stopped_temporaries(directory_of(summary));
  try {
    Model model = program.read_input(input);
    std::vector<std::string> warnings;
    Thermal thermal;
    // Without a thermal file the material's expansion coefficient applies and `present` stays
    // false; read_thf replaces the whole struct, this value included.
    thermal.alpha = model.material.alpha;
    if (!thf.empty()) thermal = read_thf(thf, model, warnings);
    Analysis analysis = analyse(model, thermal, warnings);
    RunInfo run{name, kProgramVersion, input, thf, new_run_id()};
    // Comes before any report, so a write that throws ends in `fail` without a success message on
    // standard output.
    write_results(summary, full, run, model, thermal, analysis, warnings);
    report_warnings(name, warnings);
    std::cout << name << ' ' << kProgramVersion << ": " << base_name(input)
              << '\n'
              << "nodes " << analysis.nodes << ", elements "
              << analysis.elements.size() << ", supports " << analysis.supports
              << '\n'
              << "total length " << format_real(analysis.total_length)
              << " m, total mass " << format_real(analysis.total_mass)
              << " kg\n"
              << "load cases " << case_names(analysis) << " in equilibrium\n"
              << "results: " << base_name(summary) << ", "
              << base_name(full) << '\n';
    if (warnings.empty()) {
      std::cout << "finished\n";
      return kExitOk;
    }
    std::cout << "finished with " << warnings.size()
              << (warnings.size() == 1 ? " warning\n" : " warnings\n");
    // A non-zero status here still means complete results on disk, unlike the codes passed to
    // `fail`.
    return kExitWarnings;
  } catch (const InputError &e) {
    return fail(kExitMalformed, e.file, e.line, e.what());
  } catch (const MechanismError &e) {
    return fail(kExitMechanism, input, 0, e.what());
  } catch (const EquilibriumError &e) {
    return fail(kExitEquilibrium, input, 0, e.what());
  } catch (const IoError &e) {
    return fail(kExitIo, "", 0, e.what());
  } catch (const std::exception &e) {
    // Has to stay the last handler, since InputError and IoError also derive from std::exception;
    // anything else, such as std::bad_alloc, ends here with kExitIo.
    return fail(kExitIo, "", 0, e.what());
  }
}

}  // namespace nvx
