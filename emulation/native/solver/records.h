// Records the fre deck and the Aster input share, and the checks of a whole
// model once it is read.
#pragma once

#include <vector>

#include "id_map.h"
#include "model.h"
#include "text_input.h"

namespace nvx {

// Where the records of a model were read, for the checks that follow.
struct RecordLines {
  IdMap node_index;           // node id -> its index in model.nodes
  std::vector<int> nodes;     // line of each node, as model.nodes
  std::vector<int> supports;  // line of each support, as model.supports
  std::vector<int> loads;     // line of each load, as model.loads
};

void read_module(Cursor &cursor, Model &model);
Node read_node(const Cursor &cursor, const Line &line);
Element read_element(const Cursor &cursor, const Line &line);
Support read_support(const Cursor &cursor, const Line &line);
Load read_load(const Cursor &cursor, const Line &line);
// `MATERIAL <young> <poisson> <alpha> <reference> <contents-density>`.
Material read_material(const Cursor &cursor, const Line &line);

// Each reads a record into the model and notes its line; it returns the
// node id the record names.
int add_node(const Cursor &cursor, const Line &line, Model &model,
             RecordLines &lines);
int add_support(const Cursor &cursor, const Line &line, Model &model,
                RecordLines &lines);
int add_load(const Cursor &cursor, const Line &line, Model &model,
             RecordLines &lines);

// Checks ids and element properties once the whole model is read; a fault
// of the whole model names `end_line`, where the reader found it.
void check_model(const std::string &file, const Model &model,
                 const RecordLines &lines, int end_line);

}  // namespace nvx
