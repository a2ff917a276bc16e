#pragma once

// The application's persisted settings: the immutable record `AppData` (with
// the recent-file records `OpenedFile`), its JSON document "AppData.json" in
// the application data directory, and `AppDataBloc`, the only writer of that
// file.

#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "app/env/value_support.h"
#include "base/async_mutex.h"
#include "base/join_run.h"
#include "base/value_stream.h"
#include "http/http_limits.h"

namespace zentrel {

class CloudStorageBloc;
class EnvAppBase;
class FileSource;
class SecureStore;

// ---------------------------------------------------------------------------
// Enumerations

enum class AppDataTheme { dark, light };
enum class OpenedFilesSourceType { Local, Url, CloudStorage };

// "AppDataTheme.dark", "OpenedFilesSourceType.Local", ...
QString toString(AppDataTheme value);
QString toString(OpenedFilesSourceType value);

// Writes an enumeration value as its full text form and reads it back as the
// single value whose text form equals the string (FormatError otherwise).
template <typename E>
class SimpleEnumSerializer {
 public:
  explicit SimpleEnumSerializer(std::vector<E> values) : _values(std::move(values)) {}
  QString serialize(E value) const { return toString(value); }
  E deserialize(const QString& text) const {
    for (E v : _values)
      if (toString(v) == text) return v;
    throw FormatError(QStringLiteral("Unknown enumeration value \"%1\".").arg(text));
  }
  const std::vector<E>& values() const { return _values; }

 private:
  std::vector<E> _values;
};

// ---------------------------------------------------------------------------
// Timestamp

// A point in time with microsecond precision, in UTC or local time (only UTC
// times can be written to the settings).
class Timestamp {
 public:
  Timestamp() = default;
  static Timestamp nowUtc();
  static Timestamp fromMicrosecondsSinceEpoch(std::int64_t micros, bool isUtc = true) {
    Timestamp t;
    t._micros = micros;
    t._utc = isUtc;
    return t;
  }
  // UTC when the QDateTime is UTC, else local.
  static Timestamp fromDateTime(const QDateTime& dateTime);

  std::int64_t microsecondsSinceEpoch() const { return _micros; }
  bool isUtc() const { return _utc; }
  Timestamp toUtc() const { return fromMicrosecondsSinceEpoch(_micros, true); }
  QDateTime toDateTime() const;  // millisecond precision
  // ISO 8601 with microseconds, "Z" for UTC.
  QString toString() const;

  // Equal when the same instant and both UTC or both local.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t _micros = 0;
  bool _utc = true;
};

std::uint32_t fieldHash(const Timestamp& v);
QString fieldText(const Timestamp& v);
std::uint32_t fieldHash(AppDataTheme v);
QString fieldText(AppDataTheme v);
std::uint32_t fieldHash(OpenedFilesSourceType v);
QString fieldText(OpenedFilesSourceType v);

// ---------------------------------------------------------------------------
// OpenedFile

class OpenedFileBuilder;

// A recent-file record. Equality and hash leave out lastOpenedAt.
class OpenedFile {
 public:
  OpenedFile() = default;  // empty, for containers; real records come from the builder
  explicit OpenedFile(const std::function<void(OpenedFileBuilder&)>& updates);

  const QString& uuid() const { return _uuid; }
  const std::optional<Timestamp>& lastOpenedAt() const { return _lastOpenedAt; }
  OpenedFilesSourceType sourceType() const { return _sourceType; }
  const QString& sourcePath() const { return _sourcePath; }
  // The database's name as the record lists it: the start of a long one
  // (bounded_text::prefix), the rest of a record as given.
  const QString& name() const { return _name; }
  const std::optional<QString>& biometricStoreName() const { return _biometricStoreName; }
  const std::optional<QString>& macOsSecureBookmark() const { return _macOsSecureBookmark; }
  const std::optional<QString>& filePickerIdentifier() const { return _filePickerIdentifier; }
  const std::optional<std::int64_t>& colorCode() const { return _colorCode; }

  // colorCode as a 32-bit ARGB colour (its low 32 bits), or none.
  std::optional<QColor> color() const;
  // Same kind and same path text (the uuid is not compared).
  bool isSameFileAs(const OpenedFile& other) const;

  // A new record of the source: lastOpenedAt now (UTC), uuid, kind and path;
  // then name, then `updates` on the builder. An unsupported kind of source is
  // an ArgumentError; no name (and no name set by `updates`) a NullFieldError.
  static OpenedFile fromFileSource(const FileSource& fileSource, const std::optional<QString>& databaseName,
                                   const std::function<void(OpenedFileBuilder&)>& updates = nullptr);
  // A new file source with this record's uuid and databaseName = name. A
  // cloud record whose provider id is not registered is a StateError
  // "Invalid cloud storage provider id <id>"; a sourcePath that is not the
  // expected JSON a FormatError.
  std::shared_ptr<FileSource> toFileSource(const CloudStorageBloc& cloudStorageBloc) const;

  OpenedFileBuilder toBuilder() const;
  OpenedFile rebuild(const std::function<void(OpenedFileBuilder&)>& updates) const;

  friend bool operator==(const OpenedFile& a, const OpenedFile& b);
  std::uint32_t hashCode() const;
  QString toString() const;

  // The record object: "uuid", "sourceType", "sourcePath", "name", then the
  // set optional fields. A local lastOpenedAt is an ArgumentError.
  nlohmann::ordered_json toJson() const;
  // Members in any order, unknown ones ignored, null = absent. FormatError
  // for a missing required member, a wrong type or an unknown enum value.
  static OpenedFile fromJson(const nlohmann::json& json);

 private:
  friend class OpenedFileBuilder;
  QString _uuid;
  std::optional<Timestamp> _lastOpenedAt;
  OpenedFilesSourceType _sourceType = OpenedFilesSourceType::Local;
  QString _sourcePath;
  QString _name;
  std::optional<QString> _biometricStoreName;
  std::optional<QString> _macOsSecureBookmark;
  std::optional<QString> _filePickerIdentifier;
  std::optional<std::int64_t> _colorCode;
};

class OpenedFileBuilder {
 public:
  OpenedFileBuilder() = default;
  explicit OpenedFileBuilder(OpenedFile start) : _start(std::move(start)) {}

  std::optional<QString>& uuid() { touch(); return _uuid; }
  std::optional<Timestamp>& lastOpenedAt() { touch(); return _lastOpenedAt; }
  std::optional<OpenedFilesSourceType>& sourceType() { touch(); return _sourceType; }
  std::optional<QString>& sourcePath() { touch(); return _sourcePath; }
  std::optional<QString>& name() { touch(); return _name; }
  std::optional<QString>& biometricStoreName() { touch(); return _biometricStoreName; }
  std::optional<QString>& macOsSecureBookmark() { touch(); return _macOsSecureBookmark; }
  std::optional<QString>& filePickerIdentifier() { touch(); return _filePickerIdentifier; }
  std::optional<std::int64_t>& colorCode() { touch(); return _colorCode; }

  // Fails with NullFieldError("OpenedFile", <field>) for a missing uuid,
  // sourceType, sourcePath or name.
  OpenedFile build();

 private:
  void touch();
  std::optional<OpenedFile> _start;
  bool _touched = false;
  std::optional<QString> _uuid;
  std::optional<Timestamp> _lastOpenedAt;
  std::optional<OpenedFilesSourceType> _sourceType;
  std::optional<QString> _sourcePath;
  std::optional<QString> _name;
  std::optional<QString> _biometricStoreName;
  std::optional<QString> _macOsSecureBookmark;
  std::optional<QString> _filePickerIdentifier;
  std::optional<std::int64_t> _colorCode;
};

// ---------------------------------------------------------------------------
// AppData

class AppDataBuilder;

class AppData {
 public:
  AppData() = default;  // both collections empty, everything else absent
  explicit AppData(const std::function<void(AppDataBuilder&)>& updates);

  const std::vector<OpenedFile>& previousFiles() const { return _previousFiles; }
  const std::optional<int>& passwordGeneratorLength() const { return _passwordGeneratorLength; }
  // A set, kept in insertion order.
  const QStringList& passwordGeneratorCharacterSets() const { return _passwordGeneratorCharacterSets; }
  const std::optional<QString>& manualUserType() const { return _manualUserType; }
  const std::optional<Timestamp>& firstLaunchedAt() const { return _firstLaunchedAt; }
  const std::optional<AppDataTheme>& theme() const { return _theme; }
  const std::optional<QStringList>& dismissedBackupLocalFiles() const { return _dismissedBackupLocalFiles; }
  const std::optional<double>& themeVisualDensity() const { return _themeVisualDensity; }
  const std::optional<double>& themeFontSizeFactor() const { return _themeFontSizeFactor; }
  const std::optional<bool>& tavroOptIn() const { return _tavroOptIn; }
  const std::optional<int>& lastBuildId() const { return _lastBuildId; }
  const std::optional<bool>& secureWindow() const { return _secureWindow; }
  const std::optional<QString>& localeOverride() const { return _localeOverride; }
  const std::optional<bool>& fetchWebsiteIcons() const { return _fetchWebsiteIcons; }
  // The limits of every HTTP request (absent: the defaults of HttpLimits).
  const std::optional<int>& httpDownloadLimitMiB() const { return _httpDownloadLimitMiB; }
  const std::optional<int>& httpAnswerLimitMiB() const { return _httpAnswerLimitMiB; }
  const std::optional<int>& httpConnectTimeoutSeconds() const { return _httpConnectTimeoutSeconds; }
  const std::optional<int>& httpStallTimeoutSeconds() const { return _httpStallTimeoutSeconds; }
  // Those limits, each setting in place of its default.
  HttpLimits httpLimits() const;

  // The newest record (last in the list) with this uuid, or none.
  std::optional<OpenedFile> recentFileByUuid(const QString& uuid) const;

  AppDataBuilder toBuilder() const;
  AppData rebuild(const std::function<void(AppDataBuilder&)>& updates) const;

  friend bool operator==(const AppData& a, const AppData& b);
  std::uint32_t hashCode() const;
  QString toString() const;

  // The document object, "$":"AppData" first.
  nlohmann::ordered_json toJson() const;
  // The compact UTF-8 text of toJson().
  QByteArray toJsonText() const;
  static AppData fromJson(const nlohmann::json& json);
  // Parses and reads a document; FormatError for text that is not a JSON
  // object (also the literal null) or any read error.
  static AppData fromJsonText(const QByteArray& text);

 private:
  friend class AppDataBuilder;
  std::vector<OpenedFile> _previousFiles;
  std::optional<int> _passwordGeneratorLength;
  QStringList _passwordGeneratorCharacterSets;
  std::optional<QString> _manualUserType;
  std::optional<Timestamp> _firstLaunchedAt;
  std::optional<AppDataTheme> _theme;
  std::optional<QStringList> _dismissedBackupLocalFiles;
  std::optional<double> _themeVisualDensity;
  std::optional<double> _themeFontSizeFactor;
  std::optional<bool> _tavroOptIn;
  std::optional<int> _lastBuildId;
  std::optional<bool> _secureWindow;
  std::optional<QString> _localeOverride;
  std::optional<bool> _fetchWebsiteIcons;
  std::optional<int> _httpDownloadLimitMiB;
  std::optional<int> _httpAnswerLimitMiB;
  std::optional<int> _httpConnectTimeoutSeconds;
  std::optional<int> _httpStallTimeoutSeconds;
};

class AppDataBuilder {
 public:
  AppDataBuilder() = default;
  explicit AppDataBuilder(AppData start) : _start(std::move(start)) {}

  std::vector<OpenedFile>& previousFiles() { return touch()._previousFiles; }
  std::optional<int>& passwordGeneratorLength() { return touch()._passwordGeneratorLength; }
  // Duplicates are dropped on build (the first one is kept).
  QStringList& passwordGeneratorCharacterSets() { return touch()._passwordGeneratorCharacterSets; }
  std::optional<QString>& manualUserType() { return touch()._manualUserType; }
  std::optional<Timestamp>& firstLaunchedAt() { return touch()._firstLaunchedAt; }
  std::optional<AppDataTheme>& theme() { return touch()._theme; }
  std::optional<QStringList>& dismissedBackupLocalFiles() { return touch()._dismissedBackupLocalFiles; }
  std::optional<double>& themeVisualDensity() { return touch()._themeVisualDensity; }
  std::optional<double>& themeFontSizeFactor() { return touch()._themeFontSizeFactor; }
  std::optional<bool>& tavroOptIn() { return touch()._tavroOptIn; }
  std::optional<int>& lastBuildId() { return touch()._lastBuildId; }
  std::optional<bool>& secureWindow() { return touch()._secureWindow; }
  std::optional<QString>& localeOverride() { return touch()._localeOverride; }
  std::optional<bool>& fetchWebsiteIcons() { return touch()._fetchWebsiteIcons; }
  std::optional<int>& httpDownloadLimitMiB() { return touch()._httpDownloadLimitMiB; }
  std::optional<int>& httpAnswerLimitMiB() { return touch()._httpAnswerLimitMiB; }
  std::optional<int>& httpConnectTimeoutSeconds() { return touch()._httpConnectTimeoutSeconds; }
  std::optional<int>& httpStallTimeoutSeconds() { return touch()._httpStallTimeoutSeconds; }

  // The start record itself when nothing was touched.
  AppData build();

 private:
  AppData& touch();
  std::optional<AppData> _start;
  std::optional<AppData> _fields;
};

// The static serializers of the settings.
struct AppDataSerializers {
  static const SimpleEnumSerializer<AppDataTheme>& theme();
  static const SimpleEnumSerializer<OpenedFilesSourceType>& sourceType();
};

// ---------------------------------------------------------------------------
// The store

// The settings file could not be read. The file is left as it was.
class AppDataLoadException : public std::runtime_error {
 public:
  AppDataLoadException(QString path, QString message, std::exception_ptr cause);
  const QString& path() const { return _path; }
  const QString& message() const { return _message; }
  const std::exception_ptr& cause() const { return _cause; }

 private:
  QString _path;
  QString _message;
  std::exception_ptr _cause;
};

// The settings file could not be written. The new record stays current.
class AppDataSaveException : public std::runtime_error {
 public:
  AppDataSaveException(QString path, QString message);
  const QString& path() const { return _path; }
  const QString& message() const { return _message; }

 private:
  QString _path;
  QString _message;
};

// The JSON-file store of the settings: "<directory>/AppData.json".
class AppDataStore {
 public:
  using DirectoryProvider = std::function<QCoro::Task<QString>()>;

  static constexpr const char* kStoreName = "AppData";

  // directory: resolves the folder (default: PathUtils' application data
  // directory).
  explicit AppDataStore(DirectoryProvider directory = nullptr);

  // The record last read or saved; none before.
  const std::optional<AppData>& lastKnown() const { return _lastKnown; }
  // The current record; the first call reads the file (or makes the default
  // record when there is none). Concurrent first calls share one read.
  // Fails with AppDataLoadException.
  QCoro::Task<AppData> load();
  // Makes the record current and publishes it, then replaces the file
  // atomically. Fails with AppDataSaveException.
  QCoro::Task<void> save(AppData record);
  // The loaded record, then every saved one.
  ValueStream<AppData>& changes() { return _changes; }
  // The file's path (resolves the directory).
  QCoro::Task<QString> filePath();

  // The record used when there is no file: firstLaunchedAt now (UTC).
  static AppData defaultRecord();

  // Settings files larger than this are not read.
  static constexpr qint64 maxFileSize = qint64(16) << 20;

  // For a settings file that cannot be read nor moved aside: the default
  // record becomes current, and saves change only the memory, never the file.
  void useDefaultsInMemoryOnly();
  bool isMemoryOnly() const { return _memoryOnly; }

 private:
  QCoro::Task<AppData> readFile();
  DirectoryProvider _directory;
  std::optional<QString> _path;
  std::optional<AppData> _lastKnown;  // read from the file or saved
  std::optional<AppData> _memory;     // the current record (also the default one)
  JoinRun<AppData> _loading;
  ValueStream<AppData> _changes;
  bool _memoryOnly = false;
};

// ---------------------------------------------------------------------------
// AppDataBloc

class AppDataBloc {
 public:
  // Starts the first-launch bookkeeping (100 ms later) without waiting.
  explicit AppDataBloc(std::shared_ptr<EnvAppBase> env, AppDataStore::DirectoryProvider directory = nullptr);
  ~AppDataBloc();
  AppDataBloc(const AppDataBloc&) = delete;
  AppDataBloc& operator=(const AppDataBloc&) = delete;

  AppDataStore& store() { return *_store; }
  const std::shared_ptr<EnvAppBase>& env() const { return _env; }

  // The only write path: the updater gets a builder of the current record
  // and the record itself; the built record is saved (even when unchanged)
  // and the updater's result returned once the file is written. Updates run
  // one after another, each from the record the previous one saved.
  template <typename F>
  auto update(F updater) -> QCoro::Task<std::invoke_result_t<F&, AppDataBuilder&, const AppData&>> {
    using T = std::invoke_result_t<F&, AppDataBuilder&, const AppData&>;
    auto lock = _updates.lock();
    AsyncMutex::Guard guard = co_await lock;
    const AppData current = co_await _store->load();
    AppDataBuilder builder = current.toBuilder();
    if constexpr (std::is_void_v<T>) {
      updater(builder, current);
      const AppData next = builder.build();
      co_await _store->save(next);
    } else {
      T result = updater(builder, current);
      const AppData next = builder.build();
      co_await _store->save(next);
      co_return result;
    }
  }

  // Not set → light → dark → not set; returns the new value.
  QCoro::Task<std::optional<AppDataTheme>> updateNextTheme();

  // A new random version-4 UUID.
  static QString createUuid();

  // Records an opened (or saved-as) database: the new record (colour from the
  // record of the source's uuid, else oldFile, else defaultColor) replaces
  // every record of the same kind and path and goes last. A database without
  // a name is recorded under the name its source shows for itself (the file
  // name), since every record carries a name.
  QCoro::Task<OpenedFile> openedFile(std::shared_ptr<FileSource> fileSource, std::optional<QString> databaseName,
                                     std::optional<QColor> defaultColor = std::nullopt,
                                     std::optional<OpenedFile> oldFile = std::nullopt);

  // The password of a URL database is no part of its record: openedFile keeps
  // it in the credential store under the record's uuid (this entry name) and
  // toFileSource puts it back. Without a usable store it is not kept, and the
  // user gives the address again.
  static QString urlPasswordEntryName(const QString& uuid);
  // The record as a file source (OpenedFile::toFileSource); a URL record gets
  // its password back from the credential store, when one is kept there.
  QCoro::Task<std::shared_ptr<FileSource>> toFileSource(OpenedFile record, const CloudStorageBloc& cloudStorageBloc);
  // The credential store for those passwords; none (the default) is the
  // process-wide SecureStore at the time of each use.
  void setSecureStore(std::shared_ptr<SecureStore> store) { _secureStore = std::move(store); }

  // Completes when the first-launch bookkeeping has run (tests).
  QCoro::Task<void> waitForBookkeeping();

 private:
  QCoro::Task<void> bookkeeping();
  QCoro::Task<void> keepUrlPassword(QString uuid, QString password);
  SecureStore& secureStore();

  std::shared_ptr<SecureStore> _secureStore;
  std::shared_ptr<EnvAppBase> _env;
  std::unique_ptr<AppDataStore> _store;
  AsyncMutex _updates;
  struct Bookkeeping;
  std::shared_ptr<Bookkeeping> _bookkeeping;
};

}  // namespace zentrel
