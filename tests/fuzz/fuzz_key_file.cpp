// Fuzzes the key-file parser: any bytes give a key, never a crash or a hang.

#include <cstddef>
#include <cstdint>

#include "base/logging.h"
#include "kdbx/crypto/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No record is logged: nothing would show them.
  static const bool quiet = (zentrel::LogRoot::setLevel(zentrel::LogLevel::OFF), true);
  (void)quiet;
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const auto parsed = kdbx::KeyFileCredentials::parseKeyFile(bytes);
  if (parsed.first.size() != 32 && parsed.second != kdbx::KeyFileType::xml) __builtin_trap();
  return 0;
}
