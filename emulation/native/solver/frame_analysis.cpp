#include "frame_analysis.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

namespace nvx {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kZeroLength = 1e-9;
constexpr double kTolerance = 1e-6;  // relative equilibrium tolerance

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Matrix12 = Eigen::Matrix<double, 12, 12>;
using Vector12 = Eigen::Matrix<double, 12, 1>;

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

struct Section {
  double area, inner_area, inertia, torsion, outer_radius, shear_factor;
};

Section section(const Element &e, double poisson) {
  double inner = e.od - 2.0 * e.wt;
  Section s;
  s.area = kPi / 4.0 * (e.od * e.od - inner * inner);
  s.inner_area = kPi / 4.0 * inner * inner;
  s.inertia = kPi / 64.0 * (std::pow(e.od, 4) - std::pow(inner, 4));
  s.torsion = 2.0 * s.inertia;
  s.outer_radius = e.od / 2.0;
  // Shear coefficient of a hollow circular section.
  double m = inner / e.od, m2 = (1.0 + m * m) * (1.0 + m * m);
  s.shear_factor = 6.0 * (1.0 + poisson) * m2 /
                   ((7.0 + 6.0 * poisson) * m2 + (20.0 + 12.0 * poisson) * m * m);
  return s;
}

// Local axes: x from the first node to the second; y horizontal (global z
// cross x), or global y for a vertical element; z = x cross y. Rows of the
// returned matrix are the local axes in global coordinates.
Matrix3d local_axes(const Vector3d &axis) {
  Vector3d x = axis.normalized();
  Vector3d y = std::abs(x.z()) > 1.0 - 1e-9 ? Vector3d(0, 1, 0)
                                             : Vector3d(0, 0, 1).cross(x).normalized();
  Vector3d z = x.cross(y);
  Matrix3d r;
  r.row(0) = x;
  r.row(1) = y;
  r.row(2) = z;
  return r;
}

// Stiffness of a shear-flexible beam element in its local axes; degrees of
// freedom u v w rx ry rz at each end.
Matrix12 local_stiffness(double length, const Section &s, double young,
                         double poisson) {
  const double L = length, E = young, G = young / (2.0 * (1.0 + poisson));
  const double phi = 12.0 * E * s.inertia / (s.shear_factor * G * s.area * L * L);
  const double c = E * s.inertia / ((1.0 + phi) * L * L * L);
  Matrix12 k = Matrix12::Zero();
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

// Equivalent end loads of a uniform load q (local axes, N/m) on an element.
Vector12 uniform_load(const Vector3d &q, double L) {
  Vector12 f = Vector12::Zero();
  f(0) = f(6) = q.x() * L / 2;
  f(1) = f(7) = q.y() * L / 2;
  f(2) = f(8) = q.z() * L / 2;
  f(5) = q.y() * L * L / 12;
  f(11) = -q.y() * L * L / 12;
  f(4) = -q.z() * L * L / 12;
  f(10) = q.z() * L * L / 12;
  return f;
}

std::string format_number(double v) {
  if (std::abs(v) < 1e-12) v = 0.0;
  std::ostringstream out;
  out.precision(6);
  out << v;
  return out.str();
}

std::string format_vector(const Vector3d &v) {
  return "(" + format_number(v.x()) + ", " + format_number(v.y()) + ", " +
         format_number(v.z()) + ")";
}

std::string list_nodes(const std::vector<int> &ids) {
  std::string text = ids.size() == 1 ? "node " : "nodes ";
  std::size_t shown = std::min<std::size_t>(ids.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += std::to_string(ids[i]);
  }
  if (shown < ids.size())
    text += " and " + std::to_string(ids.size() - shown) + " more";
  return text;
}

// A part of the model joined by elements, which deforms elastically but can
// move as a rigid body as far as its supports let it.
struct Part {
  std::vector<std::size_t> reps;  // its nodes (representatives)
  bool supported = false;
  bool stiff = false;  // holds an element of non-zero length
};

// Restrained directions of a node: an orthonormal frame whose first
// `restrained` rows are held, and whether rotations are held.
struct NodeFrame {
  Matrix3d q = Matrix3d::Identity();
  int restrained = 0;
  bool rotations = false;
};

NodeFrame make_frame(const std::vector<Vector3d> &directions, bool rotations) {
  NodeFrame frame;
  frame.rotations = rotations;
  std::vector<Vector3d> basis;
  for (Vector3d d : directions) {
    for (const Vector3d &b : basis) d -= d.dot(b) * b;
    if (d.norm() > 1e-9 && basis.size() < 3) basis.push_back(d.normalized());
  }
  frame.restrained = static_cast<int>(basis.size());
  if (basis.size() == 3) return frame;  // identity: all translations held
  for (const Vector3d &axis : {Vector3d(1, 0, 0), Vector3d(0, 1, 0),
                               Vector3d(0, 0, 1)}) {
    if (basis.size() == 3) break;
    Vector3d d = axis;
    for (const Vector3d &b : basis) d -= d.dot(b) * b;
    if (d.norm() > 1e-6) basis.push_back(d.normalized());
  }
  for (int i = 0; i < 3; ++i) frame.q.row(i) = basis[static_cast<std::size_t>(i)];
  return frame;
}

// Throws MechanismError when the supports leave a rigid-body motion of the
// part free. Every element joins its nodes rigidly in all six directions, so
// the part is stable exactly when its supports hold the six rigid motions.
void check_stability(const Part &part, const std::vector<Vector3d> &point,
                     const std::vector<NodeFrame> &frames,
                     const std::vector<std::vector<int>> &rep_ids) {
  Vector3d centre = Vector3d::Zero();
  for (std::size_t r : part.reps) centre += point[r];
  centre /= static_cast<double>(part.reps.size());
  double size = 0.0;
  for (std::size_t r : part.reps) size = std::max(size, (point[r] - centre).norm());
  if (size == 0.0) size = 1.0;
  Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Zero();
  for (std::size_t r : part.reps) {
    const NodeFrame &frame = frames[r];
    Vector3d arm = (point[r] - centre) / size;
    for (int i = 0; i < frame.restrained; ++i) {
      Vector3d d = frame.q.row(i).transpose();
      Eigen::Matrix<double, 6, 1> row;
      row << d, arm.cross(d);
      a += row * row.transpose();
    }
    if (frame.rotations)
      for (int i = 0; i < 3; ++i) a(3 + i, 3 + i) += 1.0;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(a);
  const auto &values = solver.eigenvalues();
  double largest = std::max(1.0, values.maxCoeff());
  std::vector<std::string> motions;
  for (int i = 0; i < 6; ++i) {
    if (values(i) > 1e-10 * largest) continue;
    Eigen::Matrix<double, 6, 1> mode = solver.eigenvectors().col(i);
    Vector3d t = mode.head<3>(), w = mode.tail<3>() / size;
    if (w.norm() * size < 1e-6 * std::max(t.norm(), 1e-300)) {
      motions.push_back("move along " + format_vector(t.normalized()));
    } else {
      Vector3d through = centre + w.cross(t) / w.squaredNorm();
      motions.push_back("turn about the axis through " + format_vector(through) +
                        " along " + format_vector(w.normalized()));
    }
  }
  if (motions.empty()) return;
  std::vector<int> ids;
  for (std::size_t r : part.reps)
    for (int id : rep_ids[r]) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string text = "the model is a mechanism: the part with " +
                     list_nodes(ids) + " is free to ";
  for (std::size_t i = 0; i < motions.size(); ++i)
    text += (i == 0 ? "" : i + 1 == motions.size() ? " and to " : ", to ") +
            motions[i];
  throw MechanismError(text + "; its supports must hold it in all six "
                              "directions (translations and rotations)");
}

struct ElementData {
  std::size_t index;  // in model.elements
  std::size_t a, b;   // representatives of the end nodes
  double length;
  Section section;
  Matrix3d axes;
  Matrix12 k;
  Matrix12 to_local;  // local displacements from the nodes' frame ones
  Vector12 weight;    // equivalent end loads of the weight, local axes
  Vector12 thermal;   // equivalent end loads of the thermal strain
};

}  // namespace

Analysis analyse(const Model &model, const Thermal &thermal,
                 std::vector<std::string> &warnings) {
  const Material &material = model.material;
  const double alpha = thermal.alpha_given ? thermal.alpha : material.alpha;
  const std::size_t n = model.nodes.size();
  std::map<int, std::size_t> index;
  std::vector<Vector3d> point(n);
  for (std::size_t i = 0; i < n; ++i) {
    index[model.nodes[i].id] = i;
    point[i] = Vector3d(model.nodes[i].x, model.nodes[i].y, model.nodes[i].z);
  }

  // Elements of zero length join their end nodes rigidly.
  DisjointSets joined(n);
  std::vector<double> lengths;
  std::vector<bool> in_element(n, false);
  for (const Element &e : model.elements) {
    std::size_t a = index.at(e.from), b = index.at(e.to);
    double length = (point[b] - point[a]).norm();
    lengths.push_back(length);
    in_element[a] = in_element[b] = true;
    if (length < kZeroLength) {
      warnings.push_back("element " + std::to_string(e.id) +
                         " has zero length");
      joined.join(a, b);
    }
  }
  std::vector<std::size_t> rep(n);
  std::vector<std::vector<int>> rep_ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    rep[i] = joined.find(i);
    rep_ids[rep[i]].push_back(model.nodes[i].id);
  }

  // Parts: nodes joined by elements.
  DisjointSets parts_of(n);
  for (std::size_t k = 0; k < model.elements.size(); ++k)
    parts_of.join(rep[index.at(model.elements[k].from)],
                  rep[index.at(model.elements[k].to)]);
  std::set<int> support_nodes;
  for (const Support &s : model.supports) support_nodes.insert(s.node);
  if (support_nodes.empty()) warnings.push_back("the model has no support");
  std::map<std::size_t, Part> parts;
  for (std::size_t i = 0; i < n; ++i)
    if (in_element[i] && rep[i] == i) parts[parts_of.find(i)].reps.push_back(i);
  for (int node : support_nodes) {
    std::size_t i = index.at(node);
    if (in_element[i]) parts[parts_of.find(rep[i])].supported = true;
  }
  for (std::size_t k = 0; k < model.elements.size(); ++k)
    if (lengths[k] >= kZeroLength)
      parts[parts_of.find(rep[index.at(model.elements[k].from)])].stiff = true;
  auto analysed = [&](std::size_t i) {
    if (!in_element[i]) return false;
    const Part &part = parts.at(parts_of.find(rep[i]));
    return part.supported && part.stiff;
  };
  auto carried = [&](std::size_t i) {
    return in_element[i] && parts.at(parts_of.find(rep[i])).supported;
  };

  // Totals and the per-element summary.
  Analysis result;
  std::set<int> counted_nodes;
  for (std::size_t k = 0; k < model.elements.size(); ++k) {
    const Element &e = model.elements[k];
    std::size_t a = index.at(e.from);
    if (!carried(a)) {
      warnings.push_back("element " + std::to_string(e.id) +
                         " reaches no support; " +
                         (model.keep_distant ? "its weight is not carried"
                                             : "left out of the analysis"));
      if (!model.keep_distant) continue;
    }
    Section s = section(e, material.poisson);
    double mass = e.density * s.area * lengths[k];
    double dt = 0.0;
    auto found = thermal.dt.find(e.id);
    if (found != thermal.dt.end()) dt = found->second;
    result.elements.push_back({e.id, lengths[k], mass, alpha * dt * lengths[k]});
    result.total_length += lengths[k];
    result.total_mass += mass;
    counted_nodes.insert(e.from);
    counted_nodes.insert(e.to);
  }
  std::vector<bool> load_taken(model.loads.size(), false);
  for (std::size_t l = 0; l < model.loads.size(); ++l) {
    std::size_t i = index.at(model.loads[l].node);
    if (analysed(i)) {
      load_taken[l] = true;
    } else if (in_element[i] || support_nodes.count(model.loads[l].node) == 0) {
      warnings.push_back("node " + std::to_string(model.loads[l].node) +
                         " reaches no support; its load is not carried");
    } else {
      warnings.push_back("node " + std::to_string(model.loads[l].node) +
                         " belongs to no element; its load is not carried");
    }
  }
  result.supports = support_nodes.size();
  if (model.keep_distant) {
    result.nodes = n;
  } else {
    for (int node : support_nodes) counted_nodes.insert(node);
    result.nodes = counted_nodes.size();
  }

  // Support frames of the analysed nodes.
  std::vector<std::vector<Vector3d>> held(n);
  std::vector<bool> held_rotations(n, false);
  std::vector<bool> vertical_only(n, true);
  for (std::size_t k = 0; k < model.elements.size(); ++k) {
    if (lengths[k] < kZeroLength) continue;
    const Element &e = model.elements[k];
    std::size_t a = index.at(e.from), b = index.at(e.to);
    Vector3d axis = (point[b] - point[a]) / lengths[k];
    if (std::abs(axis.z()) < 1.0 - 1e-9) vertical_only[rep[a]] = vertical_only[rep[b]] = false;
  }
  for (const Support &s : model.supports) {
    std::size_t r = rep[index.at(s.node)];
    if (s.type == "ANCHOR") {
      held[r].insert(held[r].end(), {Vector3d(1, 0, 0), Vector3d(0, 1, 0),
                                     Vector3d(0, 0, 1)});
      held_rotations[r] = true;
    } else if (s.type == "REST") {
      held[r].push_back(Vector3d(0, 0, 1));
    } else if (vertical_only[r]) {  // GUIDE on a vertical pipe
      held[r].insert(held[r].end(), {Vector3d(1, 0, 0), Vector3d(0, 1, 0)});
    } else {  // GUIDE: across the axis at the support angle, and vertically
      held[r].push_back(Vector3d(-std::sin(s.angle), std::cos(s.angle), 0));
      held[r].push_back(Vector3d(0, 0, 1));
    }
  }
  std::vector<NodeFrame> frames(n);
  for (std::size_t i = 0; i < n; ++i)
    if (rep[i] == i) frames[i] = make_frame(held[i], held_rotations[i]);
  for (const auto &[key, part] : parts)
    if (part.supported && part.stiff) check_stability(part, point, frames, rep_ids);

  // Degrees of freedom: six per analysed representative node, numbered in
  // the nodes' support frames; the held ones are left out of the system.
  std::vector<long> first_dof(n, -1);
  long dofs = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (rep[i] == i && analysed(i)) {
      first_dof[i] = dofs;
      dofs += 6;
    }
  std::vector<long> free_index(static_cast<std::size_t>(dofs), -1);
  long free_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (first_dof[i] < 0) continue;
    for (int d = 0; d < 6; ++d) {
      bool fixed = d < 3 ? d < frames[i].restrained : frames[i].rotations;
      if (!fixed) free_index[static_cast<std::size_t>(first_dof[i] + d)] = free_count++;
    }
  }

  std::vector<ElementData> elements;
  for (std::size_t k = 0; k < model.elements.size(); ++k) {
    const Element &e = model.elements[k];
    std::size_t a = index.at(e.from), b = index.at(e.to);
    if (lengths[k] < kZeroLength || !analysed(a)) continue;
    ElementData d;
    d.index = k;
    d.a = rep[a];
    d.b = rep[b];
    d.length = lengths[k];
    d.section = section(e, material.poisson);
    d.axes = local_axes(point[b] - point[a]);
    d.k = local_stiffness(d.length, d.section, material.young, material.poisson);
    d.to_local.setZero();
    d.to_local.block<3, 3>(0, 0) = d.axes * frames[d.a].q.transpose();
    d.to_local.block<3, 3>(3, 3) = d.axes;
    d.to_local.block<3, 3>(6, 6) = d.axes * frames[d.b].q.transpose();
    d.to_local.block<3, 3>(9, 9) = d.axes;
    double weight = kGravity * (e.density * d.section.area +
                                material.contents_density * d.section.inner_area);
    d.weight = uniform_load(d.axes * Vector3d(0, 0, -weight), d.length);
    double dt = 0.0;
    auto found = thermal.dt.find(e.id);
    if (found != thermal.dt.end()) dt = found->second;
    double force = material.young * d.section.area * alpha * dt;
    d.thermal = Vector12::Zero();
    d.thermal(0) = -force;
    d.thermal(6) = force;
    elements.push_back(d);
  }

  // Assembly of the free part of the stiffness and the load vectors of the
  // sustained and expansion cases (the operating case is their sum).
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(elements.size() * 144);
  Eigen::MatrixXd loads = Eigen::MatrixXd::Zero(dofs, 2);
  auto dof_of = [&](const ElementData &d, int j) {
    return first_dof[j < 6 ? d.a : d.b] + (j % 6);
  };
  for (const ElementData &d : elements) {
    Matrix12 half, k;
    half.noalias() = d.k * d.to_local;
    k.noalias() = d.to_local.transpose() * half;
    Vector12 weight = d.to_local.transpose() * d.weight;
    Vector12 heat = d.to_local.transpose() * d.thermal;
    for (int i = 0; i < 12; ++i) {
      long gi = dof_of(d, i);
      loads(gi, 0) += weight(i);
      loads(gi, 1) += heat(i);
      long fi = free_index[static_cast<std::size_t>(gi)];
      if (fi < 0) continue;
      for (int j = 0; j < 12; ++j) {
        long fj = free_index[static_cast<std::size_t>(dof_of(d, j))];
        if (fj >= 0 && fj <= fi) triplets.emplace_back(fi, fj, k(i, j));
      }
    }
  }
  std::vector<Vector3d> nodal(n, Vector3d::Zero());
  for (std::size_t l = 0; l < model.loads.size(); ++l) {
    if (!load_taken[l]) continue;
    const Load &load = model.loads[l];
    std::size_t r = rep[index.at(load.node)];
    Vector3d f(load.fx, load.fy, load.fz);
    nodal[r] += f;
    loads.block<3, 1>(first_dof[r], 0) += frames[r].q * f;
  }

  Eigen::SparseMatrix<double> stiffness(free_count, free_count);
  stiffness.setFromTriplets(triplets.begin(), triplets.end());
  triplets.clear();
  triplets.shrink_to_fit();
  Eigen::MatrixXd solution = Eigen::MatrixXd::Zero(dofs, 2);
  if (free_count > 0) {
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt(stiffness);
    if (ldlt.info() != Eigen::Success)
      throw EquilibriumError("the stiffness matrix could not be factorised");
    Eigen::MatrixXd rhs(free_count, 2);
    for (long g = 0; g < dofs; ++g) {
      long f = free_index[static_cast<std::size_t>(g)];
      if (f >= 0) rhs.row(f) = loads.row(g);
    }
    Eigen::MatrixXd u = ldlt.solve(rhs);
    if (ldlt.info() != Eigen::Success || !u.allFinite())
      throw EquilibriumError("the solve of the stiffness system failed");
    for (long g = 0; g < dofs; ++g) {
      long f = free_index[static_cast<std::size_t>(g)];
      if (f >= 0) solution.row(g) = u.row(f);
    }
  }

  // Results per case: 0 sustained, 1 expansion, 2 operating.
  static const char *names[] = {"SUS", "EXP", "OPE"};
  std::map<std::size_t, int> rep_support_node;
  for (int node : support_nodes) rep_support_node.emplace(rep[index.at(node)], node);
  for (int c = 0; c < 3; ++c) {
    LoadCase lc;
    lc.name = names[c];
    auto column = [&](long g) {
      return c < 2 ? solution(g, c) : solution(g, 0) + solution(g, 1);
    };
    // Displacements in global axes.
    std::vector<Vector6> moved(n, Vector6{});
    for (std::size_t i = 0; i < n; ++i) {
      if (first_dof[i] < 0) continue;
      Vector3d t(column(first_dof[i]), column(first_dof[i] + 1), column(first_dof[i] + 2));
      Vector3d global = frames[i].q.transpose() * t;
      for (int d = 0; d < 3; ++d) {
        moved[i][static_cast<std::size_t>(d)] = global(d);
        moved[i][static_cast<std::size_t>(d + 3)] = column(first_dof[i] + 3 + d);
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (first_dof[rep[i]] >= 0) lc.nodes.push_back({model.nodes[i].id, moved[rep[i]]});

    // Element end forces; what the elements take from each node (global).
    std::vector<Vector6> taken(n, Vector6{});
    double scale_force = 0.0, scale_moment = 0.0;
    Vector6 applied{};
    auto add_applied = [&](const Vector3d &at, const Vector3d &f,
                           const Vector3d &m) {
      Vector3d moment = at.cross(f) + m;
      for (int d = 0; d < 3; ++d) {
        applied[static_cast<std::size_t>(d)] += f(d);
        applied[static_cast<std::size_t>(d + 3)] += moment(d);
      }
      scale_force += f.norm();
      scale_moment += at.norm() * f.norm() + m.norm();
    };
    for (const ElementData &d : elements) {
      Vector12 ue;
      for (int j = 0; j < 12; ++j) ue(j) = column(dof_of(d, j));
      Vector12 equivalent = c == 0 ? d.weight : c == 1 ? d.thermal
                                                       : Vector12(d.weight + d.thermal);
      Vector12 f = d.k * (d.to_local * ue) - equivalent;
      ElementForces out;
      out.element = model.elements[d.index].id;
      for (int j = 0; j < 12; ++j) out.end[static_cast<std::size_t>(j)] = f(j);
      for (int end = 0; end < 2; ++end) {
        int o = 6 * end;
        double axial = end == 0 ? -f(o) : f(o);
        double bending = std::hypot(f(o + 4), f(o + 5));
        double s1 = axial / d.section.area +
                    bending * d.section.outer_radius / d.section.inertia;
        double s2 = axial / d.section.area -
                    bending * d.section.outer_radius / d.section.inertia;
        out.stress[static_cast<std::size_t>(end)] = std::abs(s1) >= std::abs(s2) ? s1 : s2;
      }
      lc.elements.push_back(out);
      for (int end = 0; end < 2; ++end) {
        std::size_t r = end == 0 ? d.a : d.b;
        Vector3d force = d.axes.transpose() * f.segment<3>(6 * end);
        Vector3d moment = d.axes.transpose() * f.segment<3>(6 * end + 3);
        Vector3d eq_force = d.axes.transpose() * equivalent.segment<3>(6 * end);
        Vector3d eq_moment = d.axes.transpose() * equivalent.segment<3>(6 * end + 3);
        for (int k = 0; k < 3; ++k) {
          taken[r][static_cast<std::size_t>(k)] += force(k);
          taken[r][static_cast<std::size_t>(k + 3)] += moment(k);
        }
        add_applied(point[r], eq_force, eq_moment);
      }
    }
    if (c != 1)
      for (std::size_t i = 0; i < n; ++i)
        if (nodal[i].norm() > 0.0) add_applied(point[i], nodal[i], Vector3d::Zero());

    // Reactions: what the elements take minus what is applied, in the held
    // directions; what is left in the free directions is the solve's error.
    Vector6 reacted{};
    double residual = 0.0, residual_moment = 0.0;
    std::map<std::size_t, Vector6> at_rep;
    for (std::size_t i = 0; i < n; ++i) {
      if (first_dof[i] < 0) continue;
      Vector3d force(taken[i][0], taken[i][1], taken[i][2]);
      Vector3d moment(taken[i][3], taken[i][4], taken[i][5]);
      if (c != 1) force -= nodal[i];
      Vector3d in_frame = frames[i].q * force;
      Vector3d held_part = Vector3d::Zero();
      for (int d = 0; d < 3; ++d) {
        if (d < frames[i].restrained) held_part(d) = in_frame(d);
        else residual = std::max(residual, std::abs(in_frame(d)));
      }
      Vector3d reaction = frames[i].q.transpose() * held_part;
      Vector3d reaction_moment = Vector3d::Zero();
      if (frames[i].rotations) {
        reaction_moment = moment;
      } else {
        residual_moment = std::max(residual_moment, moment.cwiseAbs().maxCoeff());
      }
      Vector3d about_origin = point[i].cross(reaction) + reaction_moment;
      for (int d = 0; d < 3; ++d) {
        reacted[static_cast<std::size_t>(d)] += reaction(d);
        reacted[static_cast<std::size_t>(d + 3)] += about_origin(d);
      }
      scale_force += reaction.norm();
      scale_moment += point[i].norm() * reaction.norm() + reaction_moment.norm();
      at_rep[i] = {reaction(0), reaction(1), reaction(2), reaction_moment(0),
                   reaction_moment(1), reaction_moment(2)};
    }
    for (int node : support_nodes) {
      std::size_t r = rep[index.at(node)];
      Vector6 value{};
      if (first_dof[r] >= 0 && rep_support_node.at(r) == node) value = at_rep[r];
      lc.supports.push_back({node, value});
    }
    lc.applied = applied;
    lc.reactions = reacted;
    double force_error = 0.0, moment_error = 0.0;
    for (int d = 0; d < 3; ++d) {
      force_error = std::max(force_error, std::abs(applied[static_cast<std::size_t>(d)] +
                                                   reacted[static_cast<std::size_t>(d)]));
      moment_error = std::max(moment_error,
                              std::abs(applied[static_cast<std::size_t>(d + 3)] +
                                       reacted[static_cast<std::size_t>(d + 3)]));
    }
    lc.imbalance = std::max({force_error / std::max(scale_force, 1e-9),
                             moment_error / std::max(scale_moment, 1e-9),
                             residual / std::max(scale_force, 1e-9),
                             residual_moment / std::max(scale_moment, 1e-9)});
    if (lc.imbalance > kTolerance) {
      throw EquilibriumError(
          std::string("equilibrium check failed in the ") + lc.name +
          " case: the reactions leave a force of " + format_number(force_error) +
          " N and a moment of " + format_number(moment_error) +
          " N m unbalanced (relative " + format_number(lc.imbalance) + ")");
    }
    result.cases.push_back(std::move(lc));
  }

  // The summary's reactions: the sustained case's, with the type and angle
  // of each node's first support (cases list the support nodes in order).
  std::map<int, const Support *> first;
  for (const Support &s : model.supports) first.emplace(s.node, &s);
  for (const SupportResult &s : result.cases[0].supports)
    result.reactions.push_back(
        {s.node, first.at(s.node)->type, first.at(s.node)->angle, s.reaction});
  return result;
}

}  // namespace nvx
