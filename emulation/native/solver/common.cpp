/*
 * Reads a model of nodes, elements, supports and loads from one of two text formats, analyses it
 * and writes a results file. Both readers walk the file through a Cursor, which skips blank and
 * comment lines, and check references after the last record. The analysis solves no stiffness
 * system: half of each element's weight goes to each end, and every node's load goes to the
 * nearest support along the elements. A thermal file is read after the model because its records
 * are matched against the element ids. Errors travel as exceptions to solver_main, which turns
 * them into exit codes, while warnings collect in one list.
 */
#include "common.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <queue>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "nvx_crc32.h"

namespace nvx {
namespace {

constexpr double kGravity = 9.80665;
constexpr double kPi = 3.14159265358979323846;
// These factors turn feet, inches, pounds per cubic foot and pounds-force into metres, kilograms
// per cubic metre and newtons. The analysis works in SI units throughout.
constexpr double kFoot = 0.3048;
constexpr double kInch = 0.0254;
constexpr double kPoundPerCubicFoot = 16.018463373960138;
constexpr double kPoundForce = 4.4482216152605;
// In metres, and compared after any conversion of units.
constexpr double kZeroLength = 1e-9;

// ---------------------------------------------------------------------------
// Lines and tokens
// ---------------------------------------------------------------------------

struct Line {
  int number;
  // The fre checksum covers the bytes before the END line, so this offset has to count the raw
  // content, carriage returns included.
  std::size_t offset;  // byte offset of the line's start in the file
  std::string text;    // without the line end
  std::vector<std::string> tokens;
};

std::string read_file(const std::string &path) {
  // Binary mode keeps the bytes as they are on disk, which the line offsets and the checksum
  // depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw IoError("cannot read " + path);
  return content.str();
}

// Runs of spaces and tabs count as one separator, and leading or trailing ones give no token. A
// token is therefore never empty, and a blank line gives an empty list.
std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::vector<Line> split_lines(const std::string &file,
                              const std::string &content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  int number = 1;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = content.size();
    std::string text = content.substr(start, end - start);
    // Accepts files with CRLF line ends. The carriage return leaves the text but stays counted in
    // the offsets, because start moves on from the newline's position in the content.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (char c : text) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and
      // would fail the first comparison.
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x80 || (u < 0x20 && c != '\t'))
        throw InputError(file, number, "the line holds a character that is "
                                       "not printable ASCII");
    }
    lines.push_back({number, start, text, split(text)});
    start = end + 1;
    ++number;
  }
  return lines;
}

// Looking at the first character is valid because the tokens that split() returns hold at least
// one.
bool is_blank_or_comment(const Line &line) {
  return line.tokens.empty() || line.tokens[0][0] == '#';
}

// Walks the meaningful lines of a file.
class Cursor {
 public:
  Cursor(std::string file, std::vector<Line> lines)
      : file_(std::move(file)), lines_(std::move(lines)) {
    // From here on index_ stands on a meaningful line or at the end. peek() and done() rely on
    // that, and next() restores it.
    skip();
  }

  const std::string &file() const { return file_; }
  bool done() const { return index_ >= lines_.size(); }
  const Line &peek() const { return lines_[index_]; }
  const Line &next() {
    // The reference points into lines_, which does not change after construction, so callers may
    // keep it while they read further records. Calling this at the end of the file would read past
    // the list, so done() has to be checked first.
    const Line &line = lines_[index_++];
    skip();
    return line;
  }
  // The next record, which must start with `keyword` and have `count` fields
  // (keyword included).
  const Line &expect(const std::string &keyword, std::size_t count) {
    // Running out of lines is reported at the last line of the file, as there is no record to
    // point at.
    if (done())
      throw InputError(file_, last_number(),
                       "the input ends where a " + keyword +
                           " record is expected (truncated file?)");
    const Line &line = peek();
    if (line.tokens[0] != keyword)
      throw InputError(file_, line.number,
                       "expected a " + keyword + " record, found '" +
                           line.tokens[0] + "'");
    // The fields are counted before the cursor moves, so a caller that gets the returned line can
    // index its tokens without further checks.
    check_fields(line, count);
    return next();
  }
  void check_fields(const Line &line, std::size_t count) const {
    // The count includes the keyword, while the message leaves it out: a NODE record is checked
    // against 5 and reported as taking 4 fields.
    if (line.tokens.size() != count)
      throw InputError(file_, line.number,
                       line.tokens[0] + " takes " + std::to_string(count - 1) +
                           " field(s), found " +
                           std::to_string(line.tokens.size() - 1));
  }
  // Counts comment and blank lines too, and gives 0 for a file without lines, which solver_main
  // prints without a line number.
  int last_number() const {
    return lines_.empty() ? 0 : lines_.back().number;
  }
  const std::vector<Line> &lines() const { return lines_; }

 private:
  void skip() {
    while (index_ < lines_.size() && is_blank_or_comment(lines_[index_]))
      ++index_;
  }
  std::string file_;
  std::vector<Line> lines_;
  std::size_t index_ = 0;
};

// ---------------------------------------------------------------------------
// Numbers in the invariant format
// ---------------------------------------------------------------------------

bool invariant_real_syntax(const std::string &text) {
  // Accepts an optional sign, digits with at most one decimal point and an optional exponent. "5",
  // "5.", ".5" and "-1e+3" pass; ".", "1e" and "1,5" do not. Words such as "inf" and "nan", which
  // from_chars would take, fail for want of digits.
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point share one count, so either side may be empty but not both.
  std::size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over after the number, such as a unit, makes the text invalid.
  return i == n;
}

double parse_real(const Cursor &cursor, const Line &line, std::size_t field,
                  const char *what) {
  const std::string &text = line.tokens[field];
  // The syntax is checked first because from_chars stops quietly at the first character it cannot
  // use: "1,5" would be read as 1.
  if (!invariant_real_syntax(text)) {
    std::string hint = text.find(',') != std::string::npos
                           ? " (a decimal comma? numbers use the invariant "
                             "format with a decimal point)"
                           : " (numbers use the invariant format)";
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is not a valid number for " +
                         what + hint);
  }
  const char *begin = text.c_str();
  // from_chars accepts a leading minus but not a leading plus.
  if (*begin == '+') ++begin;
  double value = 0.0;
  auto result = std::from_chars(begin, text.c_str() + text.size(), value);
  // Only the range is left to check here. A number such as 1e999 has valid syntax but does not fit
  // a double.
  if (result.ec != std::errc() || !std::isfinite(value))
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is out of range for " + what);
  return value;
}

int parse_int(const Cursor &cursor, const Line &line, std::size_t field,
              const char *what) {
  const std::string &text = line.tokens[field];
  const char *begin = text.c_str();
  if (*begin == '+') ++begin;
  int value = 0;
  auto result = std::from_chars(begin, text.c_str() + text.size(), value);
  // Tested before the general failure so that a number too large for an int is reported as out of
  // range and not as malformed.
  if (result.ec == std::errc::result_out_of_range)
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is out of range for " + what);
  // The end pointer has to reach the end of the text, which rejects "12a" and "3.0", where
  // from_chars alone would stop after the leading digits.
  if (result.ec != std::errc() || result.ptr != text.c_str() + text.size() ||
      begin == text.c_str() + text.size())
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is not a valid integer for " +
                         what);
  return value;
}

// The count is the field after the keyword. Zero is allowed and gives an empty block.
int parse_count(const Cursor &cursor, const Line &line) {
  int count = parse_int(cursor, line, 1, "a count");
  if (count < 0)
    throw InputError(cursor.file(), line.number, "a count cannot be negative");
  return count;
}

std::string format_real(double value) {
  // Negative zero equals 0.0 as well, so the results never show "-0" for a load that is exactly
  // zero.
  if (value == 0.0) return "0";
  // Ten significant digits with sign, point and exponent stay far below 64 characters, so the
  // result code needs no check. to_chars ignores the locale and writes a decimal point everywhere.
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                              value, std::chars_format::general, 10);
  return std::string(buffer.data(), result.ptr);
}

// ---------------------------------------------------------------------------
// Records shared by both inputs
// ---------------------------------------------------------------------------

void read_module(Cursor &cursor, Model &model) {
  const Line &line = cursor.expect("MODULE", 2);
  if (line.tokens[1] != "Conduvia" && line.tokens[1] != "Framvia")
    throw InputError(cursor.file(), line.number,
                     "unknown module '" + line.tokens[1] +
                         "' (expected Conduvia or Framvia)");
  model.module = line.tokens[1];
}

Node read_node(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 5);
  // The members of a braced list are evaluated from left to right, so the first bad field of the
  // record is the one reported.
  return {parse_int(cursor, line, 1, "a node id"),
          parse_real(cursor, line, 2, "x"), parse_real(cursor, line, 3, "y"),
          parse_real(cursor, line, 4, "z")};
}

Element read_element(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 7);
  // The line number travels with the element because check_model reports problems with its
  // diameter, wall or nodes long after the record was read.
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
  Support support{parse_int(cursor, line, 1, "a node id"), line.tokens[2],
                  parse_real(cursor, line, 3, "the support angle")};
  // The angle field has to be present and valid for each of the three types, as it is parsed
  // before the type is looked at.
  if (support.type != "ANCHOR" && support.type != "REST" &&
      support.type != "GUIDE")
    throw InputError(cursor.file(), line.number,
                     "unknown support type '" + support.type +
                         "' (expected ANCHOR, REST or GUIDE)");
  return support;
}

Load read_load(const Cursor &cursor, const Line &line) {
  cursor.check_fields(line, 5);
  return {parse_int(cursor, line, 1, "a node id"),
          parse_real(cursor, line, 2, "fx"), parse_real(cursor, line, 3, "fy"),
          parse_real(cursor, line, 4, "fz")};
}

// Checks ids and element properties once the whole model is read.
void check_model(const std::string &file, const Model &model,
                 const std::map<int, int> &node_lines,
                 const std::map<int, int> &support_lines,
                 const std::map<int, int> &load_lines) {
  // Runs after reading because a record may name a node that is defined later in the file. The
  // maps take a node id to the line of its first record of that kind.
  std::set<int> elements;
  for (const Element &e : model.elements) {
    // Builds the exception without throwing it, so that the throw stays visible at each check.
    auto where = [&](const std::string &message) {
      return InputError(file, e.line, message);
    };
    if (!elements.insert(e.id).second)
      throw where("element " + std::to_string(e.id) + " is defined twice");
    for (int node : {e.from, e.to})
      if (!node_lines.count(node))
        throw where("element " + std::to_string(e.id) + " names node " +
                    std::to_string(node) + ", which does not exist");
    if (e.od <= 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the outer diameter must be positive");
    if (e.wt <= 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the wall thickness must be positive");
    // Equality is allowed and means a solid bar: with a diameter of 0.1 and a wall of 0.05 the
    // inner diameter is 0.
    if (2.0 * e.wt > e.od)
      throw where("element " + std::to_string(e.id) +
                  ": the wall thickness exceeds half the outer diameter");
    if (e.density < 0.0)
      throw where("element " + std::to_string(e.id) +
                  ": the density cannot be negative");
  }
  // The map is ordered by node id, so with several bad supports the smallest id is reported, which
  // need not be the first in the file.
  for (const auto &[node, line] : support_lines)
    if (!node_lines.count(node))
      throw InputError(file, line, "a support names node " +
                                       std::to_string(node) +
                                       ", which does not exist");
  for (const auto &[node, line] : load_lines)
    if (!node_lines.count(node))
      throw InputError(file, line, "a load names node " +
                                       std::to_string(node) +
                                       ", which does not exist");
  if (model.elements.empty())
    throw InputError(file, 0, "the model holds no elements");
}

void add_node(const std::string &file, const Line &line, const Node &node,
              Model &model, std::map<int, int> &node_lines) {
  // One emplace both tests for a repeated id and records the line. The node joins the model only
  // when its id is new, so ids are unique in what the analysis receives.
  if (!node_lines.emplace(node.id, line.number).second)
    throw InputError(file, line.number,
                     "node " + std::to_string(node.id) + " is defined twice");
  model.nodes.push_back(node);
}

void check_version(const Cursor &cursor, const Line &line,
                   const std::string &magic) {
  // The magic word is compared before the version, so a file of another kind is reported as such
  // and not as an unsupported version.
  if (line.tokens[0] != magic)
    throw InputError(cursor.file(), line.number,
                     "not a " + magic + " file (first line '" + line.text +
                         "')");
  if (line.tokens.size() != 2 || line.tokens[1] != "1")
    throw InputError(cursor.file(), line.number,
                     "unsupported " + magic + " version (this program reads "
                     "version 1)");
}

void expect_end(Cursor &cursor, std::size_t fields) {
  cursor.expect("END", fields);
  // Comments and blank lines after END are accepted, because the cursor has already skipped them.
  if (!cursor.done())
    throw InputError(cursor.file(), cursor.peek().number,
                     "unexpected record after END");
}

// ---------------------------------------------------------------------------
// fre deck
// ---------------------------------------------------------------------------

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
  // The position decides how a value is read, so the branches below have to follow the order of
  // keys.
  for (int i = 0; i < 6; ++i) {
    const Line &line = cursor.expect("OPTION", 3);
    const std::string &key = line.tokens[1];
    const std::string &value = line.tokens[2];
    if (key != keys[i])
      throw InputError(cursor.file(), line.number,
                       std::string("expected the option ") + keys[i] +
                           ", found '" + key + "' (six options, in order)");
    // Returns the exception for the caller to throw, which lets placement() and the branches share
    // one message.
    auto bad = [&]() {
      return InputError(cursor.file(), line.number,
                        "invalid value '" + value + "' for the option " + key);
    };
    auto placement = [&]() {
      if (value == "INLINE") return true;
      if (value == "SECTION") return false;
      throw bad();
    };
    if (i == 0) {
      // Digits only and at most six of them keep stoi from throwing its own exceptions. "000120"
      // is accepted as 120, while "1000000" is refused for its length.
      if (value.find_first_not_of("0123456789") != std::string::npos ||
          value.size() > 6)
        throw bad();
      options.max_field = std::stoi(value);
      // Zero passes the digit test and has to be refused separately.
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
  // The connection count as the deck states it. check_indicators compares it with the count that
  // the elements give.
  int connections;
  int line;
};

const char *indicator_code(int connections) {
  if (connections == 0) return "I";
  if (connections == 1) return "E";
  if (connections == 2) return "R";
  // Three or more connections share one code, so the count beside it is what tells 3 from 4.
  return "T";
}

void check_indicators(const std::string &file, const Model &model,
                      const std::map<int, Indicator> &indicators) {
  std::map<int, int> connections;
  for (const Node &n : model.nodes) connections[n.id] = 0;
  for (const Element &e : model.elements) {
    ++connections[e.from];
    // An element that starts and ends at the same node counts as one connection there, not two.
    if (e.to != e.from) ++connections[e.to];
  }
  for (const auto &[node, indicator] : indicators) {
    auto found = connections.find(node);
    if (found == connections.end())
      throw InputError(file, indicator.line,
                       "an indicator names node " + std::to_string(node) +
                           ", which does not exist");
    // Code and count both have to match. A node where two elements meet needs "R 2"; "R 1" and "T
    // 2" are refused.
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
  // The loop above looks at the indicators that are present. This one finds nodes that have none.
  for (const Node &n : model.nodes)
    if (!indicators.count(n.id))
      throw InputError(file, 0, "node " + std::to_string(n.id) +
                                    " has no indicator");
}

void convert_fre_units(Model &model, const FreOptions &options) {
  // Turns the support angle into radians: option 1 gives degrees, option 2 milliradians and option
  // 0 radians already. An angle of 90 with option 1 becomes about 1.5708.
  double angle = options.rotation == 1   ? kPi / 180.0
                 : options.rotation == 2 ? 1e-3
                                         : 1.0;
  for (Support &s : model.supports) s.angle *= angle;
  // The angles have their own option, so they are converted before this return, in SI decks too.
  if (!options.imperial) return;
  for (Node &n : model.nodes) {
    n.x *= kFoot;
    n.y *= kFoot;
    n.z *= kFoot;
  }
  // Coordinates are in feet but section sizes in inches: a diameter of 12.75 becomes 0.32385 m.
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
  // Kept whole until the end, because the checksum is taken over these bytes and not over the
  // parsed lines.
  std::string content = read_file(path);
  Cursor cursor(path, split_lines(path, content));
  if (cursor.done()) throw InputError(path, 0, "the deck is empty");
  check_version(cursor, cursor.next(), "NORVEX-FRE");
  // The length check below needs MAXFIELD, so the options are read first and the lines before them
  // are checked afterwards.
  FreOptions options = read_options(cursor);
  // Goes through the whole file, comments and lines already read included. The length leaves out
  // the line end, a carriage return included.
  for (const Line &line : cursor.lines())
    if (line.text.size() > static_cast<std::size_t>(options.max_field))
      throw InputError(path, line.number,
                       "the line is " + std::to_string(line.text.size()) +
                           " characters long; MAXFIELD is " +
                           std::to_string(options.max_field));

  Model model;
  std::map<int, int> node_lines, support_lines, load_lines;
  std::map<int, Indicator> indicators;
  read_module(cursor, model);

  // The three take functions serve both placements of a record, inline after its node or in a
  // section of its own. Each stores the record and returns the node it names, which the node block
  // compares with the node it follows.
  auto take_support = [&](const Line &line) {
    Support support = read_support(cursor, line);
    // emplace keeps the first line for a node with several supports. The supports themselves all
    // go into the model.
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
    // A node may have several supports or loads but one indicator, so a failed insert is an error
    // here.
    if (!indicators.emplace(node, Indicator{line.tokens[2], connections,
                                            line.number})
             .second)
      throw InputError(path, line.number,
                       "node " + std::to_string(node) +
                           " has more than one indicator");
    return node;
  };

  // Node block, with the inline records after their node.
  int count = parse_count(cursor, cursor.expect("NODES", 2));
  for (int i = 0; i < count; ++i) {
    const Line &node_line = cursor.expect("NODE", 5);
    Node node = read_node(cursor, node_line);
    add_node(path, node_line, node, model, node_lines);
    // Holds the highest stage reached after the current node and starts again for each node.
    int stage = 0;  // restraints, then loads, then the indicator
    while (!cursor.done()) {
      // Only looked at, not taken: the line may be the next NODE or the ELEMENTS header, which the
      // code outside this loop has to find.
      const Line &line = cursor.peek();
      const std::string &keyword = line.tokens[0];
      int record_stage;
      bool inline_option;
      if (keyword == "RESTRAINT") {
        record_stage = 0;
        inline_option = options.inline_restraints;
      } else if (keyword == "DLC") {
        record_stage = 1;
        inline_option = options.inline_dlcs;
      } else if (keyword == "INDI" && line.tokens.size() != 2) {
        // An INDI line with two tokens is the header of the indicator section, such as "INDI 12",
        // and ends the node block instead of landing here.
        record_stage = 2;
        inline_option = options.inline_indi;
      } else {
        break;
      }
      if (!inline_option)
        throw InputError(path, line.number,
                         keyword + " record in the node block, but the deck "
                                   "puts them in their own section");
      // Repeats of one kind are in order. After a DLC (stage 1) another DLC passes, while a
      // RESTRAINT (stage 0) is refused.
      if (record_stage < stage)
        throw InputError(path, line.number,
                         keyword + " record out of order after node " +
                             std::to_string(node.id));
      stage = record_stage;
      int owner = record_stage == 0   ? take_support(line)
                  : record_stage == 1 ? take_load(line)
                                      : take_indicator(line);
      if (owner != node.id)
        throw InputError(path, line.number,
                         "inline " + keyword + " record for node " +
                             std::to_string(owner) + " after node " +
                             std::to_string(node.id));
      // The record was read through peek(), so the cursor moves on only after it has been stored
      // and checked.
      cursor.next();
    }
  }

  count = parse_count(cursor, cursor.expect("ELEMENTS", 2));
  for (int i = 0; i < count; ++i)
    model.elements.push_back(read_element(cursor, cursor.expect("ELEM", 7)));

  // The header states how many records follow, and exactly that many are read. One record too many
  // is then met where the next header or END is expected, and one too few fails inside the loop.
  auto section = [&](const char *header, const char *keyword,
                     std::size_t fields, auto take) {
    int n = parse_count(cursor, cursor.expect(header, 2));
    for (int i = 0; i < n; ++i) take(cursor.expect(keyword, fields));
  };
  // The sections have a fixed order, and one that the options place inline is not expected at all.
  // If it appears anyway, the END check below reports it as misplaced.
  if (!options.inline_restraints)
    section("RESTRAINTS", "RESTRAINT", 4, take_support);
  if (!options.inline_dlcs) section("DLCS", "DLC", 5, take_load);
  if (!options.inline_indi) section("INDI", "INDI", 4, take_indicator);

  // Checksum of every byte before the END line.
  if (cursor.done())
    throw InputError(path, cursor.last_number(),
                     "the deck ends without its END record (truncated?)");
  // Looked at without taking it, since the checksum needs the END line's offset before expect_end
  // consumes the record.
  const Line &end = cursor.peek();
  if (end.tokens[0] != "END") {
    const std::string &keyword = end.tokens[0];
    bool misplaced = keyword == "RESTRAINT" || keyword == "DLC" ||
                     keyword == "INDI" || keyword == "RESTRAINTS" ||
                     keyword == "DLCS";
    throw InputError(path, end.number,
                     misplaced ? keyword + " record outside the place the "
                                           "deck's OPTIONS give it"
                               : "expected END, found '" + keyword + "'");
  }
  // Makes sure that the checksum token exists before it is compared.
  cursor.check_fields(end, 2);
  // Comments, blank lines and line ends above END are part of the checksum. Changing a comment or
  // converting the line ends therefore needs a new value, while text after the END line has no
  // effect on it.
  std::uint32_t crc = crc32_update(
      0, reinterpret_cast<const unsigned char *>(content.data()), end.offset);
  char expected[16];
  // Eight upper-case digits with leading zeros: 0x1A2B becomes "00001A2B". The comparison is
  // between texts, so a deck that writes the value in lower case does not match.
  std::snprintf(expected, sizeof expected, "%08X",
                static_cast<unsigned>(crc));
  if (end.tokens[1] != expected)
    throw InputError(path, end.number,
                     "checksum mismatch: the deck says " + end.tokens[1] +
                         ", its content gives " + expected +
                         " (the deck was changed or damaged)");
  // Consumes the END record that was only peeked at and refuses further records after it.
  expect_end(cursor, 2);

  check_model(path, model, node_lines, support_lines, load_lines);
  // Comes after check_model, which has made sure that the elements name existing nodes. Counting
  // connections would otherwise add entries for unknown nodes.
  check_indicators(path, model, indicators);
  // Converting last is possible because the checks look at signs and at the ratio of wall to
  // diameter, which do not depend on the units.
  convert_fre_units(model, options);
  return model;
}

Model read_aster(const std::string &path) {
  std::string content = read_file(path);
  Cursor cursor(path, split_lines(path, content));
  if (cursor.done()) throw InputError(path, 0, "the input is empty");
  check_version(cursor, cursor.next(), "NORVEX-ASTER");
  Model model;
  read_module(cursor, model);
  const Line &keep = cursor.expect("KEEP-DISTANT", 2);
  if (keep.tokens[1] != "0" && keep.tokens[1] != "1")
    throw InputError(path, keep.number, "KEEP-DISTANT must be 0 or 1");
  model.keep_distant = keep.tokens[1] == "1";

  std::map<int, int> node_lines, support_lines, load_lines;
  // Records come in any order and number here, without the counts and sections of the fre deck.
  // References between them are left to check_model.
  while (!cursor.done() && cursor.peek().tokens[0] != "END") {
    const Line &line = cursor.next();
    const std::string &keyword = line.tokens[0];
    if (keyword == "NODE") {
      add_node(path, line, read_node(cursor, line), model, node_lines);
    } else if (keyword == "ELEM") {
      model.elements.push_back(read_element(cursor, line));
    } else if (keyword == "SUPPORT") {
      Support support = read_support(cursor, line);
      support_lines.emplace(support.node, line.number);
      model.supports.push_back(support);
    } else if (keyword == "LOAD") {
      Load load = read_load(cursor, line);
      load_lines.emplace(load.node, line.number);
      model.loads.push_back(load);
    } else {
      throw InputError(path, line.number,
                       "unknown record '" + keyword + "'");
    }
  }
  // A file that stops without END leaves the loop as well and is reported here as truncated.
  expect_end(cursor, 1);
  check_model(path, model, node_lines, support_lines, load_lines);
  return model;
}

Thermal read_thf(const std::string &path, const Model &model,
                 std::vector<std::string> &warnings) {
  std::string content = read_file(path);
  Cursor cursor(path, split_lines(path, content));
  if (cursor.done()) throw InputError(path, 0, "the thermal file is empty");
  check_version(cursor, cursor.next(), "NORVEX-THF");
  Thermal thermal;
  thermal.present = true;
  thermal.file = path;
  std::set<int> elements;
  // The ids are gathered up front so that each DT record can be matched against the model as it is
  // read.
  for (const Element &e : model.elements) elements.insert(e.id);
  bool seen_alpha = false, seen_dt = false;
  while (!cursor.done() && cursor.peek().tokens[0] != "END") {
    const Line &line = cursor.next();
    if (line.tokens[0] == "ALPHA") {
      cursor.check_fields(line, 2);
      // A second ALPHA is refused, and so is one after a DT record, even when that DT was ignored
      // for an unknown element.
      if (seen_alpha || seen_dt)
        throw InputError(path, line.number,
                         "ALPHA may appear once, before the DT records");
      seen_alpha = true;
      thermal.alpha = parse_real(cursor, line, 1, "the expansion coefficient");
      if (thermal.alpha < 0.0)
        throw InputError(path, line.number,
                         "the expansion coefficient cannot be negative");
    } else if (line.tokens[0] == "DT") {
      cursor.check_fields(line, 3);
      seen_dt = true;
      int element = parse_int(cursor, line, 1, "an element id");
      double dt = parse_real(cursor, line, 2, "the temperature difference");
      // Tested before the duplicate check, so an unknown element gives a warning for each of its
      // records and never an error.
      if (!elements.count(element)) {
        warnings.push_back("thermal file line " + std::to_string(line.number) +
                           " names element " + std::to_string(element) +
                           ", which the model does not hold; ignored");
        continue;
      }
      // A second record for the same element is refused instead of replacing the first. Negative
      // differences are accepted and mean cooling.
      if (!thermal.dt.emplace(element, dt).second)
        throw InputError(path, line.number,
                         "element " + std::to_string(element) +
                             " has more than one DT record");
    } else {
      throw InputError(path, line.number,
                       "unknown record '" + line.tokens[0] + "'");
    }
  }
  expect_end(cursor, 1);
  return thermal;
}

// ---------------------------------------------------------------------------
// Analysis
// ---------------------------------------------------------------------------

namespace {

struct ElementResult {
  int id;
  // The growth is the free expansion alpha * dt * length. It is reported but does not enter the
  // reactions.
  double length, mass, growth;
};

struct Reaction {
  int node;
  // Type and angle are copied from the support for the report. They do not influence the forces.
  std::string type;
  double angle;
  double f[3];
};

struct Results {
  std::size_t nodes = 0, supports = 0;
  double total_length = 0.0, total_mass = 0.0;
  std::vector<ElementResult> elements;
  std::vector<Reaction> reactions;
};

double distance(const Node &a, const Node &b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

Results analyse(const Model &model, const Thermal &thermal,
                std::vector<std::string> &warnings) {
  const std::size_t n = model.nodes.size();
  std::map<int, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index[model.nodes[i].id] = i;

  // Runs parallel to model.elements. Elements without length get an entry too, because the load
  // loop below looks lengths up by element position.
  std::vector<double> lengths;
  std::vector<std::vector<std::pair<std::size_t, double>>> adjacent(n);
  for (const Element &e : model.elements) {
    std::size_t a = index.at(e.from), b = index.at(e.to);
    double length = distance(model.nodes[a], model.nodes[b]);
    lengths.push_back(length);
    if (length < kZeroLength)
      warnings.push_back("element " + std::to_string(e.id) +
                         " has zero length");
    // An element from a node to itself opens no path to another node, so it stays out of the
    // graph.
    if (a != b) {
      adjacent[a].push_back({b, length});
      adjacent[b].push_back({a, length});
    }
  }

  // Every node is carried by its nearest support along the elements (ties:
  // the support with the smaller node id).
  std::set<int> support_nodes;
  // The set merges several supports on one node and gives the ids in rising order, which is also
  // the order of the reactions in the results.
  for (const Support &s : model.supports) support_nodes.insert(s.node);
  if (support_nodes.empty()) warnings.push_back("the model has no support");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> reach(n, inf);
  std::vector<int> owner(n, 0);
  std::vector<bool> settled(n, false);
  using Entry = std::tuple<double, int, std::size_t>;
  // A shortest-path search from all supports at once. std::greater puts the smallest tuple on top:
  // the nearest first, then the smaller support id. A node 5 m from supports 10 and 20 pops (5,
  // 10) first and belongs to 10.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (int node : support_nodes) queue.emplace(0.0, node, index.at(node));
  while (!queue.empty()) {
    auto [d, support, i] = queue.top();
    queue.pop();
    // A node may be queued several times by different routes. The first entry to come out is the
    // best one, because lengths are not negative, and later ones are dropped here.
    if (settled[i]) continue;
    settled[i] = true;
    reach[i] = d;
    owner[i] = support;
    for (auto [j, length] : adjacent[i])
      if (!settled[j]) queue.emplace(d + length, support, j);
  }

  Results results;
  std::vector<std::array<double, 3>> load(n, {0.0, 0.0, 0.0});
  std::set<int> analysed_nodes;
  for (std::size_t k = 0; k < model.elements.size(); ++k) {
    const Element &e = model.elements[k];
    std::size_t a = index.at(e.from), b = index.at(e.to);
    // A node that is still unsettled has no path to any support. The element joins its two ends,
    // so either both are settled or neither is.
    bool carried = settled[a] && settled[b];
    if (!carried) {
      warnings.push_back("element " + std::to_string(e.id) +
                         " reaches no support; " +
                         (model.keep_distant
                              ? "its weight is not carried"
                              : "left out of the analysis"));
      // With keep_distant the element stays in the lists and totals, and its weight is put on its
      // nodes. No support owns those nodes, so the weight reaches no reaction.
      if (!model.keep_distant) continue;
    }
    // The section is a ring. A diameter of 0.1 and a wall of 0.01 leave an inner diameter of 0.08
    // and an area of about 0.002827 square metres.
    double inner = e.od - 2.0 * e.wt;
    double area = kPi / 4.0 * (e.od * e.od - inner * inner);
    double mass = e.density * area * lengths[k];
    double dt = 0.0;
    auto found = thermal.dt.find(e.id);
    // An element without a DT record keeps a difference of 0 and so has no growth.
    if (found != thermal.dt.end()) dt = found->second;
    results.elements.push_back(
        {e.id, lengths[k], mass, thermal.alpha * dt * lengths[k]});
    results.total_length += lengths[k];
    results.total_mass += mass;
    // Gravity acts along negative z, and each end takes half. A mass of 100 kg puts -490.3325 N on
    // each node.
    load[a][2] -= mass * kGravity / 2.0;
    load[b][2] -= mass * kGravity / 2.0;
    analysed_nodes.insert(e.from);
    analysed_nodes.insert(e.to);
  }
  for (const Load &l : model.loads) {
    std::size_t i = index.at(l.node);
    // This load is dropped in both modes, with a warning, because no support owns the node.
    if (!settled[i]) {
      warnings.push_back("node " + std::to_string(l.node) +
                         " reaches no support; its load is not carried");
      continue;
    }
    load[i][0] += l.fx;
    load[i][1] += l.fy;
    load[i][2] += l.fz;
  }

  for (int node : support_nodes) {
    const Support *first = nullptr;
    // When a node has several supports, the first one in the model gives the type and angle of the
    // single reaction reported for it.
    for (const Support &s : model.supports)
      if (s.node == node) {
        first = &s;
        break;
      }
    Reaction reaction{node, first->type, first->angle, {0.0, 0.0, 0.0}};
    // The reaction is the opposite of the summed loads on the nodes this support owns: 490.3325 N
    // downwards gives +490.3325 in z. Lever arms play no part, so these are forces without
    // moments.
    for (std::size_t i = 0; i < n; ++i)
      if (settled[i] && owner[i] == node)
        for (int c = 0; c < 3; ++c) reaction.f[c] -= load[i][c];
    results.reactions.push_back(reaction);
  }
  results.supports = support_nodes.size();
  if (model.keep_distant) {
    results.nodes = n;
  } else {
    // Adds supports that stand on nodes outside the analysed elements. The set keeps a support on
    // an analysed node from being counted twice.
    for (int node : support_nodes) analysed_nodes.insert(node);
    results.nodes = analysed_nodes.size();
  }
  return results;
}

// ---------------------------------------------------------------------------
// Results file and command line
// ---------------------------------------------------------------------------

std::string base_name(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string results_path(const std::string &input, const std::string &ext) {
  std::size_t slash = input.find_last_of('/');
  std::size_t dot = input.find_last_of('.');
  // The dot has to come after the last slash, so a dot in a directory name is not taken for an
  // extension: "a.b/deck" becomes "a.b/deck.psres", and "run/deck.fre" becomes "run/deck.psres".
  std::string stem =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
          ? input.substr(0, dot)
          : input;
  return stem + ext;
}

void write_results(const std::string &path, const std::string &text) {
  // The text goes to a temporary file beside the target, and the rename then puts it in place in
  // one step, so a reader sees the old results or the complete new ones. The process id keeps two
  // runs from writing to the same temporary file.
  std::string temporary =
      path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw IoError("cannot write " + temporary);
    out << text;
    // Flushing makes a write error, such as a full disk, show in the stream's state before the
    // file is renamed.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      throw IoError("cannot write " + temporary);
    }
  }
  // The stream has been closed by the end of its block, so the file is complete when it takes the
  // final name.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw IoError("cannot replace " + path);
  }
}

std::string results_text(const std::string &kind, const std::string &input,
                         const Model &model, const Thermal &thermal,
                         const Results &r,
                         const std::vector<std::string> &warnings) {
  // The text is built in memory first, so nothing touches the disk until every line is ready.
  std::ostringstream out;
  // Inputs appear by file name without directories, so the same model gives the same text wherever
  // it is stored. STATUS depends on the warnings, so the list has to be complete before this call.
  out << "NORVEX-RESULTS 1\n"
      << "PROGRAM " << kind << ' ' << kProgramVersion << '\n'
      << "INPUT " << base_name(input) << '\n'
      << "THERMAL-INPUT "
      << (thermal.present ? base_name(thermal.file) : std::string("-")) << '\n'
      << "MODULE " << model.module << '\n'
      << "STATUS " << (warnings.empty() ? "OK" : "WARNINGS") << '\n'
      << "NODES " << r.nodes << '\n'
      << "ELEMENTS " << r.elements.size() << '\n'
      << "SUPPORTS " << r.supports << '\n'
      << "TOTAL-LENGTH " << format_real(r.total_length) << '\n'
      << "TOTAL-MASS " << format_real(r.total_mass) << '\n'
      << "TOTAL-WEIGHT " << format_real(r.total_mass * kGravity) << '\n';
  for (const ElementResult &e : r.elements)
    out << "ELEMENT " << e.id << ' ' << format_real(e.length) << ' '
        << format_real(e.mass) << ' ' << format_real(e.growth) << '\n';
  for (const Reaction &x : r.reactions)
    out << "REACTION " << x.node << ' ' << x.type << ' '
        << format_real(x.angle) << ' ' << format_real(x.f[0]) << ' '
        << format_real(x.f[1]) << ' ' << format_real(x.f[2]) << '\n';
  for (const std::string &w : warnings) out << "WARNING " << w << '\n';
  // The closing record lets a reader tell a complete file from one that was cut short.
  out << "END\n";
  return out.str();
}

int usage(const std::string &kind) {
  std::cerr << "usage: " << kind << (kind == "aster" ? " INPUT.aster" : " DECK.fre")
            << " [FILE.thf]\n       " << kind << " --version\n";
  return kExitUsage;
}

}  // namespace

int solver_main(const std::string &kind, int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << kind << ' ' << kProgramVersion << '\n';
    return kExitOk;
  }
  if (argc < 2 || argc > 3) return usage(kind);
  std::string input = argv[1];
  std::string thf = argc == 3 ? argv[2] : "";
  // An empty second argument is refused because an empty thf means further down that no thermal
  // file was given.
  if (input.empty() || (argc == 3 && thf.empty())) return usage(kind);
  // Worked out before the try block because the handler for malformed input needs the name to
  // remove the file.
  const std::string output =
      results_path(input, kind == "aster" ? ".asres" : ".psres");
  try {
    Model model = kind == "aster" ? read_aster(input) : read_fre(input);
    std::vector<std::string> warnings;
    Thermal thermal;
    // Has to follow the model, as the DT records are matched against its elements. Its warnings
    // come before those of the analysis in the list.
    if (!thf.empty()) thermal = read_thf(thf, model, warnings);
    Results results = analyse(model, thermal, warnings);
    write_results(output, results_text(kind, input, model, thermal, results,
                                       warnings));
    // Warnings go to the error stream, separate from the summary, and are repeated in the results
    // file.
    for (const std::string &w : warnings)
      std::cerr << kind << ": warning: " << w << '\n';
    std::cout << kind << ' ' << kProgramVersion << ": " << base_name(input)
              << '\n'
              << "nodes " << results.nodes << ", elements "
              << results.elements.size() << ", supports " << results.supports
              << '\n'
              << "total length " << format_real(results.total_length)
              << " m, total mass " << format_real(results.total_mass)
              << " kg\n"
              << "results: " << base_name(output) << '\n';
    if (warnings.empty()) {
      std::cout << "finished\n";
      return kExitOk;
    }
    std::cout << "finished with " << warnings.size()
              << (warnings.size() == 1 ? " warning\n" : " warnings\n");
    // The results have been written in this case too. The separate code lets a calling script
    // notice the warnings.
    return kExitWarnings;
  } catch (const InputError &e) {
    // Removes the results of an earlier run, which would otherwise look like the outcome of this
    // rejected input. The handlers below leave an existing file in place.
    std::remove(output.c_str());
    std::cerr << kind << ": error: " << e.file;
    if (e.line > 0) std::cerr << ':' << e.line;
    std::cerr << ": " << e.what() << '\n';
    return kExitMalformed;
  } catch (const IoError &e) {
    std::cerr << kind << ": error: " << e.what() << '\n';
    return kExitIo;
  } catch (const std::exception &e) {
    std::cerr << kind << ": error: " << e.what() << '\n';
    // Other exceptions share the exit code of file errors.
    return kExitIo;
  }
}

}  // namespace nvx
