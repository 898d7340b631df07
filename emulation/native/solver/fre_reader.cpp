// Reader of the fre deck (PipeStress input).
#include <cmath>
#include <cstdio>
#include <map>

#include "nvx_crc32.h"
#include "readers.h"
#include "records.h"

namespace nvx {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFoot = 0.3048;
constexpr double kInch = 0.0254;
constexpr double kPoundPerCubicFoot = 16.018463373960138;
constexpr double kPoundForce = 4.4482216152605;

struct FreOptions {
  int max_field = 0;
  int rotation = 0;
  bool imperial = false;
  bool inline_restraints = true;
  bool inline_dlcs = true;
  bool inline_indi = true;
};

FreOptions read_options(Cursor &cursor) {
  static const char *keys[] = {"MAXFIELD", "ROTATION", "UNITS",
                               "RESTRAINTS", "DLCS", "INDI"};
  FreOptions options;
  for (int i = 0; i < 6; ++i) {
    Line line = cursor.expect("OPTION", 3);
    std::string_view key = line.tokens[1];
    std::string_view value = line.tokens[2];
    if (key != keys[i])
      throw InputError(cursor.file(), line.number,
                       std::string("expected the option ") + keys[i] +
                           ", found '" + std::string(key) +
                           "' (six options, in order)");
    auto bad = [&]() {
      return InputError(cursor.file(), line.number,
                        "invalid value '" + std::string(value) +
                            "' for the option " + std::string(key));
    };
    auto placement = [&]() {
      if (value == "INLINE") return true;
      if (value == "SECTION") return false;
      throw bad();
    };
    if (i == 0) {
      if (value.find_first_not_of("0123456789") != std::string_view::npos ||
          value.size() > 6)
        throw bad();
      options.max_field = std::stoi(std::string(value));
      if (options.max_field < 1) throw bad();
    } else if (i == 1) {
      if (value != "0" && value != "1" && value != "2") throw bad();
      options.rotation = value[0] - '0';
    } else if (i == 2) {
      if (value != "SI" && value != "IMPERIAL") throw bad();
      options.imperial = value == "IMPERIAL";
    } else if (i == 3) {
      options.inline_restraints = placement();
    } else if (i == 4) {
      options.inline_dlcs = placement();
    } else {
      options.inline_indi = placement();
    }
  }
  return options;
}

struct Indicator {
  std::string code;
  int connections;
  int line;
};

const char *indicator_code(int connections) {
  if (connections == 0) return "I";
  if (connections == 1) return "E";
  if (connections == 2) return "R";
  return "T";
}

void check_indicators(const std::string &file, const Model &model,
                      const std::map<int, Indicator> &indicators,
                      const std::map<int, int> &node_lines) {
  std::map<int, int> connections;
  for (const Node &n : model.nodes) connections[n.id] = 0;
  for (const Element &e : model.elements) {
    ++connections[e.from];
    if (e.to != e.from) ++connections[e.to];
  }
  for (const auto &[node, indicator] : indicators) {
    auto found = connections.find(node);
    if (found == connections.end())
      throw InputError(file, indicator.line,
                       "an indicator names node " + std::to_string(node) +
                           ", which does not exist");
    if (indicator.connections != found->second ||
        indicator.code != indicator_code(found->second))
      throw InputError(file, indicator.line,
                       "the indicator of node " + std::to_string(node) +
                           " says " + indicator.code + " " +
                           std::to_string(indicator.connections) +
                           ", the elements give " +
                           indicator_code(found->second) + " " +
                           std::to_string(found->second));
  }
  for (const Node &n : model.nodes)
    if (!indicators.count(n.id))
      throw InputError(file, node_lines.at(n.id),
                       "node " + std::to_string(n.id) +
                           " has no INDI record (every node needs one)");
}

void convert_fre_units(Model &model, const FreOptions &options) {
  double angle = options.rotation == 1   ? kPi / 180.0
                 : options.rotation == 2 ? 1e-3
                                         : 1.0;
  for (Support &s : model.supports) s.angle *= angle;
  if (!options.imperial) return;
  for (Node &n : model.nodes) {
    n.x *= kFoot;
    n.y *= kFoot;
    n.z *= kFoot;
  }
  for (Element &e : model.elements) {
    e.od *= kInch;
    e.wt *= kInch;
    e.density *= kPoundPerCubicFoot;
  }
  for (Load &l : model.loads) {
    l.fx *= kPoundForce;
    l.fy *= kPoundForce;
    l.fz *= kPoundForce;
  }
}

}  // namespace

Model read_fre(const std::string &path) {
  std::string content = read_file(path);
  Cursor cursor(path, content);
  if (cursor.done()) throw InputError(path, 0, "the deck is empty");
  int version = check_version(cursor, cursor.next(), "NORVEX-FRE", 2);
  FreOptions options = read_options(cursor);
  LineSplitter all_lines(content);
  for (TextLine line; all_lines.next(line);)
    if (line.text.size() > static_cast<std::size_t>(options.max_field))
      throw InputError(path, line.number,
                       "the line is " + std::to_string(line.text.size()) +
                           " characters long; MAXFIELD is " +
                           std::to_string(options.max_field));

  Model model;
  std::map<int, int> node_lines, support_lines, load_lines;
  std::map<int, Indicator> indicators;
  model.version = version;
  read_module(cursor, model);
  // Version 2: an optional MATERIAL record right after MODULE.
  if (version >= 2 && !cursor.done() && cursor.peek().tokens[0] == "MATERIAL")
    model.material = read_material(cursor, cursor.next());

  auto take_support = [&](const Line &line) {
    Support support = read_support(cursor, line);
    support_lines.emplace(support.node, line.number);
    model.supports.push_back(support);
    return support.node;
  };
  auto take_load = [&](const Line &line) {
    Load load = read_load(cursor, line);
    load_lines.emplace(load.node, line.number);
    model.loads.push_back(load);
    return load.node;
  };
  auto take_indicator = [&](const Line &line) {
    cursor.check_fields(line, 4);
    int node = parse_int(cursor, line, 1, "a node id");
    int connections = parse_int(cursor, line, 3, "a connection count");
    if (!indicators.emplace(node, Indicator{std::string(line.tokens[2]),
                                            connections, line.number})
             .second)
      throw InputError(path, line.number,
                       "node " + std::to_string(node) +
                           " has more than one indicator");
    return node;
  };

  // Node block, with the inline records after their node.
  int count = parse_count(cursor, cursor.expect("NODES", 2));
  for (int i = 0; i < count; ++i) {
    Line node_line = cursor.expect("NODE", 5);
    Node node = read_node(cursor, node_line);
    add_node(path, node_line, node, model, node_lines);
    int stage = 0;  // restraints, then loads, then the indicator
    while (!cursor.done()) {
      const Line &line = cursor.peek();
      std::string_view keyword = line.tokens[0];
      int record_stage;
      bool inline_option;
      if (keyword == "RESTRAINT") {
        record_stage = 0;
        inline_option = options.inline_restraints;
      } else if (keyword == "DLC") {
        record_stage = 1;
        inline_option = options.inline_dlcs;
      } else if (keyword == "INDI" && line.tokens.size() != 2) {
        record_stage = 2;
        inline_option = options.inline_indi;
      } else {
        break;
      }
      if (!inline_option)
        throw InputError(path, line.number,
                         std::string(keyword) +
                             " record in the node block, but the deck puts "
                             "them in their own section");
      if (record_stage < stage)
        throw InputError(path, line.number,
                         std::string(keyword) +
                             " record out of order after node " +
                             std::to_string(node.id));
      stage = record_stage;
      int owner = record_stage == 0   ? take_support(line)
                  : record_stage == 1 ? take_load(line)
                                      : take_indicator(line);
      if (owner != node.id)
        throw InputError(path, line.number,
                         "inline " + std::string(keyword) +
                             " record for node " + std::to_string(owner) +
                             " after node " + std::to_string(node.id));
      cursor.next();
    }
  }

  count = parse_count(cursor, cursor.expect("ELEMENTS", 2));
  for (int i = 0; i < count; ++i)
    model.elements.push_back(read_element(cursor, cursor.expect("ELEM", 7)));

  auto section = [&](const char *header, const char *keyword,
                     std::size_t fields, auto take) {
    int n = parse_count(cursor, cursor.expect(header, 2));
    for (int i = 0; i < n; ++i) take(cursor.expect(keyword, fields));
  };
  if (!options.inline_restraints)
    section("RESTRAINTS", "RESTRAINT", 4, take_support);
  if (!options.inline_dlcs) section("DLCS", "DLC", 5, take_load);
  if (!options.inline_indi) section("INDI", "INDI", 4, take_indicator);

  // Checksum of every byte before the END line.
  if (cursor.done())
    throw InputError(path, cursor.last_number(),
                     "the deck ends without its END record (truncated?)");
  const Line end = cursor.peek();  // the cursor moves on past END below
  if (end.tokens[0] != "END") {
    std::string keyword(end.tokens[0]);
    bool misplaced = keyword == "RESTRAINT" || keyword == "DLC" ||
                     keyword == "INDI" || keyword == "RESTRAINTS" ||
                     keyword == "DLCS";
    throw InputError(path, end.number,
                     misplaced ? keyword + " record outside the place the "
                                           "deck's OPTIONS give it"
                               : "expected END, found '" + keyword + "'");
  }
  cursor.check_fields(end, 2);
  std::uint32_t crc = crc32_update(
      0, reinterpret_cast<const unsigned char *>(content.data()), end.offset);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08X",
                static_cast<unsigned>(crc));
  if (end.tokens[1] != expected)
    throw InputError(path, end.number,
                     "checksum mismatch: the deck says " +
                         std::string(end.tokens[1]) +
                         ", its content gives " + expected +
                         " (the deck was changed or damaged)");
  expect_end(cursor, 2);

  check_model(path, model, node_lines, support_lines, load_lines, end.number);
  check_indicators(path, model, indicators, node_lines);
  convert_fre_units(model, options);
  return model;
}

}  // namespace nvx
