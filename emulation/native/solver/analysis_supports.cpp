// Support frames: the directions each support holds, as an orthonormal
// frame per node, and the check that every analysed part is held.
#include <algorithm>
#include <cmath>

#include "analysis_stages.h"

namespace nvx::stages {
namespace {

// A turn whose motion varies across the part by less than this fraction of
// the motion at its centre is described as a translation.
constexpr double kFarAxis = 1e-3;

// A point or direction; components that are round-off beside the largest
// (below 1e-12 of it) as 0.
std::string format_vector(const Vector3d &v) {
  const double noise = 1e-12 * v.cwiseAbs().maxCoeff();
  auto component = [&](double x) {
    return format_number(std::abs(x) < noise ? 0.0 : x);
  };
  return "(" + component(v.x()) + ", " + component(v.y()) + ", " +
         component(v.z()) + ")";
}

// Names at most six ids and counts the rest. Ids 1 to 3 give "nodes 1, 2 and 3"; eight ids give
// six of them, then " and 2 more".
std::string list_nodes(const std::vector<int> &ids) {
  std::string text = ids.size() == 1 ? "node " : "nodes ";
  std::size_t shown = std::min<std::size_t>(ids.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    // The last "and" goes before the final id when nothing is cut off. With seven ids the sixth
    // still gets a comma, since the closing "and 1 more" follows.
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += std::to_string(ids[i]);
  }
  if (shown < ids.size())
    text += " and " + std::to_string(ids.size() - shown) + " more";
  return text;
}

// The rigid motions a part's supports leave free, described.
std::vector<std::string> free_motions(const std::vector<std::size_t> &reps,
                                      const Topology &topo,
                                      const Frames &frames) {
  Vector3d centre = Vector3d::Zero();
  for (std::size_t r : reps) centre += topo.point[r];
  centre /= static_cast<double>(reps.size());
  double size = 0.0;
  for (std::size_t r : reps) size = std::max(size, (topo.point[r] - centre).norm());
  if (size == 0.0) size = 1.0;
  Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Zero();
  for (std::size_t r : reps) {
    const NodeFrame &frame = frames[r];
    Vector3d arm = (topo.point[r] - centre) / size;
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
    // A turn about an axis far beyond the part (more than a thousand times
    // its size from its centre) moves the whole part alike: a translation.
    if (w.norm() * size < kFarAxis * std::max(t.norm(), 1e-300)) {
      motions.push_back("move along " + format_vector(t.normalized()));
    } else {
      Vector3d through = centre + w.cross(t) / w.squaredNorm();
      motions.push_back("turn about the axis through " + format_vector(through) +
                        " along " + format_vector(w.normalized()));
    }
  }
  return motions;
}

}  // namespace

// Builds the orthonormal rows of the frame by Gram-Schmidt. Held directions come first and the
// free ones after them, and number_dofs relies on that order when it treats row d as held for d <
// restrained.
NodeFrame make_frame(const std::vector<Vector3d> &directions, bool rotations) {
  NodeFrame frame;
  frame.rotations = rotations;
  std::vector<Vector3d> basis;
  for (Vector3d d : directions) {
    for (const Vector3d &b : basis) d -= d.dot(b) * b;
    // A direction that the basis already spans leaves almost nothing after the projection and is
    // dropped. Two REST supports on one node therefore count as one restraint.
    if (d.norm() > 1e-9 && basis.size() < 3) basis.push_back(d.normalized());
  }
  frame.restrained = static_cast<int>(basis.size());
  if (basis.size() == 3) return frame;  // identity: all translations held
  // The global axes fill the remaining rows. With z alone held, x and y are added and the rows
  // become z, x, y.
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

Frames support_frames(const Model &model,
                                      const NodeIndex &index,
                                      const Topology &topo) {
  const std::size_t n = topo.point.size();
  // A guide on a pipe that only runs vertically holds it in both horizontal
  // directions.
  std::vector<char> vertical_only(n, 1);
  for (std::size_t k = 0; k < topo.length.size(); ++k) {
    // A rigid element is too short to give a dependable direction, and its length may be zero,
    // which the next line would divide by.
    if (topo.rigid(k)) continue;
    Vector3d axis = (topo.point[topo.to[k]] - topo.point[topo.from[k]]) / topo.length[k];
    if (!is_vertical(axis))
      vertical_only[topo.rep[topo.from[k]]] = vertical_only[topo.rep[topo.to[k]]] = 0;
  }
  // The held directions of every support node, grouped by representative.
  std::vector<std::pair<std::size_t, const Support *>> by_rep;
  by_rep.reserve(model.supports.size());
  for (const Support &s : model.supports)
    by_rep.emplace_back(topo.rep[index.at(s.node)], &s);
  // Sorting brings the supports of all nodes merged into one representative together, so that the
  // loop below builds one frame from all their directions.
  std::stable_sort(by_rep.begin(), by_rep.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  Frames frames(n);
  for (std::size_t i = 0; i < by_rep.size();) {
    std::size_t r = by_rep[i].first;
    std::vector<Vector3d> held;
    bool rotations = false;
    for (; i < by_rep.size() && by_rep[i].first == r; ++i) {
      const Support &s = *by_rep[i].second;
      if (s.type == "ANCHOR") {
        held.insert(held.end(), {Vector3d(1, 0, 0), Vector3d(0, 1, 0),
                                 Vector3d(0, 0, 1)});
        rotations = true;
      } else if (s.type == "REST") {
        held.push_back(Vector3d(0, 0, 1));
      } else if (vertical_only[r]) {  // GUIDE on a vertical pipe
        held.insert(held.end(), {Vector3d(1, 0, 0), Vector3d(0, 1, 0)});
      } else {  // GUIDE: across the axis at the support angle, and vertically
        // At angle 0 this is (0, 1, 0): a pipe along x is held sideways in y and stays free to
        // slide along x.
        held.push_back(Vector3d(-std::sin(s.angle), std::cos(s.angle), 0));
        held.push_back(Vector3d(0, 0, 1));
      }
    }
    frames.set(r, make_frame(held, rotations));
  }
  return frames;
}

void check_stability(const Model &model, const Topology &topo,
                     const Frames &frames) {
  std::vector<std::vector<std::size_t>> reps(topo.parts.size());
  for (std::size_t i = 0; i < topo.point.size(); ++i)
    if (topo.rep[i] == i && topo.analysed(i)) reps[topo.part[i]].push_back(i);
  for (std::size_t p = 0; p < reps.size(); ++p) {
    // A part without analysed representatives has no motion to test, and its centroid would be a
    // division by zero.
    if (reps[p].empty()) continue;
    std::vector<std::string> motions = free_motions(reps[p], topo, frames);
    if (motions.empty()) continue;
    std::vector<int> ids;
    // The motions were found on the representatives, but the message names every node of the part,
    // those merged by rigid elements included.
    for (std::size_t i = 0; i < topo.point.size(); ++i)
      if (topo.part[i] == p) ids.push_back(model.nodes[i].id);
    std::sort(ids.begin(), ids.end());
    std::string text = "the model is a mechanism: the part with " +
                       list_nodes(ids) + " is free to ";
    for (std::size_t i = 0; i < motions.size(); ++i)
      text += (i == 0 ? "" : i + 1 == motions.size() ? " and to " : ", to ") +
              motions[i];
    throw MechanismError(text + "; its supports must hold it in all six "
                                "directions (translations and rotations)");
  }
}

}  // namespace nvx::stages
