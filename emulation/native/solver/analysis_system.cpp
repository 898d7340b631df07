// Degrees of freedom, assembly of the stiffness system, its factorisation
// and solve.
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>

#include "analysis_stages.h"

namespace nvx::stages {

Dofs number_dofs(const Topology &topo, const Frames &frames,
                 const std::vector<ElementData> &elements) {
  // Six per analysed representative node, in the nodes' support frames; the
  // held ones are left out of the system. The nodes are numbered in a
  // fill-reducing order found on the graph of the nodes (36 times smaller
  // than that of the degrees of freedom), so that the factorisation needs no
  // ordering, nor a permuted copy, of its own.
  const std::size_t n = topo.point.size();
  std::vector<int> compact(n, -1);
  std::vector<std::size_t> nodes;
  for (std::size_t i = 0; i < n; ++i)
    if (topo.rep[i] == i && topo.analysed(i)) {
      compact[i] = static_cast<int>(nodes.size());
      nodes.push_back(i);
    }
  const int count = static_cast<int>(nodes.size());
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> order;
  {
    std::vector<Eigen::Triplet<double, int>> links;
    links.reserve(nodes.size() + 2 * elements.size());
    for (int i = 0; i < count; ++i) links.emplace_back(i, i, 1.0);
    for (const ElementData &e : elements)
      if (e.in_system && e.a != e.b) {
        links.emplace_back(compact[e.a], compact[e.b], 1.0);
        links.emplace_back(compact[e.b], compact[e.a], 1.0);
      }
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> graph(count, count);
    graph.setFromTriplets(links.begin(), links.end());
    links = {};
    Eigen::AMDOrdering<int> amd;
    amd(graph, order);
  }
  Dofs dofs;
  dofs.first.assign(n, -1);
  for (int k = 0; k < count; ++k) {
    std::size_t i = nodes[static_cast<std::size_t>(
        order.size() == count ? order.indices()(k) : k)];
    dofs.first[i] = dofs.count;
    dofs.count += 6;
  }
  dofs.free.assign(static_cast<std::size_t>(dofs.count), -1);
  long next = 0;
  for (int k = 0; k < count; ++k) {
    std::size_t i = nodes[static_cast<std::size_t>(
        order.size() == count ? order.indices()(k) : k)];
    for (int d = 0; d < 6; ++d) {
      bool held = d < 3 ? d < frames[i].restrained : frames[i].rotations;
      if (!held) dofs.free[static_cast<std::size_t>(dofs.first[i] + d)] = next++;
    }
  }
  dofs.free_count = next;
  return dofs;
}

Matrix12 to_local(const ElementData &d, const Frames &frames) {
  Matrix12 t = Matrix12::Zero();
  t.block<3, 3>(0, 0) = d.axes * frames[d.a].q.transpose();
  t.block<3, 3>(3, 3) = d.axes;
  t.block<3, 3>(6, 6) = d.axes * frames[d.b].q.transpose();
  t.block<3, 3>(9, 9) = d.axes;
  return t;
}

System assemble(const Model &model, const NodeIndex &index,
                const Topology &topo, const Frames &frames,
                const Dofs &dofs, const std::vector<ElementData> &elements,
                const std::vector<bool> &load_taken) {
  System system;
  auto free_of = [&](std::size_t node, int d) {
    return dofs.free[static_cast<std::size_t>(dofs.first[node] + d)];
  };
  auto free_count = [&](std::size_t node) {
    int count = 0;
    for (int d = 0; d < 6; ++d) count += free_of(node, d) >= 0;
    return count;
  };
  // Entries per column of the upper triangle, reserved up front so that the
  // matrix is filled in place (no list of entries to sort).
  Eigen::VectorXi sizes = Eigen::VectorXi::Zero(dofs.free_count);
  for (std::size_t i = 0; i < topo.point.size(); ++i) {
    if (dofs.first[i] < 0) continue;
    int above = 0;
    for (int d = 0; d < 6; ++d)
      if (free_of(i, d) >= 0) sizes(free_of(i, d)) += ++above;
  }
  for (const ElementData &e : elements) {
    if (!e.in_system || e.a == e.b) continue;
    std::size_t earlier = dofs.first[e.a] < dofs.first[e.b] ? e.a : e.b;
    std::size_t later = earlier == e.a ? e.b : e.a;
    int above = free_count(earlier);
    for (int d = 0; d < 6; ++d)
      if (free_of(later, d) >= 0) sizes(free_of(later, d)) += above;
  }
  system.stiffness.resize(dofs.free_count, dofs.free_count);
  // Eigen's reserve and compression read past an empty matrix's indices.
  if (dofs.free_count > 0) system.stiffness.reserve(sizes);
  sizes.resize(0);

  system.loads = Eigen::MatrixXd::Zero(dofs.free_count, 2);
  const Material &material = model.material;
  for (const ElementData &e : elements) {
    if (!e.in_system) continue;
    const Matrix12 t = to_local(e, frames);
    const Matrix12 half = local_stiffness(e.length, e.section, material.young,
                                          material.poisson) * t;
    const Matrix12 k = t.transpose() * half;
    const Vector12 weight = t.transpose() * e.weight_loads();
    const Vector12 heat = t.transpose() * e.thermal_loads();
    long f[12];
    for (int j = 0; j < 12; ++j) f[j] = free_of(j < 6 ? e.a : e.b, j % 6);
    for (int i = 0; i < 12; ++i) {
      if (f[i] < 0) continue;
      system.loads(f[i], 0) += weight(i);
      system.loads(f[i], 1) += heat(i);
      for (int j = 0; j < 12; ++j)
        if (f[j] >= f[i]) system.stiffness.coeffRef(f[i], f[j]) += k(i, j);
    }
  }
  if (dofs.free_count > 0) system.stiffness.makeCompressed();

  system.nodal.assign(topo.point.size(), Vector3d::Zero());
  for (std::size_t l = 0; l < model.loads.size(); ++l) {
    if (!load_taken[l]) continue;
    const Load &load = model.loads[l];
    std::size_t r = topo.rep[index.at(load.node)];
    Vector3d f(load.fx, load.fy, load.fz);
    system.nodal[r] += f;
    Vector3d in_frame = frames[r].q * f;
    for (int d = 0; d < 3; ++d)
      if (free_of(r, d) >= 0) system.loads(free_of(r, d), 0) += in_frame(d);
  }
  return system;
}

Solution solve(System &system, const Dofs &dofs, const Model &model,
               const Topology &topo) {
  Solution solution;
  if (dofs.free_count == 0) {
    solution.u = Eigen::MatrixXd::Zero(dofs.count, 2);
    return solution;
  }
  Eigen::MatrixXd &u = system.loads;  // solved in place
  {
    // The dofs are numbered in a fill-reducing order already; with the upper
    // triangle and no ordering the factorisation works on the matrix as it is.
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper,
                          Eigen::NaturalOrdering<Eigen::Index>>
        ldlt(system.stiffness);
    system.stiffness = SparseMatrix();
    if (ldlt.info() != Eigen::Success)
      throw EquilibriumError("the stiffness matrix could not be factorised");
    Eigen::ArrayXd pivots = ldlt.vectorD().array().abs();
    solution.pivot_ratio = pivots.maxCoeff() > 0.0
                               ? pivots.minCoeff() / pivots.maxCoeff()
                               : 0.0;
    u = ldlt.solve(u);
    if (ldlt.info() != Eigen::Success)
      throw EquilibriumError("the solve of the stiffness system failed");
  }
  solution.u = Eigen::MatrixXd::Zero(dofs.count, 2);
  for (std::size_t i = 0; i < topo.point.size(); ++i) {
    if (dofs.first[i] < 0) continue;
    for (int d = 0; d < 6; ++d) {
      long g = dofs.first[i] + d, f = dofs.free[static_cast<std::size_t>(g)];
      if (f < 0) continue;
      for (int c = 0; c < 2; ++c) {
        if (!std::isfinite(u(f, c)))
          throw NonFiniteError(
              std::string("the DISPLACEMENT of node ") +
              std::to_string(model.nodes[i].id) + " in the " +
              (c == 0 ? "SUS" : "EXP") +
              " case is not a finite number: the loads or the model's "
              "numbers are too large for the analysis");
        solution.u(g, c) = u(f, c);
      }
    }
  }
  system.loads.resize(0, 0);
  return solution;
}

void check_near_mechanism(const Model &model, const Solution &solution,
                          const Dofs &dofs, const Topology &topo,
                          std::vector<std::string> &warnings) {
  static const char *names[] = {"SUS", "EXP", "OPE"};
  double largest = 0.0;
  std::size_t where = kNone;
  int which = 0;
  for (std::size_t i = 0; i < topo.point.size(); ++i) {
    if (dofs.first[i] < 0) continue;
    for (int c = 0; c < 3; ++c) {
      Vector3d t;
      for (int d = 0; d < 3; ++d) {
        long g = dofs.first[i] + d;
        t(d) = c < 2 ? solution.u(g, c) : solution.u(g, 0) + solution.u(g, 1);
      }
      // Huge but finite displacements must not square beyond range.
      if (t.stableNorm() > largest) {
        largest = t.stableNorm();
        where = i;
        which = c;
      }
    }
  }
  // A pipe's displacements are a small fraction of its extent; one beyond
  // the extent means a support arrangement that hardly holds the model.
  if (where != kNone && largest > topo.size) {
    warnings.push_back(
        "the model is close to a mechanism: node " +
        std::to_string(model.nodes[where].id) + " moves " +
        format_number(largest) + " m in the " + names[which] +
        " case, more than the model's size (" + format_number(topo.size) +
        " m); check the supports that hold it");
  }
  if (solution.pivot_ratio < kNearSingularPivots)
    warnings.push_back(
        "the model is close to a mechanism: the stiffness matrix is nearly "
        "singular (smallest to largest pivot " +
        format_number(solution.pivot_ratio) + ")");
}

}  // namespace nvx::stages
