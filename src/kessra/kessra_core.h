#pragma once

// Argon2 (RFC 9106) over one of the SIMD compression functions: the memory is
// filled lane by lane, the lanes of each slice in parallel threads.

#include <cstddef>
#include <cstdint>

#include "kessra_argon2.h"
#include "kessra_block.h"

namespace kessra {

// Checks the input as the reference library does and returns the same error
// code (0 when the input is acceptable). The output length is checked by the
// caller.
int validateArgon2Input(const Argon2Input& input);

// Computes the hash into `out` (input.hashLength bytes) with `fill` as G and
// at most `maxThreads` threads (the calling one included). Returns 0 or an
// error code of the reference library.
int argon2Core(const Argon2Input& input, uint8_t* out, FillBlockFn fill, unsigned maxThreads);

}  // namespace kessra
