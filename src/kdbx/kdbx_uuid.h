#pragma once

// The 16-byte identifier of groups, entries, custom icons, ciphers and key
// derivation functions, held as its standard Base64 text (24 characters).

#include <functional>

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QString>

namespace kdbx {

class KdbxUuid {
 public:
  // The nil identifier.
  KdbxUuid();
  // From the Base64 text of 16 bytes; the text is kept as given (equality is
  // exact and case-sensitive).
  explicit KdbxUuid(QString base64);
  // From 16 bytes (ArgumentError for another length).
  static KdbxUuid fromBytes(QByteArrayView bytes);
  // A new version-4 UUID (RFC 4122) from the secure random source.
  static KdbxUuid random();
  // 16 zero bytes, "AAAAAAAAAAAAAAAAAAAAAA==".
  static const KdbxUuid& nil();

  bool isNil() const;
  // The Base64 text.
  const QString& uuid() const { return _uuid; }
  // The 16 bytes (FormatException when the text is not valid Base64).
  QByteArray toBytes() const;
  // Text form used in messages and logs: the Base64 text.
  QString toString() const { return _uuid; }

  friend bool operator==(const KdbxUuid& a, const KdbxUuid& b) { return a._uuid == b._uuid; }
  friend bool operator!=(const KdbxUuid& a, const KdbxUuid& b) { return !(a == b); }
  // Ordering by text, for ordered containers.
  friend bool operator<(const KdbxUuid& a, const KdbxUuid& b) { return a._uuid < b._uuid; }

 private:
  QString _uuid;
};

inline size_t qHash(const KdbxUuid& uuid, size_t seed = 0) noexcept {
  return ::qHash(uuid.uuid(), seed);
}

}  // namespace kdbx

template <>
struct std::hash<kdbx::KdbxUuid> {
  size_t operator()(const kdbx::KdbxUuid& uuid) const noexcept { return qHash(uuid.uuid()); }
};
