/*
 * Implements how values of the condition language are built as maps, looked up, printed and
 * compared. Equality is the centre: map construction and lookup both rely on it to match keys, and
 * comparing maps in turn uses lookup. Printing and comparison recurse through nested lists and
 * maps.
 */
#include "tavro_client/expression/value.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tavro::expression {

// Given (1, a), (2, b), (1.0, c), the result is (1, c), (2, b): 1.0 equals 1, so only the value is
// replaced and the integer key stays. Each entry is checked against all kept ones, so the cost
// grows with the square of the size.
Value::Value(Map v) {
  // Later entries replace earlier ones with an equal key, keeping the first
  // one's place.
  Map unique;
  unique.reserve(v.size());
  for (auto& entry : v) {
    bool replaced = false;
    for (auto& existing : unique) {
      if (existing.first == entry.first) {
        existing.second = std::move(entry.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.push_back(std::move(entry));
  }
  // Stored as shared and const, so copies of the value share one map that no longer changes.
  _v = std::make_shared<const Map>(std::move(unique));
}

// Returns the first match. A plain Map that never went through the Value constructor may hold
// equal keys, and then the earlier entry wins.
std::optional<Value> findEntry(const Map& map, const Value& key) {
  for (const auto& [k, v] : map) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<Value> Value::find(const Value& key) const { return findEntry(toMap(), key); }

// An absent key and a key stored with none look the same here; find() tells them apart.
Value Value::get(const Value& key) const { return find(key).value_or(Value()); }

QString Value::typeName() const {
  // type() is the variant's index cast to the enum, so both lists must keep the same order.
  switch (type()) {
    case Type::none: return QStringLiteral("Null");
    case Type::boolean: return QStringLiteral("bool");
    case Type::integer: return QStringLiteral("int");
    case Type::real: return QStringLiteral("double");
    case Type::text: return QStringLiteral("String");
    case Type::list: return QStringLiteral("List");
    case Type::map: return QStringLiteral("Map");
    case Type::function: return QStringLiteral("Function");
    case Type::uri: return QStringLiteral("Uri");
  }
  return {};
}

QString formatDouble(double value) {
  // Handled first, because the ".0" rule below would otherwise add a suffix to these words.
  if (std::isnan(value)) return QStringLiteral("NaN");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  QString text = QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
  // The suffix keeps a whole double distinct from an integer: 3.0 is written as "3" and becomes
  // "3.0". Exponent forms such as "1e+21" stay as they are.
  if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
  return text;
}

QString Value::toString() const {
  switch (type()) {
    case Type::none: return QStringLiteral("null");
    case Type::boolean: return toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::integer: return QString::number(toInt());
    case Type::real: return formatDouble(std::get<double>(_v));
    case Type::text: return toText();
    case Type::list: {
      QStringList parts;
      // Items are not quoted, so a list holding the one text "a, b" prints like a list of two.
      for (const auto& item : toList()) parts << item.toString();
      return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Type::map: {
      QStringList parts;
      for (const auto& [k, v] : toMap()) parts << k.toString() + QStringLiteral(": ") + v.toString();
      return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Type::function: return QStringLiteral("Function");
    case Type::uri: return toUri().toString(QUrl::FullyEncoded);
  }
  return {};
}

bool operator==(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.isInt() && b.isInt()) return a.toInt() == b.toInt();
    // An int equals a double of the same value; compare without losing the
    // int's low bits where the double is whole and in range.
    const Value& i = a.isInt() ? a : b;
    // With two doubles, i is b and not an int, so control falls through to the plain comparison
    // below.
    const Value& d = a.isInt() ? b : a;
    if (i.isInt()) {
      const double dv = d.toDouble();
      // Rejects fractions, NaN and infinities, and keeps the cast defined: -2^63 fits an int64,
      // 2^63 does not. Casting the double rather than the int keeps 9007199254740993 unequal to
      // 9007199254740992.0.
      if (std::trunc(dv) != dv || dv < -9223372036854775808.0 || dv >= 9223372036854775808.0) return false;
      return static_cast<std::int64_t>(dv) == i.toInt();
    }
    return a.toDouble() == b.toDouble();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::none: return true;
    case Value::Type::boolean: return a.toBool() == b.toBool();
    case Value::Type::text: return a.toText() == b.toText();
    case Value::Type::list: return a.toList() == b.toList();
    case Value::Type::map: {
      const Map& x = a.toMap();
      const Map& y = b.toMap();
      // With equal sizes and unique keys, finding every entry of x in y is enough; no check the
      // other way is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto other = b.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    case Value::Type::function:
      // Compares the shared pointers: copies of one value are equal, two values built separately
      // from the same callable are not.
      return std::get<std::shared_ptr<const Function>>(a._v) == std::get<std::shared_ptr<const Function>>(b._v);
    case Value::Type::uri: return a.toUri() == b.toUri();
    default: return false;
  }
}

}  // namespace tavro::expression
