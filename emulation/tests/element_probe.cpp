// Prints the element's local axes (9 numbers) and local stiffness (144
// numbers) for: length ax ay az od wt young poisson; or, for: stress od wt
// poisson end N Vy Vz T My Mz (end 0 the from end, 1 the to end), the
// longitudinal stress at that end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis_stages.h"

int main(int argc, char **argv) {
  if (argc == 12 && std::strcmp(argv[1], "stress") == 0) {
    double v[10];
    for (int i = 0; i < 10; ++i) v[i] = std::strtod(argv[i + 2], nullptr);
    const nvx::stages::Section s = nvx::stages::pipe_section(v[0], v[1], v[2]);
    std::printf("%.17g\n", nvx::stages::end_stress(v + 4, v[3] == 0.0, s));
    return 0;
  }
  if (argc != 9) return 2;
  double v[8];
  for (int i = 0; i < 8; ++i) v[i] = std::strtod(argv[i + 1], nullptr);
  using namespace nvx::stages;
  Section s = pipe_section(v[4], v[5], v[7]);
  Matrix3d axes = local_axes(Vector3d(v[1], v[2], v[3]));
  Matrix12 k = local_stiffness(v[0], s, v[6], v[7]);
  for (int i = 0; i < 9; ++i) std::printf("%.17g ", axes(i / 3, i % 3));
  std::printf("\n");
  for (int i = 0; i < 144; ++i) std::printf("%.17g ", k(i / 12, i % 12));
  std::printf("\n");
  return 0;
}
