#include "results_writer.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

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

void write_header(std::ostream &out, int version, const RunInfo &run,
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
      << "TOTAL-LENGTH " << format_real(r.total_length) << '\n'
      << "TOTAL-MASS " << format_real(r.total_mass) << '\n'
      << "TOTAL-WEIGHT " << format_real(r.total_mass * kGravity) << '\n';
  for (const ElementSummary &e : r.elements)
    out << "ELEMENT " << e.id << ' ' << format_real(e.length) << ' '
        << format_real(e.mass) << ' ' << format_real(e.growth) << '\n';
  for (const Reaction &x : r.reactions)
    out << "REACTION " << x.node << ' ' << x.type << ' '
        << format_real(x.angle) << ' ' << format_real(x.f[0]) << ' '
        << format_real(x.f[1]) << ' ' << format_real(x.f[2]) << '\n';
}

template <typename Values>
void write_values(std::ostream &out, const Values &values) {
  for (double v : values) out << ' ' << format_real(v);
}

}  // namespace

std::string format_real(double value) {
  if (value == 0.0) return "0";
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                              value, std::chars_format::general, 10);
  return std::string(buffer.data(), result.ptr);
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

std::string summary_text(const RunInfo &run, const Model &model,
                         const Analysis &analysis,
                         const std::vector<std::string> &warnings) {
  std::ostringstream out;
  write_header(out, 1, run, encode_name_field(base_name(run.input)),
               run.thermal.empty() ? "-" : encode_name_field(base_name(run.thermal)),
               model, analysis, warnings);
  for (const std::string &w : warnings) out << "WARNING " << w << '\n';
  out << "END\n";
  return out.str();
}

std::string full_text(const RunInfo &run, const Model &model,
                      const Thermal &thermal, const Analysis &analysis,
                      const std::vector<std::string> &warnings) {
  std::ostringstream out;
  write_header(out, 2, run, encode_name_text(base_name(run.input)),
               run.thermal.empty() ? "-" : encode_name_text(base_name(run.thermal)),
               model, analysis, warnings);
  const Material &m = model.material;
  out << "ANALYSIS FRAME-3D TIMOSHENKO\n"
      << "MATERIAL " << format_real(m.young) << ' ' << format_real(m.poisson)
      << ' ' << format_real(thermal.alpha_given ? thermal.alpha : m.alpha) << ' '
      << format_real(m.reference) << ' ' << format_real(m.contents_density)
      << '\n';
  for (const LoadCase &c : analysis.cases) {
    out << "CASE " << c.name << '\n';
    for (const NodeResult &n : c.nodes) {
      out << "DISPLACEMENT " << n.node;
      write_values(out, n.displacement);
      out << '\n';
    }
    for (const SupportResult &s : c.supports) {
      out << "SUPPORT-REACTION " << s.node;
      write_values(out, s.reaction);
      out << '\n';
    }
    for (const ElementForces &e : c.elements) {
      out << "END-FORCES " << e.element;
      write_values(out, e.end);
      out << '\n' << "STRESS " << e.element;
      write_values(out, e.stress);
      out << '\n';
    }
    out << "BALANCE";
    write_values(out, c.applied);
    write_values(out, c.reactions);
    out << ' ' << format_real(c.imbalance) << '\n' << "END-CASE\n";
  }
  for (const std::string &w : warnings) out << "WARNING " << w << '\n';
  out << "END\n";
  return out.str();
}

void write_files(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<std::string> temporaries;
  auto discard = [&]() {
    for (const std::string &t : temporaries) std::remove(t.c_str());
  };
  for (const auto &[path, text] : files) {
    std::string temporary =
        path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
    temporaries.push_back(temporary);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      discard();
      throw IoError("cannot write " + temporary);
    }
    out << text;
    out.flush();
    if (!out) {
      out.close();
      discard();
      throw IoError("cannot write " + temporary);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (std::rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
      for (std::size_t j = 0; j < i; ++j) std::remove(files[j].first.c_str());
      for (std::size_t j = i; j < files.size(); ++j)
        std::remove(temporaries[j].c_str());
      throw IoError("cannot replace " + files[i].first);
    }
  }
}

}  // namespace nvx
