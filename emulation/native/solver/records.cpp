/*
 * Turns the tokens of single records into model entries and, once the whole model is read, checks
 * what no record can settle alone. The add functions append to the model and to RecordLines in
 * step, so an index into the model's nodes, supports or loads also finds the line to blame.
 * References to nodes are left to check_model, which lets a record name a node defined further
 * down. Each fault is thrown as an InputError at the first one met, so a caller sees one fault per
 * run.
 */
#include "records.h"

#include <algorithm>
#include <iterator>

#include "format_rules.h"

namespace nvx {

void read_module(Cursor &cursor, Model &model) {
  Line line = cursor.expect("MODULE", 2);
  if (line.tokens[1] != "Conduvia" && line.tokens[1] != "Framvia")
    throw InputError(cursor.file(), line.number,
                     "unknown module '" + std::string(line.tokens[1]) +
                         "' (expected Conduvia or Framvia)");
  model.module = line.tokens[1];
}

Node read_node(const Cursor &cursor, const Line &line) {
  // The count includes the record's own word, token 0, and is checked before tokens 1 to 4 are
  // used.
  cursor.check_fields(line, 5);
  // Braced initialisers are evaluated left to right, so the fields are parsed in file order; the
  // other readers that return a braced list rely on this too.
  return {parse_int(cursor, line, 1, "a node id"),
          parse_real(cursor, line, 2, "x"), parse_real(cursor, line, 3, "y"),
          parse_real(cursor, line, 4, "z")};
}

Element read_element(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 7);
  // Only the form of the fields is dealt with here; signs, proportions and node ids wait for
  // check_model, which reports them with the line number stored last.
  return {parse_int(cursor, line, 1, "an element id"),
          parse_int(cursor, line, 2, "a node id"),
          parse_int(cursor, line, 3, "a node id"),
          parse_real(cursor, line, 4, "the outer diameter"),
          parse_real(cursor, line, 5, "the wall thickness"),
          parse_real(cursor, line, 6, "the density"),
          line.number};
}

Support read_support(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 4);
  Support support{parse_int(cursor, line, 1, "a node id"),
                  std::string(line.tokens[2]),
                  parse_real(cursor, line, 3, "the support angle")};
  // Runs after all fields are parsed; the type must equal one of the listed kinds exactly, case
  // included.
  if (std::find(std::begin(rules::kSupportKinds),
                std::end(rules::kSupportKinds),
                support.type) == std::end(rules::kSupportKinds))
    throw InputError(cursor.file(), line.number,
                     "unknown support type '" + support.type +
                         "' (expected " + rules::kSupportKindsText + ")");
  return support;
}

Load read_load(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 5);
  return {parse_int(cursor, line, 1, "a node id"),
          parse_real(cursor, line, 2, "fx"), parse_real(cursor, line, 3, "fy"),
          parse_real(cursor, line, 4, "fz")};
}

Material read_material(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 6);
  Material m;
  m.young = parse_real(cursor, line, 1, "Young's modulus");
  m.poisson = parse_real(cursor, line, 2, "Poisson's ratio");
  m.alpha = parse_real(cursor, line, 3, "the expansion coefficient");
  m.reference = parse_real(cursor, line, 4, "the installation temperature");
  m.contents_density = parse_real(cursor, line, 5, "the contents density");
  m.given = true;
  // Only builds the error; the throw stays at each check. These checks follow all five parses, so
  // the limits are tested on a completely read record.
  auto bad = [&](const std::string &message) {
    return InputError(cursor.file(), line.number, message);
  };
  if (m.young <= 0.0) throw bad("Young's modulus must be positive");
  // Both limits are excluded: for an isotropic material the shear modulus E / (2(1 + v)) has no
  // finite value at -1, nor the bulk modulus E / (3(1 - 2v)) at 0.5.
  if (m.poisson <= -1.0 || m.poisson >= 0.5)
    throw bad("Poisson's ratio must lie above -1 and below 0.5");
  if (m.alpha < 0.0) throw bad("the expansion coefficient cannot be negative");
  if (m.reference <= 0.0)
    throw bad("the installation temperature is in kelvin and must be positive");
  if (m.contents_density < 0.0)
    throw bad("the contents density cannot be negative");
  return m;
}

int add_node(const Cursor &cursor, const Line &line, Model &model,
             RecordLines &lines) {
  Node node = read_node(cursor, line);
  // The size before the push is the index the node will get, 0 for the first. A repeated id throws
  // before either vector grows, so index, nodes and lines stay aligned.
  if (!lines.node_index.insert(node.id, static_cast<int>(model.nodes.size())))
    throw InputError(cursor.file(), line.number,
                     "node " + std::to_string(node.id) + " is defined twice");
  model.nodes.push_back(node);
  lines.nodes.push_back(line.number);
  return node.id;
}

int add_support(const Cursor &cursor, const Line &line, Model &model,
                RecordLines &lines) {
  // The record is parsed before anything is appended, so a parse that throws leaves both vectors
  // at equal length. The node may still be unknown at this point.
  model.supports.push_back(read_support(cursor, line));
  lines.supports.push_back(line.number);
  return model.supports.back().node;
}

int add_load(const Cursor &cursor, const Line &line, Model &model,
             RecordLines &lines) {
  model.loads.push_back(read_load(cursor, line));
  lines.loads.push_back(line.number);
  return model.loads.back().node;
}

namespace {

// Of the records naming a node that does not exist, the one of the lowest
// node id, the first in the file for that id; records.size() when none.
template <typename Record>
std::size_t first_unknown_node(const std::vector<Record> &records,
                               const IdMap &nodes) {
  // The size serves as "none yet". The strict comparison below keeps the earlier record on equal
  // ids: if nodes 9, 4 and 4 are all unknown, the result is index 1.
  std::size_t found = records.size();
  for (std::size_t k = 0; k < records.size(); ++k)
    if (!nodes.contains(records[k].node) &&
        (found == records.size() || records[k].node < records[found].node))
      found = k;
  return found;
}

}  // namespace

// Faults are looked for in a fixed order: elements in file order, then supports, then loads, then
// an empty model. `lines` must come from the same reading as `model`, since its vectors are
// indexed by position in the model.
void check_model(const std::string &file, const Model &model,
                 const RecordLines &lines, int end_line) {
  // Used as a set: only insert's answer matters, and 0 is stored because IdMap takes no negative
  // values.
  IdMap elements;
  for (const Element &e : model.elements) {
    auto where = [&](const std::string &message) {
      return InputError(file, e.line, message);
    };
    if (!elements.insert(e.id, 0))
      throw where("element " + std::to_string(e.id) + " is defined twice");
    // `from` is looked up before `to`, so when both are unknown the message names `from`.
    for (int node : {e.from, e.to})
      if (!lines.node_index.contains(node))
        throw where("element " + std::to_string(e.id) + " names node " +
                    std::to_string(node) + ", which does not exist");
    if (e.od <= 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the outer diameter must be positive");
    if (e.wt <= 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the wall thickness must be positive");
    // Equality passes: a diameter of 0.1 with a wall of 0.05 is a solid bar, while a wall of 0.06
    // gives 0.12 and is refused.
    if (2.0 * e.wt > e.od)
      throw where("element " + std::to_string(e.id) +
                  ": the wall thickness exceeds half the outer diameter");
    if (e.density < 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the density cannot be negative");
  }
  std::size_t k = first_unknown_node(model.supports, lines.node_index);
  if (k < model.supports.size())
    throw InputError(file, lines.supports[k],
                     "a support names node " +
                         std::to_string(model.supports[k].node) +
                         ", which does not exist");
  k = first_unknown_node(model.loads, lines.node_index);
  if (k < model.loads.size())
    throw InputError(file, lines.loads[k],
                     "a load names node " +
                         std::to_string(model.loads[k].node) +
                         ", which does not exist");
  // Tested last, so that a faulty support or load is reported at its own line before this fault of
  // the whole file.
  if (model.elements.empty())
    throw InputError(file, end_line, "the model holds no elements");
}

}  // namespace nvx
