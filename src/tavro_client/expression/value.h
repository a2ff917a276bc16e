#pragma once

// The values of the condition language: nothing, booleans, 64-bit integers,
// doubles, texts, lists, maps, functions and URIs. Lists and maps compare by
// value, functions by identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <QString>
#include <QUrl>

namespace tavro::expression {

// Common base of the language's errors.
class ExpressionError : public std::runtime_error {
 public:
  explicit ExpressionError(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// The text is not an expression of the language.
class ParseError : public ExpressionError {
 public:
  ParseError(const QString& message, qsizetype position)
      : ExpressionError(message + QStringLiteral(" at position ") + QString::number(position)),
        _position(position) {}
  qsizetype position() const { return _position; }

 private:
  qsizetype _position;
};

// A well-formed expression that cannot be evaluated over its context.
class EvaluationError : public ExpressionError {
 public:
  using ExpressionError::ExpressionError;
};

// An operation the evaluator does not offer for the value at hand.
class UnsupportedOperationError : public EvaluationError {
 public:
  using EvaluationError::EvaluationError;
};

class Value;
using List = std::vector<Value>;
// Entries in insertion order; keys are values of any kind, unique by equality.
using Map = std::vector<std::pair<Value, Value>>;
using Function = std::function<Value(const List& arguments)>;

class Value {
 public:
  enum class Type { none, boolean, integer, real, text, list, map, function, uri };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : _v(v) {}
  Value(int v) : _v(std::int64_t{v}) {}
  Value(std::int64_t v) : _v(v) {}
  Value(double v) : _v(v) {}
  Value(QString v) : _v(std::move(v)) {}
  Value(const char* v) : _v(QString::fromUtf8(v)) {}
  Value(List v) : _v(std::make_shared<const List>(std::move(v))) {}
  Value(Map v);
  Value(Function v) : _v(std::make_shared<const Function>(std::move(v))) {}
  Value(QUrl v) : _v(std::move(v)) {}

  Type type() const { return static_cast<Type>(_v.index()); }
  bool isNone() const { return type() == Type::none; }
  bool isBool() const { return type() == Type::boolean; }
  bool isInt() const { return type() == Type::integer; }
  bool isDouble() const { return type() == Type::real; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isText() const { return type() == Type::text; }
  bool isList() const { return type() == Type::list; }
  bool isMap() const { return type() == Type::map; }
  bool isFunction() const { return type() == Type::function; }
  bool isUri() const { return type() == Type::uri; }

  // Accessors for a value known to be of the kind; a mismatch throws
  // std::bad_variant_access.
  bool toBool() const { return std::get<bool>(_v); }
  std::int64_t toInt() const { return std::get<std::int64_t>(_v); }
  double toDouble() const { return isInt() ? static_cast<double>(toInt()) : std::get<double>(_v); }
  const QString& toText() const { return std::get<QString>(_v); }
  const List& toList() const { return *std::get<std::shared_ptr<const List>>(_v); }
  const Map& toMap() const { return *std::get<std::shared_ptr<const Map>>(_v); }
  const Function& toFunction() const { return *std::get<std::shared_ptr<const Function>>(_v); }
  const QUrl& toUri() const { return std::get<QUrl>(_v); }

  // For a map: the entry under the key, none when absent. Throws
  // std::bad_variant_access for other kinds.
  Value get(const Value& key) const;
  std::optional<Value> find(const Value& key) const;

  // The kind's name as the language reports it: "Null", "bool", "int",
  // "double", "String", "List", "Map", "Function", "Uri".
  QString typeName() const;
  // "null", "true", 42, 2.5 (shortest form, "3.0" when whole), the text
  // itself, "[1, 2]", "{a: 1}", "Function", the URI's text.
  QString toString() const;

  // Numbers by value (1 == 1.0), texts by content, lists element by element,
  // maps entry by entry regardless of order, functions by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, QString, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Function>, QUrl>
      _v;
};

// The entry of `map` under `key`, none when absent.
std::optional<Value> findEntry(const Map& map, const Value& key);

// Shortest decimal form that reads back as the same double; "3.0" when whole.
QString formatDouble(double value);

}  // namespace tavro::expression
