// The model the solver programs read: nodes, pipe elements, supports, loads,
// material and thermal data, in SI units; the errors their readers raise.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format_rules.h"

namespace nvx {

enum ExitCode {
  kExitOk = 0,
  kExitWarnings = 1,
  kExitMalformed = 2,
  kExitUsage = 3,
  kExitIo = 4,
  kExitMechanism = 5,
  kExitEquilibrium = 6,
};

// Malformed input: the file, the 1-based line (0 when it concerns the whole
// file) and what is wrong.
struct InputError : std::runtime_error {
  InputError(std::string file, int line, const std::string &message)
      : std::runtime_error(message), file(std::move(file)), line(line) {}
  std::string file;
  int line;
};

// A file that cannot be read or written.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Node {
  int id;
  double x, y, z;
};

struct Element {
  int id;
  int from, to;
  double od, wt, density;
  int line;
};

struct Support {
  int node;
  std::string type;
  double angle;  // radians
};

struct Load {
  int node;
  double fx, fy, fz;
};

// Material of the whole model; the defaults, the format rules' (carbon steel
// at room temperature), serve inputs that carry no MATERIAL record.
struct Material {
  double young = rules::kYoungDefault;                       // Pa
  double poisson = rules::kPoissonDefault;                   //
  double alpha = rules::kAlphaDefault;                       // 1/K
  double reference = rules::kReferenceDefault;               // installation, K
  double contents_density = rules::kContentsDensityDefault;  // kg/m3 contents
  bool given = false;  // a MATERIAL record was read
};

struct Model {
  std::string module;
  int version = 1;  // version of the input format
  Material material;
  std::vector<Node> nodes;
  std::vector<Element> elements;
  std::vector<Support> supports;
  std::vector<Load> loads;
  bool keep_distant = true;
};

// A value per element id, held as a vector sorted by id; looked up like a
// map of id to value (find, count, iteration in id order).
class ElementValues {
 public:
  using value_type = std::pair<int, double>;
  using const_iterator = std::vector<value_type>::const_iterator;

  ElementValues() = default;
  // `values` hold each id once, in any order.
  explicit ElementValues(std::vector<value_type> values)
      : values_(std::move(values)) {
    std::sort(values_.begin(), values_.end(),
              [](const value_type &a, const value_type &b) {
                return a.first < b.first;
              });
  }

  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  const_iterator find(int id) const {
    auto found = std::lower_bound(
        values_.begin(), values_.end(), id,
        [](const value_type &a, int key) { return a.first < key; });
    return found != values_.end() && found->first == id ? found
                                                        : values_.end();
  }
  std::size_t count(int id) const { return find(id) != end() ? 1 : 0; }

 private:
  std::vector<value_type> values_;
};

struct Thermal {
  bool present = false;
  std::string file;
  bool alpha_given = false;
  double alpha = rules::kAlphaDefault;
  ElementValues dt;  // element id -> kelvin above the installation
};

}  // namespace nvx
