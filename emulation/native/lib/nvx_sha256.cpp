/*
 * Mixes whole 64-byte message blocks into an eight-word SHA-256 state, updating it in place.
 * sha256_blocks picks the path: the processor's SHA instructions if a check made once finds them,
 * plain C++ otherwise. Both paths read the same round constants and leave the state in the same a
 * to h order, so they are interchangeable between calls.
 */
#include "nvx_sha256.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NVX_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
// Allows these instructions in the marked function alone; the rest still runs on processors
// without them, so that function may be called only after cpu_has_sha succeeds.
#define NVX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define NVX_SHA_X86 1
#include <immintrin.h>
#include <intrin.h>
#define NVX_SHA_TARGET
#endif

namespace nvx {

namespace {

// Aligned because the instruction path loads four constants at a time with _mm_load_si128, which
// faults on an unaligned address.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: 0 would shift by 32, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

#ifdef NVX_SHA_X86

// SHA support alone is not enough: the vector path also uses SSSE3 and SSE4.1 shuffles and blends,
// so all three must be reported.
bool cpu_has_sha() {
#if defined(_MSC_VER)
  int regs[4];
  __cpuid(regs, 0);
  if (regs[0] < 7) return false;
  __cpuid(regs, 1);
  const bool sse = (regs[2] & (1 << 19)) && (regs[2] & (1 << 9));
  __cpuidex(regs, 7, 0);
  return sse && (regs[1] & (1 << 29));
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse = (c & bit_SSE4_1) && (c & bit_SSSE3);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return sse && (b & (1u << 29));
#endif
}

// Four rounds a step; the state held as ABEF and CDGH, the order the
// instructions take it in.
NVX_SHA_TARGET void blocks_with_instructions(std::uint32_t state[8],
                                             const unsigned char *data,
                                             std::size_t blocks) {
  // Reverses the bytes within each 32-bit lane, as message words are big-endian: bytes 61 62 63 80
  // load as 0x61626380.
  const __m128i byte_swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i words[4];
    for (int step = 0; step < 16; ++step) {
      // A ring of the last four vectors, 16 schedule words. From step 4 on, the slot still holds
      // w[t-16] until it is overwritten: step 4 reads w[0..3] from slot 0 and leaves w[16..19]
      // there.
      __m128i &current = words[step & 3];
      if (step < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * step)),
            byte_swap);
      } else {
        // w[t] from w[t-16], w[t-15], w[t-7] and w[t-2], four at a time.
        const __m128i &back1 = words[(step - 1) & 3];
        const __m128i &back2 = words[(step - 2) & 3];
        __m128i next = _mm_sha256msg1_epu32(current, words[(step - 3) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(back1, back2, 4));
        current = _mm_sha256msg2_epu32(next, back1);
      }
      __m128i sum = _mm_add_epi32(
          current,
          _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * step)));
      // Each instruction does two rounds and returns the new ABEF, while the old ABEF serves as
      // the new CDGH. The two variables therefore swap roles after the first call and swap back
      // after the second, which takes the upper two sums moved down by the shuffle.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the reordering done on entry, so that state again holds a to d and then e to h.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state),
                   _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}

#endif  // NVX_SHA_X86

}  // namespace

void sha256_blocks_portable(std::uint32_t state[8], const unsigned char *data,
                            std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    // Built byte by byte, so the result depends on neither the host's byte order nor the alignment
    // of data.
    for (int t = 0; t < 16; ++t)
      w[t] = std::uint32_t(data[4 * t]) << 24 |
             std::uint32_t(data[4 * t + 1]) << 16 |
             std::uint32_t(data[4 * t + 2]) << 8 | std::uint32_t(data[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 =
          rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 =
          rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3],
                  e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                               ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                               ((a & b) ^ (a & c) ^ (b & c));
      // Shifted from h upwards so that each variable is read before it is overwritten; t1 and t2
      // must be computed before this.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adds the block's result to the state it started from; the sums wrap modulo 2^32, as SHA-256
    // requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool sha256_has_instructions() {
#ifdef NVX_SHA_X86
  // A local static, so the processor is queried on the first call only, and concurrent first calls
  // are synchronised by the language.
  static const bool has = cpu_has_sha();
  return has;
#else
  return false;
#endif
}

void sha256_blocks(std::uint32_t state[8], const unsigned char *data,
                   std::size_t blocks) {
#ifdef NVX_SHA_X86
  if (sha256_has_instructions()) {
    blocks_with_instructions(state, data, blocks);
    return;
  }
#endif
  sha256_blocks_portable(state, data, blocks);
}

}  // namespace nvx
