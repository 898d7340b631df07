/*
 * Writes the outcome of an analysis as two line-based text files, a full one in version 2 of the
 * format and a short one in version 1, which begin with the same kind of header. Each goes through
 * a ResultsFile, which gathers text in a buffer, sends it in blocks to a temporary and later
 * renames that onto its target. write_results() sets the order: write and finish the full file,
 * write and finish the summary, then commit both. Failures are thrown as exceptions, and the
 * destructors remove the temporaries that are left.
 */
#include "results_writer.h"

#include "decimal_text.h"
#include "replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <type_traits>

namespace nvx {
namespace {

std::string base_name(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The buffer holds '%', two digits and the terminating null, so a space (0x20) gives "%20".
std::string percent(unsigned char byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%%%02X", byte);
  return text;
}

// Returns the length of the valid multi-byte sequence at i, or 0. Plain ASCII also gives 0, so the
// caller has to deal with it separately.
std::size_t utf8_sequence(const std::string &s, std::size_t i) {
  unsigned lead = static_cast<unsigned char>(s[i]);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the name is
  // refused without reading past it.
  if (length == 0 || i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  unsigned second = static_cast<unsigned char>(s[i + 1]);
  // Four lead bytes narrow the second byte further: E0 80 and F0 80 would start overlong forms, ED
  // A0 a surrogate, and F4 90 a value above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

}  // namespace

std::string format_real(double value) {
  std::array<char, 32> buffer{};
  return std::string(buffer.data(), put_real(buffer.data(), value));
}

// '%' is escaped too, so that an escape can be told from a literal percent sign: "a b%" becomes
// "a%20b%25". A name that is just "-" becomes "%2D", because the bare dash stands for an absent
// thermal input.
std::string encode_name_field(const std::string &name) {
  std::string out;
  for (unsigned char c : name)
    out += c > 0x20 && c < 0x7F && c != '%' ? std::string(1, static_cast<char>(c))
                                            : percent(c);
  return out == "-" ? percent('-') : out;
}

std::string encode_name_text(const std::string &name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      std::size_t length = utf8_sequence(name, i);
      if (length > 0) {
        out += name.substr(i, length);
        i += length;
        continue;
      }
    }
    // A byte of 0x80 or more gets here only when no valid sequence starts at it. It is escaped
    // alone and the scan resumes at the next byte: E2 82 41 gives "%E2%82A".
    out += c >= 0x20 && c != 0x7F && c != '%' && c < 0x80
               ? std::string(1, static_cast<char>(c))
               : percent(c);
    ++i;
  }
  return out == "-" ? percent('-') : out;
}

namespace {

// One results file, written to a temporary beside it that is created
// exclusively under an unpredictable name (a link planted there is never
// followed), and renamed into place by commit(). Text goes out in blocks as
// it is made; what is not committed is removed.
class ResultsFile {
 public:
  explicit ResultsFile(std::string target) : target_(std::move(target)) {
    std::random_device random;
    // A name already taken (EEXIST) is tried again with fresh random digits, up to 100 times.
    // Another error, such as a missing directory, would only recur, so it ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      char suffix[64];
      std::snprintf(suffix, sizeof suffix, ".tmp%ld.%08x%08x",
                    static_cast<long>(::getpid()), random(), random());
      temporary_ = target_ + suffix;
      fd_ = ::open(temporary_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      std::string reason = std::strerror(errno);
      temporary_.clear();
      throw IoError("cannot write a temporary file beside " + target_ + ": " +
                    reason);
    }
    buffer_.reserve(kBlock + 256);
  }
  ResultsFile(const ResultsFile &) = delete;
  ResultsFile &operator=(const ResultsFile &) = delete;
  ~ResultsFile() {
    if (fd_ >= 0) ::close(fd_);
    // A name still set marks a file that was not committed; commit() clears it so that the renamed
    // file is left alone here.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  ResultsFile &operator<<(const std::string &text) {
    buffer_ += text;
    return spill();
  }
  ResultsFile &operator<<(const char *text) {
    buffer_ += text;
    return spill();
  }
  // As a non-template this overload wins for a char, so '\n' goes out as a character and not as
  // the number 10 through the integer template.
  ResultsFile &operator<<(char c) {
    buffer_ += c;
    return spill();
  }
  template <typename Integer,
            typename = std::enable_if_t<std::is_integral_v<Integer>>>
  ResultsFile &operator<<(Integer value) {
    // Large enough for a 64-bit value, which takes at most 20 characters, as in
    // -9223372036854775808.
    char text[24];
    buffer_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    return spill();
  }
  // A number as a field of its own (with the space before it).
  ResultsFile &real(double value) {
    // Tested before any of the number is buffered; the exception then leaves the removal of the
    // half-written temporary to the destructor.
    if (!std::isfinite(value))
      throw NonFiniteError("a result for " + target_ +
                           " is not a finite number");
    char text[40];
    text[0] = ' ';
    buffer_.append(text, put_real(text + 1, value));
    return spill();
  }
  template <typename Values>
  ResultsFile &reals(const Values &values) {
    for (double v : values) real(v);
    return *this;
  }

  // Everything written and closed; the temporary stays until commit().
  void finish() {
    flush();
    int fd = fd_;
    // Reset before the close, so that the destructor does not close the descriptor again when
    // close() fails. The result counts because some file systems report a failed write only at
    // this point.
    fd_ = -1;
    if (::close(fd) != 0) fail();
  }
  // Needs finish() first, or text still in the buffer would be absent from the renamed file. If
  // the rename fails, temporary_ keeps its name and the destructor removes the file.
  void commit() {
    if (replace_file(temporary_.c_str(), target_.c_str()) != 0)
      throw IoError("cannot replace " + target_ + ": " + std::strerror(errno));
    temporary_.clear();
  }
  const std::string &target() const { return target_; }

 private:
  static constexpr std::size_t kBlock = 1 << 16;

  ResultsFile &spill() {
    // Keeps the buffer below 64 KiB between calls; what remains at the end goes out with finish().
    if (buffer_.size() >= kBlock) flush();
    return *this;
  }
  void flush() {
    const char *p = buffer_.data();
    std::size_t left = buffer_.size();
    // write() may take only part of a block: if 4096 of 65536 bytes are taken, the loop goes on at
    // byte 4096 with 61440 left.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  // Reads errno, so it has to be called straight after the failing system call.
  [[noreturn]] void fail() {
    throw IoError("cannot write " + temporary_ + ": " + std::strerror(errno));
  }

  std::string target_, temporary_, buffer_;
  int fd_ = -1;
};

// The two names arrive already encoded, since the two versions escape them differently. Labels
// followed by real() carry no trailing space, because real() puts one before its number.
void write_header(ResultsFile &out, int version, const RunInfo &run,
                  const std::string &input, const std::string &thermal,
                  const Model &model, const Analysis &r,
                  const std::vector<std::string> &warnings) {
  out << "NORVEX-RESULTS " << version << '\n'
      << "PROGRAM " << run.program << ' ' << run.version << '\n'
      << "INPUT " << input << '\n'
      << "THERMAL-INPUT " << thermal << '\n'
      << "MODULE " << model.module << '\n'
      << "STATUS " << (warnings.empty() ? "OK" : "WARNINGS") << '\n'
      << "NODES " << r.nodes << '\n'
      << "ELEMENTS " << r.elements.size() << '\n'
      << "SUPPORTS " << r.supports << '\n'
      << "TOTAL-LENGTH";
  out.real(r.total_length) << '\n' << "TOTAL-MASS";
  out.real(r.total_mass) << '\n' << "TOTAL-WEIGHT";
  out.real(r.total_mass * kGravity) << '\n';
  for (const ElementSummary &e : r.elements) {
    out << "ELEMENT " << e.id;
    out.real(e.length).real(e.mass).real(e.growth) << '\n';
  }
  for (const Reaction &x : r.reactions) {
    out << "REACTION " << x.node << ' ' << x.type;
    out.real(x.angle).real(x.f[0]).real(x.f[1]).real(x.f[2]) << '\n';
  }
}

void write_summary(ResultsFile &out, const RunInfo &run, const Model &model,
                   const Analysis &analysis,
                   const std::vector<std::string> &warnings) {
  write_header(out, 1, run, encode_name_field(base_name(run.input)),
               run.thermal.empty() ? "-" : encode_name_field(base_name(run.thermal)),
               model, analysis, warnings);
  for (const std::string &w : warnings) out << "WARNING " << w << '\n';
  out << "END\n";
}

void write_full(ResultsFile &out, const RunInfo &run, const Model &model,
                const Thermal &thermal, const Analysis &analysis,
                const std::vector<std::string> &warnings) {
  write_header(out, 2, run, encode_name_text(base_name(run.input)),
               run.thermal.empty() ? "-" : encode_name_text(base_name(run.thermal)),
               model, analysis, warnings);
  const Material &m = model.material;
  out << "ANALYSIS FRAME-3D TIMOSHENKO\n" << "MATERIAL";
  // alpha is taken from the thermal input when it was given there, otherwise from the model's
  // material like the other four values.
  out.real(m.young).real(m.poisson).real(thermal.alpha_given ? thermal.alpha : m.alpha)
      .real(m.reference).real(m.contents_density) << '\n';
  for (const LoadCase &c : analysis.cases) {
    out << "CASE " << c.name << '\n';
    for (const NodeResult &n : c.nodes) {
      out << "DISPLACEMENT " << n.node;
      out.reals(n.displacement) << '\n';
    }
    for (const SupportResult &s : c.supports) {
      out << "SUPPORT-REACTION " << s.node;
      out.reals(s.reaction) << '\n';
    }
    for (const ElementForces &e : c.elements) {
      out << "END-FORCES " << e.element;
      out.reals(e.end) << '\n' << "STRESS " << e.element;
      out.reals(e.stress) << '\n';
    }
    out << "BALANCE";
    out.reals(c.applied).reals(c.reactions).real(c.imbalance) << '\n'
        << "END-CASE\n";
  }
  for (const std::string &w : warnings) out << "WARNING " << w << '\n';
  out << "END\n";
}

}  // namespace

void write_results(const std::string &summary_path, const std::string &full_path,
                   const RunInfo &run, const Model &model,
                   const Thermal &thermal, const Analysis &analysis,
                   const std::vector<std::string> &warnings) {
  // Both files are completely written and closed before either is renamed, so a non-finite number
  // or a full disk met while writing leaves both targets untouched.
  ResultsFile full(full_path);
  write_full(full, run, model, thermal, analysis, warnings);
  full.finish();
  ResultsFile summary(summary_path);
  write_summary(summary, run, model, analysis, warnings);
  summary.finish();
  full.commit();
  // Both or neither: the full results alone would belong to no summary, so
  // they go again unless the summary is committed too.
  struct RemovedUnlessKept {
    const std::string &path;
    bool kept = false;
    ~RemovedUnlessKept() {
      if (!kept) std::remove(path.c_str());
    }
  } full_committed{full_path};
  // If this throws, full_committed is destroyed first, with kept still false, and removes the full
  // results; the summary's temporary follows in its own destructor.
  summary.commit();
  full_committed.kept = true;
}

}  // namespace nvx
