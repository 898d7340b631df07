// Per-case recovery: displacements, end forces, stresses and reactions of
// one load case from the solution, then the balance check.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "analysis_stages.h"
#include "two_threads.h"

namespace nvx::stages {
namespace {

constexpr double kTolerance = 1e-6;  // relative equilibrium tolerance

template <typename Values>
void require_finite(const Values &values, const char *record, const char *what,
                    int id, int c) {
  for (double v : values)
    if (!std::isfinite(v))
      throw NonFiniteError(std::string("the ") + record + " of " + what + ' ' +
                           std::to_string(id) + " in the " + kCases[c].name +
                           " case is not a finite number: the loads or the "
                           "model's numbers are too large for the analysis");
}

}  // namespace

std::string format_number(double v) {
  std::ostringstream out;
  out.precision(6);
  out << v;
  return out.str();
}

namespace {

// What the elements take from each node in one case, and the case's sums.
struct CaseSums {
  std::vector<Vector6> taken;  // per node, global axes
  Vector6 applied{};
  Balance balance;
};

void add_applied(CaseSums &sums, const Vector3d &at, const Vector3d &f,
                 const Vector3d &m) {
  const Vector3d moment = at.cross(f) + m;
  for (int d = 0; d < 3; ++d) {
    sums.applied[static_cast<std::size_t>(d)] += f(d);
    sums.applied[static_cast<std::size_t>(d + 3)] += moment(d);
  }
  sums.balance.scale_force += f.norm();
  sums.balance.scale_moment += at.norm() * f.norm() + m.norm();
}

// Displacements in global axes, for every node of an analysed part.
void recover_displacements(int c, const Model &model, const Topology &topo,
                           const Frames &frames, const Dofs &dofs,
                           const Solution &solution, LoadCase &lc) {
  const std::size_t n = topo.point.size();
  lc.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const long first = dofs.first[topo.rep[i]];
    if (first < 0) continue;
    const Vector3d t(solution.at(first, c), solution.at(first + 1, c),
                     solution.at(first + 2, c));
    const Vector3d global = frames[topo.rep[i]].q.transpose() * t;
    NodeResult r{model.nodes[i].id,
                 {global(0), global(1), global(2), solution.at(first + 3, c),
                  solution.at(first + 4, c), solution.at(first + 5, c)}};
    require_finite(r.displacement, "DISPLACEMENT", "node", r.node, c);
    lc.nodes.push_back(r);
  }
}

// The equivalent end loads of an element in case c (local axes).
Vector12 equivalent_loads(const ElementData &d, int c) {
  const CaseRule &rule = kCases[c];
  Vector12 f = Vector12::Zero();
  if (rule.weight != 0.0) f += rule.weight * d.weight_loads();
  if (rule.thermal != 0.0) f += rule.thermal * d.thermal_loads();
  return f;
}

// End forces k (T u) - f0 and stresses of the elements kept[begin, end) in
// every case, into their places in the cases: the element's stiffness and
// rotations once, then each case.
void element_forces(const Model &model, const Frames &frames, const Dofs &dofs,
                    const std::vector<const ElementData *> &kept,
                    const Solution &solution, std::vector<LoadCase> &cases,
                    std::size_t begin, std::size_t end) {
  const Material &material = model.material;
  for (std::size_t e = begin; e < end; ++e) {
    const ElementData &d = *kept[e];
    const Matrix12 k =
        local_stiffness(d.length, d.section, material.young, material.poisson);
    const ElementRotations rotations(d, frames);
    for (int c = 0; c < kCaseCount; ++c) {
      Vector12 ue;
      for (int j = 0; j < 12; ++j)
        ue(j) = solution.at(dofs.first[j < 6 ? d.a : d.b] + j % 6, c);
      const Vector12 f = k * rotations.to_local(ue) - equivalent_loads(d, c);
      ElementForces &out = cases[static_cast<std::size_t>(c)].elements[e];
      out.element = model.elements[d.index].id;
      for (int j = 0; j < 12; ++j) out.end[static_cast<std::size_t>(j)] = f(j);
      out.stress[0] = end_stress(f.data(), true, d.section);
      out.stress[1] = end_stress(f.data() + 6, false, d.section);
    }
  }
}

// What each element takes from its nodes in case c and its equivalent
// loads, into the case's sums in the elements' order, so that every sum
// adds its terms in one order; the first end force or stress that is no
// finite number is the case's failure.
void add_element_sums(int c, const Topology &topo,
                      const std::vector<const ElementData *> &kept,
                      const LoadCase &lc, CaseSums &sum, std::string &failure) {
  for (std::size_t e = 0; e < kept.size(); ++e) {
    const ElementData &d = *kept[e];
    const ElementForces &out = lc.elements[e];
    try {
      require_finite(out.end, "END-FORCES", "element", out.element, c);
      require_finite(out.stress, "STRESS", "element", out.element, c);
    } catch (const NonFiniteError &error) {
      if (failure.empty()) failure = error.what();
    }
    const Vector12 f = Eigen::Map<const Vector12>(out.end.data());
    const Vector12 equivalent = equivalent_loads(d, c);
    for (int end = 0; end < 2; ++end) {
      const std::size_t r = end == 0 ? d.a : d.b;
      const Vector3d force = d.axes.transpose() * f.segment<3>(6 * end);
      const Vector3d moment = d.axes.transpose() * f.segment<3>(6 * end + 3);
      for (int q = 0; q < 3; ++q) {
        sum.taken[r][static_cast<std::size_t>(q)] += force(q);
        sum.taken[r][static_cast<std::size_t>(q + 3)] += moment(q);
      }
      add_applied(sum, topo.point[r],
                  d.axes.transpose() * equivalent.segment<3>(6 * end),
                  d.axes.transpose() * equivalent.segment<3>(6 * end + 3));
    }
  }
}

// End forces and stresses of every element in every case, then the cases'
// sums: each step shared by two threads, which write places of their own
// (the elements of one half, the sums of their cases).
void recover_elements(const Model &model, const Topology &topo,
                      const Frames &frames, const Dofs &dofs,
                      const std::vector<ElementData> &elements,
                      const Solution &solution, std::vector<LoadCase> &cases,
                      std::vector<CaseSums> &sums,
                      std::vector<std::string> &failures) {
  std::vector<const ElementData *> kept;
  for (const ElementData &d : elements)
    if (d.in_system) kept.push_back(&d);
  for (LoadCase &lc : cases) lc.elements.resize(kept.size());
  const std::size_t half = kept.size() / 2;
  run_together(
      [&] { element_forces(model, frames, dofs, kept, solution, cases, 0, half); },
      [&] {
        element_forces(model, frames, dofs, kept, solution, cases, half,
                       kept.size());
      });
  // The first case on this thread, the others beside it.
  auto case_sums = [&](int first, int last) {
    for (int c = first; c < last; ++c) {
      const auto i = static_cast<std::size_t>(c);
      add_element_sums(c, topo, kept, cases[i], sums[i], failures[i]);
    }
  };
  run_together([&] { case_sums(0, 1); }, [&] { case_sums(1, kCaseCount); });
}

// Reactions: what the elements take minus what is applied, in the held
// directions; what is left in the free directions is the solve's error. A
// support node reports its representative's reaction once: at the support
// node of that representative with the smallest id.
void recover_reactions(int c, const Topology &topo, const Frames &frames,
                       const Dofs &dofs, const System &system, CaseSums &sums,
                       LoadCase &lc) {
  const std::size_t n = topo.point.size();
  const bool nodal = kCases[c].nodal;
  Balance &balance = sums.balance;
  Vector6 reacted{};
  std::vector<std::pair<std::size_t, Vector6>> at_rep;
  for (std::size_t i = 0; i < n; ++i) {
    if (dofs.first[i] < 0) continue;
    const Vector6 &taken = sums.taken[i];
    Vector3d force(taken[0], taken[1], taken[2]);
    const Vector3d moment(taken[3], taken[4], taken[5]);
    if (nodal) force -= system.nodal[i];
    const NodeFrame &frame = frames[i];
    const Vector3d in_frame = frame.q * force;
    Vector3d held = Vector3d::Zero();
    for (int d = 0; d < 3; ++d) {
      if (d < frame.restrained) held(d) = in_frame(d);
      else balance.residual = std::max(balance.residual, std::abs(in_frame(d)));
    }
    const Vector3d reaction = frame.q.transpose() * held;
    Vector3d reaction_moment = Vector3d::Zero();
    if (frame.rotations) {
      reaction_moment = moment;
    } else {
      balance.residual_moment =
          std::max(balance.residual_moment, moment.cwiseAbs().maxCoeff());
    }
    const Vector3d about_origin = topo.point[i].cross(reaction) + reaction_moment;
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
  std::vector<char> reported(n, 0);
  lc.supports.reserve(topo.support_nodes.size());
  for (std::size_t s = 0; s < topo.support_nodes.size(); ++s) {
    const std::size_t r = topo.rep[topo.support_at[s]];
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
  lc.reactions = reacted;
}

}  // namespace

std::vector<LoadCase> recover(const Model &model, const Topology &topo,
                              const Frames &frames, const Dofs &dofs,
                              const std::vector<ElementData> &elements,
                              const System &system, const Solution &solution,
                              std::vector<Balance> &balances) {
  const std::size_t n = topo.point.size();
  std::vector<LoadCase> cases(kCaseCount);
  std::vector<CaseSums> sums(kCaseCount);
  // The first record of each case that is no finite number, reported case
  // by case in the order of the records (displacements, end forces and
  // stresses, reactions, balance).
  std::vector<std::string> failures(kCaseCount);
  for (int c = 0; c < kCaseCount; ++c) {
    cases[static_cast<std::size_t>(c)].name = kCases[c].name;
    sums[static_cast<std::size_t>(c)].taken.assign(n, Vector6{});
    try {
      recover_displacements(c, model, topo, frames, dofs, solution,
                            cases[static_cast<std::size_t>(c)]);
    } catch (const NonFiniteError &e) {
      failures[static_cast<std::size_t>(c)] = e.what();
    }
  }
  recover_elements(model, topo, frames, dofs, elements, solution, cases, sums,
                   failures);
  balances.assign(kCaseCount, Balance{});
  for (int c = 0; c < kCaseCount; ++c) {
    LoadCase &lc = cases[static_cast<std::size_t>(c)];
    CaseSums &sum = sums[static_cast<std::size_t>(c)];
    if (!failures[static_cast<std::size_t>(c)].empty())
      throw NonFiniteError(failures[static_cast<std::size_t>(c)]);
    if (kCases[c].nodal)
      for (std::size_t i = 0; i < n; ++i)
        if (system.nodal[i].norm() > 0.0)
          add_applied(sum, topo.point[i], system.nodal[i], Vector3d::Zero());
    recover_reactions(c, topo, frames, dofs, system, sum, lc);
    sum.taken = {};
    lc.applied = sum.applied;
    for (const Vector6 *v : {&lc.applied, &lc.reactions})
      for (double x : *v)
        if (!std::isfinite(x))
          throw NonFiniteError(std::string("the BALANCE of the ") + lc.name +
                               " case is not a finite number: the loads or the "
                               "model's numbers are too large for the analysis");
    balances[static_cast<std::size_t>(c)] = sum.balance;
  }
  return cases;
}

void check_balance(LoadCase &lc, const Balance &balance,
                   const std::string &hint) {
  double force_error = 0.0, moment_error = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    // Reactions oppose the loads, so the sums should vanish: -500 N applied and +500 N reacted
    // leave no error.
    force_error = std::max(force_error, std::abs(lc.applied[d] + lc.reactions[d]));
    moment_error =
        std::max(moment_error, std::abs(lc.applied[d + 3] + lc.reactions[d + 3]));
  }
  // The worst of four relative errors: resultant and residual, for force and moment. On a force
  // scale of 4000 N, an error of 0.002 N gives 5e-7 and passes, while 0.01 N gives 2.5e-6 and
  // fails. The floor of 1e-9 avoids dividing zero by zero in a case without loads.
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
  const ElementData *stiffest = nullptr;
  for (const ElementData &d : elements)
    if (d.in_system &&
        (!stiffest || topo.contrast[d.index] > topo.contrast[stiffest->index]))
      stiffest = &d;
  if (!stiffest || !(topo.contrast[stiffest->index] > kHintContrast)) return "";
  return "; element " + std::to_string(model.elements[stiffest->index].id) +
         " is only " + format_number(stiffest->length) + " m long, " +
         contrast_text(model, topo, stiffest->index) +
         ", which the solve's round-off makes the likely cause";
}

}  // namespace nvx::stages
