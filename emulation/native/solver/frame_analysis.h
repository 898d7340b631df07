// Linear-elastic analysis of a 3D frame of straight pipe elements by the
// direct stiffness method: six degrees of freedom per node, shear-flexible
// (Timoshenko) beam elements, a sparse LDLT solve per model and three load
// cases.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"

namespace nvx {

// The supports cannot hold a part of the model: the message names the part
// and the motion left free.
struct MechanismError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reactions do not balance the applied loads, or the solve failed.
struct EquilibriumError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A result that is no finite number (loads or model numbers too large for
// the analysis); the message names the record and the quantity.
struct NonFiniteError : EquilibriumError {
  using EquilibriumError::EquilibriumError;
};

using Vector6 = std::array<double, 6>;

struct NodeResult {
  int node;
  Vector6 displacement;  // ux uy uz (m), rx ry rz (rad), global axes
};

struct SupportResult {
  int node;
  Vector6 reaction;  // fx fy fz (N), mx my mz (N m) on the pipe, global axes
};

struct ElementForces {
  int element;
  // Forces and moments the end nodes exert on the element, in its local
  // axes: N Vy Vz T My Mz at the from end, then at the to end.
  std::array<double, 12> end;
  std::array<double, 2> stress;  // longitudinal stress at each end (Pa)
};

struct LoadCase {
  std::string name;  // one of the load cases (analysis_stages.h)
  std::vector<NodeResult> nodes;
  std::vector<SupportResult> supports;
  std::vector<ElementForces> elements;
  Vector6 applied{};    // resultant of the applied loads about the origin
  Vector6 reactions{};  // resultant of the reactions about the origin
  double imbalance = 0.0;  // largest relative imbalance found
};

struct ElementSummary {
  int id;
  double length, mass, growth;
};

struct Reaction {
  int node;
  std::string type;
  double angle;
  Vector6 f;  // of the sustained case
};

struct Analysis {
  std::size_t nodes = 0, supports = 0;
  double total_length = 0.0, total_mass = 0.0;
  std::vector<ElementSummary> elements;
  std::vector<Reaction> reactions;
  std::vector<LoadCase> cases;  // in the order of the load cases
};

constexpr double kGravity = 9.80665;

// Runs the analysis; warnings are appended in the order found. Throws
// MechanismError or EquilibriumError.
Analysis analyse(const Model &model, const Thermal &thermal,
                 std::vector<std::string> &warnings);

}  // namespace nvx
