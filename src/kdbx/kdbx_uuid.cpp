/*
 * Converts identifiers between raw bytes and the Base64 text they are stored as. Comparison,
 * including the nil test, works on that text, and bytes are decoded anew at each toBytes call.
 */
#include "kdbx/kdbx_uuid.h"

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

KdbxUuid::KdbxUuid() : _uuid(nil()._uuid) {}

// Neither length nor alphabet is checked here; invalid Base64 shows only when toBytes decodes it.
KdbxUuid::KdbxUuid(QString base64) : _uuid(std::move(base64)) {}

KdbxUuid KdbxUuid::fromBytes(QByteArrayView bytes) {
  if (bytes.size() != 16) {
    throw ArgumentError(QStringLiteral("A UUID has 16 bytes, not %1.").arg(bytes.size()));
  }
  return KdbxUuid(ByteUtils::encodeBase64(bytes));
}

KdbxUuid KdbxUuid::random() {
  QByteArray bytes = ByteUtils::randomBytes(16);
  // RFC 4122 version 4: version 0100 in the high nibble of byte 6, variant 10
  // in the top bits of byte 8.
  bytes[6] = static_cast<char>((static_cast<uint8_t>(bytes[6]) & 0x0F) | 0x40);
  // For example, 0xFF becomes 0x3F after the mask and 0xBF with the variant bit set.
  bytes[8] = static_cast<char>((static_cast<uint8_t>(bytes[8]) & 0x3F) | 0x80);
  return fromBytes(bytes);
}

const KdbxUuid& KdbxUuid::nil() {
  static const KdbxUuid value(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA=="));
  return value;
}

bool KdbxUuid::isNil() const { return _uuid == nil()._uuid; }

QByteArray KdbxUuid::toBytes() const { return ByteUtils::decodeBase64(_uuid); }

}  // namespace kdbx
