#pragma once

// Reading and writing the fields of the message records: required and
// optional texts, dates and nested records, with the record's name in every
// error so that a log line tells which part of a document was wrong.

#include <optional>

#include <QHashFunctions>
#include <QString>
#include <nlohmann/json.hpp>

#include "kdbx/utils/iso_date_time.h"

namespace tavro {

using Json = nlohmann::ordered_json;

namespace json_support {

// The object itself; TypeError when the value is not an object.
const Json& requireObject(const Json& value, const char* record);
// The member's value; TypeError when absent or null.
const Json& requireMember(const Json& object, const char* record, const char* key);
QString requireText(const Json& object, const char* record, const char* key);
// None when absent or null; TypeError for a value that is not a text.
std::optional<QString> optionalText(const Json& object, const char* record, const char* key);
// FormatException when the text is no ISO-8601 date or date-time.
kdbx::IsoDateTime requireDate(const Json& object, const char* record, const char* key);
std::optional<kdbx::IsoDateTime> optionalDate(const Json& object, const char* record, const char* key);
// The array's elements; TypeError when absent, null or not an array.
const Json& requireArray(const Json& object, const char* record, const char* key);

Json text(const QString& value);
Json text(const std::optional<QString>& value);
Json date(const kdbx::IsoDateTime& value);
Json date(const std::optional<kdbx::IsoDateTime>& value);

QString textForm(const QString& value);
QString textForm(const std::optional<QString>& value);
QString textForm(const kdbx::IsoDateTime& value);
QString textForm(const std::optional<kdbx::IsoDateTime>& value);

size_t hashDate(const kdbx::IsoDateTime& value, size_t seed);
size_t hashDate(const std::optional<kdbx::IsoDateTime>& value, size_t seed);
size_t hashText(const std::optional<QString>& value, size_t seed);

}  // namespace json_support
}  // namespace tavro
