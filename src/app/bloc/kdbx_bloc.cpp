#include "app/bloc/kdbx_bloc.h"


#include <cstdlib>
#include <typeinfo>

#include <QColor>
#include <QStringList>

#include "app/bloc/analytics.h"
#include "app/bloc/app_data.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "base/async.h"
#include "base/logging.h"
#include <pugixml.hpp>

#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_meta.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("kdbx_bloc");
  return logger;
}

// The error of a read that failed for any reason other than the two known ones.
class KdbxReadError : public std::runtime_error {
 public:
  explicit KdbxReadError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

QString rootUuid(const kdbx::KdbxFile& file) { return file.rootGroup()->uuid().uuid(); }

}  // namespace

// ---------------------------------------------------------------------------
// FileAlreadyOpenException

FileAlreadyOpenException::FileAlreadyOpenException(FileSourcePtr newFileSource,
                                                   std::shared_ptr<kdbx::KdbxFile> kdbxFile,
                                                   FileSourcePtr openFileSource)
    : _newFileSource(std::move(newFileSource)),
      _kdbxFile(std::move(kdbxFile)),
      _openFileSource(std::move(openFileSource)) {
  const std::optional<QString> name = _kdbxFile->meta()->databaseName().get();
  setText(QStringLiteral("FileAlreadyOpenException{{newFileSource: ") + _newFileSource->toString() +
          QStringLiteral(", openFileSource: ") + _openFileSource->toString() + QStringLiteral(", uuid: ") +
          rootUuid(*_kdbxFile) + QStringLiteral(", databaseName: ") +
          (name ? *name : QStringLiteral("null")) + QStringLiteral("}}"));
}

// ---------------------------------------------------------------------------
// OpenedKdbxFiles

OpenedKdbxFiles::OpenedKdbxFiles() : _data(std::make_shared<const Data>()) {}

OpenedKdbxFiles::OpenedKdbxFiles(std::vector<Entry> entries) {
  auto data = std::make_shared<Data>();
  for (auto& e : entries) {
    const QString uuid = e.first->uuid();
    auto it = data->indexByUuid.find(uuid);
    if (it != data->indexByUuid.end()) {
      data->entries[*it] = std::move(e);
    } else {
      data->indexByUuid.insert(uuid, data->entries.size());
      data->entries.push_back(std::move(e));
    }
  }
  _data = std::move(data);
}

bool OpenedKdbxFiles::containsKey(const FileSource& source) const {
  return _data->indexByUuid.contains(source.uuid());
}

std::optional<KdbxOpenedFile> OpenedKdbxFiles::operator[](const FileSource& source) const {
  auto it = _data->indexByUuid.find(source.uuid());
  if (it == _data->indexByUuid.end()) return std::nullopt;
  return _data->entries[*it].second;
}

std::vector<KdbxOpenedFile> OpenedKdbxFiles::values() const {
  std::vector<KdbxOpenedFile> out;
  out.reserve(_data->entries.size());
  for (const auto& e : _data->entries) out.push_back(e.second);
  return out;
}

OpenedKdbxFiles OpenedKdbxFiles::withEntry(const KdbxOpenedFile& record) const {
  std::vector<Entry> entries = _data->entries;
  entries.emplace_back(record.fileSource(), record);
  return OpenedKdbxFiles(std::move(entries));
}

OpenedKdbxFiles OpenedKdbxFiles::without(const FileSource& source) const {
  std::vector<Entry> entries;
  entries.reserve(_data->entries.size());
  for (const auto& e : _data->entries) {
    if (!(*e.first == source)) entries.push_back(e);
  }
  return OpenedKdbxFiles(std::move(entries));
}

QString OpenedKdbxFiles::toString() const {
  QStringList parts;
  for (const auto& e : _data->entries) parts << e.first->toString();
  return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
}

// ---------------------------------------------------------------------------
// KdbxBloc

KdbxBloc::KdbxBloc(std::shared_ptr<Analytics> analytics, std::shared_ptr<AppDataBloc> appDataBloc,
                   std::shared_ptr<CloudStorageBloc> cloudStorageBloc, std::shared_ptr<Env> env)
    : _analytics(std::move(analytics)),
      _appDataBloc(std::move(appDataBloc)),
      _cloudStorageBloc(std::move(cloudStorageBloc)),
      _env(std::move(env)),
      _kdbxFormat(std::make_shared<kdbx::Argon2Runner>()),
      _quickUnlockStorage(std::make_unique<QuickUnlockStorage>(_cloudStorageBloc, _env)),
      _openedFilesChanged(OpenedKdbxFiles()) {}

KdbxBloc::~KdbxBloc() = default;

void KdbxBloc::setSecureStore(std::shared_ptr<SecureStore> store) {
  _quickUnlockStorage = std::make_unique<QuickUnlockStorage>(_cloudStorageBloc, _env, std::move(store));
}

void KdbxBloc::publish(OpenedKdbxFiles value) {
  // Forget the base of databases that left the registry.
  for (auto it = _baseByFile.begin(); it != _baseByFile.end();) {
    if (it->file.expired()) {
      it = _baseByFile.erase(it);
    } else {
      ++it;
    }
  }
  _openedFilesChanged.add(std::move(value));
}

std::vector<std::shared_ptr<kdbx::KdbxFile>> KdbxBloc::openedFilesKdbx() const {
  std::vector<std::shared_ptr<kdbx::KdbxFile>> out;
  for (const auto& e : openedFiles().entries()) out.push_back(e.second.kdbxFile());
  return out;
}

std::optional<KdbxOpenedFile> KdbxBloc::fileForFileSource(const FileSource& source) const {
  return openedFiles()[source];
}

KdbxOpenedFile KdbxBloc::fileForKdbxFile(const kdbx::KdbxFile& file) const {
  for (const auto& e : openedFiles().entries()) {
    if (e.second.kdbxFile().get() == &file) return e.second;
  }
  throw kdbx::StateError("Missing file source for kdbxFile.");
}

bool KdbxBloc::isOpen(const FileSource& source) const { return openedFiles().containsKey(source); }

std::optional<quint32> KdbxBloc::defaultNextColor() const {
  for (const quint32 color : kDefaultFileColors) {
    bool taken = false;
    for (const auto& e : openedFiles().entries()) {
      const auto& code = e.second.openedFile()->colorCode();
      if (code && static_cast<quint32>(*code) == color) taken = true;
    }
    if (!taken) return color;
  }
  return std::nullopt;
}

void KdbxBloc::setBase(const std::shared_ptr<kdbx::KdbxFile>& file, std::optional<FileMetadata> metadata) {
  _baseByFile.insert(file.get(), Base{file, std::move(metadata)});
}

std::optional<FileMetadata> KdbxBloc::baseMetadataFor(const kdbx::KdbxFile& file) const {
  auto it = _baseByFile.find(&file);
  if (it == _baseByFile.end() || it->file.expired()) {
    throw kdbx::StateError("Missing file source for kdbxFile.");
  }
  return it->metadata;
}

QCoro::Task<FileContent> KdbxBloc::writeFileContent(KdbxOpenedFile file, QByteArray bytes) {
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = file.kdbxFile();
  const std::optional<FileMetadata> previous = baseMetadataFor(*kdbxFile);
  const FileSourcePtr source = file.fileSource();
  QCoro::Task<std::optional<FileMetadata>> writing = source->write(bytes, previous);
  std::optional<FileMetadata> metadata = co_await std::move(writing);
  setBase(kdbxFile, metadata);
  co_return FileContent(std::move(bytes), std::move(metadata), FileContentSource::memoryCache);
}

QCoro::Task<ReadFileResponse> KdbxBloc::readKdbxFile(kdbx::KdbxFormat kdbxFormat, KdbxReadArgs args) {
  ReadFileResponse response;
  try {
    log().finer(QStringLiteral("reading kdbx file ..."));
    response.file = co_await kdbxFormat.read(args.content, args.credentials);
    log().finer(QStringLiteral("done reading"));
  } catch (const std::exception& e) {
    log().warning(QStringLiteral("Error while reading kdbx file."), e);
    response.file = nullptr;
    response.errorText = QString::fromUtf8(e.what());
    response.errorTypeName = exceptionTypeName(e);
  }
  co_return response;
}

QCoro::AsyncGenerator<OpenFileResult> KdbxBloc::openFile(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                                         bool addToQuickUnlock) {
  std::optional<QByteArray> lastBytes;
  std::shared_ptr<kdbx::KdbxFile> previous;
  QCoro::AsyncGenerator<FileContent> contents = fileSource->content();
  for (auto it = co_await contents.begin(); it != contents.end(); co_await ++it) {
    const FileContent content = *it;
    log().finer(fileSource->toString() + QStringLiteral(" got from ") + fileContentSourceText(content.source()));
    if (lastBytes) {
      if (*lastBytes == content.content()) {
        log().finer(fileSource->toString() + QStringLiteral(": No changes detected. Nothing to do."));
        continue;
      }
      if (previous && previous->isDirty()) {
        throw kdbx::StateError("File was changed locally while loading new file from remote storage.");
      }
    }
    lastBytes = content.content();
    QElapsedTimer stopwatch;
    stopwatch.start();
    QCoro::Task<KdbxOpenedFile> registering =
        openFileContent(fileSource, credentials, content, addToQuickUnlock, previous);
    KdbxOpenedFile record = co_await std::move(registering);
    addToQuickUnlock = false;
    previous = record.kdbxFile();
    OpenFileResult result{record, content, stopwatch.elapsed()};
    co_yield result;
  }
  log().finer(fileSource->toString() + QStringLiteral(": Done."));
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::openFileContent(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                                      FileContent content, bool addToQuickUnlock,
                                                      std::shared_ptr<kdbx::KdbxFile> previous) {
  KdbxReadArgs readArgs{content.content(), credentials};
  QCoro::Task<ReadFileResponse> reading = readKdbxFile(_kdbxFormat, std::move(readArgs));
  const ReadFileResponse response = co_await std::move(reading);
  if (!response.file) {
    if (response.errorTypeName == QStringLiteral("KdbxInvalidKeyException")) throw kdbx::KdbxInvalidKeyException();
    if (response.errorTypeName == QStringLiteral("KdbxCorruptedFileException")) {
      throw kdbx::KdbxCorruptedFileException(QString());
    }
    throw KdbxReadError(response.errorText.value_or(QString()));
  }
  const std::shared_ptr<kdbx::KdbxFile> file = response.file;
  // Edits made while this copy was being decrypted are kept: check again.
  if (previous && previous->isDirty()) {
    throw kdbx::StateError("File was changed locally while loading new file from remote storage.");
  }
  const QString uuid = rootUuid(*file);
  for (const auto& e : openedFiles().entries()) {
    if (rootUuid(*e.second.kdbxFile()) == uuid && !(*e.first == *fileSource)) {
      throw FileAlreadyOpenException(fileSource, file, e.first);
    }
  }
  const std::optional<QString> name = file->meta()->databaseName().get();
  std::optional<QColor> defaultColor;
  if (auto c = defaultNextColor()) defaultColor = QColor::fromRgba(*c);
  if (!_appDataBloc) throw kdbx::StateError("No settings to record the recent file.");
  const QString recordName = name.value_or(QString());
  QCoro::Task<OpenedFile> recording = _appDataBloc->openedFile(fileSource, recordName, defaultColor);
  const OpenedFile openedFile = co_await std::move(recording);
  // Checked once more: the record was written after a wait.
  if (previous && previous->isDirty()) {
    throw kdbx::StateError("File was changed locally while loading new file from remote storage.");
  }
  KdbxOpenedFile record(fileSource, std::make_shared<const OpenedFile>(openedFile), file, content);
  setBase(file, content.metadata());
  publish(openedFiles().withEntry(record));
  if (_analytics) {
    _analytics->events().trackOpenFile(fileSource->typeDebug());
    const std::optional<QString> generator = file->meta()->generator().get();
    const auto version = file->header().version();
    _analytics->events().trackOpenFile2(generator && !generator->isEmpty() ? *generator : QStringLiteral("NULL"),
                                        QString::number(version.major) + QLatin1Char('.') +
                                            QString::number(version.minor));
  }
  if (addToQuickUnlock) {
    bool present = false;
    for (const auto& s : _quickUnlockSources) present = present || *s == *fileSource;
    if (!present) _quickUnlockSources.push_back(fileSource);
    log().fine(QStringLiteral("adding file to quick unlock."));
    co_await updateQuickUnlockStore();
  }
  co_return record;
}

QCoro::Task<void> KdbxBloc::continueLoadInBackground(QCoro::AsyncGenerator<OpenFileResult> stream,
                                                     QCoro::AsyncGeneratorIterator<OpenFileResult> it,
                                                     QString debugName, FileSourcePtr fileSource) {
  try {
    for (co_await ++it; it != stream.end(); co_await ++it) {
      log().fine(QStringLiteral("load:") + debugName + QStringLiteral(" new data from ") +
                 fileContentSourceText((*it).fileContent.source()));
    }
    log().fine(QStringLiteral("load:") + debugName + QStringLiteral(" finished."));
  } catch (const std::exception& e) {
    log().severe(QStringLiteral("load:") + debugName + QStringLiteral(" error while loading subsequent data from ") +
                     fileSource->toString() + QStringLiteral("."),
                 e);
    throw;
  }
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::updateOpenedFile(KdbxOpenedFile file,
                                                       std::function<void(OpenedFileBuilder&)> updater) {
  OpenedFileBuilder builder = file.openedFile()->toBuilder();
  updater(builder);
  const OpenedFile next = builder.build();
  const OpenedFile old = *file.openedFile();
  QCoro::Task<void> updating = _appDataBloc->update([&](AppDataBuilder& b, const AppData&) {
    for (auto& f : b.previousFiles()) {
      if (f.isSameFileAs(old)) f = next;
    }
  });
  co_await std::move(updating);
  KdbxOpenedFile record(file.fileSource(), std::make_shared<const OpenedFile>(next), file.kdbxFile(),
                        file.fileContent());
  publish(openedFiles().withEntry(record));
  log().info(QStringLiteral("new values: ") + openedFiles().toString());
  co_return record;
}

// ---------------------------------------------------------------------------
// Quick unlock

QCoro::Task<void> KdbxBloc::updateQuickUnlockStore() {
  QuickUnlockCredentials pairs;
  const OpenedKdbxFiles current = openedFiles();
  for (const auto& source : _quickUnlockSources) {
    const auto record = current[*source];
    if (!record) {
      log().warning(QStringLiteral("File was closed, but was still listed in quick unlock files."));
      continue;
    }
    pairs.emplace_back(source, record->kdbxFile()->credentials());
  }
  QCoro::Task<void> updating = _quickUnlockStorage->updateQuickUnlockFile(std::move(pairs));
  co_await std::move(updating);
}

QCoro::Task<int> KdbxBloc::reopenQuickUnlock(ProgressLabel progress) {
  QCoro::Task<int> run = _quickUnlockRunning.joinRun([this, progress]() -> QCoro::Task<int> {
    QCoro::Task<int> inner = runReopenQuickUnlock(progress);
    const int n = co_await std::move(inner);
    co_return n;
  });
  const int count = co_await std::move(run);
  co_return count;
}

QCoro::Task<int> KdbxBloc::runReopenQuickUnlock(ProgressLabel progress) {
  QuickUnlockCredentials remembered;
  try {
    log().finer(QStringLiteral("Checking quick unlock."));
    std::shared_ptr<AppDataBloc> appDataBloc = _appDataBloc;
    std::shared_ptr<CloudStorageBloc> cloud = _cloudStorageBloc;
    QuickUnlockSourceResolver resolver = [appDataBloc, cloud](QString uuid) -> QCoro::Task<FileSourcePtr> {
          QCoro::Task<AppData> loading = appDataBloc->store().load();
          const AppData data = co_await std::move(loading);
          const std::optional<OpenedFile> record = data.recentFileByUuid(uuid);
          if (!record) co_return FileSourcePtr();
          FileSourcePtr source = record->toFileSource(*cloud);
          co_return source;
        };
    QCoro::Task<QuickUnlockCredentials> loading = _quickUnlockStorage->loadQuickUnlockFile(std::move(resolver));
    remembered = co_await std::move(loading);
  } catch (const AuthException& e) {
    if (e.code() == AuthExceptionCode::userCanceled) {
      log().info(QStringLiteral("User canceled quick unlock."));
    } else {
      log().severe(QStringLiteral("Error during quick unlock."), e);
    }
    co_return 0;
  }
  int count = 0;
  const int total = static_cast<int>(remembered.size());
  for (const auto& [source, credentials] : remembered) {
    if (isOpen(*source)) continue;
    try {
      const QString label = source->displayName() + QStringLiteral(" \u2026 (") + QString::number(count + 1) +
                            QStringLiteral(" / ") + QString::number(total) + QStringLiteral(")");
      if (progress) progress(QStringLiteral("Opening ") + label);
      QCoro::AsyncGenerator<OpenFileResult> stream = openFile(source, credentials);
      auto it = co_await stream.begin();
      if (it == stream.end()) throw kdbx::StateError("No element");
      ++count;
      fireAndForget(continueLoadInBackground(std::move(stream), it, label, source));
    } catch (const std::exception& e) {
      log().severe(QStringLiteral("Panic, error while trying to open file from quick unlock. ignoring file for now. ") +
                       source->toString(),
                   e);
    }
  }
  if (_analytics) _analytics->events().trackQuickUnlock(count);
  _quickUnlockSources.clear();
  for (const auto& [source, credentials] : remembered) _quickUnlockSources.push_back(source);
  co_return count;
}

}  // namespace zentrel
