// SHA-256 compression of whole 64-byte blocks: with the processor's SHA
// instructions where it has them, portable C++ otherwise. The caller pads
// the message and keeps the partial block (the object model streams its
// deck records through it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvx {

// state: the eight working words (initially the standard initial value).
void sha256_blocks(std::uint32_t state[8], const unsigned char *data,
                   std::size_t blocks);

// The portable path alone (the tests compare the two).
void sha256_blocks_portable(std::uint32_t state[8], const unsigned char *data,
                            std::size_t blocks);

// Whether sha256_blocks uses the processor's instructions.
bool sha256_has_instructions();

}  // namespace nvx
