/* Norvex.PipeStress native library: number formatting for solver decks,
   checksums, the SHA-256 of deck records and version. Plain C interface; no function throws. */
#ifndef NORVEX_PIPESTRESS_H
#define NORVEX_PIPESTRESS_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NVX_API __declspec(dllexport)
#else
#define NVX_API __attribute__((visibility("default")))
#endif

#define NVX_ABI_VERSION 1

#define NVX_E_ARGUMENT (-1)
#define NVX_E_FIELD (-2)
#define NVX_E_NOT_FINITE (-3)
#define NVX_E_BUFFER (-4)

#ifdef __cplusplus
extern "C" {
#endif

NVX_API const char *nvx_version(void);
NVX_API int nvx_abi_version(void);
NVX_API int nvx_format_number(double value, int max_width, const char *sep,
                              char *out, size_t out_size);
NVX_API uint32_t nvx_crc32(uint32_t crc, const unsigned char *data,
                           size_t length);
/* SHA-256 compression of `blocks` whole 64-byte blocks into the eight
   words of `state`; the caller pads the message. */
NVX_API int nvx_sha256_blocks(uint32_t *state, const unsigned char *data,
                              size_t blocks);
NVX_API const char *nvx_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
