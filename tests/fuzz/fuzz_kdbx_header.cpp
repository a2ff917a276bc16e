// Fuzzes the whole read of a file as the application does it, key derivation
// included, with the password "pw": first KdbxFormat::checkFile, then
// KdbxFormat::read. Every input ends with a library error or an opened file,
// never a crash, hang or exhausted memory. Each input that gets past the
// header derives a key, which makes this target slow; it is the one for the
// header, its hash and MAC and the key-derivation parameters (fuzz_kdbx_read
// goes below the derivation). Inputs whose key derivation would be slow are
// left out (the ceilings that refuse the huge ones are tested elsewhere).

#include <cstddef>
#include <cstdint>
#include <exception>

#include "kdbx_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdbx_fuzz::ensureApplication();
  // The Argon2 plugin lies beside this program in the build's bin/.
  static const kdbx::KdbxFormat format(std::make_shared<kdbx::Argon2Runner>());
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    kdbx::KdbxFormat::checkFile(bytes);
  } catch (const std::exception&) {
  }
  const auto parsed = kdbx_fuzz::readHeader(bytes);
  if (parsed && !kdbx_fuzz::derivationWithin(parsed->header, {10000, uint64_t(1) << 20, 4})) return 0;
  QCoro::waitFor(kdbx_fuzz::readOnce(format, bytes, kdbx_fuzz::credentials()));
  return 0;
}
