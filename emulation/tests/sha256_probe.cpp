// Reads a padded message (whole 64-byte blocks) from standard input and
// prints its SHA-256 by the dispatching path and by the portable one, in
// hex, one a line; then "instructions" or "portable" for the first.
#include "../native/lib/nvx_sha256.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <iostream>
#include <vector>

namespace {

void print(void (*blocks)(std::uint32_t *, const unsigned char *, std::size_t),
           const std::vector<unsigned char> &message) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  blocks(state, message.data(), message.size() / 64);
  for (std::uint32_t word : state) std::printf("%08x", static_cast<unsigned>(word));
  std::printf("\n");
}

}  // namespace

int main() {
  std::vector<unsigned char> message((std::istreambuf_iterator<char>(std::cin)),
                                     std::istreambuf_iterator<char>());
  print(nvx::sha256_blocks, message);
  print(nvx::sha256_blocks_portable, message);
  std::printf("%s\n", nvx::sha256_has_instructions() ? "instructions" : "portable");
  return 0;
}
