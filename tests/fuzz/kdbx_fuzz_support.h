#pragma once

// What the file-reader fuzz targets share: the application object the reader's
// coroutines need, one read that swallows the library's errors, and the check
// that leaves out inputs whose key derivation would take long.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx_fuzz {

// The password every seed is written with.
inline const kdbx::CredentialsPtr& credentials() {
  static const kdbx::CredentialsPtr password =
      kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw")));
  return password;
}

// The application object the reader's coroutines need. No record is logged:
// nothing would show them.
inline void ensureApplication() {
  static int argc = 1;
  static char name[] = "kdbx_fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static const bool quiet = [] {
    zentrel::LogRoot::setLevel(zentrel::LogLevel::OFF);
    return true;
  }();
  (void)quiet;
}

// The outer header at the start of the bytes and its length, or none where
// it does not parse (the reader then refuses the bytes before any key
// derivation).
struct ParsedHeader {
  kdbx::KdbxHeader header;
  qsizetype length;
};

inline std::optional<ParsedHeader> readHeader(const QByteArray& bytes) {
  try {
    kdbx::ReaderHelper reader(bytes);
    kdbx::KdbxHeader header = kdbx::KdbxHeader::read(reader);
    return ParsedHeader{std::move(header), reader.pos()};
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the key derivation the header asks for stays below the given work:
// AES-KDF rounds (3.x and 4.x), Argon2 memory in bytes and iterations.
// Parameters that do not parse are refused before any derivation: they pass.
struct DerivationCeiling {
  uint64_t aesRounds;
  uint64_t argon2Memory;
  uint64_t argon2Iterations;
};

inline bool derivationWithin(const kdbx::KdbxHeader& header, const DerivationCeiling& ceiling) {
  try {
    if (header.version().major < 4) return uint64_t(header.v3KdfTransformRounds()) <= ceiling.aesRounds;
    const kdbx::VarDictionary kdf = header.readKdfParameters();
    if (const auto rounds = kdbx::KdfFields::rounds().read(kdf); rounds && uint64_t(*rounds) > ceiling.aesRounds)
      return false;
    if (const auto memory = kdbx::KdfFields::memory().read(kdf); memory && *memory > ceiling.argon2Memory)
      return false;
    if (const auto iterations = kdbx::KdfFields::iterations().read(kdf);
        iterations && *iterations > ceiling.argon2Iterations)
      return false;
    return true;
  } catch (...) {
    return true;
  }
}

// Stands in for Argon2 below the reader: the same 32 bytes for every input,
// at once and on the calling thread. The parameters are still read and
// checked as for the real derivation.
class FixedKeyArgon2 final : public kdbx::Argon2Base {
 public:
  Botan::secure_vector<uint8_t> argon2(const kdbx::Argon2Arguments& args) override {
    return Botan::secure_vector<uint8_t>(size_t(args.length), uint8_t(0x5a));
  }
};

// The format service whose Argon2 is the stand-in: what fuzz_kdbx_read reads
// with and its seeds are written with.
inline const kdbx::KdbxFormat& fixedKeyFormat() {
  static const kdbx::KdbxFormat format(std::make_shared<FixedKeyArgon2>());
  return format;
}

// Reads the bytes to the end: an opened file, or the text of the library
// error it was refused with (prefixed "refused: ").
inline QCoro::Task<QString> readOnce(const kdbx::KdbxFormat& format, QByteArray bytes,
                                     kdbx::CredentialsPtr credentials) {
  try {
    auto reading = format.read(std::move(bytes), std::move(credentials));
    auto file = co_await std::move(reading);
    co_return QStringLiteral("opened, %1 entries").arg(file->rootGroup()->getAllEntries().size());
  } catch (const std::exception& e) {
    co_return QStringLiteral("refused: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace kdbx_fuzz
