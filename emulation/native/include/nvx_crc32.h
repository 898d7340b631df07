// CRC-32 (IEEE 802.3, reflected, as zlib's crc32), shared by the native
// library and the solver programs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvx {

inline std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *data,
                                  std::size_t length) {
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace nvx
