/*
 * Computes one Argon2 hash with a chosen engine and encodes bytes as Base64 text. A request is
 * checked first, then "automatic" is resolved to a concrete engine, and the work goes either to
 * the reference library or to argon2Core with the block function of that engine. Both paths write
 * into the caller's vector, which is sized beforehand, and report through the same error codes. On
 * a failed computation the vector is wiped and emptied, so no partial hash is left in it.
 */
#include "kessra_argon2.h"

#include <argon2.h>

#include <string.h>

#include <limits>
#include <new>
#include <thread>

#include "kessra_block.h"
#include "kessra_core.h"

namespace kessra {

void secureWipe(void* data, size_t length) {
  // The length test keeps the null pointer that an empty vector may give away from explicit_bzero.
  if (length) explicit_bzero(data, length);
}

namespace {

FillBlockFn fillFor(Argon2Engine engine) {
#if defined(__x86_64__) || defined(__i386__)
  if (engine == Argon2Engine::avx2) return fillBlockAvx2;
  if (engine == Argon2Engine::sse2) return fillBlockSse2;
#else
  (void)engine;
#endif
  // argon2Hash doesn't get here: it resolves "automatic" first and sends "reference" to
  // referenceHash.
  return nullptr;
}

// Asked of the system once: each call reads a file of the system.
unsigned hardwareThreads() {
  static const unsigned threads = [] {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard library returns 0 when the number is unknown; one thread is then assumed.
    return n == 0 ? 1u : n;
  }();
  return threads;
}

int referenceHash(const Argon2Input& in, std::vector<uint8_t>& out) {
  // The reference library takes non-const pointers but only reads the inputs
  // (no clear flags are set).
  argon2_context ctx{};
  // The library writes straight into the vector, so it must already hold hashLength bytes.
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(in.hashLength);
  ctx.pwd = const_cast<uint8_t*>(in.password);
  ctx.pwdlen = static_cast<uint32_t>(in.passwordLength);
  ctx.salt = const_cast<uint8_t*>(in.salt);
  ctx.saltlen = static_cast<uint32_t>(in.saltLength);
  ctx.secret = const_cast<uint8_t*>(in.secret);
  ctx.secretlen = static_cast<uint32_t>(in.secretLength);
  ctx.ad = const_cast<uint8_t*>(in.associatedData);
  ctx.adlen = static_cast<uint32_t>(in.associatedDataLength);
  ctx.t_cost = in.iterations;
  ctx.m_cost = in.memoryKiB;
  ctx.lanes = in.parallelism;
  // Lanes change the hash, threads only the speed.
  ctx.threads = in.parallelism;
  ctx.version = in.version;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, static_cast<argon2_type>(in.type));
}

}  // namespace

bool engineAvailable(Argon2Engine engine) {
  switch (engine) {
    case Argon2Engine::automatic:
    case Argon2Engine::reference:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Argon2Engine::sse2: {
      static const bool has = [] {
        // This lets the query below work even if it runs before static constructors have finished.
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
      }();
      return has;
    }
    case Argon2Engine::avx2: {
      static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return has;
    }
#else
    case Argon2Engine::sse2:
    case Argon2Engine::avx2:
      return false;
#endif
  }
  return false;
}

Argon2Engine automaticEngine() {
  if (engineAvailable(Argon2Engine::avx2)) return Argon2Engine::avx2;
  if (engineAvailable(Argon2Engine::sse2)) return Argon2Engine::sse2;
  return Argon2Engine::reference;
}

const char* engineName(Argon2Engine engine) {
  switch (engine) {
    case Argon2Engine::automatic:
      return "automatic";
    case Argon2Engine::reference:
      return "reference";
    case Argon2Engine::sse2:
      return "sse2";
    case Argon2Engine::avx2:
      return "avx2";
  }
  return "?";
}

int argon2Hash(const Argon2Input& in, std::vector<uint8_t>& out, std::string& error,
               Argon2Engine engine) {
  constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
  // The length checks come before the casts to 32 bits, where 2^32 + 16 would silently become 16.
  // These early returns leave `out` as it was.
  if (in.hashLength < ARGON2_MIN_OUTLEN || in.hashLength > kMax32) {
    const int rc =
        in.hashLength < ARGON2_MIN_OUTLEN ? ARGON2_OUTPUT_TOO_SHORT : ARGON2_OUTPUT_TOO_LONG;
    error = argon2_error_message(rc);
    return rc;
  }
  if (in.passwordLength > kMax32 || in.saltLength > kMax32 || in.secretLength > kMax32 ||
      in.associatedDataLength > kMax32) {
    error = argon2_error_message(ARGON2_INCORRECT_PARAMETER);
    return ARGON2_INCORRECT_PARAMETER;
  }
  // The type is cast to the library's enum later, so values above 2 must stop here.
  if (in.type > Argon2_id) {
    error = argon2_error_message(ARGON2_INCORRECT_TYPE);
    return ARGON2_INCORRECT_TYPE;
  }
  if (engine == Argon2Engine::automatic) engine = automaticEngine();
  // An engine that was asked for by name is refused when it can't run, not replaced by another.
  if (!engineAvailable(engine)) {
    error = argon2_error_message(ARGON2_INCORRECT_PARAMETER);
    return ARGON2_INCORRECT_PARAMETER;
  }
  // This is the result that stands if an allocation below throws, since the handler sets nothing.
  int rc = ARGON2_MEMORY_ALLOCATION_ERROR;
  try {
    out.assign(in.hashLength, 0);
    rc = engine == Argon2Engine::reference
             ? referenceHash(in, out)
             : argon2Core(in, out.data(), fillFor(engine), hardwareThreads());
  } catch (const std::bad_alloc&) {
    // The output or the thread bookkeeping could not be allocated; a block
    // array that cannot be allocated is reported by the engine itself.
  }
  if (rc != ARGON2_OK) {
    // Wiping comes before clear(), which only resets the size and leaves the bytes in memory.
    secureWipe(out.data(), out.size());
    out.clear();
    // The cancel code is not one of the library's, so its message is supplied here.
    error = rc == kArgon2Cancelled ? "cancelled" : argon2_error_message(rc);
  }
  return rc;
}

std::string base64Encode(const uint8_t* data, size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, or
    // "TWFu".
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back(kAlphabet[v & 63]);
  }
  if (length - i == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: FF gives 63 and
    // 48, or "/w==".
    const uint32_t v = uint32_t(data[i]) << 16;
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.append("==");
  } else if (length - i == 2) {
    // Sixteen bits need three characters, the last filled up with two zero bits.
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

}  // namespace kessra
