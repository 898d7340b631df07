// Reader of the thf file (thermal input).
#include "id_map.h"
#include "readers.h"
#include "text_input.h"

namespace nvx {

// Reads the records in file order into a Thermal that starts from the model's own expansion
// coefficient. Malformed input throws an InputError, while a record for an element the model lacks
// only adds a warning.
Thermal read_thf(const std::string &path, const Model &model,
                 std::vector<std::string> &warnings) {
  std::string content = read_file(path);
  Cursor cursor(path, content);
  if (cursor.done()) throw InputError(path, 0, "the thermal file is empty");
  int version = check_version(cursor, cursor.next(), "NORVEX-THF", 2);
  Thermal thermal;
  // Stays in force when the file has no ALPHA record; alpha_given tells the two cases apart.
  thermal.alpha = model.material.alpha;
  thermal.present = true;
  thermal.file = path;
  IdMap elements;  // element id -> its index in model.elements
  for (std::size_t k = 0; k < model.elements.size(); ++k)
    elements.insert(model.elements[k].id, static_cast<int>(k));
  // One flag per model element, by index rather than id, to catch a second record for the same
  // element.
  std::vector<bool> given(model.elements.size());
  std::vector<ElementValues::value_type> rises;
  bool seen_alpha = false, seen_dt = false;
  while (!cursor.done() && cursor.peek().tokens[0] != "END") {
    Line line = cursor.next();
    if (line.tokens[0] == "ALPHA") {
      cursor.check_fields(line, 2);
      // Testing seen_dt as well keeps ALPHA ahead of the temperature records.
      if (seen_alpha || seen_dt)
        throw InputError(path, line.number,
                         "ALPHA may appear once, before the DT and TEMP "
                         "records");
      seen_alpha = true;
      thermal.alpha_given = true;
      thermal.alpha = parse_real(cursor, line, 1, "the expansion coefficient");
      if (thermal.alpha < 0.0)
        throw InputError(path, line.number,
                         "the expansion coefficient cannot be negative");
    } else if (line.tokens[0] == "DT" ||
               (line.tokens[0] == "TEMP" && version >= 2)) {
      // DT: difference from the installation temperature; TEMP: the
      // element's temperature, both in kelvin.
      cursor.check_fields(line, 3);
      // Set before the element is looked up, so even a record that is later ignored rules out a
      // following ALPHA.
      seen_dt = true;
      bool absolute = line.tokens[0] == "TEMP";
      int element = parse_int(cursor, line, 1, "an element id");
      double dt = parse_real(cursor, line, 2,
                             absolute ? "the temperature"
                                      : "the temperature difference");
      if (absolute) {
        if (dt <= 0.0)
          throw InputError(path, line.number,
                           "a temperature is in kelvin and must be positive");
        // From here on both record kinds hold a difference: with a reference of 293, TEMP 353
        // becomes 60, the same as DT 60.
        dt -= model.material.reference;
      }
      int index = elements.find(element);
      // Unknown elements leave before the duplicate check, so repeated records for one of them
      // each give a warning and no error.
      if (index < 0) {
        warnings.push_back("thermal file line " + std::to_string(line.number) +
                           " names element " + std::to_string(element) +
                           ", which the model does not hold; ignored");
        continue;
      }
      if (given[index])
        throw InputError(path, line.number,
                         "element " + std::to_string(element) +
                             " has more than one DT or TEMP record");
      given[index] = true;
      rises.emplace_back(element, dt);
    } else {
      // A TEMP record in a version 1 file also ends here.
      throw InputError(path, line.number,
                       "unknown record '" + std::string(line.tokens[0]) +
                           "'");
    }
  }
  // The loop also stops when the lines run out, so a file without END is left for this call to
  // deal with.
  expect_end(cursor, 1);
  // The pairs carry element ids, not model indexes, in the order of the file.
  thermal.dt = ElementValues(std::move(rises));
  return thermal;
}

}  // namespace nvx
