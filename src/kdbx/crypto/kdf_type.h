#pragma once

// The key-derivation functions a KDBX 4 header can name, and their 16-byte
// identifiers (the "$UUID" item of the KDF parameters).

#include <optional>

#include <QString>

#include "kdbx/kdbx_uuid.h"

namespace kdbx {

enum class KdfType {
  Argon2,  // Argon2d
  Aes,     // AES-KDF
};

// "KdfType.Argon2", "KdfType.Aes"
QString toString(KdfType type);

struct KdfIds {
  // ef636ddf8c29444b91f7a9a403e30a0c, "72Nt34wpREuR96mkA+MKDA=="
  static const KdbxUuid& argon2d();
  // c9d9f39a628a4460bf740d08c18a4fea, "ydnzmmKKRGC/dA0IwYpP6g=="
  static const KdbxUuid& aesKdf();
  // 9e298b1956db4773b23dfc3ec6f0a1e6, "nimLGVbbR3OyPfw+xvCh5g==". Known only so
  // that messages can name it: it is not in the table, so kdfTypeForUuid
  // yields none for it.
  static const KdbxUuid& argon2id();
};

// The identifier of the first table row with that type (Argon2d, then AES-KDF).
const KdbxUuid& kdfUuidForType(KdfType type);
// The type whose identifier this is, or none.
std::optional<KdfType> kdfTypeForUuid(const KdbxUuid& uuid);

}  // namespace kdbx
