/*
 * Keeps the application's settings and its list of recently opened files as value records that are
 * changed through builders, translated to and from JSON, and stored in one file. A load goes from
 * the file through a nesting check and the JSON parser to the fromJson functions; a save publishes
 * the record in memory before it reaches the disk. Above the store, the bloc notes the first
 * launch and the build number shortly after construction, cycles the theme and records opened
 * files. Passwords of URL sources take their own path: they are stripped from the record, kept in
 * the secure store under a name made from the record's uuid, and put back when the record becomes
 * a source again.
 */
#include "app/bloc/app_data.h"

#include <chrono>
#include <cmath>
#include <coroutine>
#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "app/storage/file_source.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/utils/bounded_text.h"
#include "app/utils/path_utils.h"
#include "app/utils/uuid_util.h"
#include "base/async.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "plugins/secure_store/secure_store.h"

namespace zentrel {

namespace {

const Logger _logger("app_data");

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Ends a failed member read with a FormatError such as "AppData.theme: expected a string." Being
// noreturn, it lets a reader end on this call without a return statement, as readReal does.
[[noreturn]] void wrongType(const char* type, const char* member, const char* expected) {
  throw FormatError(QStringLiteral("%1.%2: expected %3.").arg(QLatin1String(type), QLatin1String(member),
                                                             QLatin1String(expected)));
}

// Member readers: a missing member or null is absent; a wrong type fails.
const json* member(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer refers into obj, so it is valid only while obj lives and is not modified.
  return &*it;
}

// An empty string counts as present; callers that treat it as absent have to test for that
// themselves.
std::optional<QString> readString(const json& obj, const char* type, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(type, name, "a string");
  return qs(v->get<std::string>());
}

std::optional<std::int64_t> readInt64(const json& obj, const char* type, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so they are range-checked before the
  // cast. 9223372036854775807 passes, while 9223372036854775808 would turn negative and is refused
  // instead.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrongType(type, name, "a 64-bit integer");
    return static_cast<std::int64_t>(u);
  }
  // What is left here is a negative integer or something that is no integer; a number written as
  // 2.0 is a floating-point value and fails.
  if (!v->is_number_integer()) wrongType(type, name, "an integer");
  return v->get<std::int64_t>();
}

std::optional<int> readInt(const json& obj, const char* type, const char* name) {
  const auto v = readInt64(obj, type, name);
  if (!v) return std::nullopt;
  // Narrowing would silently wrap: 2147483648 fits readInt64 but not an int, so it fails here
  // instead of becoming negative.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) wrongType(type, name, "a 32-bit integer");
  return static_cast<int>(*v);
}

// A limit a user may have written by hand: a positive whole number. Anything
// else is left out (its default applies) rather than making the whole
// settings file unreadable.
std::optional<int> readLimitSetting(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value above the signed 64-bit range comes out negative from this conversion, so
    // the test below leaves it out like zero and other values that are not positive.
    const auto n = v->get<std::int64_t>();
    if (n > 0 && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  }
  _logger.warning(QStringLiteral("AppData: ") + QString::fromLatin1(name) +
                  QStringLiteral(" is not a positive whole number; its default applies."));
  return std::nullopt;
}

std::optional<bool> readBool(const json& obj, const char* type, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(type, name, "a boolean");
  return v->get<bool>();
}

// JSON has no literals for NaN and the infinities, so they travel as the three strings that
// writeReal produces. Whole numbers are accepted too; any other string falls through to the type
// error.
std::optional<double> readReal(const json& obj, const char* type, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "INF") return std::numeric_limits<double>::infinity();
    if (s == "-INF") return -std::numeric_limits<double>::infinity();
  }
  wrongType(type, name, "a number, \"NaN\", \"INF\" or \"-INF\"");
}

// Stored times are microseconds since the epoch and come back marked as UTC, which is why
// writeTime refuses a time that is not UTC.
std::optional<Timestamp> readTime(const json& obj, const char* type, const char* name) {
  const auto v = readInt64(obj, type, name);
  if (!v) return std::nullopt;
  return Timestamp::fromMicrosecondsSinceEpoch(*v, true);
}

// One element of the wrong type fails the whole list. An empty array gives a present but empty
// list, which is distinct from an absent one.
std::optional<QStringList> readStringList(const json& obj, const char* type, const char* name) {
  const json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(type, name, "an array of strings");
  QStringList out;
  for (const auto& e : *v) {
    if (!e.is_string()) wrongType(type, name, "an array of strings");
    out.append(qs(e.get<std::string>()));
  }
  return out;
}

// Counterpart of readReal. Non-finite values have to become strings here, because the JSON library
// would dump them as null and the next read would take the setting as absent.
ojson writeReal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  return v;
}

// The number carries no time zone. A local time written here would come back marked as UTC and no
// longer equal the original's kind, so it is rejected with ArgumentError.
std::int64_t writeTime(const Timestamp& t) {
  if (!t.isUtc()) throw ArgumentError(QStringLiteral("Must be in utc for serialization."));
  return t.microsecondsSinceEpoch();
}

// Two absent values are equal, an absent and a present one are not. NaN needs its own case because
// NaN == NaN is false, which would make a record holding it differ from its own copy.
bool realEqual(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) && std::isnan(*b)) return true;  // like the record's own equality of NaN fields
  return *a == *b;
}

// Keeps the first occurrence of each string in its place: "a", "b", "a" becomes "a", "b". The scan
// is quadratic, which suits short lists.
QStringList dedup(const QStringList& in) {
  QStringList out;
  for (const QString& s : in)
    if (!out.contains(s)) out.append(s);
  return out;
}

// Compares two lists without regard to order. The size test plus a one-way search is enough only
// when neither list has duplicates, which AppDataBuilder::build() ensures for changed records by
// calling dedup.
bool sameSet(const QStringList& a, const QStringList& b) {
  if (a.size() != b.size()) return false;
  for (const QString& s : a)
    if (!b.contains(s)) return false;
  return true;
}

QString listText(const std::vector<OpenedFile>& files) {
  QStringList parts;
  for (const auto& f : files) parts.append(f.toString());
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations and field helpers

QString toString(AppDataTheme value) {
  switch (value) {
    case AppDataTheme::dark:
      return QStringLiteral("AppDataTheme.dark");
    case AppDataTheme::light:
      return QStringLiteral("AppDataTheme.light");
  }
  // Reached only for a value outside the enumeration, such as one made by a cast. The switch has
  // no default case, so compilers can warn when a new enumerator is not handled.
  return QStringLiteral("AppDataTheme.unknown");
}

QString toString(OpenedFilesSourceType value) {
  switch (value) {
    case OpenedFilesSourceType::Local:
      return QStringLiteral("OpenedFilesSourceType.Local");
    case OpenedFilesSourceType::Url:
      return QStringLiteral("OpenedFilesSourceType.Url");
    case OpenedFilesSourceType::CloudStorage:
      return QStringLiteral("OpenedFilesSourceType.CloudStorage");
  }
  return QStringLiteral("OpenedFilesSourceType.unknown");
}

const SimpleEnumSerializer<AppDataTheme>& AppDataSerializers::theme() {
  // Built on first use and shared from then on. toJson and fromJson both go through this one
  // object, so the names written and the names read stay in step.
  static const SimpleEnumSerializer<AppDataTheme> s({AppDataTheme::dark, AppDataTheme::light});
  return s;
}

const SimpleEnumSerializer<OpenedFilesSourceType>& AppDataSerializers::sourceType() {
  // OpenedFile::toJson and OpenedFile::fromJson share this object in the same way as the theme
  // serializer.
  static const SimpleEnumSerializer<OpenedFilesSourceType> s(
      {OpenedFilesSourceType::Local, OpenedFilesSourceType::Url, OpenedFilesSourceType::CloudStorage});
  return s;
}

std::uint32_t fieldHash(const Timestamp& v) {
  // The UTC flag flips the lowest bit, so the same instant marked UTC and marked local hashes
  // differently.
  return fieldHash(v.microsecondsSinceEpoch()) ^ (v.isUtc() ? 1u : 0u);
}
QString fieldText(const Timestamp& v) { return v.toString(); }
// The shift by one keeps an enumerator whose value is 0 from hashing to 0; the overload for
// OpenedFilesSourceType does the same.
std::uint32_t fieldHash(AppDataTheme v) { return static_cast<std::uint32_t>(v) + 1; }
QString fieldText(AppDataTheme v) { return toString(v); }
std::uint32_t fieldHash(OpenedFilesSourceType v) { return static_cast<std::uint32_t>(v) + 1; }
QString fieldText(OpenedFilesSourceType v) { return toString(v); }

// ---------------------------------------------------------------------------
// Timestamp

Timestamp Timestamp::nowUtc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fromMicrosecondsSinceEpoch(std::chrono::duration_cast<std::chrono::microseconds>(now).count(), true);
}

Timestamp Timestamp::fromDateTime(const QDateTime& dateTime) {
  // A date-time can be UTC by its spec or by carrying the UTC time zone; both count. Any other
  // spec keeps the instant but is marked local.
  const bool utc = dateTime.timeSpec() == Qt::UTC ||
                   (dateTime.timeSpec() == Qt::TimeZone && dateTime.timeZone() == QTimeZone::utc());
  // QDateTime resolves milliseconds, so the last three digits of the microsecond count are zero. A
  // Timestamp sent through toDateTime and back loses what lay below a millisecond: 1500 becomes
  // 1000.
  return fromMicrosecondsSinceEpoch(dateTime.toMSecsSinceEpoch() * 1000, utc);
}

QDateTime Timestamp::toDateTime() const {
  std::int64_t ms = _micros / 1000;
  // Division truncates toward zero, so times before 1970 are corrected to round down. For -1500
  // microseconds the quotient is -1 and the remainder -500, which gives -2 ms rather than -1.
  if (_micros % 1000 < 0) --ms;
  return _utc ? QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()) : QDateTime::fromMSecsSinceEpoch(ms);
}

// Splits the count into whole seconds and a fraction from 0 to 999999, so that the fraction is
// positive before 1970 as well. For -1500000 the remainder -500000 becomes 500000 and the seconds
// become -2, printed as second 58 with the fraction .500000. UTC times end in "Z"; local ones have
// no suffix.
QString Timestamp::toString() const {
  std::int64_t micros = _micros % 1000000;
  if (micros < 0) micros += 1000000;
  const std::int64_t secs = (_micros - micros) / 1000000;
  const QDateTime dt = _utc ? QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()) : QDateTime::fromSecsSinceEpoch(secs);
  return dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0')) +
         (_utc ? QStringLiteral("Z") : QString());
}

// ---------------------------------------------------------------------------
// OpenedFile

OpenedFile::OpenedFile(const std::function<void(OpenedFileBuilder&)>& updates) {
  // The callback fills an empty builder, and build() throws NullFieldError if it leaves uuid,
  // sourceType, sourcePath or name unset.
  OpenedFileBuilder b;
  updates(b);
  *this = b.build();
}

// lastOpenedAt is not compared: two records of the same file that differ only in when it was
// opened are equal. hashCode() leaves it out as well, and the two functions have to keep covering
// the same fields.
bool operator==(const OpenedFile& a, const OpenedFile& b) {
  return a._uuid == b._uuid && a._sourceType == b._sourceType && a._sourcePath == b._sourcePath &&
         a._name == b._name && a._biometricStoreName == b._biometricStoreName &&
         a._macOsSecureBookmark == b._macOsSecureBookmark && a._filePickerIdentifier == b._filePickerIdentifier &&
         a._colorCode == b._colorCode;
}

std::uint32_t OpenedFile::hashCode() const {
  // The fields are mixed one after the other, so their order affects the result. A field added
  // here must also be compared by operator==, or equal records could hash differently.
  std::uint32_t h = 0;
  h = jenkinsCombine(h, fieldHash(_uuid));
  h = jenkinsCombine(h, fieldHash(_sourceType));
  h = jenkinsCombine(h, fieldHash(_sourcePath));
  h = jenkinsCombine(h, fieldHash(_name));
  h = jenkinsCombine(h, fieldHash(_biometricStoreName));
  h = jenkinsCombine(h, fieldHash(_macOsSecureBookmark));
  h = jenkinsCombine(h, fieldHash(_filePickerIdentifier));
  h = jenkinsCombine(h, fieldHash(_colorCode));
  return jenkinsFinish(h);
}

namespace {

// An address without its password (records written before passwords were
// left out may still hold one): "***" in its place.
QString redactedUrlText(const QString& text) {
  QUrl url(text);
  // Text without a password is returned as it came, so it is not rewritten into QUrl's own
  // formatting.
  if (url.password().isEmpty()) return text;
  url.setPassword(QStringLiteral("***"));
  return url.toString();
}

}  // namespace

QString OpenedFile::toString() const {
  // Unlike equality, the text includes lastOpenedAt. URL paths pass through redactedUrlText, since
  // openedFile() writes this text to the log.
  return ValueToString(QStringLiteral("OpenedFile"))
      .add("uuid", _uuid)
      .add("lastOpenedAt", _lastOpenedAt)
      .add("sourceType", _sourceType)
      .add("sourcePath", _sourceType == OpenedFilesSourceType::Url ? redactedUrlText(_sourcePath) : _sourcePath)
      .add("name", _name)
      .add("biometricStoreName", _biometricStoreName)
      .add("macOsSecureBookmark", _macOsSecureBookmark)
      .add("filePickerIdentifier", _filePickerIdentifier)
      .add("colorCode", _colorCode)
      .finish();
}

OpenedFileBuilder OpenedFile::toBuilder() const { return OpenedFileBuilder(*this); }

OpenedFile OpenedFile::rebuild(const std::function<void(OpenedFileBuilder&)>& updates) const {
  // The builder works on its own copy of the fields, so this record stays unchanged whatever the
  // callback does.
  auto b = toBuilder();
  updates(b);
  return b.build();
}

std::optional<QColor> OpenedFile::color() const {
  if (!_colorCode) return std::nullopt;
  // Takes the low 32 bits as alpha, red, green and blue. 4278190335 is 0xff0000ff, an opaque blue;
  // a negative code is cut the same way, so -1 reads as 0xffffffff, opaque white.
  return QColor::fromRgba(static_cast<QRgb>(static_cast<std::uint64_t>(*_colorCode) & 0xffffffffu));
}

// Compares the location only, not the uuid or the name. As URL records made by fromFileSource
// carry no password, two addresses that differ just in the password count as the same file.
bool OpenedFile::isSameFileAs(const OpenedFile& other) const {
  return _sourceType == other._sourceType && _sourcePath == other._sourcePath;
}

// Builds a record from a live source by testing its concrete type; a source that is none of the
// three known types throws ArgumentError. The updates callback runs last and can override what was
// derived, and it may be empty. Without a databaseName the callback has to set a name, or build()
// throws NullFieldError.
OpenedFile OpenedFile::fromFileSource(const FileSource& fileSource, const std::optional<QString>& databaseName,
                                      const std::function<void(OpenedFileBuilder&)>& updates) {
  OpenedFileBuilder b;
  b.lastOpenedAt() = Timestamp::nowUtc();
  b.uuid() = fileSource.uuid();
  if (const auto* local = dynamic_cast<const FileSourceLocal*>(&fileSource)) {
    b.sourceType() = OpenedFilesSourceType::Local;
    b.sourcePath() = local->absolutePath();
    b.macOsSecureBookmark() = local->macOsSecureBookmark();
    b.filePickerIdentifier() = local->filePickerIdentifier();
  } else if (const auto* url = dynamic_cast<const FileSourceUrl*>(&fileSource)) {
    b.sourceType() = OpenedFilesSourceType::Url;
    // The settings file is no place for a password: the record keeps the
    // address without it (the user gives it again when reopening).
    QUrl address = url->url();
    address.setPassword(QString());
    b.sourcePath() = address.toString();
  } else if (const auto* cloud = dynamic_cast<const FileSourceCloudStorage*>(&fileSource)) {
    b.sourceType() = OpenedFilesSourceType::CloudStorage;
    // A cloud file's path is itself a JSON text, an object with "storageId" and "data". An entry
    // without a value is written as null, so that toFileSource can restore the key with an absent
    // value. Because isSameFileAs compares this text, a change to its layout would make older
    // records of the same file look like different ones.
    ojson data = ojson::object();
    for (auto it = cloud->fileInfo().begin(); it != cloud->fileInfo().end(); ++it) {
      if (it.value()) {
        data[ss(it.key())] = ss(*it.value());
      } else {
        data[ss(it.key())] = nullptr;
      }
    }
    ojson path = ojson::object();
    path["storageId"] = ss(cloud->provider()->id());
    path["data"] = std::move(data);
    b.sourcePath() = qs(path.dump());
  } else {
    throw ArgumentError(QStringLiteral("Invalid argument (fileSource): Unsupported file type ") +
                        fileSource.kindName());
  }
  b.name() = databaseName;
  if (updates) updates(b);
  return b.build();
}

// The reverse of fromFileSource. A URL source built here has no password when the record has none;
// AppDataBloc::toFileSource adds it. A damaged cloud path gives FormatError, an unknown provider
// StateError.
std::shared_ptr<FileSource> OpenedFile::toFileSource(const CloudStorageBloc& cloudStorageBloc) const {
  switch (_sourceType) {
    case OpenedFilesSourceType::Local:
      return std::make_shared<FileSourceLocal>(_sourcePath, _uuid, _name, _macOsSecureBookmark,
                                               _filePickerIdentifier);
    case OpenedFilesSourceType::Url:
      return std::make_shared<FileSourceUrl>(QUrl(_sourcePath), _uuid, _name);
    case OpenedFilesSourceType::CloudStorage: {
      json path;
      const std::string pathText = _sourcePath.toStdString();
      // The nesting is checked on the raw text, before the parser builds anything from it.
      if (jsonTooDeepAt(pathText)) {
        throw FormatError(QStringLiteral("Invalid cloud storage file path: nested too deeply."));
      }
      try {
        path = json::parse(pathText);
      } catch (const json::exception& e) {
        throw FormatError(QStringLiteral("Invalid cloud storage file path: ") + QString::fromUtf8(e.what()));
      }
      if (!path.is_object()) throw FormatError(QStringLiteral("Invalid cloud storage file path: not an object."));
      // A missing id is not an error at this point: it reaches providerById as an absent value,
      // and if no provider is found, the StateError below names it "null".
      const std::optional<QString> storageId = readString(path, "OpenedFile.sourcePath", "storageId");
      const json* data = member(path, "data");
      if (!data || !data->is_object()) {
        throw FormatError(QStringLiteral("OpenedFile.sourcePath.data: expected an object."));
      }
      CloudStorageFileInfo fileInfo;
      for (const auto& [key, value] : data->items()) {
        if (value.is_null()) {
          // Mirrors fromFileSource: a null member is kept as a key with an absent value and not
          // dropped.
          fileInfo.insert(qs(key), std::nullopt);
        } else if (value.is_string()) {
          fileInfo.insert(qs(key), qs(value.get<std::string>()));
        } else {
          throw FormatError(QStringLiteral("OpenedFile.sourcePath.data: expected text values."));
        }
      }
      const CloudStorageProviderPtr provider = cloudStorageBloc.providerById(storageId);
      if (!provider) {
        throw StateError(QStringLiteral("Invalid cloud storage provider id ") + storageId.value_or(QStringLiteral("null")));
      }
      return provider->toFileSource(std::move(fileInfo), std::nullopt, _uuid, _name);
    }
  }
  // Reached only when the stored enumerator is none of the three, because every case above returns
  // or throws.
  throw ArgumentError(QStringLiteral("Invalid argument (sourceType): Unsupported value."));
}

// The four required members are always written. Optional ones are left out when absent, which
// fromJson reads back as absent. A lastOpenedAt that is not UTC makes writeTime throw.
ojson OpenedFile::toJson() const {
  ojson o = ojson::object();
  o["uuid"] = ss(_uuid);
  o["sourceType"] = ss(AppDataSerializers::sourceType().serialize(_sourceType));
  o["sourcePath"] = ss(_sourcePath);
  o["name"] = ss(_name);
  if (_lastOpenedAt) o["lastOpenedAt"] = writeTime(*_lastOpenedAt);
  if (_biometricStoreName) o["biometricStoreName"] = ss(*_biometricStoreName);
  if (_macOsSecureBookmark) o["macOsSecureBookmark"] = ss(*_macOsSecureBookmark);
  if (_filePickerIdentifier) o["filePickerIdentifier"] = ss(*_filePickerIdentifier);
  if (_colorCode) o["colorCode"] = *_colorCode;
  return o;
}

OpenedFile OpenedFile::fromJson(const json& j) {
  static const char* T = "OpenedFile";
  if (!j.is_object()) throw FormatError(QStringLiteral("OpenedFile: expected an object."));
  OpenedFileBuilder b;
  b.uuid() = readString(j, T, "uuid");
  if (const auto type = readString(j, T, "sourceType")) b.sourceType() = AppDataSerializers::sourceType().deserialize(*type);
  b.sourcePath() = readString(j, T, "sourcePath");
  b.name() = readString(j, T, "name");
  // Checked before build(), so that a missing or null member is reported as a FormatError naming
  // it, rather than as the builder's NullFieldError. Members present with a wrong type have
  // already failed in the readers above.
  for (const char* required : {"uuid", "sourceType", "sourcePath", "name"}) {
    if (!member(j, required)) {
      throw FormatError(QStringLiteral("OpenedFile: missing member \"%1\".").arg(QLatin1String(required)));
    }
  }
  b.lastOpenedAt() = readTime(j, T, "lastOpenedAt");
  b.biometricStoreName() = readString(j, T, "biometricStoreName");
  b.macOsSecureBookmark() = readString(j, T, "macOsSecureBookmark");
  b.filePickerIdentifier() = readString(j, T, "filePickerIdentifier");
  b.colorCode() = readInt64(j, T, "colorCode");
  return b.build();
}

// Copies the start record into the builder's fields once, ahead of the first change. After build()
// has cleared the flag, the next call copies again from the record just built. A new field of
// OpenedFile has to be copied both here and in build(), otherwise rebuild() would lose it.
void OpenedFileBuilder::touch() {
  if (_touched) return;
  _touched = true;
  if (!_start) return;
  const OpenedFile& s = *_start;
  _uuid = s._uuid;
  _lastOpenedAt = s._lastOpenedAt;
  _sourceType = s._sourceType;
  _sourcePath = s._sourcePath;
  _name = s._name;
  _biometricStoreName = s._biometricStoreName;
  _macOsSecureBookmark = s._macOsSecureBookmark;
  _filePickerIdentifier = s._filePickerIdentifier;
  _colorCode = s._colorCode;
}

OpenedFile OpenedFileBuilder::build() {
  // With nothing touched the start record is returned as it is. A builder that has no start record
  // goes on to the checks and fails on the first required field that is unset.
  if (!_touched && _start) return *_start;
  auto req = [](const auto& field, const char* name) {
    if (!field) throw NullFieldError(QStringLiteral("OpenedFile"), QLatin1String(name));
  };
  req(_uuid, "uuid");
  req(_sourceType, "sourceType");
  req(_sourcePath, "sourcePath");
  req(_name, "name");
  OpenedFile r;
  r._uuid = *_uuid;
  r._lastOpenedAt = _lastOpenedAt;
  r._sourceType = *_sourceType;
  r._sourcePath = *_sourcePath;
  // The name only labels the record where it is listed: of a long one (a
  // database name of megabytes) the record keeps what a line shows, and so
  // the settings never store or load more of it.
  r._name = _name->size() > bounded_text::kLineChars ? bounded_text::prefix(*_name) : *_name;
  r._biometricStoreName = _biometricStoreName;
  r._macOsSecureBookmark = _macOsSecureBookmark;
  r._filePickerIdentifier = _filePickerIdentifier;
  r._colorCode = _colorCode;
  // The result becomes the new starting point, so the same builder can be changed and built again
  // without affecting the record returned now.
  _start = r;
  _touched = false;
  return r;
}

// ---------------------------------------------------------------------------
// AppData

AppData::AppData(const std::function<void(AppDataBuilder&)>& updates) {
  // An empty callback result is valid here: unlike OpenedFile, this record has no required fields
  // in build().
  AppDataBuilder b;
  updates(b);
  *this = b.build();
}

// The character sets compare as a set, while previousFiles and dismissedBackupLocalFiles compare
// in order. Files use OpenedFile's equality, so records that differ only in a file's lastOpenedAt
// are equal. The two real numbers go through realEqual because of NaN.
bool operator==(const AppData& a, const AppData& b) {
  return a._previousFiles == b._previousFiles && a._passwordGeneratorLength == b._passwordGeneratorLength &&
         sameSet(a._passwordGeneratorCharacterSets, b._passwordGeneratorCharacterSets) &&
         a._manualUserType == b._manualUserType && a._firstLaunchedAt == b._firstLaunchedAt &&
         a._theme == b._theme && a._dismissedBackupLocalFiles == b._dismissedBackupLocalFiles &&
         realEqual(a._themeVisualDensity, b._themeVisualDensity) &&
         realEqual(a._themeFontSizeFactor, b._themeFontSizeFactor) && a._tavroOptIn == b._tavroOptIn &&
         a._lastBuildId == b._lastBuildId && a._secureWindow == b._secureWindow &&
         a._localeOverride == b._localeOverride && a._fetchWebsiteIcons == b._fetchWebsiteIcons &&
         a._httpDownloadLimitMiB == b._httpDownloadLimitMiB && a._httpAnswerLimitMiB == b._httpAnswerLimitMiB &&
         a._httpConnectTimeoutSeconds == b._httpConnectTimeoutSeconds &&
         a._httpStallTimeoutSeconds == b._httpStallTimeoutSeconds;
}

std::uint32_t AppData::hashCode() const {
  std::uint32_t files = 0;
  // The files are mixed in list order, so the same files in another order give another hash, in
  // line with operator==.
  for (const auto& f : _previousFiles) files = jenkinsCombine(files, f.hashCode());
  std::uint32_t sets = 0;  // order-independent: a set
  // A sum does not depend on the order of its terms, which matches sameSet; mixing the strings one
  // by one would give equal records different hashes. Unsigned overflow simply wraps.
  for (const QString& s : _passwordGeneratorCharacterSets) sets += fieldHash(s);
  std::uint32_t h = 0;
  h = jenkinsCombine(h, jenkinsFinish(files));
  h = jenkinsCombine(h, fieldHash(_passwordGeneratorLength));
  h = jenkinsCombine(h, sets & 0x1fffffff);
  h = jenkinsCombine(h, fieldHash(_manualUserType));
  h = jenkinsCombine(h, fieldHash(_firstLaunchedAt));
  h = jenkinsCombine(h, fieldHash(_theme));
  h = jenkinsCombine(h, fieldHash(_dismissedBackupLocalFiles));
  h = jenkinsCombine(h, fieldHash(_themeVisualDensity));
  h = jenkinsCombine(h, fieldHash(_themeFontSizeFactor));
  h = jenkinsCombine(h, fieldHash(_tavroOptIn));
  h = jenkinsCombine(h, fieldHash(_lastBuildId));
  h = jenkinsCombine(h, fieldHash(_secureWindow));
  h = jenkinsCombine(h, fieldHash(_localeOverride));
  h = jenkinsCombine(h, fieldHash(_fetchWebsiteIcons));
  h = jenkinsCombine(h, fieldHash(_httpDownloadLimitMiB));
  h = jenkinsCombine(h, fieldHash(_httpAnswerLimitMiB));
  h = jenkinsCombine(h, fieldHash(_httpConnectTimeoutSeconds));
  h = jenkinsCombine(h, fieldHash(_httpStallTimeoutSeconds));
  return jenkinsFinish(h);
}

QString AppData::toString() const {
  return ValueToString(QStringLiteral("AppData"))
      .addText("previousFiles", listText(_previousFiles))
      .add("passwordGeneratorLength", _passwordGeneratorLength)
      .add("passwordGeneratorCharacterSets", _passwordGeneratorCharacterSets)
      .add("manualUserType", _manualUserType)
      .add("firstLaunchedAt", _firstLaunchedAt)
      .add("theme", _theme)
      .add("dismissedBackupLocalFiles", _dismissedBackupLocalFiles)
      .add("themeVisualDensity", _themeVisualDensity)
      .add("themeFontSizeFactor", _themeFontSizeFactor)
      .add("tavroOptIn", _tavroOptIn)
      .add("lastBuildId", _lastBuildId)
      .add("secureWindow", _secureWindow)
      .add("localeOverride", _localeOverride)
      .add("fetchWebsiteIcons", _fetchWebsiteIcons)
      .add("httpDownloadLimitMiB", _httpDownloadLimitMiB)
      .add("httpAnswerLimitMiB", _httpAnswerLimitMiB)
      .add("httpConnectTimeoutSeconds", _httpConnectTimeoutSeconds)
      .add("httpStallTimeoutSeconds", _httpStallTimeoutSeconds)
      .finish();
}

// Starts from the defaults of HttpLimits and replaces just those values that are set and positive.
// The test for positive values is needed even though readLimitSetting makes it too, because a
// builder can put any int into these fields.
HttpLimits AppData::httpLimits() const {
  HttpLimits limits;
  if (_httpDownloadLimitMiB && *_httpDownloadLimitMiB > 0) {
    // The count is widened first, so the product is computed in 64 bits whatever the type of kMiB.
    limits.downloadMaxBytes = qint64(*_httpDownloadLimitMiB) * HttpLimits::kMiB;
  }
  if (_httpAnswerLimitMiB && *_httpAnswerLimitMiB > 0) {
    limits.answerMaxBytes = qint64(*_httpAnswerLimitMiB) * HttpLimits::kMiB;
  }
  if (_httpConnectTimeoutSeconds && *_httpConnectTimeoutSeconds > 0) {
    limits.connectTimeout = std::chrono::seconds(*_httpConnectTimeoutSeconds);
  }
  if (_httpStallTimeoutSeconds && *_httpStallTimeoutSeconds > 0) {
    limits.stallTimeout = std::chrono::seconds(*_httpStallTimeoutSeconds);
  }
  return limits;
}

std::optional<OpenedFile> AppData::recentFileByUuid(const QString& uuid) const {
  // The newest one: a source saved under a new location keeps its uuid.
  for (auto it = _previousFiles.rbegin(); it != _previousFiles.rend(); ++it) {
    if (it->uuid() == uuid) return *it;
  }
  return std::nullopt;
}

AppDataBuilder AppData::toBuilder() const { return AppDataBuilder(*this); }

AppData AppData::rebuild(const std::function<void(AppDataBuilder&)>& updates) const {
  auto b = toBuilder();
  updates(b);
  return b.build();
}

// Lists without an optional type are written even when empty; optional settings are left out when
// unset, so their defaults apply on the next load. A setting added to the record needs a line here
// and one in fromJson, or it is lost at the next start.
ojson AppData::toJson() const {
  ojson o = ojson::object();
  // Marks the kind of the document. fromJson does not look at it, so a file without this member
  // loads as well.
  o["$"] = "AppData";
  ojson files = ojson::array();
  for (const auto& f : _previousFiles) files.push_back(f.toJson());
  o["previousFiles"] = std::move(files);
  ojson sets = ojson::array();
  for (const QString& s : _passwordGeneratorCharacterSets) sets.push_back(ss(s));
  o["passwordGeneratorCharacterSets"] = std::move(sets);
  if (_passwordGeneratorLength) o["passwordGeneratorLength"] = *_passwordGeneratorLength;
  if (_manualUserType) o["manualUserType"] = ss(*_manualUserType);
  if (_firstLaunchedAt) o["firstLaunchedAt"] = writeTime(*_firstLaunchedAt);
  if (_theme) o["theme"] = ss(AppDataSerializers::theme().serialize(*_theme));
  if (_dismissedBackupLocalFiles) {
    ojson list = ojson::array();
    for (const QString& s : *_dismissedBackupLocalFiles) list.push_back(ss(s));
    o["dismissedBackupLocalFiles"] = std::move(list);
  }
  if (_themeVisualDensity) o["themeVisualDensity"] = writeReal(*_themeVisualDensity);
  if (_themeFontSizeFactor) o["themeFontSizeFactor"] = writeReal(*_themeFontSizeFactor);
  if (_tavroOptIn) o["tavroOptIn"] = *_tavroOptIn;
  if (_lastBuildId) o["lastBuildId"] = *_lastBuildId;
  if (_secureWindow) o["secureWindow"] = *_secureWindow;
  if (_localeOverride) o["localeOverride"] = ss(*_localeOverride);
  if (_fetchWebsiteIcons) o["fetchWebsiteIcons"] = *_fetchWebsiteIcons;
  if (_httpDownloadLimitMiB) o["httpDownloadLimitMiB"] = *_httpDownloadLimitMiB;
  if (_httpAnswerLimitMiB) o["httpAnswerLimitMiB"] = *_httpAnswerLimitMiB;
  if (_httpConnectTimeoutSeconds) o["httpConnectTimeoutSeconds"] = *_httpConnectTimeoutSeconds;
  if (_httpStallTimeoutSeconds) o["httpStallTimeoutSeconds"] = *_httpStallTimeoutSeconds;
  return o;
}

QByteArray AppData::toJsonText() const { return QByteArray::fromStdString(toJson().dump()); }

// Turns a parsed document into a record. Unknown members are ignored. One wrong type, also inside
// a single file record, fails the whole document; the four HTTP limits are the exception, as
// readLimitSetting falls back to their defaults.
AppData AppData::fromJson(const json& j) {
  static const char* T = "AppData";
  if (!j.is_object()) throw FormatError(QStringLiteral("AppData: expected a JSON object."));
  AppDataBuilder b;
  if (const json* files = member(j, "previousFiles")) {
    if (!files->is_array()) wrongType(T, "previousFiles", "an array");
    for (const auto& f : *files) b.previousFiles().push_back(OpenedFile::fromJson(f));
  }
  // The field is not optional, so an absent member leaves the builder's initial value in place.
  if (auto sets = readStringList(j, T, "passwordGeneratorCharacterSets")) b.passwordGeneratorCharacterSets() = *sets;
  b.passwordGeneratorLength() = readInt(j, T, "passwordGeneratorLength");
  b.manualUserType() = readString(j, T, "manualUserType");
  b.firstLaunchedAt() = readTime(j, T, "firstLaunchedAt");
  if (const auto theme = readString(j, T, "theme")) b.theme() = AppDataSerializers::theme().deserialize(*theme);
  b.dismissedBackupLocalFiles() = readStringList(j, T, "dismissedBackupLocalFiles");
  b.themeVisualDensity() = readReal(j, T, "themeVisualDensity");
  b.themeFontSizeFactor() = readReal(j, T, "themeFontSizeFactor");
  b.tavroOptIn() = readBool(j, T, "tavroOptIn");
  b.lastBuildId() = readInt(j, T, "lastBuildId");
  b.secureWindow() = readBool(j, T, "secureWindow");
  b.localeOverride() = readString(j, T, "localeOverride");
  b.fetchWebsiteIcons() = readBool(j, T, "fetchWebsiteIcons");
  b.httpDownloadLimitMiB() = readLimitSetting(j, "httpDownloadLimitMiB");
  b.httpAnswerLimitMiB() = readLimitSetting(j, "httpAnswerLimitMiB");
  b.httpConnectTimeoutSeconds() = readLimitSetting(j, "httpConnectTimeoutSeconds");
  b.httpStallTimeoutSeconds() = readLimitSetting(j, "httpStallTimeoutSeconds");
  return b.build();
}

AppData AppData::fromJsonText(const QByteArray& text) {
  // Runs on the raw text before parsing, and the error names the byte at which the nesting became
  // too deep.
  if (const auto at = jsonTooDeepAt(text)) {
    throw FormatError(QStringLiteral("Invalid settings document: nested deeper than %1 levels (byte %2).")
                          .arg(kMaxJsonDepth)
                          .arg(qulonglong(*at)));
  }
  json j;
  try {
    j = json::parse(text.constData(), text.constData() + text.size());
  } catch (const json::exception& e) {
    throw FormatError(QStringLiteral("Invalid settings document: ") + QString::fromUtf8(e.what()));
  }
  // A document consisting of the word null parses without an error, so it needs a refusal of its
  // own. Empty text has already failed in the parser.
  if (j.is_null()) throw FormatError(QStringLiteral("Invalid settings document: null."));
  return fromJson(j);
}

// Makes the working copy on first use, from the start record or, when there is none, from a
// default AppData. The whole record is copied, so new settings need no extra line here, unlike in
// OpenedFileBuilder.
AppData& AppDataBuilder::touch() {
  if (!_fields) _fields = _start.value_or(AppData());
  return *_fields;
}

AppData AppDataBuilder::build() {
  if (!_fields) {
    AppData r = _start.value_or(AppData());
    _start = r;
    return r;
  }
  AppData r = *_fields;
  // The character sets are held as a list but mean a set; removing repeats here is what lets
  // sameSet get by with its one-way search.
  r._passwordGeneratorCharacterSets = dedup(r._passwordGeneratorCharacterSets);
  // The result becomes the start record and the working copy is dropped, so a later change begins
  // from what was just built.
  _start = r;
  _fields.reset();
  return r;
}

// ---------------------------------------------------------------------------
// AppDataStore

AppDataLoadException::AppDataLoadException(QString path, QString message, std::exception_ptr cause)
    : std::runtime_error(QStringLiteral("Unable to read the settings file %1: %2").arg(path, message).toStdString()),
      _path(std::move(path)),
      _message(std::move(message)),
      _cause(std::move(cause)) {}

// The base class is initialised before the members, so path and message are still whole when the
// error text is made from them and are moved only afterwards.
AppDataSaveException::AppDataSaveException(QString path, QString message)
    : std::runtime_error(QStringLiteral("Unable to write the settings file %1: %2").arg(path, message).toStdString()),
      _path(std::move(path)),
      _message(std::move(message)) {}

AppDataStore::AppDataStore(DirectoryProvider directory) : _directory(std::move(directory)) {
  // An empty provider stands for the application's own data directory.
  if (!_directory) _directory = []() { return PathUtils::instance().getAppDataDirectory(); };
}

// A fresh record knows its first launch but no build number, so the bloc's bookkeeping finds a
// difference and saves it.
AppData AppDataStore::defaultRecord() {
  return AppData([](AppDataBuilder& b) { b.firstLaunchedAt() = Timestamp::nowUtc(); });
}

QCoro::Task<QString> AppDataStore::filePath() {
  // The resolved path is remembered, so the directory is not asked for again. If the provider
  // throws, _path stays unset and the next call tries again.
  if (!_path) {
    const QString dir = co_await _directory();
    _path = QDir(dir).filePath(QLatin1String(kStoreName) + QStringLiteral(".json"));
  }
  const QString path = *_path;
  co_return path;
}

// Separates a file that is missing or empty, which gives defaults, from one that cannot be found,
// read or understood, which throws AppDataLoadException. Falling back to defaults in the second
// case would let the next save replace settings that may still be recoverable. The defaults are
// not written to disk here.
QCoro::Task<AppData> AppDataStore::readFile() {
  QString path;
  try {
    const QString resolved = co_await filePath();
    path = resolved;
  } catch (const std::exception& e) {
    _logger.severe(QStringLiteral("Unable to find the settings directory."), e);
    throw AppDataLoadException(QStringLiteral("AppData.json"), QString::fromUtf8(e.what()), std::current_exception());
  }
  // exists() follows symbolic links and is false for one whose target is gone. Such a link is not
  // taken for a first start: the read below is tried and its failure reported.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    AppData record = defaultRecord();
    co_return record;
  }
  QByteArray text;
  try {
    text = FileSourceLocal::readWholeFile(path, maxFileSize);
  } catch (const FileSystemException& e) {
    _logger.severe(QStringLiteral("Unable to read settings file ") + path + QStringLiteral(": ") + e.message);
    throw AppDataLoadException(path, e.message, nullptr);
  }
  if (text.isEmpty()) {
    _logger.shout(QStringLiteral("Settings file ") + path + QStringLiteral(" is empty. Using defaults."));
    AppData record = defaultRecord();
    co_return record;
  }
  json parsed;
  bool parsedOk = false;
  QString parserMessage = QStringLiteral("null document");
  try {
    if (const auto at = jsonTooDeepAt(text)) {
      parserMessage = QStringLiteral("nested deeper than %1 levels (byte %2)").arg(kMaxJsonDepth).arg(qulonglong(*at));
    } else {
      parsed = json::parse(text.constData(), text.constData() + text.size());
      // A null document parses without an error but holds no settings, so it counts as a failure
      // with the message set above.
      parsedOk = !parsed.is_null();
    }
  } catch (const json::parse_error& e) {
    // The parser's text quotes the content it last read: cut that off.
    parserMessage = QString::fromUtf8(e.what());
    const qsizetype quoted = parserMessage.indexOf(QLatin1String("; last read:"));
    if (quoted >= 0) parserMessage.truncate(quoted);
    parserMessage += QStringLiteral(" (byte %1)").arg(qulonglong(e.byte));
  } catch (const json::exception& e) {
    // Just the number of the error is kept here, because its text could quote content as well.
    parserMessage = QStringLiteral("JSON error %1").arg(e.id);
  }
  if (!parsedOk) {
    // The exception carries this general wording; the parser's detail goes to the log alone.
    const QString message = QStringLiteral("not a JSON document");
    // Path, size and the parser's message only: the content may hold secrets.
    _logger.severe(QStringLiteral("Unable to parse settings file ") + path + QStringLiteral(" (%1 bytes): ").arg(text.size()) +
                   parserMessage);
    throw AppDataLoadException(path, message, nullptr);
  }
  AppData record;
  try {
    record = AppData::fromJson(parsed);
  } catch (const std::exception& e) {
    _logger.severe(QStringLiteral("Unable to read settings file ") + path, e);
    throw AppDataLoadException(path, QString::fromUtf8(e.what()), std::current_exception());
  }
  // Set only after a file was really read and understood; the paths that return defaults leave
  // _lastKnown as it was.
  _lastKnown = record;
  co_return record;
}

// Switches the store to a default record that save() no longer writes out, so the file on disk
// stays as it is. No function here turns the flag off again. Listeners are told at once, and later
// loads answer from _memory.
void AppDataStore::useDefaultsInMemoryOnly() {
  _memoryOnly = true;
  _memory = defaultRecord();
  _changes.add(*_memory);
}

QCoro::Task<AppData> AppDataStore::load() {
  // Once a record is in memory, the file is not read again.
  if (_memory) {
    AppData current = *_memory;
    co_return current;
  }
  JoinRun<AppData>::TaskFn task = [this]() -> QCoro::Task<AppData> { return readFile(); };
  const AppData loaded = co_await _loading.joinRun(task);
  // While the file was being read, a save or a switch to memory-only defaults may have set
  // _memory. That record is newer than the file's content, so it is kept and the loaded one is
  // neither stored nor announced. If the read throws, _memory stays unset.
  if (!_memory) {
    _memory = loaded;
    _changes.add(loaded);
  }
  AppData current = *_memory;
  co_return current;
}

// Memory and listeners get the new record before the file is written, so readers see the change at
// once. A failed write still throws AppDataSaveException, but the record is not rolled back: until
// a later save succeeds, memory is ahead of the file.
QCoro::Task<void> AppDataStore::save(AppData record) {
  _memory = record;
  _lastKnown = record;
  _changes.add(record);
  if (_memoryOnly) co_return;
  const QString path = co_await filePath();
  const QByteArray text = record.toJsonText();
  // Replaced atomically: a failed write leaves the previous file whole. A new
  // file is private to the user (0600).
  QString error;
  try {
    FileSourceLocal::writeWholeFileAtomically(path, text);
  } catch (const FileSystemException& e) {
    error = e.message;
  }
  if (!error.isEmpty()) {
    _logger.severe(QStringLiteral("Unable to write settings file ") + path + QStringLiteral(": ") + error);
    throw AppDataSaveException(path, error);
  }
}

// ---------------------------------------------------------------------------
// AppDataBloc

struct AppDataBloc::Bookkeeping {
  bool alive = true;
  bool done = false;
  std::vector<std::coroutine_handle<>> waiters;
};

AppDataBloc::AppDataBloc(std::shared_ptr<EnvAppBase> env, AppDataStore::DirectoryProvider directory)
    : _env(std::move(env)),
      _store(std::make_unique<AppDataStore>(std::move(directory))),
      _bookkeeping(std::make_shared<Bookkeeping>()) {
  // The lambda captures its own reference to the state and checks alive before it uses this, since
  // the bloc may be destroyed within the 100 ms. The timer needs a running event loop; until it
  // fires, callers of waitForBookkeeping() stay suspended.
  auto state = _bookkeeping;
  QTimer::singleShot(std::chrono::milliseconds(100), [this, state]() {
    if (state->alive) fireAndForget(bookkeeping());
  });
}

AppDataBloc::~AppDataBloc() { _bookkeeping->alive = false; }

// Saves only when something changed. With a stored build of 41 and a running build of 42,
// lastBuildId becomes 42 and an existing firstLaunchedAt is kept; when both are 42 and the first
// launch is known, nothing is written.
QCoro::Task<void> AppDataBloc::bookkeeping() {
  const auto state = _bookkeeping;
  // An error is held back until the waiters have been resumed. Leaving at once would strand them,
  // as nothing else resumes them.
  std::exception_ptr error;
  try {
    const AppData current = co_await _store->load();
    const AppInfo info = co_await _env->getAppInfo();
    const int build = info.buildNumber();
    // An unset lastBuildId compares unequal to any build number, so a fresh record takes this
    // branch.
    if (!current.firstLaunchedAt() || current.lastBuildId() != build) {
      auto record = [build](AppDataBuilder& b, const AppData&) {
        b.lastBuildId() = build;
        if (!b.firstLaunchedAt()) b.firstLaunchedAt() = Timestamp::nowUtc();
      };
      QCoro::Task<void> updating = update(record);
      co_await std::move(updating);
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->done = true;
  // done is set first, so a coroutine that starts waiting during this loop does not suspend. The
  // list is taken out before the loop, so nothing that happens while a waiter runs can change the
  // vector being walked.
  for (auto h : std::exchange(state->waiters, {})) h.resume();
  if (error) std::rethrow_exception(error);
}

// Returns at once when the bookkeeping is over, otherwise suspends until it ends. It also
// completes normally when the bookkeeping failed; the error goes to the caller of bookkeeping(),
// not to the waiters.
QCoro::Task<void> AppDataBloc::waitForBookkeeping() {
  struct Awaiter {
    Bookkeeping* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  // This copy lives in the coroutine's frame and keeps the state alive for the raw pointer inside
  // the awaiter.
  const auto state = _bookkeeping;
  Awaiter awaiter{state.get()};
  co_await awaiter;
}

// Steps through three states, unset to light, light to dark and dark back to unset, and returns
// the one reached. An empty result therefore means that no theme is chosen now, not that the
// update failed.
QCoro::Task<std::optional<AppDataTheme>> AppDataBloc::updateNextTheme() {
  auto nextTheme = [](AppDataBuilder& b, const AppData&) -> std::optional<AppDataTheme> {
    auto& theme = b.theme();
    if (!theme) {
      theme = AppDataTheme::light;
    } else if (*theme == AppDataTheme::light) {
      theme = AppDataTheme::dark;
    } else {
      theme = std::nullopt;
    }
    return theme;
  };
  QCoro::Task<std::optional<AppDataTheme>> updating = update(nextTheme);
  const std::optional<AppDataTheme> next = co_await std::move(updating);
  co_return next;
}

QString AppDataBloc::createUuid() { return UuidUtil::createUuid(); }

// Moves the file to the newest place in the list and returns its record. The parameters are taken
// by value and live in the coroutine's frame, so the callback's references to them hold while the
// update is awaited.
QCoro::Task<OpenedFile> AppDataBloc::openedFile(std::shared_ptr<FileSource> fileSource,
                                                std::optional<QString> databaseName,
                                                std::optional<QColor> defaultColor,
                                                std::optional<OpenedFile> oldFile) {
  auto record = [&](AppDataBuilder& b, const AppData& current) -> OpenedFile {
    const std::optional<OpenedFile> earlier = current.recentFileByUuid(fileSource->uuid());
    std::optional<std::int64_t> colorCode;
    // The colour already recorded for this uuid wins, then that of oldFile, then defaultColor.
    // Without any of them the record has no colour.
    if (earlier && earlier->colorCode()) {
      colorCode = earlier->colorCode();
    } else if (oldFile && oldFile->colorCode()) {
      colorCode = oldFile->colorCode();
    } else if (defaultColor) {
      // rgba() is an unsigned 32-bit value, so the stored code is not negative, and
      // OpenedFile::color() gets the same colour back from it.
      colorCode = static_cast<std::int64_t>(defaultColor->rgba());
    }
    // Records always carry a name: a nameless database is listed under the
    // name of its file, as its source shows it.
    const QString name = databaseName ? *databaseName : fileSource->displayNameFromPath();
    const OpenedFile opened =
        OpenedFile::fromFileSource(*fileSource, name, [&](OpenedFileBuilder& fb) { fb.colorCode() = colorCode; });
    _logger.finest(QStringLiteral("openedFile: ") + opened.toString());
    auto& files = b.previousFiles();
    // Earlier records of the same location are removed, so that it is listed once. The uuid is not
    // compared: a source saved elsewhere keeps its old entry beside the new one, and
    // recentFileByUuid picks the newer.
    std::erase_if(files, [&](const OpenedFile& f) { return f.isSameFileAs(opened); });
    files.push_back(opened);
    return opened;
  };
  QCoro::Task<OpenedFile> updating = update(record);
  const OpenedFile opened = co_await std::move(updating);
  if (const auto* url = dynamic_cast<const FileSourceUrl*>(fileSource.get())) {
    // Taken from the live source, because the record has already lost it. The fully decoded form
    // is stored, which toFileSource puts back in decoded mode, so a percent sign in a password
    // survives the round trip.
    const QString password = url->url().password(QUrl::FullyDecoded);
    if (!password.isEmpty()) {
      QCoro::Task<void> keeping = keepUrlPassword(opened.uuid(), password);
      co_await std::move(keeping);
    }
  }
  co_return opened;
}

// Writing and reading the password both derive the entry name here from the record's uuid;
// changing the scheme would orphan entries already stored.
QString AppDataBloc::urlPasswordEntryName(const QString& uuid) { return storageNamespacedEntryName(uuid); }

// Uses the store set on this bloc if there is one, otherwise the shared instance.
SecureStore& AppDataBloc::secureStore() { return _secureStore ? *_secureStore : SecureStore::instance(); }

namespace {

// The entry needs no authentication: it only saves retyping an address.
StorageFileInitOptions urlPasswordEntryOptions() {
  StorageFileInitOptions options;
  options.authenticationRequired = false;
  return options;
}

}  // namespace

// A failing credential store is logged and not passed on: the file stays open and recorded, and
// its password is merely missing the next time it is opened from the list.
QCoro::Task<void> AppDataBloc::keepUrlPassword(QString uuid, QString password) {
  try {
    QCoro::Task<SecureStoreFile> getting = secureStore().getStorage(urlPasswordEntryName(uuid), urlPasswordEntryOptions());
    const SecureStoreFile entry = co_await std::move(getting);
    QCoro::Task<void> writing = entry.write(password);
    co_await std::move(writing);
  } catch (const std::exception& e) {
    // The store's errors name the entry, never its content.
    _logger.warning(QStringLiteral("No credential store for the password of the address of ") + uuid +
                        QStringLiteral("; it is not kept."),
                    e);
  }
}

QCoro::Task<std::shared_ptr<FileSource>> AppDataBloc::toFileSource(OpenedFile record,
                                                                   const CloudStorageBloc& cloudStorageBloc) {
  // cloudStorageBloc is a reference and is used only here, ahead of the first co_await, so the
  // coroutine does not depend on it after a suspension.
  std::shared_ptr<FileSource> source = record.toFileSource(cloudStorageBloc);
  const auto url = std::dynamic_pointer_cast<FileSourceUrl>(source);
  // Local and cloud sources have no stored address password and are returned as built.
  if (!url) co_return source;
  std::optional<QString> password;
  try {
    QCoro::Task<SecureStoreFile> getting =
        secureStore().getStorage(urlPasswordEntryName(record.uuid()), urlPasswordEntryOptions());
    const SecureStoreFile entry = co_await std::move(getting);
    QCoro::Task<std::optional<QString>> reading = entry.read();
    password = co_await std::move(reading);
  } catch (const std::exception& e) {
    _logger.warning(QStringLiteral("Unable to read the password of the address of ") + record.uuid() +
                        QStringLiteral(" from the credential store."),
                    e);
  }
  // With no entry, an empty one or a failed read, the source goes out with the address as
  // recorded.
  if (!password || password->isEmpty()) co_return source;
  QUrl address = url->url();
  // Decoded mode takes the text literally: a password containing "%20" keeps those three
  // characters instead of turning into a space.
  address.setPassword(*password, QUrl::DecodedMode);
  // A new source is built around the completed address, with the same uuid and name, so it still
  // belongs to the same record and the same credential entry.
  std::shared_ptr<FileSource> withPassword = std::make_shared<FileSourceUrl>(address, record.uuid(), record.name());
  co_return withPassword;
}

}  // namespace zentrel
