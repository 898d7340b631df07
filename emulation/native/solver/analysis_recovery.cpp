// Per-case recovery: displacements, end forces, stresses and reactions of
// one load case from the solution, then the balance check.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "analysis_stages.h"

namespace nvx::stages {
namespace {

constexpr double kTolerance = 1e-6;  // relative equilibrium tolerance
const char *const kCaseNames[] = {"SUS", "EXP", "OPE"};

template <typename Values>
void require_finite(const Values &values, const char *record, const char *what,
                    int id, int c) {
  for (double v : values)
    if (!std::isfinite(v))
      throw NonFiniteError(std::string("the ") + record + " of " + what + ' ' +
                           std::to_string(id) + " in the " + kCaseNames[c] +
                           " case is not a finite number: the loads or the "
                           "model's numbers are too large for the analysis");
}

}  // namespace

std::string format_number(double v) {
  if (std::abs(v) < 1e-12) v = 0.0;
  std::ostringstream out;
  out.precision(6);
  out << v;
  return out.str();
}

LoadCase recover(int c, const Model &model, const Topology &topo,
                 const Frames &frames, const Dofs &dofs,
                 const std::vector<ElementData> &elements,
                 const System &system, const Solution &solution,
                 Balance &balance) {
  const std::size_t n = topo.point.size();
  LoadCase lc;
  lc.name = kCaseNames[c];
  auto column = [&](long g) {
    return c < 2 ? solution.u(g, c) : solution.u(g, 0) + solution.u(g, 1);
  };
  auto dof_of = [&](const ElementData &d, int j) {
    return dofs.first[j < 6 ? d.a : d.b] + (j % 6);
  };

  // Displacements in global axes, for every node of an analysed part.
  lc.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    long first = dofs.first[topo.rep[i]];
    if (first < 0) continue;
    Vector3d t(column(first), column(first + 1), column(first + 2));
    Vector3d global = frames[topo.rep[i]].q.transpose() * t;
    NodeResult r{model.nodes[i].id,
                 {global(0), global(1), global(2), column(first + 3),
                  column(first + 4), column(first + 5)}};
    require_finite(r.displacement, "DISPLACEMENT", "node", r.node, c);
    lc.nodes.push_back(r);
  }

  // End forces; what the elements take from each node (global axes).
  std::vector<Vector6> taken(n, Vector6{});
  Vector6 applied{};
  auto add_applied = [&](const Vector3d &at, const Vector3d &f,
                         const Vector3d &m) {
    Vector3d moment = at.cross(f) + m;
    for (int d = 0; d < 3; ++d) {
      applied[static_cast<std::size_t>(d)] += f(d);
      applied[static_cast<std::size_t>(d + 3)] += moment(d);
    }
    balance.scale_force += f.norm();
    balance.scale_moment += at.norm() * f.norm() + m.norm();
  };
  const Material &material = model.material;
  lc.elements.reserve(static_cast<std::size_t>(std::count_if(
      elements.begin(), elements.end(),
      [](const ElementData &d) { return d.in_system; })));
  for (const ElementData &d : elements) {
    if (!d.in_system) continue;
    Vector12 ue;
    for (int j = 0; j < 12; ++j) ue(j) = column(dof_of(d, j));
    const Vector12 equivalent =
        c == 0 ? d.weight_loads()
               : c == 1 ? d.thermal_loads()
                        : Vector12(d.weight_loads() + d.thermal_loads());
    const Vector12 f =
        local_stiffness(d.length, d.section, material.young, material.poisson) *
            ElementRotations(d, frames).to_local(ue) -
        equivalent;
    ElementForces out;
    out.element = model.elements[d.index].id;
    for (int j = 0; j < 12; ++j) out.end[static_cast<std::size_t>(j)] = f(j);
    out.stress[0] = end_stress(f.data(), true, d.section);
    out.stress[1] = end_stress(f.data() + 6, false, d.section);
    require_finite(out.end, "END-FORCES", "element", out.element, c);
    require_finite(out.stress, "STRESS", "element", out.element, c);
    lc.elements.push_back(out);
    for (int end = 0; end < 2; ++end) {
      std::size_t r = end == 0 ? d.a : d.b;
      Vector3d force = d.axes.transpose() * f.segment<3>(6 * end);
      Vector3d moment = d.axes.transpose() * f.segment<3>(6 * end + 3);
      for (int k = 0; k < 3; ++k) {
        taken[r][static_cast<std::size_t>(k)] += force(k);
        taken[r][static_cast<std::size_t>(k + 3)] += moment(k);
      }
      add_applied(topo.point[r], d.axes.transpose() * equivalent.segment<3>(6 * end),
                  d.axes.transpose() * equivalent.segment<3>(6 * end + 3));
    }
  }
  if (c != 1)
    for (std::size_t i = 0; i < n; ++i)
      if (system.nodal[i].norm() > 0.0)
        add_applied(topo.point[i], system.nodal[i], Vector3d::Zero());

  // Reactions: what the elements take minus what is applied, in the held
  // directions; what is left in the free directions is the solve's error.
  Vector6 reacted{};
  std::vector<std::pair<std::size_t, Vector6>> at_rep;
  for (std::size_t i = 0; i < n; ++i) {
    if (dofs.first[i] < 0) continue;
    Vector3d force(taken[i][0], taken[i][1], taken[i][2]);
    Vector3d moment(taken[i][3], taken[i][4], taken[i][5]);
    if (c != 1) force -= system.nodal[i];
    const NodeFrame &frame = frames[i];
    Vector3d in_frame = frame.q * force;
    Vector3d held = Vector3d::Zero();
    for (int d = 0; d < 3; ++d) {
      if (d < frame.restrained) held(d) = in_frame(d);
      else balance.residual = std::max(balance.residual, std::abs(in_frame(d)));
    }
    Vector3d reaction = frame.q.transpose() * held;
    Vector3d reaction_moment = Vector3d::Zero();
    if (frame.rotations) {
      reaction_moment = moment;
    } else {
      balance.residual_moment =
          std::max(balance.residual_moment, moment.cwiseAbs().maxCoeff());
    }
    Vector3d about_origin = topo.point[i].cross(reaction) + reaction_moment;
    for (int d = 0; d < 3; ++d) {
      reacted[static_cast<std::size_t>(d)] += reaction(d);
      reacted[static_cast<std::size_t>(d + 3)] += about_origin(d);
    }
    balance.scale_force += reaction.norm();
    balance.scale_moment +=
        topo.point[i].norm() * reaction.norm() + reaction_moment.norm();
    if (frame.restrained > 0 || frame.rotations)
      at_rep.push_back({i, {reaction(0), reaction(1), reaction(2),
                            reaction_moment(0), reaction_moment(1),
                            reaction_moment(2)}});
  }
  // A support node reports its representative's reaction once: at the
  // support node of that representative with the smallest id.
  std::vector<char> reported(n, 0);
  lc.supports.reserve(topo.support_nodes.size());
  for (std::size_t s = 0; s < topo.support_nodes.size(); ++s) {
    std::size_t r = topo.rep[topo.support_at[s]];
    Vector6 value{};
    auto found = std::lower_bound(
        at_rep.begin(), at_rep.end(), r,
        [](const auto &entry, std::size_t key) { return entry.first < key; });
    if (found != at_rep.end() && found->first == r && !reported[r]) {
      value = found->second;
      reported[r] = 1;
    }
    require_finite(value, "SUPPORT-REACTION", "node", topo.support_nodes[s], c);
    lc.supports.push_back({topo.support_nodes[s], value});
  }
  lc.applied = applied;
  lc.reactions = reacted;
  for (const Vector6 *v : {&applied, &reacted})
    for (double x : *v)
      if (!std::isfinite(x))
        throw NonFiniteError(std::string("the BALANCE of the ") + lc.name +
                             " case is not a finite number: the loads or the "
                             "model's numbers are too large for the analysis");
  return lc;
}

void check_balance(LoadCase &lc, const Balance &balance,
                   const std::string &hint) {
  double force_error = 0.0, moment_error = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    force_error = std::max(force_error, std::abs(lc.applied[d] + lc.reactions[d]));
    moment_error =
        std::max(moment_error, std::abs(lc.applied[d + 3] + lc.reactions[d + 3]));
  }
  lc.imbalance = std::max({force_error / std::max(balance.scale_force, 1e-9),
                           moment_error / std::max(balance.scale_moment, 1e-9),
                           balance.residual / std::max(balance.scale_force, 1e-9),
                           balance.residual_moment /
                               std::max(balance.scale_moment, 1e-9)});
  // Written so that a NaN fails too.
  if (!(lc.imbalance <= kTolerance)) {
    throw EquilibriumError(
        std::string("equilibrium check failed in the ") + lc.name +
        " case: the reactions leave a force of " + format_number(force_error) +
        " N and a moment of " + format_number(moment_error) +
        " N m unbalanced (relative " + format_number(lc.imbalance) + ")" + hint);
  }
}

std::string short_element_hint(const Model &model, const Topology &topo,
                               const std::vector<ElementData> &elements) {
  const ElementData *shortest = nullptr;
  for (const ElementData &d : elements)
    if (d.in_system && (!shortest || d.length < shortest->length)) shortest = &d;
  // Within a thousand times the rigid length an element's stiffness can
  // swamp the rest of the system.
  if (!shortest || shortest->length >= 10 * kNearRigidFactor * topo.rigid_length)
    return "";
  return "; element " + std::to_string(model.elements[shortest->index].id) +
         " is only " + format_number(shortest->length) +
         " m long, close to the length below which an element joins its "
         "nodes rigidly (" + format_number(topo.rigid_length) + " m)";
}

}  // namespace nvx::stages
