// The beam element: section, axes, stiffness, equivalent loads, stress.
#include <cmath>

#include "analysis_stages.h"

namespace nvx::stages {
namespace {
constexpr double kPi = 3.14159265358979323846;
// An axial stress within this fraction of the bending stress is round-off.
constexpr double kAxialRoundOff = 1e-9;
}  // namespace

Section pipe_section(double od, double wt, double poisson) {
  double inner = od - 2.0 * wt;
  Section s;
  s.area = kPi / 4.0 * (od * od - inner * inner);
  s.inner_area = kPi / 4.0 * inner * inner;
  s.inertia = kPi / 64.0 * (std::pow(od, 4) - std::pow(inner, 4));
  // For a circular section the polar moment, which resists torsion, is twice the bending inertia.
  s.torsion = 2.0 * s.inertia;
  s.outer_radius = od / 2.0;
  // Shear coefficient of a hollow circular section.
  double m = inner / od, m2 = (1.0 + m * m) * (1.0 + m * m);
  // With a Poisson ratio of 0.3 this gives about 0.89 for a solid bar (m = 0) and falls towards
  // 0.53 as the wall gets thin (m near 1).
  s.shear_factor = 6.0 * (1.0 + poisson) * m2 /
                   ((7.0 + 6.0 * poisson) * m2 + (20.0 + 12.0 * poisson) * m * m);
  return s;
}

bool is_vertical(const Vector3d &unit_axis) {
  // The margin amounts to about 4.5e-5 radians from the z axis. Closer than that, the cross
  // product in local_axes is almost zero and normalising it would give a direction made of
  // rounding error.
  return std::abs(unit_axis.z()) > 1.0 - 1e-9;
}

Matrix3d local_axes(const Vector3d &axis) {
  // The axis must not have zero length, or there is no direction to normalise.
  Vector3d x = axis.normalized();
  Vector3d y = is_vertical(x) ? Vector3d(0, 1, 0)
                              : Vector3d(0, 0, 1).cross(x).normalized();
  Vector3d z = x.cross(y);
  Matrix3d r;
  r.row(0) = x;
  r.row(1) = y;
  r.row(2) = z;
  return r;
}

Matrix12 local_stiffness(double length, const Section &s, double young,
                         double poisson) {
  const double L = length, E = young, G = young / (2.0 * (1.0 + poisson));
  // Ratio of bending to shear stiffness. It tends to zero for long elements, where the terms
  // become the familiar 12EI/L^3, 4EI/L and 2EI/L.
  const double phi = 12.0 * E * s.inertia / (s.shear_factor * G * s.area * L * L);
  const double c = E * s.inertia / ((1.0 + phi) * L * L * L);
  Matrix12 k = Matrix12::Zero();
  // Writes both triangles, so each coupling is listed once below and the matrix stays symmetric.
  auto set = [&](int i, int j, double v) { k(i, j) = k(j, i) = v; };
  set(0, 0, E * s.area / L);
  set(6, 6, E * s.area / L);
  set(0, 6, -E * s.area / L);
  set(3, 3, G * s.torsion / L);
  set(9, 9, G * s.torsion / L);
  set(3, 9, -G * s.torsion / L);
  // Bending in the local x-y plane: v (1, 7) and rz (5, 11).
  set(1, 1, 12 * c);
  set(1, 5, 6 * L * c);
  set(1, 7, -12 * c);
  set(1, 11, 6 * L * c);
  set(5, 5, (4 + phi) * L * L * c);
  set(5, 7, -6 * L * c);
  set(5, 11, (2 - phi) * L * L * c);
  set(7, 7, 12 * c);
  set(7, 11, -6 * L * c);
  set(11, 11, (4 + phi) * L * L * c);
  // Bending in the local x-z plane: w (2, 8) and ry (4, 10).
  set(2, 2, 12 * c);
  set(2, 4, -6 * L * c);
  set(2, 8, -12 * c);
  set(2, 10, -6 * L * c);
  set(4, 4, (4 + phi) * L * L * c);
  set(4, 8, 6 * L * c);
  set(4, 10, (2 - phi) * L * L * c);
  set(8, 8, 12 * c);
  set(8, 10, 6 * L * c);
  set(10, 10, (4 + phi) * L * L * c);
  return k;
}

Vector12 uniform_load(const Vector3d &q, double L) {
  Vector12 f = Vector12::Zero();
  f(0) = f(6) = q.x() * L / 2;
  f(1) = f(7) = q.y() * L / 2;
  f(2) = f(8) = q.z() * L / 2;
  // For q.y = -120 N/m and L = 2 m each end gets -120 N, with moments of -40 and +40 N m. The z
  // terms below have the opposite signs because a positive ry turns x towards -z.
  f(5) = q.y() * L * L / 12;
  f(11) = -q.y() * L * L / 12;
  f(4) = -q.z() * L * L / 12;
  f(10) = q.z() * L * L / 12;
  return f;
}

double end_stress(const double *f, bool from_end, const Section &s) {
  // The from end's N is the node's push on the element: tension is -N there.
  double axial = from_end ? -f[0] : f[0];
  double bending = std::hypot(f[4], f[5]);
  const double direct = axial / s.area;
  const double flexure = bending * s.outer_radius / s.inertia;
  if (std::abs(direct) <= kAxialRoundOff * flexure) return direct + flexure;
  const double s1 = direct + flexure, s2 = direct - flexure;
  return std::abs(s1) >= std::abs(s2) ? s1 : s2;
}

}  // namespace nvx::stages
