/*
 * Implements the two kinds of field value: one holds its text as it is, the other splits a secret
 * into masked bytes and a random pad. Each factory of the protected kind draws a pad as long as
 * the secret and ends in the private constructor. Reading XORs the two halves again into a
 * temporary buffer, and comparing and hashing work on such temporary clear copies too. Short pads
 * come from a pool that each thread keeps for itself.
 */
#include "kdbx/crypto/protected_value.h"

#include <cstring>
#include <optional>

#include <QHashFunctions>

#include <botan/mem_ops.h>

#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

// Pads of short secrets are cut from a block of the system generator's output
// (one call per few hundred values instead of one per value); each byte serves
// one pad only and is wiped from the block as it is handed out.
class PadSource {
 public:
  static constexpr size_t kBlock = 4096;
  // Must not exceed kBlock, or even a fresh block could not fill the request; as set, a block
  // holds at least 16 pads.
  static constexpr size_t kLargest = 256;

  Botan::secure_vector<uint8_t> take(size_t count) {
    if (count > kLargest) return ByteUtils::randomSecureBytes(static_cast<qsizetype>(count));
    Botan::secure_vector<uint8_t> out(count);
    // Returns before the copy, since the block is still empty until the first non-empty request.
    if (count == 0) return out;
    // A pad is never pieced together from two blocks. With _pos at 4000, 96 bytes remain: a
    // request for 100 drops them, loads a new block and leaves _pos at 100.
    if (_block.size() - _pos < count) {
      _block = ByteUtils::randomSecureBytes(kBlock);
      _pos = 0;
    }
    std::memcpy(out.data(), _block.data() + _pos, count);
    Botan::secure_scrub_memory(_block.data() + _pos, count);
    _pos += count;
    return out;
  }

 private:
  Botan::secure_vector<uint8_t> _block;
  size_t _pos = 0;
};

Botan::secure_vector<uint8_t> randomPad(size_t count) {
  // One source per thread, so block and position need no lock.
  thread_local PadSource source;
  return source.take(count);
}

// Runs over the length of a and reads b unchecked, so b must be at least as long.
Botan::secure_vector<uint8_t> xorBytes(const Botan::secure_vector<uint8_t>& a,
                                       const Botan::secure_vector<uint8_t>& b) {
  Botan::secure_vector<uint8_t> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

}  // namespace

bool PlainValue::equals(const StringValue& other) const {
  const auto* plain = dynamic_cast<const PlainValue*>(&other);
  return plain && plain->text == text;
}

size_t PlainValue::hashCode() const { return qHash(text); }

QString PlainValue::toString() const {
  return QStringLiteral("PlainValue{text: ") + text + QLatin1Char('}');
}

ProtectedValue::ProtectedValue(Botan::secure_vector<uint8_t> masked,
                               Botan::secure_vector<uint8_t> pad)
    : _masked(std::move(masked)), _pad(std::move(pad)) {}

ProtectedValue ProtectedValue::fromBinary(const Botan::secure_vector<uint8_t>& bytes) {
  Botan::secure_vector<uint8_t> pad = randomPad(bytes.size());
  Botan::secure_vector<uint8_t> masked = xorBytes(bytes, pad);
  return ProtectedValue(std::move(masked), std::move(pad));
}

ProtectedValue ProtectedValue::fromClearBytes(Botan::secure_vector<uint8_t>&& bytes) {
  // The pad is drawn first because the size is needed before the move empties the argument. The
  // XOR then overwrites the clear bytes in the buffer taken over, leaving no second copy.
  Botan::secure_vector<uint8_t> pad = randomPad(bytes.size());
  Botan::secure_vector<uint8_t> masked = std::move(bytes);
  for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= pad[i];
  return ProtectedValue(std::move(masked), std::move(pad));
}

ProtectedValue ProtectedValue::fromBinary(QByteArrayView bytes) {
  return fromBinary(ByteUtils::toSecure(bytes));
}

ProtectedValue ProtectedValue::fromString(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  ProtectedValue value = fromBinary(QByteArrayView(utf8));
  // Wipes the temporary UTF-8 copy once it has been masked; the caller's QString keeps its text.
  utf8.fill('\0');
  return value;
}

Botan::secure_vector<uint8_t> ProtectedValue::binaryValue() const { return xorBytes(_masked, _pad); }

void ProtectedValue::clearBytesInto(qsizetype from, qsizetype size, uint8_t* out) const {
  // Subtracting instead of adding from and size avoids overflow. For length 10, from 8 and size 3
  // fail because only 2 bytes remain, while from 10 with size 0 passes.
  if (from < 0 || size < 0 || from > length() || size > length() - from) {
    throw ArgumentError("A range outside the protected value.");
  }
  const uint8_t* masked = _masked.data() + from;
  const uint8_t* pad = _pad.data() + from;
  for (qsizetype i = 0; i < size; ++i) out[i] = masked[i] ^ pad[i];
}

QString ProtectedValue::getText() const {
  // Short secrets (nearly all) are unmasked on the stack, which is wiped
  // afterwards, instead of in a locked-memory allocation of their own.
  constexpr size_t kOnStack = 256;
  if (_masked.size() <= kOnStack) {
    struct Clear {
      uint8_t bytes[kOnStack];
      size_t size;
      // The destructor wipes the buffer on every way out, including the throw below. Only the
      // first size bytes ever held clear text.
      ~Clear() { Botan::secure_scrub_memory(bytes, size); }
    } clear{{}, _masked.size()};
    for (size_t i = 0; i < clear.size; ++i) clear.bytes[i] = _masked[i] ^ _pad[i];
    std::optional<QString> text = ByteUtils::tryDecodeUtf8(QByteArrayView(clear.bytes, qsizetype(clear.size)));
    if (!text) throw FormatException("Invalid UTF-8 data.");
    return std::move(*text);
  }
  const Botan::secure_vector<uint8_t> clear = binaryValue();
  return ByteUtils::decodeUtf8(ByteUtils::view(clear));
}

Botan::secure_vector<uint8_t> ProtectedValue::hash() const {
  const Botan::secure_vector<uint8_t> clear = binaryValue();
  return sha256(ByteUtils::view(clear));
}

bool ProtectedValue::equals(const StringValue& other) const {
  if (&other == this) return true;
  const auto* prot = dynamic_cast<const ProtectedValue*>(&other);
  if (!prot) return false;
  // The masked bytes cannot be compared directly: equal secrets normally have different pads.
  return ByteUtils::constantTimeEq(binaryValue(), prot->binaryValue());
}

size_t ProtectedValue::hashCode() const {
  if (!_hashCode) {
    // A digest of the secret, cut to size_t, so that the hash code itself says
    // little about the secret.
    const Botan::secure_vector<uint8_t> digest = hash();
    size_t h = 0;
    // The first digest byte ends up most significant: with an 8-byte size_t, 01 02 up to 08 gives
    // 0x0102030405060708. Hashing the clear bytes makes equal secrets agree whatever their pads.
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | digest[i];
    _hashCode = h;
  }
  return *_hashCode;
}

QString ProtectedValue::toString() const { return QStringLiteral("ProtectedValue{***}"); }

}  // namespace kdbx
