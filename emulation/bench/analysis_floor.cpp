// The floor of a run of the aster program: what any program that reads the
// same input, factorises the same stiffness and writes the same results
// must spend at least. It times, each alone:
//
//   read   reading the input files and a minimal parse (every field split
//          off, every number converted),
//   solve  CHOLMOD's factorisation of the stiffness the program assembles
//          (ordering, analysis, factorisation) and the solve of its two
//          load columns,
//   write  the bytes of the program's results files written raw to
//          temporaries beside them and renamed into place (as the program
//          replaces them),
//
// and prints "read solve write" in seconds, then the largest difference of
// CHOLMOD's solution from the program's own, relative to the largest
// displacement. Built and run by bench_floor.py.
//
//     analysis_floor INPUT.aster FILE.thf RESULTS...
#include <fcntl.h>
#include <unistd.h>

#include <suitesparse/cholmod.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_stages.h"
#include "readers.h"
#include "text_input.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string slurp(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string text;
  char block[1 << 16];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Every field of every line split off; the numbers converted. Returns a sum
// so that nothing is left out as unused.
double minimal_parse(const std::string &text) {
  double sum = 0.0;
  const char *p = text.data(), *end = p + text.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    const char *field = p;
    while (p < end && *p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') ++p;
    if (p == field) continue;
    double v;
    if (std::from_chars(field, p, v).ec == std::errc()) sum += v;
  }
  return sum;
}

void write_raw(const std::string &path, const std::string &bytes) {
  const std::string temporary = path + ".floor";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + temporary);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path);
}

}  // namespace

int main(int argc, char **argv) {
  using namespace nvx;
  using namespace nvx::stages;
  if (argc < 4) {
    std::fprintf(stderr, "usage: analysis_floor INPUT.aster FILE.thf RESULTS...\n");
    return 3;
  }
  auto start = Clock::now();
  double parsed = minimal_parse(slurp(argv[1])) + minimal_parse(slurp(argv[2]));
  const double read = seconds_since(start);

  // The program's own stages up to the assembled system (not timed).
  Model model = read_aster(argv[1]);
  std::vector<std::string> warnings;
  Thermal thermal = read_thf(argv[2], model, warnings);
  Assembled assembled = assemble_model(model, thermal, warnings);
  const Dofs &dofs = assembled.dofs;
  System &system = assembled.system;

  // The same matrix and loads over the free degrees of freedom, for CHOLMOD.
  std::vector<long> compact(static_cast<std::size_t>(dofs.count), -1);
  long free_count = 0;
  for (std::size_t k = 0; k < dofs.free_mask.size(); ++k)
    for (int d = 0; d < 6; ++d)
      if (dofs.free_mask[k] >> d & 1u) compact[6 * k + static_cast<std::size_t>(d)] = free_count++;
  std::vector<std::size_t> rows, columns;
  std::vector<double> values;
  system.stiffness.for_each_lower([&](std::size_t r, std::size_t c, double v) {
    if (v == 0.0) return;
    rows.push_back(static_cast<std::size_t>(compact[r]));
    columns.push_back(static_cast<std::size_t>(compact[c]));
    values.push_back(v);
  });
  cholmod_common common;
  cholmod_start(&common);
  cholmod_triplet *triplet = cholmod_allocate_triplet(
      static_cast<std::size_t>(free_count), static_cast<std::size_t>(free_count),
      values.size(), -1, CHOLMOD_REAL, &common);  // lower triangle stored
  for (std::size_t i = 0; i < values.size(); ++i) {
    static_cast<int *>(triplet->i)[i] = static_cast<int>(rows[i]);
    static_cast<int *>(triplet->j)[i] = static_cast<int>(columns[i]);
    static_cast<double *>(triplet->x)[i] = values[i];
  }
  triplet->nnz = values.size();
  cholmod_sparse *matrix = cholmod_triplet_to_sparse(triplet, values.size(), &common);
  cholmod_dense *loads = cholmod_zeros(static_cast<std::size_t>(free_count), 2,
                                       CHOLMOD_REAL, &common);
  for (long g = 0; g < dofs.count; ++g)
    if (compact[static_cast<std::size_t>(g)] >= 0)
      for (int c = 0; c < 2; ++c)
        static_cast<double *>(loads->x)[compact[static_cast<std::size_t>(g)] + c * free_count] =
            system.loads(g, c);

  start = Clock::now();
  cholmod_factor *factor = cholmod_analyze(matrix, &common);
  cholmod_factorize(matrix, factor, &common);
  cholmod_dense *solution = cholmod_solve(CHOLMOD_A, factor, loads, &common);
  const double solve = seconds_since(start);
  if (common.status != CHOLMOD_OK || !solution) {
    std::fprintf(stderr, "analysis_floor: CHOLMOD failed (%d)\n", common.status);
    return 6;
  }

  // The program's own solution, to show that both solved the same system.
  Solution ours = stages::solve(system, dofs, model, assembled.topo);
  double largest = 0.0, difference = 0.0;
  for (long g = 0; g < dofs.count; ++g) {
    long i = compact[static_cast<std::size_t>(g)];
    if (i < 0) continue;
    for (int c = 0; c < 2; ++c) {
      double theirs = static_cast<double *>(solution->x)[i + c * free_count];
      largest = std::max(largest, std::abs(ours.u(g, c)));
      difference = std::max(difference, std::abs(ours.u(g, c) - theirs));
    }
  }

  std::vector<std::string> bytes;
  for (int i = 3; i < argc; ++i) bytes.push_back(slurp(argv[i]));
  start = Clock::now();
  for (int i = 3; i < argc; ++i) write_raw(argv[i], bytes[static_cast<std::size_t>(i - 3)]);
  const double write = seconds_since(start);

  std::printf("%.6f %.6f %.6f\n%.3g\n", read, solve, write,
              largest > 0.0 ? difference / largest : 0.0);
  cholmod_free_dense(&solution, &common);
  cholmod_free_dense(&loads, &common);
  cholmod_free_factor(&factor, &common);
  cholmod_free_sparse(&matrix, &common);
  cholmod_free_triplet(&triplet, &common);
  cholmod_finish(&common);
  return parsed == 0.5 ? 7 : 0;  // keeps the parse from being optimised away
}
