#include "decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nvx {
namespace {

constexpr int kDigits = 10;
constexpr std::uint64_t kLowest = 1000000000;  // 10^(kDigits - 1)

// Powers of ten exact in a double (5^22 < 2^53).
constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLargestPower = 22;
// The nearest doubles to 10^-22 .. 10^22.
constexpr double kTens[] = {1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The ten digits of a positive normal `value` correctly rounded, and the
// decimal exponent of the first: value ~ digits * 10^(exponent - 9). The
// scaled value is had as a sum high + low: exactly for a product by an
// exact power of ten (the fused multiply-add gives the product's rounding
// error), to far below 1e-16 for a quotient (the remainder is exact). So
// the nearest integer is certain unless the scaled value lies within 1e-8
// of a half; those, and exponents beyond the exact powers, are left to the
// standard library (false).
bool ten_digits(double value, std::uint64_t &digits, int &exponent) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // value lies in [2^(e - 1), 2^e); the floor of its log10 is
  // floor((e - 1) log10 2) or one more (78913 / 2^18 is log10 2 closely
  // enough for every double's exponent).
  const int binary_exponent = static_cast<int>(bits >> 52 & 0x7FF) - 1022;
  int decimal = (binary_exponent - 1) * 78913;
  decimal = decimal >= 0 ? decimal >> 18 : -((-decimal + (1 << 18) - 1) >> 18);
  // One comparison tells which, so that the value is scaled once; the
  // loop still sorts out a value at a power of ten that is no double.
  if (decimal >= -kLargestPower && decimal < kLargestPower)
    decimal += value >= kTens[decimal + 1 + kLargestPower];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int scale = kDigits - 1 - decimal;
    if (scale > kLargestPower || scale < -kLargestPower) return false;
    double high, low;
    if (scale >= 0) {
      const double power = kPowers[scale];
      high = value * power;
      low = std::fma(value, power, -high);
    } else {
      const double power = kPowers[-scale];
      high = value / power;
      low = std::fma(-high, power, value) / power;
    }
    if (high >= static_cast<double>(10 * kLowest)) {
      ++decimal;
      continue;
    }
    if (high < static_cast<double>(kLowest)) return false;
    auto whole = static_cast<std::uint64_t>(high);  // truncated
    double fraction = (high - static_cast<double>(whole)) + low;
    if (fraction < 0.0) {
      --whole;
      fraction += 1.0;
    } else if (fraction >= 1.0) {
      ++whole;
      fraction -= 1.0;
    }
    if (std::fabs(fraction - 0.5) < 1e-8) return false;
    digits = whole + (fraction > 0.5 ? 1 : 0);
    exponent = decimal;
    if (digits == 10 * kLowest) {
      digits = kLowest;
      ++exponent;
    }
    return true;
  }
  return false;
}

// "%.10g" of digits * 10^(exponent - 9): fixed notation for exponents from
// -4 to 9, else scientific with at least two exponent digits; no trailing
// zeros after the point, and no point without digits after it. `out` has
// room for 32 characters: the digits are copied in whole blocks, and what
// lies beyond the returned end is no part of the text.
char *lay_out(char *out, bool negative, std::uint64_t digits, int exponent) {
  // Two halves of five digits, each a digit and two pairs: short chains of
  // divisions by constants rather than ten in a row.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char text[24] = {};
  auto five = [&](std::uint32_t x, char *at) {
    std::uint32_t first = x / 10000, pair = x / 100 % 100, last = x % 100;
    at[0] = static_cast<char>('0' + first);
    std::memcpy(at + 1, kPairs + 2 * pair, 2);
    std::memcpy(at + 3, kPairs + 2 * last, 2);
  };
  five(static_cast<std::uint32_t>(digits / 100000), text);
  five(static_cast<std::uint32_t>(digits % 100000), text + 5);
  // Trailing zeros, rare in results (a round value): counted on the
  // integer rather than read back from the text just stored.
  int significant = kDigits;
  if (digits % 10 == 0)
    for (std::uint64_t rest = digits; rest % 10 == 0; rest /= 10) --significant;
  *out = '-';
  out += negative;
  if (exponent < -4 || exponent >= kDigits) {
    out[0] = text[0];
    out[1] = '.';
    std::memcpy(out + 2, text + 1, 9);
    out += significant > 1 ? significant + 1 : 1;
    out[0] = 'e';
    out[1] = exponent < 0 ? '-' : '+';
    // Within the exact powers the exponent has at most two digits.
    const int magnitude = exponent < 0 ? -exponent : exponent;
    std::memcpy(out + 2, kPairs + 2 * magnitude, 2);
    return out + 4;
  }
  if (exponent >= 0) {
    std::memcpy(out, text, 10);
    out[exponent + 1] = '.';
    std::memcpy(out + exponent + 2, text + exponent + 1, 9);
    return out + (significant > exponent + 1 ? significant + 1 : exponent + 1);
  }
  std::memcpy(out, "0.000", 5);
  std::memcpy(out + 1 - exponent, text, 10);
  return out + 1 - exponent + significant;
}

}  // namespace

char *put_real_reference(char *out, double value) {
  if (value == 0.0) {
    *out = '0';
    return out + 1;
  }
  return std::to_chars(out, out + 32, value, std::chars_format::general, kDigits)
      .ptr;
}

char *put_real(char *out, double value) {
  double magnitude = std::fabs(value);
  std::uint64_t digits;
  int exponent;
  if (magnitude >= std::numeric_limits<double>::min() &&
      magnitude <= std::numeric_limits<double>::max() &&
      ten_digits(magnitude, digits, exponent))
    return lay_out(out, value < 0.0, digits, exponent);
  return put_real_reference(out, value);
}

}  // namespace nvx
