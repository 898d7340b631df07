// Reader of the Aster input.
#include "readers.h"
#include "records.h"

namespace nvx {

// The head comes in a fixed order, the records after it in any order up to END. Checks that need
// the whole model therefore wait for check_model, which gets the line numbers gathered in `lines`
// for its messages.
Model read_aster(const std::string &path) {
  std::string content = read_file(path);
  Cursor cursor(path, content);
  if (cursor.done()) throw InputError(path, 0, "the input is empty");
  int version = check_version(cursor, cursor.next(), "NORVEX-ASTER", 2);
  Model model;
  model.version = version;
  read_module(cursor, model);
  Line keep = cursor.expect("KEEP-DISTANT", 2);
  if (keep.tokens[1] != "0" && keep.tokens[1] != "1")
    throw InputError(path, keep.number, "KEEP-DISTANT must be 0 or 1");
  model.keep_distant = keep.tokens[1] == "1";

  RecordLines lines;
  while (!cursor.done() && cursor.peek().tokens[0] != "END") {
    Line line = cursor.next();
    std::string_view keyword = line.tokens[0];
    if (keyword == "NODE") {
      add_node(cursor, line, model, lines);
    } else if (keyword == "ELEM") {
      model.elements.push_back(read_element(cursor, line));
    } else if (keyword == "SUPPORT") {
      add_support(cursor, line, model, lines);
    } else if (keyword == "MATERIAL" && version >= 2) {
      // A version 1 file does not get here: its MATERIAL falls through to the unknown-record error
      // below.
      if (model.material.given)
        throw InputError(path, line.number, "MATERIAL may appear once");
      model.material = read_material(cursor, line);
    } else if (keyword == "LOAD") {
      add_load(cursor, line, model, lines);
    } else {
      throw InputError(path, line.number,
                       "unknown record '" + std::string(keyword) + "'");
    }
  }
  // Taken while the cursor still stands at END; when the input ran out first, the last line's
  // number serves instead.
  int end_line = cursor.done() ? cursor.last_number() : cursor.peek().number;
  expect_end(cursor, 1);
  check_model(path, model, lines, end_line);
  return model;
}

}  // namespace nvx
