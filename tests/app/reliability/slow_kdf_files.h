#pragma once

// KDBX 4 files whose key derivation takes minutes: a real outer header (its
// SHA-256 after it, as the reader checks before deriving) with the chosen KDF
// parameters, followed by bytes that would only be looked at after the
// derivation. Opening one runs the derivation for as long as its parameters
// say; these files exist to be cancelled.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <botan/hash.h>
#include <botan/system_rng.h>

#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_utils.h"

namespace zentrel::slowkdf {

inline QByteArray randomBytes(int n) {
  QByteArray out(n, '\0');
  Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(out.data()), size_t(n));
  return out;
}

// AES-KDF with `rounds` rounds.
inline kdbx::VarDictionary aesParameters(uint64_t rounds) {
  kdbx::VarDictionary d;
  kdbx::KdfFields::uuid().write(d, kdbx::KdfIds::aesKdf().toBytes());
  kdbx::KdfFields::salt().write(d, randomBytes(32));
  kdbx::KdfFields::rounds().write(d, int64_t(rounds));
  return d;
}

// Argon2d over `memoryBytes` with `passes` passes and `lanes` lanes.
inline kdbx::VarDictionary argon2Parameters(uint64_t memoryBytes, uint64_t passes, uint32_t lanes) {
  kdbx::VarDictionary d;
  kdbx::KdfFields::uuid().write(d, kdbx::KdfIds::argon2d().toBytes());
  kdbx::KdfFields::salt().write(d, randomBytes(32));
  kdbx::KdfFields::parallelism().write(d, lanes);
  kdbx::KdfFields::memory().write(d, memoryBytes);
  kdbx::KdfFields::iterations().write(d, passes);
  kdbx::KdfFields::version().write(d, 0x13);
  return d;
}

inline QByteArray fileWith(const kdbx::VarDictionary& parameters) {
  kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
  header.generateSalts();
  header.writeKdfParameters(parameters);
  QByteArray bytes;
  kdbx::WriterHelper writer(bytes);
  header.write(writer);
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
  const auto digest = sha->final();
  bytes.append(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size()));
  // The header's HMAC, then a well-formed block stream (one block of 64
  // bytes and the closing empty one) that no derivation will ever reach.
  bytes.append(randomBytes(32));
  const auto block = [&bytes](const QByteArray& data) {
    bytes.append(randomBytes(32));
    bytes.append(kdbx::WriterHelper::singleUint32Bytes(uint64_t(data.size())));
    bytes.append(data);
  };
  block(randomBytes(64));
  block(QByteArray());
  return bytes;
}

inline void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

// The resident and the peak resident memory of this process, in bytes.
inline qint64 procStatusBytes(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith(field)) continue;
    const QList<QByteArray> parts = line.mid(int(qstrlen(field))).simplified().split(' ');
    return parts.isEmpty() ? -1 : parts[0].toLongLong() * 1024;
  }
  return -1;
}
inline qint64 residentBytes() { return procStatusBytes("VmRSS:"); }
inline qint64 peakResidentBytes() { return procStatusBytes("VmHWM:"); }
// Sets the peak back to the current resident size (Linux clear_refs "5").
inline bool resetPeakResident() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

}  // namespace zentrel::slowkdf
