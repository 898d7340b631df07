// Degrees of freedom, assembly of the stiffness system, its factorisation
// and solve.
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

#include "analysis_stages.h"

namespace nvx::stages {

// Turns elements, support frames and loads into one sparse linear system, solves it for the load
// cases and tests the result. Each analysed representative node gets a block of six consecutive
// unknowns, and first / 6 is the block number that assembly uses for stiffness and loads alike.
// Element matrices and loads are formed in local axes and turned into the node frames before they
// are added. The solve consumes the system's matrix and loads, so one assembled System serves one
// solve. The last check reads the solution and only adds warnings.
Dofs number_dofs(const Topology &topo, const Frames &frames,
                 const std::vector<ElementData> &elements) {
  // Six per analysed representative node, in the nodes' support frames; the
  // held ones take no part in the system. The nodes are numbered in a
  // fill-reducing order found on the graph of the nodes, which is the graph
  // of the factorisation's blocks.
  const std::size_t n = topo.point.size();
  // Position of a node among the analysed representatives; -1 marks a node that has no unknowns of
  // its own.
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
    // The diagonal entry keeps a node in the graph even when no element links it to another.
    for (int i = 0; i < count; ++i) links.emplace_back(i, i, 1.0);
    for (const ElementData &e : elements)
      if (e.in_system && e.a != e.b) {
        // Both directions are entered so that the pattern is symmetric. Parallel elements give
        // repeated entries, which are summed; the values don't matter, because the ordering looks
        // only at the pattern.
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
  dofs.free_mask.assign(nodes.size(), 0);
  for (int k = 0; k < count; ++k) {
    // Block k goes to the node that the ordering puts at place k. If the ordering doesn't have
    // count entries, the nodes keep their model order.
    std::size_t i = nodes[static_cast<std::size_t>(
        order.size() == count ? order.indices()(k) : k)];
    // Block k starts at unknown 6k, so the third block covers 12 to 17. Held unknowns keep their
    // places, which lets first / 6 recover the block.
    dofs.first[i] = dofs.count;
    dofs.count += 6;
    std::uint8_t &mask = dofs.free_mask[static_cast<std::size_t>(k)];
    for (int d = 0; d < 6; ++d) {
      // The first restrained rows of a frame are its held directions, while rotations are held all
      // three or not at all. A frame with one held direction and free rotations gets bits 1 to 5,
      // a mask of 62, and adds 5 to free_count.
      bool held = d < 3 ? d < frames[i].restrained : frames[i].rotations;
      if (!held) {
        mask = static_cast<std::uint8_t>(mask | 1u << d);
        ++dofs.free_count;
      }
    }
  }
  return dofs;
}

ElementRotations::ElementRotations(const ElementData &d, const Frames &frames) {
  // The rows of q are the frame's directions, so its transpose leads from the frame to global axes
  // and axes leads on to the element's. Rotations are kept in global axes at every node, so blocks
  // 1 and 3 need no q.
  block[0] = d.axes * frames[d.a].q.transpose();
  block[1] = d.axes;
  block[2] = d.axes * frames[d.b].q.transpose();
  block[3] = d.axes;
}

Vector12 ElementRotations::to_local(const Vector12 &in_frames) const {
  Vector12 out;
  for (int i = 0; i < 4; ++i)
    out.segment<3>(3 * i).noalias() = block[i] * in_frames.segment<3>(3 * i);
  return out;
}

// Uses the transposed blocks, so that forces do the same work on displacements in either set of
// axes.
Vector12 ElementRotations::to_frames(const Vector12 &local) const {
  Vector12 out;
  for (int i = 0; i < 4; ++i)
    out.segment<3>(3 * i).noalias() =
        block[i].transpose() * local.segment<3>(3 * i);
  return out;
}

// Forms the product of transposed rotation, stiffness and rotation in 3 by 3 blocks. Only blocks
// on and above the diagonal are computed and the rest are mirrored, so local must be symmetric.
Matrix12 ElementRotations::to_frames(const Matrix12 &local) const {
  Matrix12 out;
  for (int i = 0; i < 4; ++i)
    for (int j = i; j < 4; ++j) {
      const Matrix3d kt = local.block<3, 3>(3 * i, 3 * j) * block[j];
      out.block<3, 3>(3 * i, 3 * j).noalias() = block[i].transpose() * kt;
      if (j != i)
        out.block<3, 3>(3 * j, 3 * i) = out.block<3, 3>(3 * i, 3 * j).transpose();
    }
  return out;
}

System assemble(const Model &model, const NodeIndex &index,
                const Topology &topo, const Frames &frames,
                const Dofs &dofs, const std::vector<ElementData> &elements,
                const std::vector<bool> &load_taken) {
  // Valid only for nodes with a block: first is -1 for the others.
  auto block_of = [&](std::size_t node) {
    return static_cast<std::size_t>(dofs.first[node] / 6);
  };
  std::vector<std::pair<int, int>> links;
  links.reserve(elements.size());
  for (const ElementData &e : elements)
    if (e.in_system && e.a != e.b)
      links.emplace_back(static_cast<int>(block_of(e.a)),
                         static_cast<int>(block_of(e.b)));
  // The sparsity pattern is fixed here from the element links, before any values are added;
  // elements with both ends on one node need only its diagonal block.
  System system{BlockLdlt(dofs.free_mask.size(), std::move(links), dofs.free_mask),
                Eigen::MatrixXd::Zero(dofs.count, kSolvedCount), {}};
  BlockLdlt &stiffness = system.stiffness;
  const Material &material = model.material;
  for (const ElementData &e : elements) {
    if (!e.in_system) continue;
    const ElementRotations t(e, frames);
    const Matrix12 k = t.to_frames(local_stiffness(
        e.length, e.section, material.young, material.poisson));
    const Vector12 weight = t.to_frames(e.weight_loads());
    const Vector12 heat = t.to_frames(e.thermal_loads());
    const std::size_t a = block_of(e.a), b = block_of(e.b);
    // Loads, rows and columns of held degrees of freedom play no part. An
    // element whose ends share one node (joined rigidly by shorter ones)
    // adds all four of its quarters to that node.
    stiffness.add_diagonal(a, k.block<6, 6>(0, 0));
    stiffness.add_diagonal(b, k.block<6, 6>(6, 6));
    if (a != b)
      stiffness.add(b, a, k.block<6, 6>(6, 0));  // rows b, columns a
    else
      stiffness.add_diagonal(a, k.block<6, 6>(6, 0) + k.block<6, 6>(0, 6));
    for (int c = 0; c < kCaseCount; ++c) {
      // A case that isn't solved has no column in the loads, so it must be skipped before
      // solved_column is used.
      const CaseRule &rule = kCases[c];
      if (!rule.solved()) continue;
      const int column = solved_column(c);
      for (int j = 0; j < 12; ++j) {
        // Entries 0 to 5 belong to end a and 6 to 11 to end b: with b = 3, entry 8 lands in row
        // 20. When a equals b, both halves add to the same rows.
        const long g = static_cast<long>(6 * (j < 6 ? a : b)) + j % 6;
        if (rule.weight != 0.0) system.loads(g, column) += rule.weight * weight(j);
        if (rule.thermal != 0.0) system.loads(g, column) += rule.thermal * heat(j);
      }
    }
  }

  system.nodal.assign(topo.point.size(), Vector3d::Zero());
  for (std::size_t l = 0; l < model.loads.size(); ++l) {
    if (!load_taken[l]) continue;
    const Load &load = model.loads[l];
    std::size_t r = topo.rep[index.at(load.node)];
    Vector3d f(load.fx, load.fy, load.fz);
    // The sum at the representative stays in global axes and is independent of the load cases;
    // only the copy that enters the system is turned into the node's frame.
    system.nodal[r] += f;
    Vector3d in_frame = frames[r].q * f;
    for (int c = 0; c < kCaseCount; ++c)
      if (kCases[c].solved() && kCases[c].nodal)
        for (int d = 0; d < 3; ++d)
          system.loads(dofs.first[r] + d, solved_column(c)) += in_frame(d);
  }
  return system;
}

Solution solve(System &system, const Dofs &dofs, const Model &model,
               const Topology &topo) {
  Solution solution;
  // With everything held there is nothing to factorise, and the displacements are zero in every
  // solved case.
  if (dofs.free_count == 0) {
    solution.u = Eigen::MatrixXd::Zero(dofs.count, kSolvedCount);
    return solution;
  }
  if (!system.stiffness.factorise())
    throw EquilibriumError("the stiffness matrix could not be factorised");
  // Must be read before the factorisation is replaced by an empty one below.
  solution.pivot_ratio = system.stiffness.pivot_ratio();
  system.stiffness.solve(system.loads);
  system.stiffness = BlockLdlt();
  solution.u = std::move(system.loads);  // solved in place
  system.loads.resize(0, 0);
  // Only nodes with unknowns are scanned, so for rigidly joined nodes the message names the
  // representative.
  for (std::size_t i = 0; i < topo.point.size(); ++i) {
    if (dofs.first[i] < 0) continue;
    for (int d = 0; d < 6; ++d)
      for (int c = 0; c < kCaseCount; ++c)
        if (kCases[c].solved() &&
            !std::isfinite(solution.u(dofs.first[i] + d, solved_column(c))))
          throw NonFiniteError(
              std::string("the DISPLACEMENT of node ") +
              std::to_string(model.nodes[i].id) + " in the " + kCases[c].name +
              " case is not a finite number: the loads or the model's "
              "numbers are too large for the analysis");
  }
  return solution;
}

// Warns without stopping, by two independent signs: a displacement larger than the model, and a
// poor pivot ratio. Both warnings can appear for one model.
void check_near_mechanism(const Model &model, const Solution &solution,
                          const Dofs &dofs, const Topology &topo,
                          std::vector<std::string> &warnings) {
  double largest = 0.0;
  std::size_t where = kNone;
  int which = 0;
  for (std::size_t i = 0; i < topo.point.size(); ++i) {
    if (dofs.first[i] < 0) continue;
    for (int c = 0; c < kCaseCount; ++c) {
      Vector3d t;
      // The components are in the node's own frame, but its directions are orthonormal, so the
      // length is that of the global displacement. The case number is passed here, not the solved
      // column.
      for (int d = 0; d < 3; ++d) t(d) = solution.at(dofs.first[i] + d, c);
      // Huge but finite displacements must not square beyond range.
      if (t.stableNorm() > largest) {
        // The comparison is strict and starts from zero, so a model that doesn't move leaves where
        // at kNone and the first warning is skipped.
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
        format_number(largest) + " m in the " + kCases[which].name +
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
