#pragma once

// The Argon2 compression function G over 1 KiB blocks (RFC 9106, section 3.5),
// in one implementation per instruction set. Each is compiled with its own
// instruction-set flags; the caller picks one the processor supports.

#include <cstdint>

namespace kessra {

struct alignas(64) Block {
  uint64_t v[128];
};

// next = G(prev, ref), or next ^= G(prev, ref) when `withXor` is set.
// `next` may be the same block as `prev` or `ref` (the address generator uses
// that).
using FillBlockFn = void (*)(const Block* prev, const Block* ref, Block* next, bool withXor);

#if defined(__x86_64__) || defined(__i386__)
void fillBlockSse2(const Block* prev, const Block* ref, Block* next, bool withXor);
void fillBlockAvx2(const Block* prev, const Block* ref, Block* next, bool withXor);
#endif

}  // namespace kessra
