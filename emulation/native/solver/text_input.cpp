/*
 * Turns the bytes of an input file into numbered, tokenised lines and hands them out record by
 * record, with strict parsing of the numbers in them. split_lines checks the characters and cuts
 * the fields, and Cursor then owns the lines and steps over blank and comment lines. The parse
 * functions take a line and a field index and do not test that the field exists, so the field
 * count has to be checked first, by expect() or check_fields(). Faults in the content are thrown
 * as InputError with the file and line, while a file that cannot be opened or read gives an
 * IoError.
 */
#include "text_input.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace nvx {
namespace {

// Runs of spaces and tabs count as one separator, so no token is ever empty and a blank line has
// no tokens at all; is_blank_or_comment relies on both.
std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // After trailing blanks start equals i at the end of the text, and without this test an empty
    // token would be added.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_length(const std::string &text, std::size_t i) {
  // Past the end this yields 0, which fails the range test in the loop below, so a truncated
  // sequence is refused without a length check of its own.
  auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  unsigned lead = byte(i);
  std::size_t length;
  // low and high apply to the second byte only; later bytes use the full range 80 to BF. For
  // example, E0 80 80 is refused because E0 raises low to A0.
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    unsigned b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// A '#' starts a comment only as the first character of the first token; further along the line it
// is part of an ordinary field.
bool is_blank_or_comment(const Line &line) {
  return line.tokens.empty() || line.tokens[0][0] == '#';
}

// Accepts an optional sign, digits with at most one point, and an optional exponent, and the whole
// text must be used up. "5.", ".5" and "1e-3" pass; ".", "1e", "1,5", "inf" and "nan" do not.
bool invariant_real_syntax(const std::string &text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so either side may be empty but not
  // both.
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

// Decimal exponent of the first significant digit of a number of valid
// syntax (0 for zero), saturated far beyond any double's range.
long decimal_exponent(const std::string &text) {
  std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  long integer_digits = 0, leading_zeros = 0;
  bool point = false, found = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++integer_digits;
    if (text[i] != '0') found = true;
    if (!found) ++leading_zeros;
  }
  // Without a nonzero digit the written exponent has no meaning, so "0e5" also gives 0.
  if (!found) return 0;
  long exponent = 0;
  if (i < text.size()) {
    std::size_t k = i + 1;
    bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    for (; k < text.size(); ++k)
      exponent = std::min(exponent * 10 + (text[k] - '0'), 100000000L);
    // The sign is applied after the loop, so the cap in the loop limits the exponent in both
    // directions and keeps a long run of digits from overflowing.
    if (negative) exponent = -exponent;
  }
  return integer_digits - 1 - leading_zeros + exponent;
}

}  // namespace

std::string read_file(const std::string &path) {
  // Binary mode keeps line ends untranslated, so the offsets stored by split_lines are true byte
  // positions in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  // Copying an empty file sets the fail state on content, not on in, so such a file is returned as
  // an empty string and not reported as an error here.
  if (in.bad()) throw IoError("cannot read " + path);
  return content.str();
}

std::vector<Line> split_lines(const std::string &file,
                              const std::string &content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  int number = 1;
  // A newline at the very end does not open another line: "a\nb\n" gives two lines, and empty
  // content gives none.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string text = content.substr(start, end - start);
    // Only one '\r' directly before the line end is dropped; one elsewhere is refused below as a
    // control character.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (std::size_t i = 0; i < text.size();) {
      unsigned char u = static_cast<unsigned char>(text[i]);
      std::size_t length = u < 0x80 ? 1 : utf8_length(text, i);
      if (length == 0 || (u < 0x20 && u != '\t') || u == 0x7F)
        throw InputError(file, number,
                         length == 0 ? "the line is not valid UTF-8 text"
                                     : "the line holds a control character");
      i += length;
    }
    lines.push_back({number, start, text, split(text)});
    start = end + 1;
    ++number;
  }
  return lines;
}

Cursor::Cursor(std::string file, std::vector<Line> lines)
    : file_(std::move(file)), lines_(std::move(lines)) {
  skip();
}

// The caller must make sure that done() is false, as the index is not checked. The returned
// reference stays valid while the cursor moves on, because skip() changes only the index and not
// the lines.
const Line &Cursor::next() {
  const Line &line = lines_[index_++];
  skip();
  return line;
}

// The keyword is tested before the field count, so a wrong record is reported as such and not as a
// miscounted one. The cursor moves on only when both fit.
const Line &Cursor::expect(const std::string &keyword, std::size_t count) {
  if (done())
    throw InputError(file_, last_number(),
                     "the input ends where a " + keyword +
                         " record is expected (truncated file?)");
  const Line &line = peek();
  if (line.tokens[0] != keyword)
    throw InputError(file_, line.number,
                     "expected a " + keyword + " record, found '" +
                         line.tokens[0] + "'");
  check_fields(line, count);
  return next();
}

// count includes the keyword, but the message leaves it out: for a count of 3 with two tokens
// found, it says the record takes 2 fields and 1 was found.
void Cursor::check_fields(const Line &line, std::size_t count) const {
  if (line.tokens.size() != count)
    throw InputError(file_, line.number,
                     line.tokens[0] + " takes " + std::to_string(count - 1) +
                         " field(s), found " +
                         std::to_string(line.tokens.size() - 1));
}

// This is the last line of the whole file, blank and comment lines included, or 0 for a file
// without lines.
int Cursor::last_number() const {
  return lines_.empty() ? 0 : lines_.back().number;
}

// Run by the constructor and after each step, so index_ rests either on a record with at least one
// token or at the end; peek().tokens[0] depends on that.
void Cursor::skip() {
  while (index_ < lines_.size() && is_blank_or_comment(lines_[index_]))
    ++index_;
}

double parse_real(const Cursor &cursor, const Line &line, std::size_t field,
                  const char *what) {
  const std::string &text = line.tokens[field];
  if (!invariant_real_syntax(text)) {
    std::string hint = text.find(',') != std::string::npos
                           ? " (a decimal comma? numbers use the invariant "
                             "format with a decimal point)"
                           : " (numbers use the invariant format)";
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is not a valid number for " +
                         what + " in the " + line.tokens[0] + " record" + hint);
  }
  const char *begin = text.c_str();
  // from_chars does not accept a leading '+', although the syntax check above does.
  if (*begin == '+') ++begin;
  double value = 0.0;
  auto result = std::from_chars(begin, text.c_str() + text.size(), value);
  // from_chars reports overflow and underflow with the same code, and the decimal exponent tells
  // them apart: "1e-400" gives -400 and becomes zero, while "1e400" gives 400 and is an error
  // below.
  if (result.ec == std::errc::result_out_of_range && decimal_exponent(text) < 0)
    // Below the smallest subnormal: zero of its sign, as every other reader
    // of the formats reads it.
    return text[0] == '-' ? -0.0 : 0.0;
  if (result.ec != std::errc() || !std::isfinite(value))
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is beyond the largest number "
                     "for " + what + " in the " + line.tokens[0] + " record");
  return value;
}

int parse_int(const Cursor &cursor, const Line &line, std::size_t field,
              const char *what) {
  const std::string &text = line.tokens[field];
  const char *begin = text.c_str();
  if (*begin == '+') ++begin;
  int value = 0;
  auto result = std::from_chars(begin, text.c_str() + text.size(), value);
  const std::string record = " in the " + line.tokens[0] + " record";
  if (result.ec == std::errc::result_out_of_range)
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is out of range for " + what +
                         record);
  // from_chars stops at the first character it cannot use, so the end pointer is compared to
  // refuse "12abc" and "3.0".
  if (result.ec != std::errc() || result.ptr != text.c_str() + text.size() ||
      begin == text.c_str() + text.size())
    throw InputError(cursor.file(), line.number,
                     std::string("'") + text + "' is not a valid integer for " +
                         what + record);
  return value;
}

int parse_count(const Cursor &cursor, const Line &line) {
  int count = parse_int(cursor, line, 1, "a count");
  if (count < 0)
    throw InputError(cursor.file(), line.number, "a count cannot be negative");
  return count;
}

int check_version(const Cursor &cursor, const Line &line,
                  const std::string &magic, int newest) {
  if (line.tokens[0] != magic)
    throw InputError(cursor.file(), line.number,
                     "not a " + magic + " file (first line '" + line.text +
                         "')");
  // The version is compared as text, so "2" is accepted where "02" and "+2" are not.
  for (int version = 1; version <= newest; ++version)
    if (line.tokens.size() == 2 && line.tokens[1] == std::to_string(version))
      return version;
  throw InputError(cursor.file(), line.number,
                   "unsupported " + magic + " version (this program reads "
                   "versions 1 to " + std::to_string(newest) + ")");
}

void expect_end(Cursor &cursor, std::size_t fields) {
  // When the input stops early, expect() reports the missing END as a possibly truncated file.
  cursor.expect("END", fields);
  if (!cursor.done())
    throw InputError(cursor.file(), cursor.peek().number,
                     "unexpected record after END");
}

}  // namespace nvx
