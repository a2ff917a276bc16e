// The two exported entry points of libkessra_plugin.so.
//
// vx_argon2_hash returns a zero-terminated text owned by the plugin: the Base64
// form of the raw hash, or "error:" followed by the reason when the computation
// failed (':' is outside the Base64 alphabet, so the two never mix). The text
// stays valid on the calling thread until that thread's next call, which wipes
// it first; the caller may overwrite it once it has been read.

#include <cstdint>
#include <string>
#include <vector>

#include "kessra_argon2.h"

#define KESSRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ResultText {
  std::string text;
  ~ResultText() { wipe(); }
  void wipe() {
    if (!text.empty()) kessra::secureWipe(text.data(), text.size());
    text.clear();
  }
};

thread_local ResultText tResult;

}  // namespace

KESSRA_EXPORT int32_t native_add(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}

namespace {

const char* hashWith(const uint8_t* key, uint32_t keyLength, const uint8_t* salt, uint32_t saltLength,
                     uint32_t memoryKiB, uint32_t iterations, uint32_t parallelism, intptr_t hashLength,
                     uint8_t type, uint32_t version, const int32_t* cancel) {
  tResult.wipe();
  if (hashLength < 0) {
    tResult.text = "error:Output is too short";
    return tResult.text.c_str();
  }
  kessra::Argon2Input in;
  in.password = key;
  in.passwordLength = keyLength;
  in.salt = salt;
  in.saltLength = saltLength;
  in.memoryKiB = memoryKiB;
  in.iterations = iterations;
  in.parallelism = parallelism;
  in.hashLength = static_cast<size_t>(hashLength);
  in.type = type;
  in.version = version;
  in.cancel = cancel;

  std::vector<uint8_t> hash;
  std::string error;
  if (kessra::argon2Hash(in, hash, error) != 0) {
    tResult.text = "error:" + error;
    return tResult.text.c_str();
  }
  tResult.text = kessra::base64Encode(hash.data(), hash.size());
  kessra::secureWipe(hash.data(), hash.size());
  return tResult.text.c_str();
}

}  // namespace

KESSRA_EXPORT const char* vx_argon2_hash(const uint8_t* key, uint32_t keyLength,
                                         const uint8_t* salt, uint32_t saltLength,
                                         uint32_t memoryKiB, uint32_t iterations,
                                         uint32_t parallelism, intptr_t hashLength, uint8_t type,
                                         uint32_t version) {
  return hashWith(key, keyLength, salt, saltLength, memoryKiB, iterations, parallelism, hashLength, type,
                  version, nullptr);
}

// vx_argon2_hash with a stop flag: while the computation runs, another thread
// may set *cancel to non-zero; the computation then ends at the next segment
// boundary with "error:cancelled", its memory wiped and freed.
KESSRA_EXPORT const char* vx_argon2_hash_cancellable(const uint8_t* key, uint32_t keyLength,
                                                     const uint8_t* salt, uint32_t saltLength,
                                                     uint32_t memoryKiB, uint32_t iterations,
                                                     uint32_t parallelism, intptr_t hashLength, uint8_t type,
                                                     uint32_t version, const int32_t* cancel) {
  return hashWith(key, keyLength, salt, saltLength, memoryKiB, iterations, parallelism, hashLength, type,
                  version, cancel);
}
