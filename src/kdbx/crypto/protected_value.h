#pragma once

// Values of entry fields: plain text, or a secret kept masked in memory.

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <botan/secmem.h>

namespace kdbx {

// The value of an entry field: a PlainValue or a ProtectedValue. Immutable
// (apart from a cached hash code); share them as std::shared_ptr<const StringValue>.
class StringValue {
 public:
  virtual ~StringValue() = default;
  virtual QString getText() const = 0;
  virtual bool isProtected() const = 0;
  // Same kind and same content (a PlainValue never equals a ProtectedValue).
  virtual bool equals(const StringValue& other) const = 0;
  virtual size_t hashCode() const = 0;
  // Never shows a protected secret.
  virtual QString toString() const = 0;

  friend bool operator==(const StringValue& a, const StringValue& b) { return a.equals(b); }
};

using StringValuePtr = std::shared_ptr<const StringValue>;

class PlainValue final : public StringValue {
 public:
  explicit PlainValue(QString text) : text(std::move(text)) {}
  static std::shared_ptr<const PlainValue> create(QString text) {
    return std::make_shared<const PlainValue>(std::move(text));
  }

  QString getText() const override { return text; }
  bool isProtected() const override { return false; }
  bool equals(const StringValue& other) const override;
  size_t hashCode() const override;
  // "PlainValue{text: <text>}"
  QString toString() const override;

  const QString text;
};

// A secret held as masked bytes XOR a random pad of the same length; the clear
// bytes exist only while a caller uses them. Text form "ProtectedValue{***}".
class ProtectedValue final : public StringValue {
 public:
  static ProtectedValue fromString(const QString& text);
  static ProtectedValue fromBinary(const Botan::secure_vector<uint8_t>& bytes);
  static ProtectedValue fromBinary(QByteArrayView bytes);
  // Takes the clear bytes over and masks them where they are.
  static ProtectedValue fromClearBytes(Botan::secure_vector<uint8_t>&& bytes);
  static std::shared_ptr<const ProtectedValue> create(const QString& text) {
    return std::make_shared<const ProtectedValue>(fromString(text));
  }

  ProtectedValue(const ProtectedValue&) = default;
  ProtectedValue(ProtectedValue&&) noexcept = default;
  ProtectedValue& operator=(const ProtectedValue&) = default;
  ProtectedValue& operator=(ProtectedValue&&) noexcept = default;

  // The UTF-8 decoding of the secret (FormatException when it is not UTF-8).
  QString getText() const override;
  bool isProtected() const override { return true; }
  // The clear bytes, a new vector on every call.
  Botan::secure_vector<uint8_t> binaryValue() const;
  // `size` clear bytes from `from` on, into `out` (which the caller wipes):
  // a long secret is used a piece at a time, never clear all at once.
  void clearBytesInto(qsizetype from, qsizetype size, uint8_t* out) const;
  // SHA-256 of the clear bytes.
  Botan::secure_vector<uint8_t> hash() const;
  qsizetype length() const { return static_cast<qsizetype>(_masked.size()); }

  // Equal when the other is a ProtectedValue with the same secret bytes
  // (compared in constant time); works for secrets that are not UTF-8 too.
  bool equals(const StringValue& other) const override;
  size_t hashCode() const override;
  QString toString() const override;

 private:
  ProtectedValue(Botan::secure_vector<uint8_t> masked, Botan::secure_vector<uint8_t> pad);

  Botan::secure_vector<uint8_t> _masked;
  Botan::secure_vector<uint8_t> _pad;
  mutable std::optional<size_t> _hashCode;
};

}  // namespace kdbx
