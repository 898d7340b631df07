/*
 * Turns finite doubles into decimal text that fits a given width, and offers this with a CRC-32,
 * SHA-256 block compression and error texts as plain C functions. nvx_format_number checks its
 * arguments, then asks general for fewer and fewer digits until the text fits. The checksum
 * functions guard against null pointers and pass the work on; running values stay with the caller,
 * as nothing is kept between calls.
 */
#include "norvex_pipestress.h"

#include "nvx_crc32.h"
#include "nvx_sha256.h"

#include <cxxabi.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxDigits = 10;
constexpr int kMinDigits = 6;
constexpr size_t kMaxSeparator = 4;

// Shortest text of value with at most `digits` significant digits, in the
// invariant format, exponent without '+' or leading zeros ("1.5e-5").
std::string general(double value, int digits) {
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                              value, std::chars_format::general, digits);
  std::string text(buffer.data(), result.ptr);
  // to_chars with a precision keeps trailing zeros of the fraction.
  std::string::size_type e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
  if (mantissa.find('.') != std::string::npos) {
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  }
  // Negative zero comes out as "-0"; the sign is dropped so that both zeros give the same text.
  if (mantissa == "-0") mantissa = "0";
  if (exponent.empty()) return mantissa;
  std::string sign;
  if (exponent[0] == '+' || exponent[0] == '-') {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // With 1.5e-05 the sign is already held apart, so "05" becomes "5" and the result is "1.5e-5".
  exponent.erase(0, exponent.find_first_not_of('0'));
  if (exponent.empty()) return mantissa;
  return mantissa + "e" + sign + exponent;
}

bool valid_separator(const char *sep) {
  size_t length = std::strlen(sep);
  if (length == 0 || length > kMaxSeparator) return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes above 127, as in a UTF-8 separator, do not turn negative and fail
    // the test against the space.
    unsigned char c = static_cast<unsigned char>(sep[i]);
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' ||
        c == 'E' || c <= ' ')
      return false;
  }
  return true;
}

}  // namespace

extern "C" {

NVX_API const char *nvx_version(void) { return "1.0.0"; }

NVX_API int nvx_abi_version(void) { return NVX_ABI_VERSION; }

NVX_API int nvx_format_number(double value, int max_width, const char *sep,
                              char *out, size_t out_size) {
  if (sep == nullptr || out == nullptr || out_size == 0 || max_width < 1 ||
      !valid_separator(sep))
    return NVX_E_ARGUMENT;
  if (!std::isfinite(value)) return NVX_E_NOT_FINITE;
  try {
    // Precision is given up one digit at a time: 1234.56789 in 8 columns with a one-byte separator
    // is too long at 10, 9 and 8 digits and fits at 7 as 1234.568.
    for (int digits = kMaxDigits; digits >= kMinDigits; --digits) {
      std::string text = general(value, digits);
      std::string::size_type point = text.find('.');
      if (point != std::string::npos) text.replace(point, 1, sep);
      // Measured in bytes after the separator is put in, so a longer separator can cost digits.
      if (text.size() > static_cast<size_t>(max_width)) continue;
      // A small buffer is an error at once, not a reason to try fewer digits, so the precision
      // never depends on out_size.
      if (text.size() + 1 > out_size) return NVX_E_BUFFER;
      std::memcpy(out, text.c_str(), text.size() + 1);
      return static_cast<int>(text.size());
    }
    return NVX_E_FIELD;
  } catch (abi::__forced_unwind &) {
    throw; // a thread being ended passes through, or the process aborts
  } catch (...) {
    return NVX_E_ARGUMENT;
  }
}

NVX_API uint32_t nvx_crc32(uint32_t crc, const unsigned char *data,
                           size_t length) {
  if (data == nullptr) return crc;
  // Passing the previous result as crc continues a checksum over data given in pieces; the first
  // piece starts from 0.
  return nvx::crc32_update(crc, data, length);
}

NVX_API int nvx_sha256_blocks(uint32_t *state, const unsigned char *data,
                              size_t blocks) {
  if (state == nullptr || (data == nullptr && blocks > 0)) return NVX_E_ARGUMENT;
  nvx::sha256_blocks(state, data, blocks);
  return 0;
}

NVX_API const char *nvx_strerror(int code) {
  switch (code) {
    case NVX_E_ARGUMENT:
      return "invalid argument";
    case NVX_E_FIELD:
      return "the value does not fit in the field";
    case NVX_E_NOT_FINITE:
      return "the value is not a finite number";
    case NVX_E_BUFFER:
      return "the output buffer is too small";
    default:
      return code >= 0 ? "no error" : "unknown error";
  }
}

}  // extern "C"
