// The frame analysis as a pipeline of stages (analysis_stages.h).
#include "frame_analysis.h"

#include <algorithm>

#include "analysis_stages.h"

namespace nvx {

namespace stages {

// Each stage takes what the earlier ones produced, so the order is fixed. check_stability stands
// ahead of the numbering and assembly, so unstable models are dealt with before any system is
// built.
Assembled assemble_model(const Model &model, const Thermal &thermal,
                         std::vector<std::string> &warnings) {
  // An expansion coefficient given with the thermal data outranks the material's.
  const double alpha = thermal.alpha_given ? thermal.alpha : model.material.alpha;
  Assembled a{NodeIndex(model), {}, {}, {}, Frames(0), {}, {}};
  a.topo = topology(model, a.index, warnings);
  a.elements = element_data(model, thermal, alpha, a.topo, warnings);
  const std::vector<bool> load_taken =
      summarise(model, a.index, a.topo, a.elements, alpha, a.result, warnings);
  a.frames = support_frames(model, a.index, a.topo);
  check_stability(model, a.topo, a.frames);
  a.dofs = number_dofs(a.topo, a.frames, a.elements);
  a.system = assemble(model, a.index, a.topo, a.frames, a.dofs, a.elements,
                      load_taken);
  return a;
}

}  // namespace stages

Analysis analyse(const Model &model, const Thermal &thermal,
                 std::vector<std::string> &warnings) {
  using namespace stages;
  Assembled assembled = assemble_model(model, thermal, warnings);
  const Topology &topo = assembled.topo;
  const std::vector<ElementData> &elements = assembled.elements;
  const Frames &frames = assembled.frames;
  const Dofs &dofs = assembled.dofs;
  System &system = assembled.system;
  Analysis &result = assembled.result;
  const Solution solution = solve(system, dofs, model, topo);
  check_near_mechanism(model, solution, dofs, topo, warnings);

  const std::string hint = short_element_hint(model, topo, elements);
  std::vector<Balance> balances;
  result.cases = recover(model, topo, frames, dofs, elements, system, solution,
                         balances);
  for (std::size_t c = 0; c < result.cases.size(); ++c)
    check_balance(result.cases[c], balances[c], hint);

  // The summary's reactions: the sustained case's, with the type and angle
  // of each node's first support (cases list the support nodes in order).
  std::vector<std::pair<int, const Support *>> first;
  for (const Support &s : model.supports) first.emplace_back(s.node, &s);
  // The sort must be stable: supports on one node keep their input order, so the first of them is
  // the one reported. Supports on nodes 30, 10, 30 become 10, 30, 30.
  std::stable_sort(first.begin(), first.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  auto it = first.begin();
  for (const SupportResult &s : result.cases[kSummaryCase].supports) {
    while (it->first != s.node) ++it;
    result.reactions.push_back({s.node, it->second->type, it->second->angle, s.reaction});
  }
  // `result` is a reference into `assembled`, so without the move the whole analysis would be
  // copied.
  return std::move(result);
}

}  // namespace nvx
