// Prints the solver programs' format-rule constants (format_rules.h, made by
// the build from the rules file), one "<rules key> <value>" a line, for the
// tests to compare with the rules file.
#include <cstdio>

#include "format_rules.h"

int main() {
  using namespace nvx::rules;
  const struct {
    const char *key;
    double value;
  } numbers[] = {
      {"units.foot", kFoot},
      {"units.inch", kInch},
      {"units.poundPerCubicFoot", kPoundPerCubicFoot},
      {"units.poundForce", kPoundForce},
      {"units.degree", kDegree},
      {"units.milliradian", kMilliradian},
      {"material.young", kYoungDefault},
      {"material.poisson", kPoissonDefault},
      {"material.alpha", kAlphaDefault},
      {"material.reference", kReferenceDefault},
      {"material.contentsDensity", kContentsDensityDefault},
  };
  for (const auto &n : numbers) std::printf("%s %.17g\n", n.key, n.value);
  for (auto kind : kSupportKinds)
    std::printf("supportKinds %.*s\n", static_cast<int>(kind.size()),
                kind.data());
  std::printf("supportKindsText %s\n", kSupportKindsText);
  return 0;
}
