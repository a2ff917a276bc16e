/*
 * Translates between key-derivation types and their KDBX identifiers, each built once on first use
 * and returned by reference.
 */
#include "kdbx/crypto/kdf_type.h"

namespace kdbx {

QString toString(KdfType type) {
  switch (type) {
    case KdfType::Argon2:
      return QStringLiteral("KdfType.Argon2");
    case KdfType::Aes:
      return QStringLiteral("KdfType.Aes");
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return QStringLiteral("KdfType.?");
}

const KdbxUuid& KdfIds::argon2d() {
  static const KdbxUuid id(QStringLiteral("72Nt34wpREuR96mkA+MKDA=="));
  return id;
}

const KdbxUuid& KdfIds::aesKdf() {
  static const KdbxUuid id(QStringLiteral("ydnzmmKKRGC/dA0IwYpP6g=="));
  return id;
}

const KdbxUuid& KdfIds::argon2id() {
  static const KdbxUuid id(QStringLiteral("nimLGVbbR3OyPfw+xvCh5g=="));
  return id;
}

const KdbxUuid& kdfUuidForType(KdfType type) {
  // Everything but Argon2 yields the AES-KDF identifier, so a new type needs its own branch.
  return type == KdfType::Argon2 ? KdfIds::argon2d() : KdfIds::aesKdf();
}

std::optional<KdfType> kdfTypeForUuid(const KdbxUuid& uuid) {
  if (uuid == KdfIds::argon2d()) return KdfType::Argon2;
  if (uuid == KdfIds::aesKdf()) return KdfType::Aes;
  return std::nullopt;
}

}  // namespace kdbx
