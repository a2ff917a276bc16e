#pragma once

// The KDBX 4 variant dictionary: an ordered list of typed key/value items (the
// key-derivation parameters of the outer header).

#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>

#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

class ReaderHelper;
class WriterHelper;

// One value type of the dictionary, identified by its one-byte type code.
class ValueType {
 public:
  static const ValueType typeUInt32;  // 0x04
  static const ValueType typeUInt64;  // 0x05
  static const ValueType typeBool;    // 0x08
  static const ValueType typeInt32;   // 0x0C
  static const ValueType typeInt64;   // 0x0D
  static const ValueType typeString;  // 0x18
  static const ValueType typeBytes;   // 0x42

  // In the order above.
  static const std::vector<ValueType>& values();
  // StateError "No element" for an unknown code.
  static ValueType typeByCode(uint8_t code);

  uint8_t code() const { return _code; }
  // "ValueType.typeUInt32" ...
  QString toString() const;

  friend bool operator==(ValueType a, ValueType b) { return a._code == b._code; }
  friend bool operator!=(ValueType a, ValueType b) { return a._code != b._code; }

 private:
  constexpr explicit ValueType(uint8_t code) : _code(code) {}
  uint8_t _code;
};

// The value of an item. The alternative always matches the item's type:
// typeUInt32 -> uint32_t, typeUInt64 -> uint64_t, typeBool -> bool,
// typeInt32 -> int32_t, typeInt64 -> int64_t, typeString -> QString,
// typeBytes -> QByteArray.
using VarValue = std::variant<uint32_t, uint64_t, bool, int32_t, int64_t, QString, QByteArray>;

struct VarDictionaryItem {
  // Converts an integer value to the type's alternative; a value of another
  // kind throws TypeError.
  VarDictionaryItem(QString key, ValueType type, VarValue value);

  QString key;
  ValueType type;
  VarValue value;

  friend bool operator==(const VarDictionaryItem& a, const VarDictionaryItem& b) {
    return a.key == b.key && a.type == b.type && a.value == b.value;
  }
};

// A dictionary with more items than its reader allows.
class VarDictionaryTooLargeError : public RangeError {
 public:
  using RangeError::RangeError;
};

class VarDictionary {
 public:
  explicit VarDictionary(std::vector<VarDictionaryItem> items = {});

  // Parses from the reader's position and leaves the reader behind the
  // terminator. Unknown type code: StateError; bad UTF-8: FormatException;
  // truncated input or a negative length: RangeError. More than `mostItems`
  // items (when not negative): VarDictionaryTooLargeError, raised as soon as
  // the first item too many is met.
  static VarDictionary read(ReaderHelper& reader, qsizetype mostItems = -1);
  // The serialised dictionary (version 0x0100, items, 0x00).
  QByteArray write() const;

  const std::vector<VarDictionaryItem>& items() const { return _items; }
  bool contains(const QString& key) const { return _byKey.count(key) != 0; }
  // The item with that key (the last one where a key repeats), or null.
  const VarDictionaryItem* item(const QString& key) const;

  // The value of the item with that key, or none when there is none. Integer
  // kinds read any of the four integer types (converted as by static_cast);
  // bool, QString and QByteArray must match exactly. A mismatch throws TypeError.
  template <typename T>
  std::optional<T> get(const QString& key) const {
    const VarDictionaryItem* found = item(key);
    if (!found) return std::nullopt;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return std::visit(
          [&](const auto& v) -> T {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
              return static_cast<T>(v);
            } else {
              throw TypeError(typeMismatch(key));
            }
          },
          found->value);
    } else {
      if (const T* v = std::get_if<T>(&found->value)) return *v;
      throw TypeError(typeMismatch(key));
    }
  }

  // Replaces the item with that key in place, or appends a new one. Returns
  // the new item.
  const VarDictionaryItem& set(ValueType type, const QString& key, VarValue value);

  friend bool operator==(const VarDictionary& a, const VarDictionary& b) {
    return a._items == b._items;
  }

 private:
  static QString typeMismatch(const QString& key);
  void rebuildIndex();

  std::vector<VarDictionaryItem> _items;
  std::map<QString, size_t> _byKey;
};

}  // namespace kdbx
