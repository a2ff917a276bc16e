/*
 * Computes SHA-2 digests in one call: both public functions hand an algorithm name to one helper,
 * which creates a new Botan hash object each time.
 */
#include "kdbx/crypto/digest.h"

#include <botan/hash.h>

namespace kdbx {

namespace {

Botan::secure_vector<uint8_t> digest(const char* algorithm, QByteArrayView data) {
  auto hash = Botan::HashFunction::create_or_throw(algorithm);
  hash->update(reinterpret_cast<const uint8_t*>(data.data()), static_cast<size_t>(data.size()));
  return hash->final();
}

}  // namespace

Botan::secure_vector<uint8_t> sha256(QByteArrayView data) { return digest("SHA-256", data); }
Botan::secure_vector<uint8_t> sha512(QByteArrayView data) { return digest("SHA-512", data); }

}  // namespace kdbx
