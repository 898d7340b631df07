// CRC-32 (IEEE 802.3, reflected, as zlib's crc32), shared by the native
// library and the solver programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nvx {

namespace crc32_detail {

// The CRC of each byte value, so that a byte costs one look-up rather than
// eight shifts.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    table[byte] = crc;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> kTable = make_table();

}  // namespace crc32_detail

inline std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *data,
                                  std::size_t length) {
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i)
    crc = (crc >> 8) ^ crc32_detail::kTable[(crc ^ data[i]) & 0xFFu];
  return ~crc;
}

}  // namespace nvx
