#pragma once

// The hashing core of the Argon2 plugin: one Argon2 computation (RFC 9106),
// plus the Base64 text form the plugin hands back. The computation runs on our
// own SIMD implementation (AVX2 or SSE2, whichever the processor has, lanes in
// parallel threads) and falls back to the reference library where neither is
// available.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kessra {

struct Argon2Input {
  const uint8_t* password = nullptr;
  size_t passwordLength = 0;
  const uint8_t* salt = nullptr;
  size_t saltLength = 0;
  const uint8_t* secret = nullptr;  // optional key K
  size_t secretLength = 0;
  const uint8_t* associatedData = nullptr;  // optional associated data X
  size_t associatedDataLength = 0;
  uint32_t memoryKiB = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  size_t hashLength = 0;
  uint8_t type = 0;  // 0 = Argon2d, 1 = Argon2i, 2 = Argon2id
  uint32_t version = 0x13;
  // Optional: once the value is non-zero the computation stops at the next
  // segment boundary, wipes its memory and fails with kArgon2Cancelled.
  const int32_t* cancel = nullptr;
};

// The error code of a computation stopped through Argon2Input::cancel; its
// message is "cancelled". (The reference library's codes are all above it.)
constexpr int kArgon2Cancelled = -1000;

// Which implementation computes the hash. `automatic` is the fastest one this
// processor runs; `reference` is the reference library.
enum class Argon2Engine { automatic, reference, sse2, avx2 };

// Whether this processor (and build) can run the engine.
bool engineAvailable(Argon2Engine engine);
// The engine `automatic` stands for on this processor.
Argon2Engine automaticEngine();
// "automatic", "reference", "sse2", "avx2".
const char* engineName(Argon2Engine engine);

// Computes the raw hash into `out` (resized to the hash length). Returns 0 on
// success, otherwise the reference library's error code; `error` then holds its
// message. Every engine gives the same result and the same errors. An engine the
// processor cannot run fails with ARGON2_INCORRECT_PARAMETER.
int argon2Hash(const Argon2Input& input, std::vector<uint8_t>& out, std::string& error,
               Argon2Engine engine = Argon2Engine::automatic);

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string base64Encode(const uint8_t* data, size_t length);

// Overwrites the bytes in a way the optimiser keeps.
void secureWipe(void* data, size_t length);

}  // namespace kessra
