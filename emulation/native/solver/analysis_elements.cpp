// Element data and the summary: what each kept element contributes, once.
#include <algorithm>
#include <cmath>

#include "analysis_stages.h"

namespace nvx::stages {

// Builds one record per kept element, in model order, then totals those records for the summary.
// Sections and temperature rises are worked out for every record, while axes and loads are filled
// only for elements in the system; recovery later subtracts those loads from the end forces.
// Skipped elements shift the records, so a record's place is not its element's position: its index
// field leads back to the model and to the topology's per-element arrays.
std::vector<ElementData> element_data(const Model &model,
                                      const Thermal &thermal, double alpha,
                                      const Topology &topo,
                                      std::vector<std::string> &warnings) {
  const Material &material = model.material;
  std::vector<ElementData> out;
  out.reserve(model.elements.size());
  for (std::size_t k = 0; k < model.elements.size(); ++k) {
    const Element &e = model.elements[k];
    std::size_t a = topo.from[k], b = topo.to[k];
    // One end is enough to test, since an element joins both its nodes into one part.
    if (!topo.carried(a)) {
      warnings.push_back("element " + std::to_string(e.id) +
                         " reaches no support; " +
                         (model.keep_distant ? "its weight is not carried"
                                             : "left out of the analysis"));
      if (!model.keep_distant) continue;
    }
    ElementData d;
    d.index = k;
    d.a = topo.rep[a];
    d.b = topo.rep[b];
    d.length = topo.length[k];
    // A carried element can still stay out of the system; it then keeps the identity axes and zero
    // loads below but counts in the summary.
    d.in_system = !topo.rigid(k) && topo.analysed(a);
    d.section = pipe_section(e.od, e.wt, material.poisson);
    auto found = thermal.dt.find(e.id);
    d.rise = found == thermal.dt.end() ? 0.0 : found->second;
    // Eigen leaves fixed-size matrices uninitialised, so these defaults are what a record outside
    // the system holds.
    d.axes = Matrix3d::Identity();
    d.weight = Vector3d::Zero();
    d.thermal = 0.0;
    if (d.in_system) {
      if (topo.contrast[k] > kNearRigidContrast)
        warnings.push_back("element " + std::to_string(e.id) + " is only " +
                           format_number(d.length) + " m long, " +
                           contrast_text(model, topo, k) +
                           "; its results may be inaccurate");
      // Taken between the element's own nodes, as the representatives in d.a and d.b may be other
      // nodes.
      d.axes = local_axes(topo.point[b] - topo.point[a]);
      double weight = kGravity * (e.density * d.section.area +
                                  material.contents_density * d.section.inner_area);
      // The rows of axes are the local axes, so the product turns global into local: a vertical
      // element running upwards gets (-weight, 0, 0).
      d.weight = d.axes * Vector3d(0, 0, -weight);
      d.thermal = material.young * d.section.area * alpha * d.rise;
    }
    out.push_back(d);
  }
  return out;
}

std::vector<bool> summarise(const Model &model, const NodeIndex &index,
                            const Topology &topo,
                            const std::vector<ElementData> &elements,
                            double alpha, Analysis &result,
                            std::vector<std::string> &warnings) {
  std::vector<char> counted(model.nodes.size(), 0);
  result.elements.reserve(elements.size());
  for (const ElementData &d : elements) {
    const Element &e = model.elements[d.index];
    // Pipe metal only: the contents enter the weight load but not this mass.
    double mass = e.density * d.section.area * d.length;
    double growth = alpha * d.rise * d.length;
    // Checked before the totals are touched, so the error names the element at fault.
    if (!std::isfinite(mass) || !std::isfinite(growth))
      throw NonFiniteError("the ELEMENT summary of element " +
                           std::to_string(e.id) +
                           " is not a finite number: the model's numbers are "
                           "too large for the analysis");
    result.elements.push_back({e.id, d.length, mass, growth});
    result.total_length += d.length;
    result.total_mass += mass;
    counted[topo.from[d.index]] = counted[topo.to[d.index]] = 1;
  }
  std::vector<bool> load_taken(model.loads.size(), false);
  for (std::size_t l = 0; l < model.loads.size(); ++l) {
    int node = model.loads[l].node;
    std::size_t i = index.at(node);
    // The binary search relies on support_nodes being sorted by id.
    bool support = std::binary_search(topo.support_nodes.begin(),
                                      topo.support_nodes.end(), node);
    if (topo.analysed(i)) {
      load_taken[l] = true;
    } else if (topo.in_element(i) || !support) {
      warnings.push_back("node " + std::to_string(node) +
                         " reaches no support; its load is not carried");
    } else {
      warnings.push_back("node " + std::to_string(node) +
                         " belongs to no element; its load is not carried");
    }
  }
  result.supports = topo.support_nodes.size();
  if (model.keep_distant) {
    result.nodes = model.nodes.size();
  } else {
    // Support nodes count even when no kept element touches them.
    for (int node : topo.support_nodes) counted[index.at(node)] = 1;
    // Counted by id, as a repeated id is one node.
    std::vector<int> ids;
    for (std::size_t i = 0; i < counted.size(); ++i)
      if (counted[i]) ids.push_back(model.nodes[i].id);
    // unique drops only adjacent repeats, hence the sort: 5, 3, 5 becomes 3, 5, 5 and counts as 2.
    std::sort(ids.begin(), ids.end());
    result.nodes = static_cast<std::size_t>(
        std::unique(ids.begin(), ids.end()) - ids.begin());
  }
  return load_taken;
}

}  // namespace nvx::stages
