// Fuzzes KdbxFormat::read with the password "pw": every input ends with a
// library error or an opened file, never a crash, hang or exhausted memory.
// Inputs whose key derivation would be slow are left out (the ceilings that
// refuse the huge ones are tested elsewhere).

#include <cstddef>
#include <cstdint>
#include <exception>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"

namespace {

bool quickDerivation(const QByteArray& bytes) {
  try {
    kdbx::ReaderHelper reader(bytes);
    const kdbx::KdbxHeader header = kdbx::KdbxHeader::read(reader);
    if (header.version().major < 4) return header.v3KdfTransformRounds() <= 10000;
    const kdbx::VarDictionary kdf = header.readKdfParameters();
    if (const auto rounds = kdbx::KdfFields::rounds().read(kdf); rounds && uint64_t(*rounds) > 10000) return false;
    if (const auto memory = kdbx::KdfFields::memory().read(kdf); memory && *memory > (1u << 20)) return false;
    if (const auto iterations = kdbx::KdfFields::iterations().read(kdf); iterations && *iterations > 4) return false;
    return true;
  } catch (...) {
    return true;  // refused before any derivation
  }
}

const kdbx::KdbxFormat& format() {
  static const kdbx::KdbxFormat instance(
      std::make_shared<kdbx::Argon2Runner>(QStringList{QStringLiteral(ZENTREL_BIN_DIR)}));
  return instance;
}

QCoro::Task<void> readOnce(QByteArray bytes, kdbx::CredentialsPtr credentials) {
  try {
    auto opened = format().read(std::move(bytes), std::move(credentials));
    co_await std::move(opened);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_kdbx_read";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  if (!quickDerivation(bytes)) return 0;
  auto credentials = kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw")));
  QCoro::waitFor(readOnce(bytes, std::move(credentials)));
  return 0;
}
