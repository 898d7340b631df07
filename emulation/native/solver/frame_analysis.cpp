// The frame analysis as a pipeline of stages (analysis_stages.h).
#include "frame_analysis.h"

#include <algorithm>

#include "analysis_stages.h"

namespace nvx {

Analysis analyse(const Model &model, const Thermal &thermal,
                 std::vector<std::string> &warnings) {
  using namespace stages;
  const double alpha = thermal.alpha_given ? thermal.alpha : model.material.alpha;
  const NodeIndex index(model);
  const Topology topo = topology(model, index, warnings);
  const std::vector<ElementData> elements =
      element_data(model, thermal, alpha, topo, warnings);
  Analysis result;
  const std::vector<bool> load_taken =
      summarise(model, index, topo, elements, alpha, result, warnings);
  const Frames frames = support_frames(model, index, topo);
  check_stability(model, topo, frames);
  const Dofs dofs = number_dofs(topo, frames, elements);
  System system = assemble(model, index, topo, frames, dofs, elements, load_taken);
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
  std::stable_sort(first.begin(), first.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  auto it = first.begin();
  for (const SupportResult &s : result.cases[kSummaryCase].supports) {
    while (it->first != s.node) ++it;
    result.reactions.push_back({s.node, it->second->type, it->second->angle, s.reaction});
  }
  return result;
}

}  // namespace nvx
