/*
 * Reads a text input and hands it out as records of blank-separated fields, with errors that name
 * the file and line. read_file() loads the bytes, and a Cursor checks the whole content with
 * check_text() before it takes lines from a LineSplitter, splits them into Fields and passes over
 * blank and comment lines. The Cursor stays one record ahead, so the next one can be looked at
 * before it is taken. The parse functions turn single fields into numbers independently of the
 * locale, and check_version() and expect_end() deal with the first and last records.
 */
#include "text_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace nvx {
namespace {

// Length of the UTF-8 sequence starting at text[i], 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end of the text fails the range test below.
  auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  unsigned lead = byte(i);
  std::size_t length;
  // The range of the second byte, narrowed for four leads: E0 80 80 is overlong, ED A0 80 is the
  // surrogate U+D800 and F4 90 80 80 is U+110000, so all three give 0.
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

// Whether the 8 bytes at `p` are all printable ASCII (0x20 to 0x7E).
bool printable_ascii_word(const char *p) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = ones * 0x80;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Sets the top bit of each byte below 0x20. A borrow can also mark the byte above it, but only
  // when a lower byte is itself too small, so the test against zero stays exact.
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // Adding 1 lifts 0x7F to 0x80, and the OR catches bytes that already have the top bit. A carry
  // leaves a byte only at 0xFF, which is marked anyway.
  std::uint64_t from_delete = ((w + ones) | w) & highs;
  return (below_space | from_delete) == 0;
}

// A token has at least one character, so reading its first is valid once there is a token. '#'
// opens a comment only at the start of the first field, indented or not; further on it is ordinary
// text.
bool is_blank_or_comment(const Line &line) {
  return line.tokens.empty() || line.tokens[0][0] == '#';
}

// The invariant format's digits, whatever the C library's locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts "5.", ".5" and "+1e-3"; refuses ".", "1e" and "1,5". It also keeps out "inf" and "nan",
// which std::from_chars would take.
bool invariant_real_syntax(std::string_view text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

// Decimal exponent of the first significant digit of a number of valid
// syntax (0 for zero), saturated far beyond any double's range.
long decimal_exponent(std::string_view text) {
  std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  long integer_digits = 0, leading_zeros = 0;
  bool point = false, found = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    // Counts the integer digits and the zeros before the first significant digit on either side of
    // the point. "0.00123e-5" has 1 integer digit and 3 leading zeros, so the result is 1 - 1 - 3
    // - 5 = -8, matching 1.23e-8.
    if (!point) ++integer_digits;
    if (text[i] != '0') found = true;
    if (!found) ++leading_zeros;
  }
  if (!found) return 0;
  long exponent = 0;
  if (i < text.size()) {
    std::size_t k = i + 1;
    bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    // The cap is applied at every digit, so even a very long exponent cannot overflow the long.
    for (; k < text.size(); ++k)
      exponent = std::min(exponent * 10 + (text[k] - '0'), 100000000L);
    if (negative) exponent = -exponent;
  }
  return integer_digits - 1 - leading_zeros + exponent;
}

}  // namespace

std::string read_file(const std::string &path) {
  // With the system's calls, so that a directory (EISDIR from read) or a
  // failing read is reported as what it is, not as an empty or truncated
  // input.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("cannot open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the exceptions below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto cannot_read = [&](int error) {
    return IoError("cannot read " + path + ": " + std::strerror(error));
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) throw cannot_read(errno);
  std::string content;
  // The size only saves reallocations. The loop reads until read() returns 0, so pipes and files
  // whose size changes meanwhile are read to their end too.
  if (S_ISREG(status.st_mode) && status.st_size > 0)
    content.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannot_read(errno);
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

// "a\r\n\nb" gives "a", "" and "b" at offsets 0, 3 and 4. The text is a view into the content,
// which therefore has to outlive the line.
bool LineSplitter::next(TextLine &line) {
  if (start_ >= content_.size()) return false;
  std::size_t end = content_.find('\n', start_);
  if (end == std::string_view::npos) end = content_.size();
  std::string_view text = content_.substr(start_, end - start_);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  line.number = ++number_;
  line.offset = start_;
  line.text = text;
  // Steps over the '\n'. After a final '\n' this equals the content's size, so no empty extra line
  // follows, in agreement with the count check_text() returns.
  start_ = end + 1;
  return true;
}

Fields::Fields(std::string_view text) {
  auto separator = [](char c) { return c == ' ' || c == '\t'; };
  const char *p = text.data(), *end = p + text.size();
  for (;;) {
    while (p != end && separator(*p)) ++p;
    if (p == end) return;
    const char *start = p;
    while (p != end && !separator(*p)) ++p;
    // Fields beyond kKept are counted but not stored, so a long line cannot write past the end of
    // kept_.
    if (count_ < kKept)
      kept_[count_] =
          std::string_view(start, static_cast<std::size_t>(p - start));
    ++count_;
  }
}

int check_text(const std::string &file, std::string_view content) {
  // One pass over the whole content rather than line by line: a line end
  // ends any UTF-8 sequence it interrupts, and a '\r' is allowed only where
  // it ends a line.
  const std::size_t n = content.size();
  int number = 1;
  for (std::size_t i = 0; i < n;) {
    // Takes eight printable bytes at a time; anything else, and the last few bytes, goes through
    // the single-byte tests. No '\n' can be in such a word, so the line number stays right.
    if (i + 8 <= n && printable_ascii_word(content.data() + i)) {
      i += 8;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(content[i]);
    if ((u >= 0x20 && u < 0x7F) || u == '\t') {
      ++i;
    } else if (u == '\n') {
      ++number;
      ++i;
    } else if (u == '\r' && (i + 1 == n || content[i + 1] == '\n')) {
      ++i;
    } else if (u >= 0x80) {
      std::size_t length = utf8_length(content, i);
      if (length == 0)
        throw InputError(file, number, "the line is not valid UTF-8 text");
      i += length;
    } else {
      throw InputError(file, number, "the line holds a control character");
    }
  }
  // The last line ends at the end of the content or at its last '\n'.
  return n == 0 ? 0 : content.back() == '\n' ? number - 1 : number;
}

// check_text() is given file_ because the parameter has been moved from by then; this needs file_
// to be declared before line_count_ in the class.
Cursor::Cursor(std::string file, std::string_view content)
    : file_(std::move(file)),
      line_count_(check_text(file_, content)),
      lines_(content) {
  skip();
}

// Copies the record before skip() overwrites current_. Call it only while records remain: at the
// end current_ still holds the last line read.
Line Cursor::next() {
  Line line = current_;
  skip();
  return line;
}

// `count` includes the keyword itself, so a record with two values is asked for with 3; the error
// message in check_fields() takes the 1 off again.
Line Cursor::expect(std::string_view keyword, std::size_t count) {
  if (done())
    throw InputError(file_, last_number(),
                     "the input ends where a " + std::string(keyword) +
                         " record is expected (truncated file?)");
  const Line &line = peek();
  if (line.tokens[0] != keyword)
    throw InputError(file_, line.number,
                     "expected a " + std::string(keyword) +
                         " record, found '" + std::string(line.tokens[0]) +
                         "'");
  check_fields(line, count);
  return next();
}

void Cursor::check_fields(const Line &line, std::size_t count) const {
  if (line.tokens.size() != count)
    throw InputError(file_, line.number,
                     std::string(line.tokens[0]) + " takes " +
                         std::to_string(count - 1) + " field(s), found " +
                         std::to_string(line.tokens.size() - 1));
}

// Moves to the next line that holds a record. The constructor calls it once, so that the first
// record is ready before next() is called.
void Cursor::skip() {
  while (lines_.next(current_)) {
    current_.tokens = Fields(current_.text);
    if (!is_blank_or_comment(current_)) return;
  }
  done_ = true;
}

// The field has to exist: the caller checks the number of fields first, for instance through
// expect().
double parse_real(const Cursor &cursor, const Line &line, std::size_t field,
                  const char *what) {
  std::string_view text = line.tokens[field];
  auto fail = [&](const char *problem, const char *hint) {
    return InputError(cursor.file(), line.number,
                      "'" + std::string(text) + problem + what + " in the " +
                          std::string(line.tokens[0]) + " record" + hint);
  };
  if (!invariant_real_syntax(text))
    throw fail("' is not a valid number for ",
               text.find(',') != std::string_view::npos
                   ? " (a decimal comma? numbers use the invariant format "
                     "with a decimal point)"
                   : " (numbers use the invariant format)");
  const char *begin = text.data(), *end = text.data() + text.size();
  // std::from_chars takes a leading '-' but no '+'.
  if (*begin == '+') ++begin;
  double value = 0.0;
  auto result = std::from_chars(begin, end, value);
  // from_chars reports numbers too small and too large with the same code, so the decimal exponent
  // tells them apart: "1e-400" has -400 and becomes 0, while "1e400" has 400 and is refused below.
  if (result.ec == std::errc::result_out_of_range && decimal_exponent(text) < 0)
    // Below the smallest subnormal: zero of its sign, as every other reader
    // of the formats reads it.
    return text[0] == '-' ? -0.0 : 0.0;
  if (result.ec != std::errc() || !std::isfinite(value))
    throw fail("' is beyond the largest number for ", "");
  return value;
}

int parse_int(const Cursor &cursor, const Line &line, std::size_t field,
              const char *what) {
  std::string_view text = line.tokens[field];
  auto fail = [&](const char *problem) {
    return InputError(cursor.file(), line.number,
                      "'" + std::string(text) + problem + what + " in the " +
                          std::string(line.tokens[0]) + " record");
  };
  const char *begin = text.data(), *end = text.data() + text.size();
  if (*begin == '+') ++begin;
  int value = 0;
  auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range)
    throw fail("' is out of range for ");
  // The whole field has to be used up: for "12.0" the parse stops at the point, so it is refused
  // rather than read as 12.
  if (result.ec != std::errc() || result.ptr != end || begin == end)
    throw fail("' is not a valid integer for ");
  return value;
}

// Reads the field after the keyword, which has to be present; zero is a valid count.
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
                     "not a " + magic + " file (first line '" +
                         std::string(line.text) + "')");
  // Compares text, not values, so "01" or "+1" is no version, and an extra field on the line is
  // refused as well.
  for (int version = 1; version <= newest; ++version)
    if (line.tokens.size() == 2 && line.tokens[1] == std::to_string(version))
      return version;
  throw InputError(cursor.file(), line.number,
                   "unsupported " + magic + " version (this program reads "
                   "versions 1 to " + std::to_string(newest) + ")");
}

void expect_end(Cursor &cursor, std::size_t fields) {
  cursor.expect("END", fields);
  // The cursor has already passed over blank and comment lines, so those may follow END; only a
  // further record is an error.
  if (!cursor.done())
    throw InputError(cursor.file(), cursor.peek().number,
                     "unexpected record after END");
}

}  // namespace nvx
