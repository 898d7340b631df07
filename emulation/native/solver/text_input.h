// Line reading shared by the input readers: lines and their fields, a cursor
// over the meaningful lines, numbers in the invariant format.
#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace nvx {

struct Line {
  int number;
  std::size_t offset;  // byte offset of the line's start in the file
  std::string text;    // without the line end
  std::vector<std::string> tokens;
};

std::string read_file(const std::string &path);

// Splits a file into lines. Every line must be valid UTF-8 without control
// characters other than tab; non-ASCII text can only matter in comments,
// since keywords and numbers are ASCII.
std::vector<Line> split_lines(const std::string &file,
                              const std::string &content);

// Walks the meaningful lines of a file (blank and comment lines skipped).
class Cursor {
 public:
  Cursor(std::string file, std::vector<Line> lines);

  const std::string &file() const { return file_; }
  bool done() const { return index_ >= lines_.size(); }
  const Line &peek() const { return lines_[index_]; }
  const Line &next();
  // The next record, which must start with `keyword` and have `count` fields
  // (keyword included).
  const Line &expect(const std::string &keyword, std::size_t count);
  void check_fields(const Line &line, std::size_t count) const;
  int last_number() const;
  const std::vector<Line> &lines() const { return lines_; }

 private:
  void skip();
  std::string file_;
  std::vector<Line> lines_;
  std::size_t index_ = 0;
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
