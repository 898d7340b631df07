// Line reading shared by the input readers: lines and their fields, a cursor
// over the meaningful lines, numbers in the invariant format. Lines and
// fields are views into the file's content, which outlives them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "model.h"

namespace nvx {

std::string read_file(const std::string &path);

// A line of the file.
struct TextLine {
  int number = 0;           // 1-based
  std::size_t offset = 0;   // byte offset of the line's start in the file
  std::string_view text;    // without the line end
};

// Walks the lines of a file's content: split at '\n', a '\r' before it
// (or before the end of the content) left out of the line.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view content) : content_(content) {}
  // The next line; false after the last.
  bool next(TextLine &line);

 private:
  std::string_view content_;
  std::size_t start_ = 0;
  int number_ = 0;
};

// The fields of a line: runs of characters other than space and tab. Every
// field is counted; the first kKept are kept, more than any record takes,
// so a longer line fails its record's field count before a field is read.
class Fields {
 public:
  static constexpr std::size_t kKept = 8;
  Fields() = default;
  explicit Fields(std::string_view text);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const { return kept_.at(i); }

 private:
  std::array<std::string_view, kKept> kept_{};
  std::size_t count_ = 0;
};

struct Line : TextLine {
  Fields tokens;
};

// Checks that every line of `content` is valid UTF-8 without control
// characters other than tab (non-ASCII text can only matter in comments,
// since keywords and numbers are ASCII); returns the number of lines.
int check_text(const std::string &file, std::string_view content);

// Walks the meaningful lines of a file (blank and comment lines skipped).
// Checks the whole text first (check_text); `content` must outlive it.
class Cursor {
 public:
  Cursor(std::string file, std::string_view content);

  const std::string &file() const { return file_; }
  bool done() const { return done_; }
  // The next line, valid until the cursor moves on.
  const Line &peek() const { return current_; }
  Line next();
  // The next record, which must start with `keyword` and have `count` fields
  // (keyword included).
  Line expect(std::string_view keyword, std::size_t count);
  void check_fields(const Line &line, std::size_t count) const;
  // Number of the file's last line (0 for an empty file).
  int last_number() const { return line_count_; }

 private:
  void skip();
  std::string file_;
  int line_count_;
  LineSplitter lines_;
  Line current_;
  bool done_ = false;
};

double parse_real(const Cursor &cursor, const Line &line, std::size_t field,
                  const char *what);
int parse_int(const Cursor &cursor, const Line &line, std::size_t field,
              const char *what);
int parse_count(const Cursor &cursor, const Line &line);

// Checks the first line `<magic> <version>` and returns the version, which
// must lie between 1 and `newest`.
int check_version(const Cursor &cursor, const Line &line,
                  const std::string &magic, int newest);

// The END record with `fields` fields, then nothing else.
void expect_end(Cursor &cursor, std::size_t fields);

}  // namespace nvx
