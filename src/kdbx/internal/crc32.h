#pragma once

// CRC-32 as gzip and zlib compute it (reflected polynomial 0xEDB88320),
// folded with carry-less multiplication on processors that have it (PCLMULQDQ
// with SSE4.1), zlib's table code otherwise.

#include <cstddef>
#include <cstdint>

namespace kdbx {

// Same contract as zlib's crc32_z(): `crc` is the value for the bytes before
// (0 to start), the result the value including `data`.
uint32_t crc32Update(uint32_t crc, const void* data, std::size_t size);

// Whether crc32Update() folds with carry-less multiplication here.
bool crc32UsesClmul();

}  // namespace kdbx
