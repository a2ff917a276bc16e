#pragma once

// Support for the application's immutable value records (build information,
// feature flags, settings): the errors their builders raise, the hash-code
// combine steps and the text-form helper.

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <QString>
#include <QStringList>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

// The general error kinds of the whole system (state error, argument error,
// format error) are those of the format library, so that one catch serves
// both.
using StateError = kdbx::StateError;
using ArgumentError = kdbx::ArgumentError;
using FormatError = kdbx::FormatException;

// A record was built with a required field absent.
class NullFieldError : public std::logic_error {
 public:
  NullFieldError(const QString& typeName, const QString& fieldName)
      : std::logic_error(
            QStringLiteral("Tried to construct class \"%1\" with null field \"%2\".")
                .arg(typeName, fieldName)
                .toStdString()),
        _typeName(typeName),
        _fieldName(fieldName) {}
  const QString& typeName() const { return _typeName; }
  const QString& fieldName() const { return _fieldName; }

 private:
  QString _typeName;
  QString _fieldName;
};

// Jenkins one-at-a-time combine and finish steps, kept to 29 bits.
constexpr std::uint32_t jenkinsCombine(std::uint32_t hash, std::uint32_t value) {
  hash = 0x1fffffff & (hash + value);
  hash = 0x1fffffff & (hash + ((0x0007ffff & hash) << 10));
  return hash ^ (hash >> 6);
}

constexpr std::uint32_t jenkinsFinish(std::uint32_t hash) {
  hash = 0x1fffffff & (hash + ((0x03ffffff & hash) << 3));
  hash = hash ^ (hash >> 11);
  return 0x1fffffff & (hash + ((0x00003fff & hash) << 15));
}

// Hash codes of field values (an absent value has a code of its own).
std::uint32_t fieldHash(const QString& v);
std::uint32_t fieldHash(bool v);
std::uint32_t fieldHash(std::int64_t v);
std::uint32_t fieldHash(int v);
std::uint32_t fieldHash(double v);
std::uint32_t fieldHash(const QStringList& v);  // in order
template <typename T>
std::uint32_t fieldHash(const std::optional<T>& v) {
  return v ? fieldHash(*v) : 0u;
}

// Text form of a field value ("null" when absent).
QString fieldText(const QString& v);
QString fieldText(bool v);
QString fieldText(std::int64_t v);
QString fieldText(int v);
QString fieldText(double v);
QString fieldText(const QStringList& v);  // "[a, b]"
template <typename T>
QString fieldText(const std::optional<T>& v) {
  return v ? fieldText(*v) : QStringLiteral("null");
}

// "Type {\n  a=1,\n  b=x,\n}": the type and each field on an indented line.
class ValueToString {
 public:
  explicit ValueToString(const QString& typeName) : _text(typeName + QStringLiteral(" {\n")) {}
  template <typename T>
  ValueToString& add(const char* name, const T& value) {
    _text += QStringLiteral("  ") + QLatin1String(name) + QLatin1Char('=') + fieldText(value) +
             QStringLiteral(",\n");
    return *this;
  }
  ValueToString& addText(const char* name, const QString& text) {
    _text += QStringLiteral("  ") + QLatin1String(name) + QLatin1Char('=') + text + QStringLiteral(",\n");
    return *this;
  }
  QString finish() const { return _text + QLatin1Char('}'); }

 private:
  QString _text;
};

}  // namespace zentrel
