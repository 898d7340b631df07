#include "results_writer.h"

#include "decimal_text.h"
#include "results_temporary.h"
#include "two_threads.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace nvx {
namespace {

std::string base_name(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string percent(unsigned char byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%%%02X", byte);
  return text;
}

std::size_t utf8_sequence(const std::string &s, std::size_t i) {
  unsigned lead = static_cast<unsigned char>(s[i]);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  unsigned second = static_cast<unsigned char>(s[i + 1]);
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
    out += c >= 0x20 && c != 0x7F && c != '%' && c < 0x80
               ? std::string(1, static_cast<char>(c))
               : percent(c);
    ++i;
  }
  return out == "-" ? percent('-') : out;
}

namespace {

// One results file, written to a temporary beside it (results_temporary.h)
// and renamed into place by commit(); what is not committed is removed.
class ResultsFile {
 public:
  explicit ResultsFile(std::string target)
      : target_(std::move(target)), temporary_(target_) {
  }
  ResultsFile(const ResultsFile &) = delete;
  ResultsFile &operator=(const ResultsFile &) = delete;

  void write(const char *p, std::size_t left) {
    while (left > 0) {
      ssize_t n = ::write(temporary_.fd(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw IoError("cannot write " + temporary_.path() + ": " +
                      std::strerror(errno));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Everything written and closed; the temporary stays until commit().
  void finish() { temporary_.finish(); }
  void commit() { temporary_.commit(); }
  const std::string &target() const { return target_; }

 private:
  std::string target_;
  ResultsTemporary temporary_;
};

// The text of one piece of a results file, made in memory. A field of up
// to kRoom characters (a number, an integer, a character) is written in
// place once there is room for it.
class Text {
 public:
  explicit Text(std::size_t capacity)
      : data_(new char[capacity]), capacity_(capacity) {}

  // Empty, for a piece of `target`'s text.
  void clear(const std::string &target) {
    used_ = 0;
    target_ = &target;
  }
  const char *data() const { return data_.get(); }
  std::size_t size() const { return used_; }

  Text &operator<<(const std::string &text) {
    return append(text.data(), text.size());
  }
  Text &operator<<(const char *text) { return append(text, std::strlen(text)); }
  Text &operator<<(char c) {
    room(1);
    data_[used_++] = c;
    return *this;
  }
  template <typename Integer,
            typename = std::enable_if_t<std::is_integral_v<Integer>>>
  Text &operator<<(Integer value) {
    room(kRoom);
    char *at = data_.get() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(at, at + kRoom, value).ptr - at);
    return *this;
  }
  // A number as a field of its own (with the space before it).
  Text &real(double value) {
    if (!std::isfinite(value))
      throw NonFiniteError("a result for " + *target_ +
                           " is not a finite number");
    room(kRoom);
    char *at = data_.get() + used_;
    *at = ' ';
    used_ += static_cast<std::size_t>(put_real(at + 1, value) - at);
    return *this;
  }
  template <typename Values>
  Text &reals(const Values &values) {
    for (double v : values) real(v);
    return *this;
  }

 private:
  static constexpr std::size_t kRoom = 64;

  void room(std::size_t size) {
    if (capacity_ - used_ < size) grow(size);
  }
  void grow(std::size_t size) {
    const std::size_t capacity = std::max(2 * capacity_, used_ + size);
    std::unique_ptr<char[]> data(new char[capacity]);
    std::memcpy(data.get(), data_.get(), used_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  Text &append(const char *text, std::size_t size) {
    room(size);
    std::memcpy(data_.get() + used_, text, size);
    used_ += size;
    return *this;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  const std::string *target_ = nullptr;
};

// A piece of a results file's text: a few lines, or a run of records.
struct Piece {
  ResultsFile *file;
  std::function<void(Text &)> make;
};
using Pieces = std::vector<Piece>;

// Records per piece: a few hundred KB of text, so that a thread holds
// little at a time and the two threads take turns often.
constexpr std::size_t kRecordsPerPiece = 2048;
constexpr std::size_t kTextCapacity = 1 << 20;

template <typename Make>
void add_lines(Pieces &pieces, ResultsFile &file, Make make) {
  pieces.push_back({&file, std::move(make)});
}

// `make(out, record)` for each of `records`, in runs of kRecordsPerPiece.
template <typename Records, typename Make>
void add_records(Pieces &pieces, ResultsFile &file, const Records &records,
                 Make make) {
  for (std::size_t begin = 0; begin < records.size(); begin += kRecordsPerPiece) {
    const std::size_t end = std::min(records.size(), begin + kRecordsPerPiece);
    pieces.push_back({&file, [&records, make, begin, end](Text &out) {
                        for (std::size_t i = begin; i < end; ++i) make(out, records[i]);
                      }});
  }
}

void add_header(Pieces &pieces, ResultsFile &file, int version,
                const RunInfo &run, const std::string &input,
                const std::string &thermal, const Model &model,
                const Analysis &r, const std::vector<std::string> &warnings) {
  add_lines(pieces, file, [=, &run, &model, &r, &warnings](Text &out) {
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
  });
  add_records(pieces, file, r.elements, [](Text &out, const ElementSummary &e) {
    out << "ELEMENT " << e.id;
    out.real(e.length).real(e.mass).real(e.growth) << '\n';
  });
  add_records(pieces, file, r.reactions, [](Text &out, const Reaction &x) {
    out << "REACTION " << x.node << ' ' << x.type;
    out.real(x.angle).real(x.f[0]).real(x.f[1]).real(x.f[2]) << '\n';
  });
}

// The warnings, the run identifier that pairs the two files, END.
void add_end(Pieces &pieces, ResultsFile &file, const RunInfo &run,
             const std::vector<std::string> &warnings) {
  add_lines(pieces, file, [&run, &warnings](Text &out) {
    for (const std::string &w : warnings) out << "WARNING " << w << '\n';
    out << "RUN " << run.id << '\n' << "END\n";
  });
}

void add_summary(Pieces &pieces, ResultsFile &file, const RunInfo &run,
                 const Model &model, const Analysis &analysis,
                 const std::vector<std::string> &warnings) {
  add_header(pieces, file, 1, run, encode_name_field(base_name(run.input)),
             run.thermal.empty() ? "-" : encode_name_field(base_name(run.thermal)),
             model, analysis, warnings);
  add_end(pieces, file, run, warnings);
}

void add_full(Pieces &pieces, ResultsFile &file, const RunInfo &run,
              const Model &model, const Thermal &thermal,
              const Analysis &analysis, const std::vector<std::string> &warnings) {
  add_header(pieces, file, 2, run, encode_name_text(base_name(run.input)),
             run.thermal.empty() ? "-" : encode_name_text(base_name(run.thermal)),
             model, analysis, warnings);
  add_lines(pieces, file, [&model, &thermal, &analysis](Text &out) {
    const Material &m = model.material;
    out << "ANALYSIS FRAME-3D TIMOSHENKO\n" << "MATERIAL";
    out.real(m.young).real(m.poisson).real(thermal.alpha_given ? thermal.alpha : m.alpha)
        .real(m.reference).real(m.contents_density) << '\n' << "CASES";
    for (const LoadCase &c : analysis.cases) out << ' ' << c.name;
    out << '\n';
  });
  for (const LoadCase &c : analysis.cases) {
    add_lines(pieces, file, [&c](Text &out) { out << "CASE " << c.name << '\n'; });
    add_records(pieces, file, c.nodes, [](Text &out, const NodeResult &n) {
      out << "DISPLACEMENT " << n.node;
      out.reals(n.displacement) << '\n';
    });
    add_records(pieces, file, c.supports, [](Text &out, const SupportResult &s) {
      out << "SUPPORT-REACTION " << s.node;
      out.reals(s.reaction) << '\n';
    });
    add_records(pieces, file, c.elements, [](Text &out, const ElementForces &e) {
      out << "END-FORCES " << e.element;
      out.reals(e.end) << '\n' << "STRESS " << e.element;
      out.reals(e.stress) << '\n';
    });
    add_lines(pieces, file, [&c](Text &out) {
      out << "BALANCE";
      out.reals(c.applied).reals(c.reactions).real(c.imbalance) << '\n'
          << "END-CASE\n";
    });
  }
  add_end(pieces, file, run, warnings);
}

// Writes the pieces' text in their order, made on two threads: each takes
// the next piece, makes its text in a buffer of its own, waits until every
// earlier piece is written and writes its own, so one formats while the
// other writes. All they share is guarded by one mutex; the analysis they
// read stays as it is. A failure stops the pieces after the one that
// failed, and the failure reported is that of the first piece that fails,
// as when the pieces are written one after another.
void write_pieces(const Pieces &pieces) {
  std::mutex mutex;
  std::condition_variable turn;
  std::size_t taken = 0, written = 0, stop = pieces.size();
  std::exception_ptr error;
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    // Anything else than a piece's failure (no memory for the buffer)
    // stops every piece.
    auto stop_all = [&](std::exception_ptr failure) {
      if (!lock.owns_lock()) lock.lock();
      if (!error) error = failure;
      stop = 0;
      turn.notify_all();
    };
    try {
      Text text(kTextCapacity);
      lock.lock();
      while (taken < stop) {
        const std::size_t piece = taken++;
        lock.unlock();
        const Piece &p = pieces[piece];
        std::exception_ptr failure;
        try {
          text.clear(p.file->target());
          p.make(text);
        } catch (abi::__forced_unwind &) {
          throw;
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        turn.wait(lock, [&] { return written == piece || piece >= stop; });
        if (piece >= stop) return;
        if (!failure) {
          lock.unlock();
          try {
            p.file->write(text.data(), text.size());
          } catch (abi::__forced_unwind &) {
            throw;
          } catch (...) {
            failure = std::current_exception();
          }
          lock.lock();
        }
        if (failure) {
          stop = piece;
          error = failure;
          turn.notify_all();
          return;
        }
        ++written;
        turn.notify_all();
      }
    } catch (abi::__forced_unwind &) {
      stop_all(nullptr);
      throw;
    } catch (...) {
      stop_all(std::current_exception());
    }
  };
  run_together(work, work);
  if (error) std::rethrow_exception(error);
}

}  // namespace

void write_results(const std::string &summary_path, const std::string &full_path,
                   const RunInfo &run, const Model &model,
                   const Thermal &thermal, const Analysis &analysis,
                   const std::vector<std::string> &warnings) {
  ResultsFile full(full_path);
  ResultsFile summary(summary_path);
  Pieces pieces;
  add_full(pieces, full, run, model, thermal, analysis, warnings);
  add_summary(pieces, summary, run, model, analysis, warnings);
  write_pieces(pieces);
  full.finish();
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
  summary.commit();
  full_committed.kept = true;
}

}  // namespace nvx
