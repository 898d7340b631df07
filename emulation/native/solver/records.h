// Records the fre deck and the Aster input share, and the checks of a whole
// model once it is read.
#pragma once

#include <map>

#include "model.h"
#include "text_input.h"

namespace nvx {

void read_module(Cursor &cursor, Model &model);
Node read_node(const Cursor &cursor, const Line &line);
Element read_element(const Cursor &cursor, const Line &line);
Support read_support(const Cursor &cursor, const Line &line);
Load read_load(const Cursor &cursor, const Line &line);
// `MATERIAL <young> <poisson> <alpha> <reference> <contents-density>`.
Material read_material(const Cursor &cursor, const Line &line);

void add_node(const std::string &file, const Line &line, const Node &node,
              Model &model, std::map<int, int> &node_lines);

// Checks ids and element properties once the whole model is read; a fault
// of the whole model names `end_line`, where the reader found it.
void check_model(const std::string &file, const Model &model,
                 const std::map<int, int> &node_lines,
                 const std::map<int, int> &support_lines,
                 const std::map<int, int> &load_lines, int end_line);

}  // namespace nvx
