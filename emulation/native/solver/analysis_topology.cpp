// Topology and parts: node positions, element lengths, nodes joined by
// rigid elements, the parts the elements join and whether they are held.
#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "analysis_stages.h"

namespace nvx::stages {
namespace {

// Works out which nodes move as one and which elements hang together, from node positions and
// element stiffness. Node ids are first turned into positions in the model's list, and all later
// tables use those positions. Zero-length elements join their nodes, then stiffness contrasts are
// taken at the joined nodes, and only then do the elements found rigid join theirs. That order
// keeps the contrasts independent of the order in which rigid elements are met. A second grouping
// over all elements gives the parts, which are finally marked as supported and stiff.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  // Points each visited entry at its grandparent on the way up, which shortens later searches.
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    // The smaller index becomes the root, so a group's representative is its lowest node position:
    // joining 5 with 2 and then 7 with 5 leaves 2.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

// Needs beside[k] to name an element, so it can't be used where the contrast was left at its
// starting value of 1.
std::string contrast_text(const Model &model, const Topology &topo,
                          std::size_t k) {
  return format_number(topo.contrast[k]) + " times as stiff as element " +
         std::to_string(model.elements[topo.beside[k]].id) + " beside it";
}

NodeIndex::NodeIndex(const Model &model) {
  sorted_.reserve(model.nodes.size());
  for (std::size_t i = 0; i < model.nodes.size(); ++i)
    sorted_.emplace_back(model.nodes[i].id, i);
  // A repeated id stands for its last node, as the readers' maps keep it.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
}

// The search lands just past the last entry with this id, and the stable sort kept model order
// among equals. With ids 10, 20, 20, looking up 20 gives the second of them.
std::size_t NodeIndex::at(int id) const {
  auto it = std::upper_bound(
      sorted_.begin(), sorted_.end(), id,
      [](int value, const auto &entry) { return value < entry.first; });
  if (it == sorted_.begin() || std::prev(it)->first != id)
    throw std::out_of_range("node " + std::to_string(id) + " is not defined");
  return std::prev(it)->second;
}

Topology topology(const Model &model, const NodeIndex &index,
                  std::vector<std::string> &warnings) {
  const std::size_t n = model.nodes.size(), m = model.elements.size();
  Topology t;
  t.point.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    t.point[i] = Vector3d(model.nodes[i].x, model.nodes[i].y, model.nodes[i].z);
  t.from.resize(m);
  t.to.resize(m);
  t.length.resize(m);
  t.part.assign(n, kNone);
  // Only nodes used by elements widen the box, so a stray node doesn't enlarge the size. Without
  // elements the limits stay infinite, hence the test on m below.
  Vector3d low = Vector3d::Constant(std::numeric_limits<double>::infinity());
  Vector3d high = -low;
  for (std::size_t k = 0; k < m; ++k) {
    const Element &e = model.elements[k];
    std::size_t a = t.from[k] = index.at(e.from), b = t.to[k] = index.at(e.to);
    t.length[k] = (t.point[b] - t.point[a]).norm();
    for (std::size_t i : {a, b}) {
      low = low.cwiseMin(t.point[i]);
      high = high.cwiseMax(t.point[i]);
      t.part[i] = 0;  // in an element; the part follows below
    }
  }
  t.size = m > 0 ? (high - low).norm() : 0.0;

  // Elements of zero length join their nodes first; the contrast of the
  // others is taken at the nodes so joined.
  DisjointSets joined(n);
  for (std::size_t k = 0; k < m; ++k)
    if (t.length[k] == 0.0) joined.join(t.from[k], t.to[k]);
  std::vector<double> stiffness(m, 0.0);  // A / L: E is the model's
  for (std::size_t k = 0; k < m; ++k)
    if (t.length[k] > 0.0) {
      const Element &e = model.elements[k];
      const double inner = e.od - 2.0 * e.wt;
      // Proportional to area over length; the constant factor cancels in the ratios. An outer
      // diameter of 0.1, a wall of 0.01 and a length of 2 give (0.01 - 0.0064) / 2 = 0.0018.
      stiffness[k] = (e.od * e.od - inner * inner) / t.length[k];
    }
  // The two softest elements at each joined node.
  struct Softest {
    // Two are kept so that the softest element at a node can still be compared with another one
    // there.
    double first = std::numeric_limits<double>::infinity(), second = first;
    std::size_t first_element = kNone, second_element = kNone;
    // Offers of 5, 3 and 4 leave 3 first and 4 second.
    void offer(double value, std::size_t k) {
      if (value < first) {
        second = first;
        second_element = first_element;
        first = value;
        first_element = k;
      } else if (value < second) {
        second = value;
        second_element = k;
      }
    }
  };
  std::vector<Softest> softest(n);
  for (std::size_t k = 0; k < m; ++k) {
    if (t.length[k] == 0.0) continue;
    const std::size_t a = joined.find(t.from[k]), b = joined.find(t.to[k]);
    softest[a].offer(stiffness[k], k);
    // An element with both ends at one joined node is offered once; twice would make it its own
    // neighbour.
    if (b != a) softest[b].offer(stiffness[k], k);
  }
  t.contrast.assign(m, 1.0);
  t.beside.assign(m, kNone);
  t.joins.assign(m, 0);
  for (std::size_t k = 0; k < m; ++k) {
    if (t.length[k] == 0.0) {
      t.joins[k] = 1;
      continue;
    }
    for (std::size_t node : {t.from[k], t.to[k]}) {
      const Softest &at = softest[joined.find(node)];
      const bool self = at.first_element == k;
      const std::size_t other = self ? at.second_element : at.first_element;
      if (other == kNone) continue;
      // The larger ratio of the two ends is kept, and a ratio of 1 or less changes nothing.
      const double contrast = stiffness[k] / (self ? at.second : at.first);
      if (contrast > t.contrast[k]) {
        t.contrast[k] = contrast;
        t.beside[k] = other;
      }
    }
    t.joins[k] = t.contrast[k] > kRigidContrast;
  }
  for (std::size_t k = 0; k < m; ++k) {
    if (!t.rigid(k)) continue;
    const std::string id = std::to_string(model.elements[k].id);
    if (t.length[k] == 0.0) {
      warnings.push_back("element " + id + " has zero length");
      continue;
    }
    warnings.push_back("element " + id + " is " + format_number(t.length[k]) +
                       " m long, " + contrast_text(model, t, k) +
                       ": it joins its nodes rigidly");
    joined.join(t.from[k], t.to[k]);
  }
  t.rep.resize(n);
  for (std::size_t i = 0; i < n; ++i) t.rep[i] = joined.find(i);

  // Rigid elements count here too, since they also hold a part together.
  DisjointSets parts_of(n);
  for (std::size_t k = 0; k < m; ++k)
    parts_of.join(t.rep[t.from[k]], t.rep[t.to[k]]);
  std::vector<std::size_t> part_of_root(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (t.part[i] == kNone) continue;
    std::size_t root = parts_of.find(t.rep[i]);
    if (part_of_root[root] == kNone) {
      // Parts are numbered in the order their first node appears in the model.
      part_of_root[root] = t.parts.size();
      t.parts.emplace_back();
    }
    t.part[i] = part_of_root[root];
  }

  for (const Support &s : model.supports) t.support_nodes.push_back(s.node);
  std::sort(t.support_nodes.begin(), t.support_nodes.end());
  t.support_nodes.erase(
      std::unique(t.support_nodes.begin(), t.support_nodes.end()),
      t.support_nodes.end());
  if (t.support_nodes.empty()) warnings.push_back("the model has no support");
  for (int node : t.support_nodes) {
    std::size_t i = index.at(node);
    // Runs parallel to support_nodes, in ascending id with repeats removed.
    t.support_at.push_back(i);
    // A support on a node outside every element has no part to mark.
    if (t.in_element(i)) t.parts[t.part[i]].supported = true;
  }
  // One element that isn't rigid is enough to make its part stiff.
  for (std::size_t k = 0; k < m; ++k)
    if (!t.rigid(k)) t.parts[t.part[t.from[k]]].stiff = true;
  return t;
}

}  // namespace nvx::stages
