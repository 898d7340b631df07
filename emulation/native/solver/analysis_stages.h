// The stages of the frame analysis, in the order analyse() runs them (see
// emulation/docs/analysis.md). Each stage takes what the earlier ones made
// and computes its own values once; each can be run and tested alone.
#pragma once

#include <Eigen/Dense>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "block_ldlt.h"
#include "frame_analysis.h"
#include "model.h"

namespace nvx::stages {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Matrix12 = Eigen::Matrix<double, 12, 12>;
using Vector12 = Eigen::Matrix<double, 12, 1>;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What makes an element's stiffness ill-conditioned is its contrast with
// the elements beside it: its axial stiffness E A / L (the stiffest term of
// a short element) over that of the softest other element at its nodes.
// Where one node joins stiffnesses that far apart, the factorisation keeps
// only the leading digits of the softer ones. Above kRigidContrast (half a
// double's digits lost) an element joins its nodes rigidly; above
// kNearRigidContrast it is kept and named in a warning; above kHintContrast
// it is named as the likely cause when the equilibrium check fails. The
// model's length and extent play no part: a long route of short elements
// is as well conditioned as a short one.
constexpr double kRigidContrast = 1e8;
constexpr double kNearRigidContrast = 1e4;
constexpr double kHintContrast = 1e3;

// ---- The load cases ---------------------------------------------------------

// A load case: the factors of the pipes' weight (with their contents) and of
// the restrained thermal strain, whether the extra nodal loads act, and how
// its displacements are had: solved for its own loads (one column of the
// solve), or the sum of the cases it combines, whose loads its own factors
// then restate.
struct CaseRule {
  const char *name;
  double weight, thermal;
  bool nodal;
  std::array<int, 2> sum_of;  // the cases combined; {-1, -1} when solved
  constexpr bool solved() const { return sum_of[0] < 0; }
};

// The cases, in the order of the results. The one table of them: assembly,
// solve, recovery and the results files take names, loads and combinations
// from here.
inline constexpr CaseRule kCases[] = {
    {"SUS", 1.0, 0.0, true, {-1, -1}},  // sustained: weight and nodal loads
    {"EXP", 0.0, 1.0, false, {-1, -1}},  // expansion: the thermal strain
    {"OPE", 1.0, 1.0, true, {0, 1}},     // operating: SUS + EXP
};
inline constexpr int kCaseCount = static_cast<int>(std::size(kCases));
// The summary's reactions are those of this case.
inline constexpr int kSummaryCase = 0;

// The solve's column of a solved case (their order in the table).
constexpr int solved_column(int c) {
  int column = 0;
  for (int k = 0; k < c; ++k) column += kCases[k].solved() ? 1 : 0;
  return column;
}
inline constexpr int kSolvedCount = solved_column(kCaseCount);

// A combination adds solved cases that come before it, and its own factors
// are the sum of theirs.
constexpr bool combinations_hold() {
  for (int c = 0; c < kCaseCount; ++c) {
    const CaseRule &rule = kCases[c];
    if (rule.solved()) continue;
    double weight = 0.0, thermal = 0.0;
    bool nodal = false;
    for (int part : rule.sum_of) {
      if (part < 0 || part >= c || !kCases[part].solved()) return false;
      weight += kCases[part].weight;
      thermal += kCases[part].thermal;
      nodal = nodal || kCases[part].nodal;
    }
    if (weight != rule.weight || thermal != rule.thermal || nodal != rule.nodal)
      return false;
  }
  return true;
}
static_assert(combinations_hold(), "a combination must restate its parts");

// ---- The element (analysis_element.cpp) ------------------------------------

struct Section {
  double area, inner_area, inertia, torsion, outer_radius, shear_factor;
};

Section pipe_section(double od, double wt, double poisson);

// Whether an element along this unit axis counts as vertical.
bool is_vertical(const Vector3d &unit_axis);

// Local axes: x from the first node to the second; y horizontal (global z
// cross x), or global y for a vertical element; z = x cross y. Rows of the
// returned matrix are the local axes in global coordinates.
Matrix3d local_axes(const Vector3d &axis);

// Stiffness of a shear-flexible beam element in its local axes; degrees of
// freedom u v w rx ry rz at each end.
Matrix12 local_stiffness(double length, const Section &s, double young,
                         double poisson);

// Equivalent end loads of a uniform load q (local axes, N/m).
Vector12 uniform_load(const Vector3d &q, double length);

// Longitudinal stress at one end from the end's six local forces: axial
// force over area plus or minus bending moment over section modulus, the
// one of larger magnitude (positive in tension). Where the axial stress is
// round-off beside the bending stress (within 1e-9 of it: an end without
// axial force), the tensile fibre's, +M r / I: the sign never follows the
// round-off in N, and so neither the numbering nor the order of the sums.
double end_stress(const double *end_forces, bool from_end, const Section &s);

// ---- Topology and parts (analysis_topology.cpp) ----------------------------

// A part of the model joined by elements, which deforms elastically but can
// move as a rigid body as far as its supports let it.
struct Part {
  bool supported = false;
  bool stiff = false;  // holds an element longer than the rigid length
};

struct Topology {
  std::vector<Vector3d> point;            // per node
  std::vector<std::size_t> from, to;      // per element: positions of its nodes
  std::vector<double> length;             // per element
  // Per element: its contrast (above), the softest other element at its
  // nodes (kNone when it has none: its contrast is then 1), whether it
  // joins its nodes rigidly (zero length, or a contrast beyond
  // kRigidContrast).
  std::vector<double> contrast;
  std::vector<std::size_t> beside;
  std::vector<char> joins;
  std::vector<std::size_t> rep;           // per node: its representative
  std::vector<std::size_t> part;          // per node: index in parts, or kNone
  std::vector<Part> parts;
  std::vector<int> support_nodes;         // ids of the support nodes, sorted
  std::vector<std::size_t> support_at;    // their positions
  double size = 0.0;                      // diagonal of the bounding box

  bool in_element(std::size_t i) const { return part[i] != kNone; }
  bool rigid(std::size_t k) const { return joins[k] != 0; }
  // Carried: its part reaches a support. Analysed: also stiff.
  bool carried(std::size_t i) const {
    return in_element(i) && parts[part[i]].supported;
  }
  bool analysed(std::size_t i) const {
    return carried(i) && parts[part[i]].stiff;
  }
};

// Node positions by id, for the stages that meet ids.
class NodeIndex {
 public:
  explicit NodeIndex(const Model &model);
  std::size_t at(int id) const;

 private:
  std::vector<std::pair<int, std::size_t>> sorted_;
};

// "5e+08 times as stiff as element 1 beside it", for element k.
std::string contrast_text(const Model &model, const Topology &topo,
                          std::size_t k);

Topology topology(const Model &model, const NodeIndex &index,
                  std::vector<std::string> &warnings);

// ---- Element data (analysis_elements.cpp) ----------------------------------

struct ElementData {
  std::size_t index;  // in model.elements
  std::size_t a, b;   // representatives of the end nodes
  bool in_system;     // analysed (not rigid, its part analysed)
  double length;
  double rise;        // temperature above the installation (K)
  Section section;
  Matrix3d axes;
  Vector3d weight;    // uniform weight load, local axes (N/m)
  double thermal;     // axial force of the restrained thermal strain (N)

  Vector12 weight_loads() const { return uniform_load(weight, length); }
  Vector12 thermal_loads() const {
    Vector12 f = Vector12::Zero();
    f(0) = -thermal;
    f(6) = thermal;
    return f;
  }
};

// The elements the analysis keeps, in model order: every carried one, and
// with keep_distant also those that reach no support (summary only).
std::vector<ElementData> element_data(const Model &model,
                                      const Thermal &thermal, double alpha,
                                      const Topology &topo,
                                      std::vector<std::string> &warnings);

// The summary's totals and per-element lines, the node count, which loads
// are carried (warnings for those that are not).
std::vector<bool> summarise(const Model &model, const NodeIndex &index,
                            const Topology &topo,
                            const std::vector<ElementData> &elements,
                            double alpha, Analysis &result,
                            std::vector<std::string> &warnings);

// ---- Support frames (analysis_supports.cpp) --------------------------------

// Restrained directions of a node: an orthonormal frame whose first
// `restrained` rows are held, and whether rotations are held.
struct NodeFrame {
  Matrix3d q = Matrix3d::Identity();
  int restrained = 0;
  bool rotations = false;
};

NodeFrame make_frame(const std::vector<Vector3d> &directions, bool rotations);

// The frames of the supported representatives; every other node has the
// free identity frame. Kept per support, not per node.
class Frames {
 public:
  explicit Frames(std::size_t nodes) : slot_(nodes, -1) {}
  const NodeFrame &operator[](std::size_t node) const {
    static const NodeFrame free_frame;
    return slot_[node] < 0 ? free_frame : held_[static_cast<std::size_t>(slot_[node])];
  }
  void set(std::size_t node, const NodeFrame &frame) {
    slot_[node] = static_cast<int>(held_.size());
    held_.push_back(frame);
  }

 private:
  std::vector<int> slot_;
  std::vector<NodeFrame> held_;
};

// Frames of the representatives (identity elsewhere).
Frames support_frames(const Model &model,
                                      const NodeIndex &index,
                                      const Topology &topo);

// Throws MechanismError for the first analysed part whose supports leave a
// rigid-body motion free.
void check_stability(const Model &model, const Topology &topo,
                     const Frames &frames);

// ---- DOF numbering, assembly, factorisation (analysis_system.cpp) ----------

struct Dofs {
  std::vector<long> first;  // per representative node: first of its six, or -1
  // Per numbered node, in the numbering's order: bit d set when its degree
  // of freedom d (in its support frame) is free.
  std::vector<std::uint8_t> free_mask;
  long count = 0, free_count = 0;
};

Dofs number_dofs(const Topology &topo, const Frames &frames,
                 const std::vector<ElementData> &elements);

// The rotations from the frames of an element's nodes to its local axes,
// one per triple of its twelve degrees of freedom (the from node's
// translations and rotations, then the to node's): the transformation is
// block diagonal, so it is applied block by block.
struct ElementRotations {
  ElementRotations(const ElementData &d, const Frames &frames);
  Vector12 to_local(const Vector12 &in_frames) const;
  Vector12 to_frames(const Vector12 &local) const;
  Matrix12 to_frames(const Matrix12 &local) const;  // T^T k T
  Matrix3d block[4];
};

struct System {
  // Assembled into the storage of its own factors (block_ldlt.h); one block
  // row per numbered node, all six of its degrees of freedom; the held ones
  // take no part (their rows, columns and loads are ignored).
  BlockLdlt stiffness;
  Eigen::MatrixXd loads;                  // per dof: a column per solved case
  std::vector<Vector3d> nodal;            // per node: carried nodal loads
};

System assemble(const Model &model, const NodeIndex &index,
                const Topology &topo, const Frames &frames,
                const Dofs &dofs, const std::vector<ElementData> &elements,
                const std::vector<bool> &load_taken);

struct Solution {
  Eigen::MatrixXd u;         // per dof (frame axes, held ones 0), per solved case
  double pivot_ratio = 1.0;  // smallest over largest pivot of the factors

  // The displacement of degree of freedom g in case c: its column, or the
  // sum of the columns it combines.
  double at(long g, int c) const {
    const CaseRule &rule = kCases[c];
    if (rule.solved()) return u(g, solved_column(c));
    return u(g, solved_column(rule.sum_of[0])) + u(g, solved_column(rule.sum_of[1]));
  }
};

// Factorises and solves; frees the system. Throws EquilibriumError.
Solution solve(System &system, const Dofs &dofs, const Model &model,
               const Topology &topo);

// Below this ratio of the smallest to the largest pivot the system is taken
// as nearly singular.
constexpr double kNearSingularPivots = 1e-12;

// Warnings when the model is close to a mechanism: displacements beyond the
// model's size, or nearly singular factors.
void check_near_mechanism(const Model &model, const Solution &solution,
                          const Dofs &dofs, const Topology &topo,
                          std::vector<std::string> &warnings);

// ---- Per-case recovery and balance (analysis_recovery.cpp) -----------------

// Sums the balance check needs besides the resultants of the case.
struct Balance {
  double scale_force = 0.0, scale_moment = 0.0;
  double residual = 0.0, residual_moment = 0.0;
};

// Displacements, end forces, stresses and reactions of every case, in the
// order of kCases, with the sums each case's balance check needs. Throws
// NonFiniteError naming the first record that is no finite number.
std::vector<LoadCase> recover(const Model &model, const Topology &topo,
                              const Frames &frames, const Dofs &dofs,
                              const std::vector<ElementData> &elements,
                              const System &system, const Solution &solution,
                              std::vector<Balance> &balances);

// ---- Stages 1 to 5 (frame_analysis.cpp) -------------------------------------

// The model up to its assembled system: what analyse() solves, and what a
// comparison with another factorisation takes.
struct Assembled {
  NodeIndex index;
  Topology topo;
  std::vector<ElementData> elements;
  Analysis result;  // the summary so far
  Frames frames;
  Dofs dofs;
  System system;
};

// Runs stages 1 to 5; throws MechanismError as check_stability does.
Assembled assemble_model(const Model &model, const Thermal &thermal,
                         std::vector<std::string> &warnings);

// Sets the case's imbalance; throws EquilibriumError beyond the tolerance,
// adding `hint` (about a very short element) to the message.
void check_balance(LoadCase &lc, const Balance &balance,
                   const std::string &hint);

// Names the element of the system in the greatest contrast with those
// beside it, when beyond kHintContrast (empty otherwise): the likely cause
// of a failed balance.
std::string short_element_hint(const Model &model, const Topology &topo,
                               const std::vector<ElementData> &elements);

// A number of a message, as it is (six significant digits).
std::string format_number(double v);

}  // namespace nvx::stages
