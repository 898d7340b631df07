// Writes many doubles with put_real and with the standard library's
// "%.10g" (put_real_reference) and prints how many differ, with the first
// few. Values: random bit patterns over every exponent, values like the
// analysis's results, exact halves at the eleventh digit (which round to
// even), doubles around those halves and around powers of ten, and the
// extremes.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decimal_text.h"

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 200000;
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  std::vector<double> values;
  auto around = [&](double v) {
    values.push_back(v);
    double below = v, above = v;
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, INFINITY);
      values.push_back(below);
      values.push_back(above);
    }
  };
  for (long i = 0; i < count; ++i) {
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    std::normal_distribution<double> normal;
    values.push_back(normal(random) *
                     std::pow(10.0, static_cast<int>(random() % 25) - 12));
    // Halves at the eleventh digit as decimal text: the nearest doubles.
    char text[64];
    std::snprintf(text, sizeof text, "%llu5e%d",
                  static_cast<unsigned long long>(1000000000 + random() % 9000000000),
                  static_cast<int>(random() % 60) - 40);
    around(std::strtod(text, nullptr));
  }
  // Exact halves: 11-digit integers ending in 5 (times powers of ten that
  // keep them exact), and odd multiples of powers of two.
  for (long i = 0; i < count / 10; ++i) {
    double v = static_cast<double>((1000000000 + random() % 9000000000) * 10 + 5);
    for (int k = 0; k < 5; ++k, v *= 10) values.push_back(v);
  }
  for (int m = 1; m < 4096; m += 2)
    for (int e = -80; e <= 80; ++e) values.push_back(std::ldexp(m, e));
  for (int k = -307; k <= 308; ++k) {
    around(std::pow(10.0, k));
    around(9.9999999995 * std::pow(10.0, k));
    around(9.99999999949999 * std::pow(10.0, k));
  }
  for (double v : {DBL_MIN, DBL_MAX, DBL_TRUE_MIN, 1e-5, 1e-4, 1e9, 1e10, 0.5,
                   1.0, 2.5, 0.0, -0.0})
    around(v);

  long differ = 0;
  for (double v : values)
    for (double signed_v : {v, -v}) {
      char fast[40], reference[40];
      *nvx::put_real(fast, signed_v) = '\0';
      *nvx::put_real_reference(reference, signed_v) = '\0';
      if (std::strcmp(fast, reference) != 0 && differ++ < 10)
        std::printf("%a: %s, expected %s\n", signed_v, fast, reference);
    }
  std::printf("%ld of %zu differ\n", differ, 2 * values.size());
  return differ == 0 ? 0 : 1;
}
