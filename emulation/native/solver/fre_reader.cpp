// Reader of the fre deck (PipeStress input).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format_rules.h"
#include "id_map.h"
#include "nvx_crc32.h"
#include "readers.h"
#include "records.h"

namespace nvx {
namespace {

// The unit factors are the format rules' (generated from the rules file).
using rules::kDegree;
using rules::kFoot;
using rules::kInch;
using rules::kMilliradian;
using rules::kPoundForce;
using rules::kPoundPerCubicFoot;

// The deck's six options. `rotation` is 0 for angles in radians, 1 for degrees and 2 for
// milliradians; an inline flag says whether those records follow their node or stand in a section
// of their own.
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
  // The position i decides both the key expected and the branch that reads the value, so `keys`
  // and the branches below must keep the same order.
  for (int i = 0; i < 6; ++i) {
    Line line = cursor.expect("OPTION", 3);
    std::string_view key = line.tokens[1];
    std::string_view value = line.tokens[2];
    if (key != keys[i])
      throw InputError(cursor.file(), line.number,
                       std::string("expected the option ") + keys[i] +
                           ", found '" + std::string(key) +
                           "' (six options, in order)");
    // Returns the error rather than throwing it, so that the throw stays visible where a value is
    // refused.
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
      // Digits only, so a sign is refused, and at most six of them, which keeps std::stoi within
      // an int. Leading zeros pass: 000080 is 80, while 000 fails the test for at least 1.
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

// `code` is a view, not a copy, so the text it points into must outlive the record. The line
// number is kept because the check comes long after the reading.
struct Indicator {
  int node;
  std::string_view code;
  int connections;
  int line;
};

// The INDI records, in the order read, and where each node's is.
struct Indicators {
  std::vector<Indicator> records;
  IdMap index;  // node id -> its record
};

// The code follows from the number of elements at a node; three or more all give T.
const char *indicator_code(int connections) {
  if (connections == 0) return "I";
  if (connections == 1) return "E";
  if (connections == 2) return "R";
  return "T";
}

// Each indicator against the elements, in order of node id; then every node
// must have one. Runs after check_model, which found every element's nodes.
void check_indicators(const std::string &file, const Model &model,
                      const Indicators &indicators, const RecordLines &lines) {
  std::vector<int> connections(model.nodes.size(), 0);
  for (const Element &e : model.elements) {
    // The index is used without a test because check_model has already found both ends. An element
    // with both ends on one node counts once there. Elements 10-20 and 20-30 give 1, 2, 1 for
    // nodes 10, 20, 30, so the codes must be E, R, E.
    ++connections[lines.node_index.find(e.from)];
    if (e.to != e.from) ++connections[lines.node_index.find(e.to)];
  }
  std::vector<const Indicator *> by_node;
  by_node.reserve(indicators.records.size());
  for (const Indicator &indicator : indicators.records)
    by_node.push_back(&indicator);
  // Sorting makes the lowest faulty node id the one reported, whatever order the deck has. Ids are
  // unique, since take_indicator refuses a second record for a node, so the result does not depend
  // on how the sort treats ties.
  std::sort(by_node.begin(), by_node.end(),
            [](const Indicator *a, const Indicator *b) {
              return a->node < b->node;
            });
  for (const Indicator *indicator : by_node) {
    int node = indicator->node;
    int index = lines.node_index.find(node);
    if (index < 0)
      throw InputError(file, indicator->line,
                       "an indicator names node " + std::to_string(node) +
                           ", which does not exist");
    int found = connections[index];
    // Count and code must both agree: a node where one element ends needs E 1, and neither R 1 nor
    // E 2 passes.
    if (indicator->connections != found ||
        indicator->code != indicator_code(found))
      throw InputError(file, indicator->line,
                       "the indicator of node " + std::to_string(node) +
                           " says " + std::string(indicator->code) + " " +
                           std::to_string(indicator->connections) +
                           ", the elements give " + indicator_code(found) +
                           " " + std::to_string(found));
  }
  for (std::size_t k = 0; k < model.nodes.size(); ++k)
    if (!indicators.index.contains(model.nodes[k].id))
      throw InputError(file, lines.nodes[k],
                       "node " + std::to_string(model.nodes[k].id) +
                           " has no INDI record (every node needs one)");
}

// Multiplies in place, so it must run exactly once on a model. Angles follow the ROTATION option
// even in an SI deck. In an imperial deck coordinates are in feet but diameter and wall thickness
// in inches, hence the two length factors. The material is left as it was read.
void convert_fre_units(Model &model, const FreOptions &options) {
  double angle = options.rotation == 1   ? kDegree
                 : options.rotation == 2 ? kMilliradian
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

// A deck being read: the cursor, the model it fills and the lines of its
// records, and the indicators, which are checked once the model is whole.
struct Deck {
  Deck(const std::string &path, const std::string &content)
      : path(path), content(content), cursor(path, content) {}
  // References, not copies: the caller's path and content must live as long as the Deck.
  const std::string &path;
  const std::string &content;
  Cursor cursor;
  FreOptions options;
  Model model;
  RecordLines lines;
  Indicators indicators;

  // The three take methods share one signature and return the node id, so that read_blocks can
  // pass them as member pointers and read_inline_records can compare the owner.
  int take_support(const Line &line) {
    return add_support(cursor, line, model, lines);
  }
  int take_load(const Line &line) { return add_load(cursor, line, model, lines); }
  int take_indicator(const Line &line) {
    // An inline record arrives by peek(), not through expect() with its field count, so the fields
    // are checked here before any is used.
    cursor.check_fields(line, 4);
    int node = parse_int(cursor, line, 1, "a node id");
    int connections = parse_int(cursor, line, 3, "a connection count");
    // The position the record is about to get. The index is filled first, so a duplicate is
    // refused before the list grows.
    int index = static_cast<int>(indicators.records.size());
    if (!indicators.index.insert(node, index))
      throw InputError(path, line.number,
                       "node " + std::to_string(node) +
                           " has more than one indicator");
    indicators.records.push_back(
        {node, line.tokens[2], connections, line.number});
    return node;
  }
};

// The version, the options (every line within MAXFIELD), the module and,
// in version 2, an optional MATERIAL record right after it.
void read_head(Deck &deck) {
  Cursor &cursor = deck.cursor;
  if (cursor.done()) throw InputError(deck.path, 0, "the deck is empty");
  deck.model.version = check_version(cursor, cursor.next(), "NORVEX-FRE", 2);
  deck.options = read_options(cursor);
  // A second pass from the top of the text, because the limit is known only after the version and
  // option lines have been read. A line exactly as long as MAXFIELD passes: with 80, a line of 81
  // characters is refused.
  LineSplitter all_lines(deck.content);
  for (TextLine line; all_lines.next(line);)
    if (line.text.size() > static_cast<std::size_t>(deck.options.max_field))
      throw InputError(deck.path, line.number,
                       "the line is " + std::to_string(line.text.size()) +
                           " characters long; MAXFIELD is " +
                           std::to_string(deck.options.max_field));
  read_module(cursor, deck.model);
  // In version 1 a MATERIAL record is left unread, and read_blocks then meets it where NODES must
  // stand.
  if (deck.model.version >= 2 && !cursor.done() &&
      cursor.peek().tokens[0] == "MATERIAL")
    deck.model.material = read_material(cursor, cursor.next());
}

// The records after a node: restraints, then loads, then its indicator,
// each only where the options put it inline.
void read_inline_records(Deck &deck, int node) {
  Cursor &cursor = deck.cursor;
  const FreOptions &options = deck.options;
  // The stage may stay or rise but not fall, so a node can have several restraints followed by
  // several loads, while RESTRAINT, DLC, RESTRAINT fails at the third record.
  int stage = 0;
  while (!cursor.done()) {
    // Only peeked at: the line that ends the block belongs to the caller. The cursor moves on at
    // the foot of the loop, once the record has been taken and its keyword is no longer needed.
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
      // Reached only when the line does not have two fields: INDI 12 is the header of a section
      // and ends the block, INDI 10 E 1 is a record.
      record_stage = 2;
      inline_option = options.inline_indi;
    } else {
      return;
    }
    if (!inline_option)
      throw InputError(deck.path, line.number,
                       std::string(keyword) +
                           " record in the node block, but the deck puts "
                           "them in their own section");
    if (record_stage < stage)
      throw InputError(deck.path, line.number,
                       std::string(keyword) + " record out of order after node " +
                           std::to_string(node));
    stage = record_stage;
    int owner = record_stage == 0   ? deck.take_support(line)
                : record_stage == 1 ? deck.take_load(line)
                                    : deck.take_indicator(line);
    // The record repeats its node id, which must be that of the node just read; a record for
    // another node is refused even if that node exists.
    if (owner != node)
      throw InputError(deck.path, line.number,
                       "inline " + std::string(keyword) + " record for node " +
                           std::to_string(owner) + " after node " +
                           std::to_string(node));
    cursor.next();
  }
}

// The node block, the element block and the sections the options ask for.
void read_blocks(Deck &deck) {
  Cursor &cursor = deck.cursor;
  // The counts drive the reading. If a count is too low, the surplus record is met by the next
  // expect() or by read_end; if too high, expect() meets some other record.
  int count = parse_count(cursor, cursor.expect("NODES", 2));
  for (int i = 0; i < count; ++i)
    read_inline_records(
        deck, add_node(cursor, cursor.expect("NODE", 5), deck.model, deck.lines));
  count = parse_count(cursor, cursor.expect("ELEMENTS", 2));
  for (int i = 0; i < count; ++i)
    deck.model.elements.push_back(read_element(cursor, cursor.expect("ELEM", 7)));
  // The id that `take` returns is dropped here: in a section, unlike a node block, records may
  // name nodes in any order.
  auto section = [&](const char *header, const char *keyword,
                     std::size_t fields, int (Deck::*take)(const Line &)) {
    int n = parse_count(cursor, cursor.expect(header, 2));
    for (int i = 0; i < n; ++i) (deck.*take)(cursor.expect(keyword, fields));
  };
  // The sections that are present come in this order: restraints, loads, indicators.
  if (!deck.options.inline_restraints)
    section("RESTRAINTS", "RESTRAINT", 4, &Deck::take_support);
  if (!deck.options.inline_dlcs) section("DLCS", "DLC", 5, &Deck::take_load);
  if (!deck.options.inline_indi) section("INDI", "INDI", 4, &Deck::take_indicator);
}

// The END record and the checksum of every byte before it; nothing after.
// Returns END's line number.
int read_end(Deck &deck) {
  Cursor &cursor = deck.cursor;
  if (cursor.done())
    throw InputError(deck.path, cursor.last_number(),
                     "the deck ends without its END record (truncated?)");
  const Line end = cursor.peek();  // the cursor moves on past END below
  if (end.tokens[0] != "END") {
    std::string keyword(end.tokens[0]);
    // These keywords are known but stand where the options do not allow them, or exceed their
    // count, so they get a message of their own.
    bool misplaced = keyword == "RESTRAINT" || keyword == "DLC" ||
                     keyword == "INDI" || keyword == "RESTRAINTS" ||
                     keyword == "DLCS";
    throw InputError(deck.path, end.number,
                     misplaced ? keyword + " record outside the place the "
                                           "deck's OPTIONS give it"
                               : "expected END, found '" + keyword + "'");
  }
  cursor.check_fields(end, 2);
  // Runs over the raw bytes up to the offset of END, so a change to spacing or line ends also
  // alters the sum.
  std::uint32_t crc = crc32_update(
      0, reinterpret_cast<const unsigned char *>(deck.content.data()),
      end.offset);
  char expected[16];
  // Compared as text, so the deck must write eight upper-case digits with leading zeros: a sum of
  // 1A2B is 00001A2B.
  std::snprintf(expected, sizeof expected, "%08X", static_cast<unsigned>(crc));
  if (end.tokens[1] != expected)
    throw InputError(deck.path, end.number,
                     "checksum mismatch: the deck says " +
                         std::string(end.tokens[1]) + ", its content gives " +
                         expected + " (the deck was changed or damaged)");
  expect_end(cursor, 2);
  return end.number;
}

}  // namespace

Model read_fre(const std::string &path) {
  const std::string content = read_file(path);
  Deck deck(path, content);
  read_head(deck);
  read_blocks(deck);
  // The checksum comes before the checks of the model, so a damaged deck that still parses is
  // reported as damaged and not as a modelling mistake.
  const int end = read_end(deck);
  check_model(path, deck.model, deck.lines, end);
  check_indicators(path, deck.model, deck.indicators, deck.lines);
  // Comes last, so the checks see the numbers as the deck wrote them.
  convert_fre_units(deck.model, deck.options);
  // The model is a member of `deck`, which a plain return would copy.
  return std::move(deck.model);
}

}  // namespace nvx
