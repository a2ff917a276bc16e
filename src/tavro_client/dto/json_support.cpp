/*
 * Reads typed fields out of JSON objects and writes them back, with one set of rules for missing,
 * null and mistyped values. The readers build on one another: a date is first read as text, and
 * required texts and arrays pass through the required-member check. The writers, printable forms
 * and hash steps are overloaded for plain and optional values, so record code calls them the same
 * way for both.
 */
#include "tavro_client/dto/json_support.h"

#include "kdbx/kdbx_exceptions.h"

namespace tavro::json_support {

namespace {

// Builds the field's path for error messages, for example TavroMessage.uuid.
QString where(const char* record, const char* key) {
  return QString::fromUtf8(record) + QStringLiteral(".") + QString::fromUtf8(key);
}

// get<std::string>() throws the JSON library's own exception for another type, so callers check
// is_string() first.
QString fromJsonText(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

const Json& requireObject(const Json& value, const char* record) {
  if (!value.is_object()) {
    throw kdbx::TypeError(QStringLiteral("Expected a JSON object for ") + QString::fromUtf8(record) +
                          QStringLiteral(", got ") + QString::fromUtf8(value.type_name()));
  }
  return value;
}

// Returns a reference into object, which must outlive it.
const Json& requireMember(const Json& object, const char* record, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    throw kdbx::TypeError(QStringLiteral("Missing required field ") + where(record, key));
  }
  return *it;
}

QString requireText(const Json& object, const char* record, const char* key) {
  const Json& value = requireMember(object, record, key);
  if (!value.is_string()) {
    throw kdbx::TypeError(QStringLiteral("Expected a text for ") + where(record, key) + QStringLiteral(", got ") +
                          QString::fromUtf8(value.type_name()));
  }
  return fromJsonText(value);
}

// An empty string counts as present: it gives an optional that holds an empty text.
std::optional<QString> optionalText(const Json& object, const char* record, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw kdbx::TypeError(QStringLiteral("Expected a text for ") + where(record, key) + QStringLiteral(", got ") +
                          QString::fromUtf8(it->type_name()));
  }
  return fromJsonText(*it);
}

// requireText runs outside the try block, so its TypeError passes through unchanged and only a
// parse failure is reworded with the field's path.
kdbx::IsoDateTime requireDate(const Json& object, const char* record, const char* key) {
  const QString value = requireText(object, record, key);
  try {
    return kdbx::IsoDateTime::parse(value);
  } catch (const kdbx::FormatException&) {
    // The text itself stays out of the message: it may end up in a log.
    throw kdbx::FormatException(QStringLiteral("Invalid date in ") + where(record, key));
  }
}

std::optional<kdbx::IsoDateTime> optionalDate(const Json& object, const char* record, const char* key) {
  const auto value = optionalText(object, record, key);
  if (!value) return std::nullopt;
  try {
    return kdbx::IsoDateTime::parse(*value);
  } catch (const kdbx::FormatException&) {
    // The text itself stays out of the message: it may end up in a log.
    throw kdbx::FormatException(QStringLiteral("Invalid date in ") + where(record, key));
  }
}

const Json& requireArray(const Json& object, const char* record, const char* key) {
  const Json& value = requireMember(object, record, key);
  if (!value.is_array()) {
    throw kdbx::TypeError(QStringLiteral("Expected an array for ") + where(record, key) + QStringLiteral(", got ") +
                          QString::fromUtf8(value.type_name()));
  }
  return value;
}

Json text(const QString& value) { return Json(value.toStdString()); }
// Absent values become null, which the optional readers turn back into none.
Json text(const std::optional<QString>& value) { return value ? text(*value) : Json(nullptr); }
Json date(const kdbx::IsoDateTime& value) { return text(value.toIsoString()); }
Json date(const std::optional<kdbx::IsoDateTime>& value) { return value ? date(*value) : Json(nullptr); }

QString textForm(const QString& value) { return value; }
// For display only: an absent value and the text "null" look the same here.
QString textForm(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }
QString textForm(const kdbx::IsoDateTime& value) { return value.toIsoString(); }
QString textForm(const std::optional<kdbx::IsoDateTime>& value) {
  return value ? value->toIsoString() : QStringLiteral("null");
}

// The UTC flag is hashed with the instant, so a UTC and a local value for the same moment normally
// hash apart.
size_t hashDate(const kdbx::IsoDateTime& value, size_t seed) {
  return qHashMulti(seed, value.microsecondsSinceEpoch(), value.isUtc());
}
// An absent date still mixes a constant into the seed instead of being skipped.
size_t hashDate(const std::optional<kdbx::IsoDateTime>& value, size_t seed) {
  return value ? hashDate(*value, seed) : ::qHash(0, seed);
}
// The leading flag keeps a present but empty text apart from an absent one.
size_t hashText(const std::optional<QString>& value, size_t seed) {
  return value ? qHashMulti(seed, true, *value) : ::qHash(false, seed);
}

}  // namespace tavro::json_support
