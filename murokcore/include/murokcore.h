/*
 * murokcore: lattice commitments, zero-knowledge transfer proofs and note encryption.
 *
 * Contract for every murok_* function:
 *  - Results are int32_t status codes: 0 is success, negative values are MUROK_* errors.
 *  - Inputs are (pointer, length) byte ranges; the length follows the pointer; an empty input
 *    is (NULL, 0).
 *  - Outputs come back in a MurokByteBuffer that the library allocates. The caller copies what it
 *    needs and releases the buffer with murok_free_byte_buffer, also after a failure. The library
 *    zeroes the bytes before freeing them.
 *  - Every call is synchronous on the calling thread.
 */
#ifndef MUROKCORE_H
#define MUROKCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(MUROK_BUILDING_LIBRARY)
#define MUROK_EXPORT __attribute__((visibility("default")))
#else
#define MUROK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the version of the C interface this library implements. */
MUROK_EXPORT uint32_t murok_abi_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MUROKCORE_H */
