/*
 * Reads a typed key/value list from a byte stream and writes it back in the same item order. On
 * reading, each type code is resolved first, then selects how the value is decoded, and the item
 * constructor makes the variant alternative agree with the type. Writing depends on that
 * agreement, because the code byte comes from the type while the encoding comes from the
 * alternative. The item vector owns the data and the key map only stores positions in it, so a
 * change to one has to be matched in the other.
 */
#include "kdbx/kdbx_var_dictionary.h"

#include "base/logging.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("kdbx_var_dictionary");
  return instance;
}

// Converts an integer value in place to the alternative of `type`; TypeError
// when the value is of another kind.
void coerce(ValueType type, VarValue& value, const QString& key) {
  // Only builds the exception; the callers throw it.
  auto mismatch = [&]() {
    return TypeError(QStringLiteral("Value for ") + key + QStringLiteral(" does not fit ") +
                     type.toString());
  };
  // The argument serves solely to name the target type. Conversion is a plain static_cast, so
  // out-of-range numbers wrap: an int32_t -1 given for typeUInt32 becomes 4294967295.
  auto integer = [&](auto tag) {
    using T = decltype(tag);
    if (std::holds_alternative<T>(value)) return;
    T converted{};
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
            converted = static_cast<T>(v);
          } else {
            throw mismatch();
          }
        },
        value);
    // Has to wait until the visit is over, because emplace destroys the alternative that `v`
    // refers to.
    value.template emplace<T>(converted);
  };
  if (type == ValueType::typeUInt32) return integer(uint32_t{});
  if (type == ValueType::typeUInt64) return integer(uint64_t{});
  if (type == ValueType::typeInt32) return integer(int32_t{});
  if (type == ValueType::typeInt64) return integer(int64_t{});
  // No conversion to or from bool takes place: an integer 1 is refused here, just as true is
  // refused for an integer type.
  if (type == ValueType::typeBool) {
    if (!std::holds_alternative<bool>(value)) throw mismatch();
  } else if (type == ValueType::typeString) {
    if (!std::holds_alternative<QString>(value)) throw mismatch();
  } else if (!std::holds_alternative<QByteArray>(value)) {
    throw mismatch();
  }
}

VarValue readValue(ValueType type, ReaderHelper& reader, int32_t length) {
  // The fixed-size types read their own size whatever the stored length says.
  if (type == ValueType::typeUInt32) return reader.readUint32();
  if (type == ValueType::typeUInt64) return reader.readUint64();
  if (type == ValueType::typeBool) return reader.readUint8() != 0;
  if (type == ValueType::typeInt32) return reader.readInt32();
  if (type == ValueType::typeInt64) return reader.readInt64();
  // Reached by strings and bytes only, so a length of -1 throws for them but goes unnoticed on a
  // typeBool item.
  if (length < 0) throw RangeError(QStringLiteral("Negative value length %1.").arg(length));
  if (type == ValueType::typeString) return reader.readString(length);
  return reader.readBytes(length).toByteArray();
}

// Appends the value, its length first (through `lengthWriter`).
void writeValue(const VarDictionaryItem& item, WriterHelper& writer,
                const LengthWriter& lengthWriter) {
  // Signed integers share the unsigned writers; the cast keeps their bit pattern, so an int32_t -1
  // goes out as 4294967295.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, uint32_t> || std::is_same_v<V, int32_t>) {
          writer.writeUint32(static_cast<uint32_t>(v), lengthWriter);
        } else if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          writer.writeUint64(static_cast<uint64_t>(v), lengthWriter);
        } else if constexpr (std::is_same_v<V, bool>) {
          writer.writeUint8(v ? 1 : 0, lengthWriter);
        } else if constexpr (std::is_same_v<V, QString>) {
          writer.writeString(v, lengthWriter);
        } else {
          writer.writeBytes(v, lengthWriter);
        }
      },
      item.value);
}

}  // namespace

const ValueType ValueType::typeUInt32{0x04};
const ValueType ValueType::typeUInt64{0x05};
const ValueType ValueType::typeBool{0x08};
const ValueType ValueType::typeInt32{0x0C};
const ValueType ValueType::typeInt64{0x0D};
const ValueType ValueType::typeString{0x18};
const ValueType ValueType::typeBytes{0x42};

const std::vector<ValueType>& ValueType::values() {
  static const std::vector<ValueType> all{typeUInt32, typeUInt64, typeBool, typeInt32,
                                          typeInt64,  typeString, typeBytes};
  return all;
}

ValueType ValueType::typeByCode(uint8_t code) {
  for (const ValueType& t : values()) {
    if (t._code == code) return t;
  }
  throw StateError("No element");
}

// A type added to the constants needs a case here as well, or it prints as unknown.
QString ValueType::toString() const {
  switch (_code) {
    case 0x04: return QStringLiteral("ValueType.typeUInt32");
    case 0x05: return QStringLiteral("ValueType.typeUInt64");
    case 0x08: return QStringLiteral("ValueType.typeBool");
    case 0x0C: return QStringLiteral("ValueType.typeInt32");
    case 0x0D: return QStringLiteral("ValueType.typeInt64");
    case 0x18: return QStringLiteral("ValueType.typeString");
    case 0x42: return QStringLiteral("ValueType.typeBytes");
    default: return QStringLiteral("ValueType.unknown");
  }
}

VarDictionaryItem::VarDictionaryItem(QString k, ValueType t, VarValue v)
    : key(std::move(k)), type(t), value(std::move(v)) {
  // Works on the members, since the parameters have been moved from. A throw here means that no
  // mismatched item gets constructed.
  coerce(type, value, key);
}

VarDictionary::VarDictionary(std::vector<VarDictionaryItem> items) : _items(std::move(items)) {
  rebuildIndex();
}

void VarDictionary::rebuildIndex() {
  _byKey.clear();
  // Later positions overwrite earlier ones: keys a, b, a give a = 2 and b = 1, while all three
  // items stay in the list.
  for (size_t i = 0; i < _items.size(); ++i) _byKey[_items[i].key] = i;
}

const VarDictionaryItem* VarDictionary::item(const QString& key) const {
  auto it = _byKey.find(key);
  // The pointer leads into the vector, so a later set() that appends can invalidate it.
  return it == _byKey.end() ? nullptr : &_items[it->second];
}

QString VarDictionary::typeMismatch(const QString& key) {
  return QStringLiteral("Value of ") + key + QStringLiteral(" has another type.");
}

VarDictionary VarDictionary::read(ReaderHelper& reader, qsizetype mostItems) {
  const uint8_t minor = reader.readUint8();
  const uint8_t major = reader.readUint8();
  logger().finest(QStringLiteral("Reading VarDictionary %1.%2").arg(major).arg(minor));
  std::vector<VarDictionaryItem> items;
  while (true) {
    const uint8_t code = reader.readUint8();
    // Tested before the limit, so a dictionary of exactly `mostItems` items still reaches its
    // terminator and is accepted.
    if (code == 0) break;
    if (mostItems >= 0 && qsizetype(items.size()) >= mostItems) {
      throw VarDictionaryTooLargeError(QStringLiteral("The dictionary holds more items than %1.").arg(mostItems));
    }
    const uint32_t keyLength = reader.readUint32();
    QString key = reader.readString(static_cast<qsizetype>(keyLength));
    const int32_t valueLength = reader.readInt32();
    // Needed before the value is touched, because the type decides how many bytes belong to it.
    const ValueType type = ValueType::typeByCode(code);
    VarValue value = readValue(type, reader, valueLength);
    items.emplace_back(std::move(key), type, std::move(value));
  }
  return VarDictionary(std::move(items));
}

QByteArray VarDictionary::write() const {
  WriterHelper writer;
  writer.writeUint16(0x0100);
  const LengthWriter lengthWriter = [&writer](qsizetype length) {
    writer.writeUint32(static_cast<uint64_t>(length));
  };
  // Walks the list and not the map, which keeps the item order and repeated keys.
  for (const VarDictionaryItem& item : _items) {
    writer.writeUint8(item.type.code());
    writer.writeString(item.key, lengthWriter);
    writeValue(item, writer, lengthWriter);
  }
  writer.writeUint8(0);
  return writer.takeBytes();
}

const VarDictionaryItem& VarDictionary::set(ValueType type, const QString& key, VarValue value) {
  // Built before any change, so a TypeError leaves the dictionary as it was.
  VarDictionaryItem newItem(key, type, std::move(value));
  auto it = _byKey.find(key);
  if (it != _byKey.end()) {
    // The position stays the same, so the index needs no update. Where a key repeats, its last
    // item is the one replaced.
    _items[it->second] = std::move(newItem);
    return _items[it->second];
  }
  _items.push_back(std::move(newItem));
  // Relies on the push_back above: the new item's position is the grown size minus one.
  _byKey[key] = _items.size() - 1;
  return _items.back();
}

}  // namespace kdbx
