#include "app/bloc/kdbx_bloc.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/app_data.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/utils/path_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/termination_signals.h"
#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_custom_data.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_xml.h"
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

// The error of a failed read: the format library's own errors as they were
// raised; otherwise rebuilt, the known kinds anew, any other as an error
// carrying the read error's text.
[[noreturn]] void throwReadError(const ReadFileResponse& response) {
  if (response.error) {
    try {
      std::rethrow_exception(response.error);
    } catch (const kdbx::KdbxException&) {
      throw;
    } catch (...) {
    }
  }
  if (response.errorTypeName == QStringLiteral("OperationCancelledException")) throw OperationCancelledException();
  if (response.errorTypeName == QStringLiteral("KdbxInvalidKeyException")) throw kdbx::KdbxInvalidKeyException();
  if (response.errorTypeName == QStringLiteral("KdbxCorruptedFileException")) {
    throw kdbx::KdbxCorruptedFileException(QString());
  }
  throw KdbxReadError(response.errorText.value_or(QString()));
}

// A newer copy may replace the open database only while it has no unsaved
// edits.
void throwIfChangedLocally(const std::shared_ptr<kdbx::KdbxFile>& previous) {
  if (previous && previous->isDirty()) {
    throw kdbx::StateError("File was changed locally while loading new file from remote storage.");
  }
}

// The copy with the digest of its bytes: the one it knows, the one of the
// local file's stamp taken when the bytes were read or written, or one
// computed here (on a worker for a large file; a set `cancel` ends that
// within a few milliseconds with OperationCancelledException).
QCoro::Task<FileContent> withDigest(FileContent content, CancelFlag cancel = nullptr) {
  if (!content.digest().isEmpty() || !content.hasBytes()) co_return content;
  if (const auto stamp = LocalFileStamp::fromMetadata(content.metadata()); stamp && stamp->size == content.size()) {
    co_return content.withDigest(stamp->sha256);
  }
  constexpr qsizetype kOffThreadFrom = qsizetype(1) << 20;
  if (content.size() < kOffThreadFrom) co_return content.withDigest(FileContent::digestOf(content.content()));
  // The job shares the bytes (no copy): a Cancel ends this frame while the
  // worker may still read them. The job lets go of its share on the worker
  // before this frame goes on, so the reader can still take the bytes over.
  auto job = [bytes = content.content(), cancel]() { return FileContent::digestOf(bytes, cancel); };
  QCoro::Task<QByteArray> digesting = runOnWorker(std::move(job), cancel);
  QByteArray digest = co_await std::move(digesting);
  co_return content.withDigest(std::move(digest));
}

// The read's arguments for a copy whose bytes it takes: once the credentials
// are accepted, the source's memory copy lets go of the same bytes, so that
// the reader decrypts them where they lie instead of in a copy of its own.
KdbxReadArgs readArgsTaking(FileContent& content, const FileSourcePtr& source, kdbx::CredentialsPtr credentials,
                            CancelFlag cancel) {
  const QByteArray digest = content.digest();
  QByteArray bytes = content.takeBytes();
  const char* first = bytes.constData();
  std::weak_ptr<FileSource> weakSource = source;
  auto letGo = [weakSource, first, digest]() {
    if (auto s = weakSource.lock()) s->letGoOfMemoryCopy(first, digest);
  };
  return KdbxReadArgs{std::move(bytes), std::move(credentials), std::move(cancel), std::move(letGo)};
}

// Marks the objects changed again (a database that was closed meanwhile is
// left alone).
void markDirtyAgain(kdbx::KdbxFile& file, const kdbx::KdbxDirtySet& objects) {
  if (file.isDisposed()) return;
  for (const auto& object : objects) {
    // Written into the document that did not reach the file: changed still,
    // so the next change takes no second history snapshot.
    if (object) object->markUnsaved();
    file.dirtyObject(object);
  }
}

// The file name (without extension) for a new database: path separators and
// NUL replaced; "", "." and ".." refused.
QString fileBaseNameForDatabase(const QString& databaseName) {
  QString name = databaseName;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  name.replace(QLatin1Char('\\'), QLatin1Char('_'));
  name.replace(QChar(u'\0'), QLatin1Char('_'));
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) {
    throw kdbx::ArgumentError(QStringLiteral("Invalid database name for a file name: \"") + databaseName +
                              QStringLiteral("\""));
  }
  return name;
}

// Creates the file exclusively (mode 0600) and writes the bytes, flushed to
// disk, off the window's thread and bounded like a save (see
// FileSourceLocal::writeNewFileOffThread). FileExistsException when the file
// is already there.
QCoro::Task<void> writeNewFile(QString path, QByteArray bytes, FileSystemException::Stopped stopped) {
  QCoro::Task<bool> writing = FileSourceLocal::writeNewFileOffThread(path, std::move(bytes), stopped);
  if (!co_await std::move(writing)) throw FileExistsException(path);
}

// Removes the file when it is empty (a name claimed for a save that then
// failed), off the window's thread; nobody waits for it.
void removeIfEmpty(QString path) {
  fireAndForget([](QString path) -> QCoro::Task<void> {
    auto removing = [path]() {
      const QByteArray native = QFile::encodeName(path);
      struct stat st {};
      if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(native.constData());
    };
    try {
      QCoro::Task<void> removed = FileSourceLocal::onDisk(path, 0, FileSystemException::Stopped::save, std::move(removing));
      co_await std::move(removed);
    } catch (const std::exception& e) {
      log().warning(QStringLiteral("Could not remove the empty file of a failed save: ") + path, e);
    }
  }(std::move(path)));
}

}  // namespace

// ---------------------------------------------------------------------------
// FileExistsException

FileExistsException::FileExistsException(QString path) : _path(std::move(path)) {
  setText(QStringLiteral("FileExistsException{path: ") + _path + QStringLiteral("}"));
}

QString reloadStatusText(ReloadStatus status) {
  switch (status) {
    case ReloadStatus::downloading:
      return QStringLiteral("ReloadStatus.downloading");
    case ReloadStatus::didNotChange:
      return QStringLiteral("ReloadStatus.didNotChange");
    case ReloadStatus::decrypting:
      return QStringLiteral("ReloadStatus.decrypting");
    case ReloadStatus::merged:
      return QStringLiteral("ReloadStatus.merged");
    case ReloadStatus::error:
      return QStringLiteral("ReloadStatus.error");
  }
  return QString();
}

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
  for (const auto& e : _data->entries) {
    std::optional<QString> name;
    if (const auto& file = e.second.kdbxFile()) name = file->meta()->databaseName().get();
    parts << e.first->toString() + QStringLiteral(": ") + name.value_or(QStringLiteral("null"));
  }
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
      _openedFilesChanged(OpenedKdbxFiles()) {
  _openedFilesIndexing = _openedFilesChanged.listen([this](const OpenedKdbxFiles& value) {
    _openedFilesByKdbxFile.clear();
    for (const auto& e : value.entries()) _openedFilesByKdbxFile.insert_or_assign(e.second.kdbxFile().get(), e.second);
    followPages(value);
  });
  _saveOnTermination = onTerminationSignal([this]() { return saveBeforeQuit(); });
}

KdbxBloc::~KdbxBloc() = default;

void KdbxBloc::setSecureStore(std::shared_ptr<SecureStore> store) {
  _quickUnlockStorage = std::make_unique<QuickUnlockStorage>(_cloudStorageBloc, _env, std::move(store));
}

void KdbxBloc::publish(OpenedKdbxFiles value) {
  // Forget what was kept for databases that no longer exist.
  for (auto it = _baseByFile.begin(); it != _baseByFile.end();) {
    if (it->file.expired()) {
      it = _baseByFile.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = _saveLocks.begin(); it != _saveLocks.end();) {
    if (it->file.expired() && !it->lock->isLocked()) {
      it = _saveLocks.erase(it);
    } else {
      ++it;
    }
  }
  // The lookup never hands out entries of a database that is no longer open.
  _entryByUuidLookup.reset();
  // A good save never removes a kept copy that is open here.
  std::vector<FileSourceLocal::OpenLocalFile> local;
  for (const auto& [source, record] : value.entries()) {
    const auto* file = dynamic_cast<const FileSourceLocal*>(source.get());
    if (!file) continue;
    FileSourceLocal::OpenLocalFile open{file->absolutePath()};
    std::optional<FileMetadata> metadata = record.fileContent().metadata();
    if (const auto base = _baseByFile.find(record.kdbxFile().get());
        base != _baseByFile.end() && base->file.lock() == record.kdbxFile()) {
      metadata = base->metadata;
    }
    if (const auto stamp = LocalFileStamp::fromMetadata(metadata)) {
      open.device = stamp->device;
      open.inode = stamp->inode;
    }
    local.push_back(std::move(open));
  }
  FileSourceLocal::setOpenLocalFiles(std::move(local));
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

std::vector<std::pair<FileSourcePtr, std::shared_ptr<kdbx::KdbxFile>>> KdbxBloc::openedFilesWithSources() const {
  std::vector<std::pair<FileSourcePtr, std::shared_ptr<kdbx::KdbxFile>>> out;
  for (const auto& e : openedFiles().entries()) out.emplace_back(e.first, e.second.kdbxFile());
  return out;
}

KdbxOpenedFile KdbxBloc::fileForKdbxFile(const kdbx::KdbxFile& file) const {
  const auto found = _openedFilesByKdbxFile.find(&file);
  if (found == _openedFilesByKdbxFile.end()) throw kdbx::StateError("Missing file source for kdbxFile.");
  return found->second;
}

bool KdbxBloc::isOpen(const FileSource& source) const { return openedFiles().containsKey(source); }

std::shared_ptr<KdbxFilePages> KdbxBloc::pagesOf(const kdbx::KdbxFile& file) const {
  if (auto it = _pagesByFile.find(&file); it != _pagesByFile.end()) return it->second;
  auto closed = std::make_shared<KdbxFilePages>(nullptr, QString());
  closed->close();
  return closed;
}

void KdbxBloc::followPages(const OpenedKdbxFiles& value) {
  // Databases that left the registry (closed, or replaced by a later copy
  // of their source) take their pages with them.
  std::vector<const kdbx::KdbxFile*> gone;
  for (const auto& [file, pages] : _pagesByFile) {
    if (!_openedFilesByKdbxFile.count(file)) gone.push_back(file);
  }
  for (const auto* file : gone) closePagesOf(file);
  for (const auto& [source, record] : value.entries()) {
    const std::shared_ptr<kdbx::KdbxFile>& file = record.kdbxFile();
    if (!file) continue;
    auto& pages = _pagesByFile[file.get()];
    if (!pages) pages = std::make_shared<KdbxFilePages>(file, source->displayName());
    pages->setDisplayName(source->displayName());
  }
}

void KdbxBloc::closePagesOf(const kdbx::KdbxFile* file) {
  auto it = _pagesByFile.find(file);
  if (it == _pagesByFile.end()) return;
  // Out of the map before anyone hears of it: a page that goes asks again.
  const std::shared_ptr<KdbxFilePages> pages = it->second;
  _pagesByFile.erase(it);
  pages->close();
}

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

std::uint64_t KdbxBloc::writeCount(const kdbx::KdbxFile& file) const {
  const auto it = _writesByFile.find(&file);
  if (it == _writesByFile.end() || it->file.lock().get() != &file) return 0;
  return it->count;
}

void KdbxBloc::countWrite(const std::shared_ptr<kdbx::KdbxFile>& file) {
  auto it = _writesByFile.find(file.get());
  if (it == _writesByFile.end() || it->file.lock() != file) {
    _writesByFile.insert(file.get(), Writes{file, 1});
    return;
  }
  ++it->count;
}

QCoro::Task<FileContent> KdbxBloc::writeFileContent(KdbxOpenedFile file, QByteArray bytes) {
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = file.kdbxFile();
  std::optional<FileMetadata> previous = baseMetadataFor(*kdbxFile);
  const FileSourcePtr source = file.fileSource();
  QCoro::Task<FileContent> writing = source->contentWrite(std::move(bytes), std::move(previous));
  FileContent written;
  try {
    written = co_await std::move(writing);
  } catch (const StorageConflictException&) {
    // The same save would meet the same change until a reload or another
    // save makes a new base.
    auto it = _baseByFile.find(kdbxFile.get());
    if (it != _baseByFile.end()) it->conflicted = true;
    throw;
  }
  setBase(kdbxFile, written.metadata());
  co_return written;
}

bool KdbxBloc::lastSaveMetConflict(const kdbx::KdbxFile& file) const {
  const auto it = _baseByFile.find(&file);
  return it != _baseByFile.end() && it->file.lock().get() == &file && it->conflicted;
}

QCoro::Task<ReadFileResponse> KdbxBloc::readKdbxFile(kdbx::KdbxFormat kdbxFormat, KdbxReadArgs args) {
  ReadFileResponse response;
  try {
    log().finer(QStringLiteral("reading kdbx file ..."));
    // What the bytes alone show to be wrong is told before any key is derived.
    kdbx::KdbxFormat::checkFile(args.content);
    QCoro::Task<std::shared_ptr<kdbx::KdbxFile>> reading =
        kdbxFormat.read(std::move(args.content), args.credentials, args.cancel, std::move(args.keyAccepted));
    std::shared_ptr<kdbx::KdbxFile> file = co_await std::move(reading);
    if (isSet(args.cancel)) {
      // Read to its end after Cancel (past its last look at the flag):
      // nobody takes it, and its model is freed on a worker rather than on
      // the window's thread.
      file->dispose();
      fireAndForget(runOnWorker([file = std::move(file)]() mutable { file.reset(); }));
      throw OperationCancelledException();
    }
    response.file = std::move(file);
    log().finer(QStringLiteral("done reading"));
  } catch (const std::exception& e) {
    log().warning(QStringLiteral("Error while reading kdbx file."), e);
    response.file = nullptr;
    response.errorText = QString::fromUtf8(e.what());
    response.errorTypeName = exceptionTypeName(e);
    response.error = std::current_exception();
  }
  co_return response;
}

QCoro::AsyncGenerator<OpenFileResult> KdbxBloc::openFile(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                                         bool addToQuickUnlock, CancellationPtr cancellation) {
  throwIfCancelled(cancellation);
  // What tells a later copy from the last one handled: the digest of its bytes.
  std::optional<QByteArray> lastDigest;
  std::shared_ptr<kdbx::KdbxFile> previous;
  // Cancelling aborts the source's loads in flight (this one's among them).
  QMetaObject::Connection abortLoads;
  if (cancellation) {
    std::weak_ptr<FileSource> weakSource = fileSource;
    abortLoads = QObject::connect(cancellation.get(), &Cancellation::cancelled, cancellation.get(), [weakSource]() {
      if (auto source = weakSource.lock()) source->cancelLoads();
    });
  }
  struct Disconnect {
    QMetaObject::Connection connection;
    ~Disconnect() { QObject::disconnect(connection); }
  } disconnectOnEnd{abortLoads};
  QCoro::AsyncGenerator<FileContent> contents = fileSource->content();
  for (auto it = co_await contents.begin(); it != contents.end(); co_await ++it) {
    throwIfCancelled(cancellation);
    // Taken out of the stream: the bytes go on to the reader.
    FileContent content = std::move(*it);
    log().finer(fileSource->toString() + QStringLiteral(" got from ") + fileContentSourceText(content.source()));
    QElapsedTimer stopwatch;
    stopwatch.start();
    QCoro::Task<FileContent> digesting = withDigest(std::move(content), flagOf(cancellation));
    content = co_await std::move(digesting);
    throwIfCancelled(cancellation);
    if (lastDigest) {
      if (*lastDigest == content.digest()) {
        log().finer(fileSource->toString() + QStringLiteral(": No changes detected. Nothing to do."));
        // The open database stands for these bytes: the memory copy need not
        // hold them again.
        fileSource->letGoOfMemoryCopy(content.content().constData(), content.digest());
        continue;
      }
      throwIfChangedLocally(previous);
    }
    lastDigest = content.digest();
    const FileContent kept = content.withoutBytes();
    QCoro::Task<KdbxOpenedFile> registering =
        openFileContent(fileSource, credentials, std::move(content), addToQuickUnlock, previous, cancellation);
    KdbxOpenedFile record = co_await std::move(registering);
    addToQuickUnlock = false;
    previous = record.kdbxFile();
    OpenFileResult result{record, kept, stopwatch.elapsed()};
    co_yield result;
  }
  log().finer(fileSource->toString() + QStringLiteral(": Done."));
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::openFileContent(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                                      FileContent content, bool addToQuickUnlock,
                                                      std::shared_ptr<kdbx::KdbxFile> previous,
                                                      CancellationPtr cancellation) {
  // The record keeps what tells a later copy from this one, not the bytes.
  const FileContent kept = content.withoutBytes();
  KdbxReadArgs readArgs = readArgsTaking(content, fileSource, credentials, flagOf(cancellation));
  // Cancelling ends the opening at once, even in a step of the read that
  // cannot stop halfway (the read then ends on its own, unregistered).
  QCoro::Task<ReadFileResponse> reading = unlessCancelled(readKdbxFile(_kdbxFormat, std::move(readArgs)), cancellation);
  const ReadFileResponse response = co_await std::move(reading);
  if (!response.file) throwReadError(response);
  // A database read while the opening was cancelled is dropped unregistered.
  if (isCancelled(cancellation)) {
    response.file->dispose();
    throw OperationCancelledException();
  }
  const std::shared_ptr<kdbx::KdbxFile> file = response.file;
  // Edits made while this copy was being decrypted are kept: check again.
  throwIfChangedLocally(previous);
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
  QCoro::Task<OpenedFile> recording = _appDataBloc->openedFile(fileSource, name, defaultColor);
  const OpenedFile openedFile = co_await std::move(recording);
  // Checked once more: the record was written after a wait.
  throwIfChangedLocally(previous);
  KdbxOpenedFile record(fileSource, std::make_shared<const OpenedFile>(openedFile), file, kept);
  setBase(file, kept.metadata());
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
    QCoro::Task<void> updating = updateQuickUnlockStore();
    co_await std::move(updating);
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

QCoro::Task<int> KdbxBloc::reopenQuickUnlock(ProgressLabel progress, CancellationPtr cancellation) {
  QCoro::Task<int> run = _quickUnlockRunning.joinRun([this, progress, cancellation]() -> QCoro::Task<int> {
    QCoro::Task<int> inner = runReopenQuickUnlock(progress, cancellation);
    const int n = co_await std::move(inner);
    co_return n;
  });
  const int count = co_await std::move(run);
  co_return count;
}

QCoro::Task<int> KdbxBloc::runReopenQuickUnlock(ProgressLabel progress, CancellationPtr cancellation) {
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
          QCoro::Task<FileSourcePtr> making = appDataBloc->toFileSource(*record, *cloud);
          FileSourcePtr source = co_await std::move(making);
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
    if (isCancelled(cancellation)) break;
    if (isOpen(*source)) continue;
    try {
      const QString label = source->displayName() + QStringLiteral(" \u2026 (") + QString::number(count + 1) +
                            QStringLiteral(" / ") + QString::number(total) + QStringLiteral(")");
      if (progress) progress(QStringLiteral("Opening ") + label);
      QCoro::AsyncGenerator<OpenFileResult> stream = openFile(source, credentials, false, cancellation);
      auto it = co_await stream.begin();
      if (it == stream.end()) throw kdbx::StateError("No element");
      ++count;
      fireAndForget(continueLoadInBackground(std::move(stream), it, label, source));
    } catch (const OperationCancelledException&) {
      log().info(QStringLiteral("Quick unlock cancelled."));
      break;
    } catch (const std::exception& e) {
      log().severe(QStringLiteral("Panic, error while trying to open file from quick unlock. ignoring file for now. ") +
                       source->toString(),
                   e);
    }
  }
  if (_analytics) _analytics->events().trackQuickUnlock(count);
  // The remembered databases join those added while the store was read (a
  // database opened meanwhile with quick unlock stays listed, so that a later
  // clear or close still reaches its key).
  for (const auto& [source, credentials] : remembered) {
    bool present = false;
    for (const auto& s : _quickUnlockSources) present = present || *s == *source;
    if (!present) _quickUnlockSources.push_back(source);
  }
  co_return count;
}

// ---------------------------------------------------------------------------
// Saving

namespace {

// Tells a database's pages that a save of it runs, for as long as it does,
// and how it ended.
class SaveMark {
 public:
  explicit SaveMark(std::shared_ptr<KdbxFilePages> pages) : _pages(std::move(pages)) {
    if (_pages) _pages->saveStarted();
  }
  SaveMark(const SaveMark&) = delete;
  SaveMark& operator=(const SaveMark&) = delete;
  ~SaveMark() {
    if (_pages) _pages->saveFinished(_succeeded);
  }
  void succeeded() { _succeeded = true; }

 private:
  std::shared_ptr<KdbxFilePages> _pages;
  bool _succeeded = false;
};

}  // namespace

std::shared_ptr<AsyncMutex> KdbxBloc::saveLockFor(const std::shared_ptr<kdbx::KdbxFile>& file) {
  auto it = _saveLocks.find(file.get());
  if (it != _saveLocks.end() && it->file.lock() == file) return it->lock;
  auto lock = std::make_shared<AsyncMutex>();
  _saveLocks.insert(file.get(), SaveLock{file, lock});
  return lock;
}

QCoro::Task<QByteArray> KdbxBloc::saveFileToBytes(std::shared_ptr<kdbx::KdbxFile> file) {
  const std::shared_ptr<kdbx::KdbxMeta> meta = file->meta();
  const std::optional<QString> generator = meta->generator().get();
  if (!generator || generator->isEmpty()) meta->generator().set(QString::fromLatin1(kGenerator));
  const QString key = QString::fromLatin1(kSaveCountKey);
  const std::optional<QString> stored = meta->customData().get(key);
  std::optional<int64_t> count = stored ? kdbx::IntNode::parseInt(*stored) : std::optional<int64_t>(0);
  if (!count || *count == std::numeric_limits<int64_t>::max()) count = 0;
  const int64_t next = *count + 1;
  meta->customData().set(key, QString::number(next));
  if (_analytics) _analytics->events().trackSaveCount(generator, next);
  QCoro::Task<QByteArray> saving = file->save();
  QByteArray bytes = co_await std::move(saving);
  co_return bytes;
}

QCoro::Task<FileContent> KdbxBloc::saveFile(std::shared_ptr<kdbx::KdbxFile> file, FileSourcePtr toFileSource) {
  if (!file) throw kdbx::ArgumentError(QStringLiteral("No database to save."));
  std::optional<KdbxOpenedFile> record;
  for (const auto& e : openedFiles().entries()) {
    if (e.second.kdbxFile() == file) record = e.second;
  }
  if (!toFileSource && !record) throw kdbx::StateError("Missing file source for kdbxFile.");
  const FileSourcePtr target = toFileSource ? toFileSource : record->fileSource();

  // From here until it ends (also while it waits for the save before it,
  // and while a save whose wait ended still writes) the database's pages
  // know that a save runs.
  auto mark = std::make_shared<SaveMark>(record ? pagesOf(*file) : nullptr);
  const std::shared_ptr<AsyncMutex> lock = saveLockFor(file);
  auto locking = lock->lock();
  AsyncMutex::Guard guard = co_await locking;

  const kdbx::KdbxDirtySet changedBefore = file->dirtyObjects();
  QCoro::Task<QByteArray> serialising = saveFileToBytes(file);
  QByteArray bytes = co_await std::move(serialising);
  const qint64 size = bytes.size();
  // Writing back to the database's own source is based on the copy the
  // database was read from (or last wrote), not on whatever the source
  // fetched last.
  const bool ownSource = record && *record->fileSource() == *target;
  const std::optional<FileMetadata> basedOn = ownSource ? baseMetadataFor(*file) : std::nullopt;
  std::optional<FileContent> written;
  try {
    if (ownSource) {
      QCoro::Task<FileContent> writing = writeFileContent(*record, std::move(bytes));
      written = co_await std::move(writing);
    } else {
      QCoro::Task<FileContent> writing = target->contentWrite(std::move(bytes));
      written = co_await std::move(writing);
    }
  } catch (const FileSystemException& e) {
    // Nothing was written yet: what was unsaved before is still unsaved.
    markDirtyAgain(*file, changedBefore);
    // A save that goes on after its wait ended (the disk stopped answering
    // while it replaced the file) is followed to its end.
    if (e.unfinished) fireAndForget(followUnfinished(file, ownSource, basedOn, e.unfinished, mark));
    throw;
  } catch (...) {
    // Nothing was written: what was unsaved before is still unsaved.
    markDirtyAgain(*file, changedBefore);
    throw;
  }
  countWrite(file);
  mark->succeeded();
  if (_analytics) {
    _analytics->events().trackSave(target->typeDebug(), size);
    _analytics->trackTiming(QStringLiteral("saveFileSize"), size, QStringLiteral("fileSize"), QStringLiteral("save"));
  }
  const FileContent result = *written;
  co_return result;
}

QCoro::Task<void> KdbxBloc::followUnfinished(std::weak_ptr<kdbx::KdbxFile> weakFile, bool ownSource,
                                             std::optional<FileMetadata> basedOn,
                                             std::shared_ptr<UnfinishedSave> unfinished,
                                             std::shared_ptr<void> mark) {
  const std::weak_ptr<int> alive = _alive;
  QCoro::Task<std::optional<FileMetadata>> ending = unfinished->outcome();
  const std::optional<FileMetadata> landed = co_await std::move(ending);
  if (alive.expired()) co_return;
  if (!landed) {
    log().warning(QStringLiteral("A save that went on after its wait ended failed; the file is as it was: ") +
                  unfinished->path());
    co_return;
  }
  // What is on disk now is this program's own save, never another
  // program's change: it is the base of the next save.
  log().info(QStringLiteral("A save that went on after its wait ended has written the file whole: ") +
             unfinished->path());
  const std::shared_ptr<kdbx::KdbxFile> file = weakFile.lock();
  if (file && !file->isDisposed()) {
    const auto it = _baseByFile.find(file.get());
    if (ownSource && it != _baseByFile.end() && it->file.lock() == file && it->metadata == basedOn) {
      setBase(file, landed);
    }
    countWrite(file);
  }
  // Its pages hear that the save ended, and how; the user, who was told
  // that it still writes, hears that it has landed.
  static_cast<SaveMark*>(mark.get())->succeeded();
  if (file && !file->isDisposed()) pagesOf(*file)->lateSaveEnded();
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::saveAs(KdbxOpenedFile file, FileSourcePtr target) {
  QCoro::Task<FileContent> saving = saveFile(file.kdbxFile(), target);
  const FileContent written = co_await std::move(saving);
  QCoro::Task<KdbxOpenedFile> moving = savedAs(file, target, written);
  const KdbxOpenedFile record = co_await std::move(moving);
  co_return record;
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::savedAs(KdbxOpenedFile file, FileSourcePtr fileSource, FileContent written) {
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = file.kdbxFile();
  QCoro::Task<FileContent> digesting = withDigest(std::move(written));
  const FileContent content = (co_await std::move(digesting)).withoutBytes();
  const std::optional<QString> name = kdbxFile->meta()->databaseName().get();
  QCoro::Task<OpenedFile> recording =
      _appDataBloc->openedFile(fileSource, name, std::nullopt, std::optional<OpenedFile>(*file.openedFile()));
  const OpenedFile openedFile = co_await std::move(recording);
  KdbxOpenedFile record(fileSource, std::make_shared<const OpenedFile>(openedFile), kdbxFile, content);
  std::vector<OpenedKdbxFiles::Entry> entries;
  for (const auto& e : openedFiles().entries()) {
    if (!(*e.first == *file.fileSource())) entries.push_back(e);
  }
  entries.emplace_back(fileSource, record);
  setBase(kdbxFile, content.metadata());
  publish(OpenedKdbxFiles(std::move(entries)));
  if (!_quickUnlockSources.empty()) {
    try {
      QCoro::Task<void> updating = updateQuickUnlockStore();
      co_await std::move(updating);
    } catch (const AuthException& e) {
      if (e.code() != AuthExceptionCode::userCanceled) throw;
      log().warning(QStringLiteral("User cancelled saving quick unlock. ignoring for now."), e);
    }
  }
  co_return record;
}

QCoro::Task<KdbxOpenedFile> KdbxBloc::saveAsNewFile(KdbxOpenedFile file, CloudStorageSelectorSaveResult saveAs,
                                                    std::shared_ptr<CloudStorageProvider> provider) {
  if (!provider) throw kdbx::ArgumentError(QStringLiteral("No cloud storage provider."));
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = file.kdbxFile();
  std::shared_ptr<FileSourceCloudStorage> created;
  {
    SaveMark mark(pagesOf(*kdbxFile));
    const std::shared_ptr<AsyncMutex> lock = saveLockFor(kdbxFile);
    auto locking = lock->lock();
    AsyncMutex::Guard guard = co_await locking;
    const kdbx::KdbxDirtySet changedBefore = kdbxFile->dirtyObjects();
    QCoro::Task<QByteArray> serialising = saveFileToBytes(kdbxFile);
    QByteArray bytes = co_await std::move(serialising);
    try {
      QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> creating =
          provider->createEntity(std::move(saveAs), std::move(bytes));
      created = co_await std::move(creating);
      if (!created || !created->lastContent()) {
        throw kdbx::StateError("The new cloud file came without its content.");
      }
    } catch (...) {
      markDirtyAgain(*kdbxFile, changedBefore);
      throw;
    }
    countWrite(kdbxFile);
    mark.succeeded();
  }
  const FileContent content = *created->lastContent();
  const FileSourcePtr source = created;
  QCoro::Task<KdbxOpenedFile> moving = savedAs(file, source, content);
  const KdbxOpenedFile record = co_await std::move(moving);
  co_return record;
}

QCoro::Task<FileSourcePtr> KdbxBloc::localFileSourceForDbName(std::optional<QString> databaseName, bool newDatabase) {
  const QString baseName = fileBaseNameForDatabase(databaseName.value_or(QString()));
  // The folder is made here, off the window's thread with the look for the
  // file: the documents folder may lie on a disk that stops answering.
  QCoro::Task<QString> resolving = PathUtils::instance().getAppDocDirectory(false);
  const QString documents = co_await std::move(resolving);
  const QString path = QDir(documents).filePath(baseName + QStringLiteral(".kdbx"));
  FileSourcePtr source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid(), databaseName);
  auto looking = [documents, path]() {
    FileSourceLocal::makeFolder(documents);
    return QFileInfo::exists(path);
  };
  const auto stopped = newDatabase ? FileSystemException::Stopped::newDatabase : FileSystemException::Stopped::save;
  QCoro::Task<bool> checking = FileSourceLocal::onDisk(path, 0, stopped, std::move(looking));
  if (co_await std::move(checking)) throw FileExistsException(path);
  co_return source;
}

std::vector<KdbxOpenedFile> KdbxBloc::changedWritableFiles() const {
  std::vector<KdbxOpenedFile> out;
  for (const auto& record : openedFiles().values()) {
    const auto& file = record.kdbxFile();
    if (file && !file->isDisposed() && file->isDirty() && record.fileSource()->supportsWrite()) out.push_back(record);
  }
  return out;
}

QCoro::Task<QStringList> KdbxBloc::saveChangedFiles() {
  QStringList names;
  for (const auto& record : changedWritableFiles()) {
    // An earlier save of the loop may have taken this one's changes along.
    if (!record.kdbxFile()->isDirty()) continue;
    auto saving = saveFile(record.kdbxFile());
    co_await std::move(saving);
    names << record.fileSource()->displayName();
  }
  co_return names;
}

QCoro::Task<void> KdbxBloc::saveBeforeQuit() {
  PathUtils::instance().removeTempFiles();
  // Everything here ends before the quitting deadline, whatever a disk does:
  // a save whose disk does not answer is given up, and the log says what was
  // not saved.
  const auto endBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminationGraceSeconds * 1000 - 2000);
  FileSourceLocal::endSavesBy(endBy);
  // A save that is running (or waiting behind one) finishes first: its lock
  // comes free only after the file was renamed into place.
  const auto running = [this]() {
    for (const SaveLock& entry : std::as_const(_saveLocks)) {
      if (entry.lock->isLocked()) return true;
    }
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < endBy) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }
  for (const auto& record : changedWritableFiles()) {
    const auto& file = record.kdbxFile();
    if (file->isDisposed() || !file->isDirty()) continue;
    if (running() || std::chrono::steady_clock::now() >= endBy) break;
    try {
      auto saving = saveFile(file);
      co_await std::move(saving);
      log().info(QStringLiteral("Saved ") + record.fileSource()->toString() + QStringLiteral(" before quitting."));
    } catch (const std::exception& e) {
      log().severe(QStringLiteral("Unable to save ") + record.fileSource()->toString() + QStringLiteral(" before quitting."),
                   e);
    }
  }
  // What is not saved now is lost: the log names it (a database with
  // changes, or one whose save still waits for its disk).
  for (const auto& record : openedFiles().values()) {
    const auto& file = record.kdbxFile();
    if (!file || file->isDisposed()) continue;
    const auto lock = _saveLocks.find(file.get());
    // (Also a save whose wait ended while it replaced the file: it still
    // writes.)
    const bool stillSaving = (lock != _saveLocks.end() && lock->lock->isLocked()) || pagesOf(*file)->isSaving();
    if (!stillSaving && !file->isDirty()) continue;
    log().severe((stillSaving ? QStringLiteral("Not saved before quitting, its disk does not answer (its changes "
                                               "since the last save are lost): ")
                              : QStringLiteral("Not saved before quitting (its changes since the last save are "
                                               "lost): ")) +
                 record.fileSource()->toString());
  }
}

QCoro::Task<FileSourcePtr> KdbxBloc::saveLocally(FileSourcePtr fileSource) {
  const std::optional<KdbxOpenedFile> record = fileForFileSource(*fileSource);
  if (!record) {
    throw kdbx::StateError(QStringLiteral("file for ") + fileSource->toString() + QStringLiteral(" is not open."));
  }
  std::optional<QString> name = record->kdbxFile()->meta()->databaseName().get();
  if (!name || name->trimmed().isEmpty()) name = fileSource->displayName();
  QCoro::Task<FileSourcePtr> choosing = localFileSourceForDbName(name, false);
  const FileSourcePtr local = co_await std::move(choosing);
  const QString path = std::static_pointer_cast<FileSourceLocal>(local)->file();
  // Claim the name before anything is serialised: a file that appears
  // meanwhile is never replaced.
  QCoro::Task<void> claiming = writeNewFile(path, QByteArray(), FileSystemException::Stopped::save);
  co_await std::move(claiming);
  std::exception_ptr failure;
  try {
    QCoro::Task<KdbxOpenedFile> saving = saveAs(*record, local);
    co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    removeIfEmpty(path);
    std::rethrow_exception(failure);
  }
  co_return local;
}

QCoro::Task<FileSourcePtr> KdbxBloc::createFile(QString databaseName, QString password) {
  if (_analytics) _analytics->events().trackCreateFile();
  const kdbx::CredentialsPtr credentials = kdbx::Credentials::create(kdbx::ProtectedValue::fromString(password));
  const std::shared_ptr<kdbx::KdbxFile> created = _kdbxFormat.create(credentials, databaseName);
  QCoro::Task<FileSourcePtr> choosing = localFileSourceForDbName(databaseName, true);
  const FileSourcePtr local = co_await std::move(choosing);
  QCoro::Task<QByteArray> serialising = saveFileToBytes(created);
  QByteArray bytes = co_await std::move(serialising);
  QCoro::Task<void> writing = writeNewFile(std::static_pointer_cast<FileSourceLocal>(local)->file(), std::move(bytes),
                                           FileSystemException::Stopped::newDatabase);
  co_await std::move(writing);
  // The open database is the one read back from the file.
  QCoro::AsyncGenerator<OpenFileResult> opening = openFile(local, credentials);
  for (auto it = co_await opening.begin(); it != opening.end(); co_await ++it) {
  }
  co_return local;
}

// ---------------------------------------------------------------------------
// Reloading, closing, lookup

namespace {

// Marks the objects that were unsaved before a reload changed again when the
// reload leaves the database without any changed object (also when it fails
// or its listener stops listening).
class ReloadDirtyRestore {
 public:
  explicit ReloadDirtyRestore(std::shared_ptr<kdbx::KdbxFile> file) : _file(std::move(file)) {}
  ReloadDirtyRestore(const ReloadDirtyRestore&) = delete;
  ReloadDirtyRestore& operator=(const ReloadDirtyRestore&) = delete;
  ~ReloadDirtyRestore() {
    if (!_serialised || _file->isDirty()) return;
    try {
      markDirtyAgain(*_file, _objects);
    } catch (const std::exception& e) {
      log().warning(QStringLiteral("Could not mark changes again after reload."), e);
    }
  }
  void serialised(kdbx::KdbxDirtySet objects) {
    _objects = std::move(objects);
    _serialised = true;
  }

 private:
  std::shared_ptr<kdbx::KdbxFile> _file;
  kdbx::KdbxDirtySet _objects;
  bool _serialised = false;
};

}  // namespace

QCoro::AsyncGenerator<ReloadStatus> KdbxBloc::reload(KdbxOpenedFile file) {
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = file.kdbxFile();
  ReloadDirtyRestore restore(kdbxFile);
  const kdbx::KdbxDirtySet changed = kdbxFile->dirtyObjects();
  if (!changed.empty()) {
    QCoro::Task<QByteArray> serialising = kdbxFile->save();
    co_await std::move(serialising);
    restore.serialised(changed);
  }
  ReloadStatus downloading = ReloadStatus::downloading;
  co_yield downloading;

  const FileSourcePtr source = file.fileSource();
  std::optional<FileContent> last;
  // A local file is read within the bound of its disk, as at an open: a disk
  // that does not answer ends the reload in words (the database as it was).
  const auto* local = dynamic_cast<const FileSourceLocal*>(source.get());
  auto timedOut = std::make_shared<bool>(false);
  QTimer bound;
  bound.setSingleShot(true);
  if (local) {
    QObject::connect(&bound, &QTimer::timeout, [weak = std::weak_ptr<FileSource>(source), timedOut]() {
      *timedOut = true;
      if (const auto s = weak.lock()) s->cancelLoads();
    });
    bound.start(FileSourceLocal::saveBound(0));
  }
  try {
    QCoro::AsyncGenerator<FileContent> contents = source->content();
    for (auto it = co_await contents.begin(); it != contents.end(); co_await ++it) {
      last = std::move(*it);
    }
  } catch (const OperationCancelledException&) {
    if (!*timedOut) throw;
    log().severe(QStringLiteral("The disk does not answer; the reload is given up: ") + local->absolutePath());
    throw FileSystemException::notAnswering(local->absolutePath(), FileSystemException::Stopped::reading);
  }
  bound.stop();
  if (!last) throw kdbx::StateError("No element");
  QCoro::Task<FileContent> digesting = withDigest(std::move(*last));
  last = co_await std::move(digesting);
  if (last->sameBytes(file.fileContent())) {
    source->letGoOfMemoryCopy(last->content().constData(), last->digest());
    setBase(kdbxFile, last->metadata());
    ReloadStatus didNotChange = ReloadStatus::didNotChange;
    co_yield didNotChange;
    co_return;
  }
  ReloadStatus decrypting = ReloadStatus::decrypting;
  co_yield decrypting;

  KdbxReadArgs readArgs = readArgsTaking(*last, source, kdbxFile->credentials(), nullptr);
  QCoro::Task<ReadFileResponse> reading = readKdbxFile(_kdbxFormat, std::move(readArgs));
  const ReadFileResponse response = co_await std::move(reading);
  if (!response.file) throwReadError(response);
  log().info(QStringLiteral("\n\n\n===========\n\n\n"));
  log().info(QStringLiteral("starting merge."));
  kdbxFile->merge(*response.file);
  log().info(QStringLiteral("\n\nDONE MERGE\n\n\n\n"));
  // The open database now holds the copy read here: later saves are based on it.
  setBase(kdbxFile, last->metadata());
  // Its open pages work on the merged entries from now on.
  pagesOf(*kdbxFile)->merged();
  ReloadStatus merged = ReloadStatus::merged;
  co_yield merged;
}

QCoro::Task<void> KdbxBloc::close(std::shared_ptr<kdbx::KdbxFile> file) {
  log().fine(QStringLiteral("Close file."));
  if (_analytics) _analytics->events().trackCloseFile();
  const KdbxOpenedFile record = fileForKdbxFile(*file);
  const FileSourcePtr source = record.fileSource();
  publish(openedFiles().without(*source));
  file->dispose();
  bool listed = false;
  for (auto it = _quickUnlockSources.begin(); it != _quickUnlockSources.end();) {
    if (**it == *source) {
      it = _quickUnlockSources.erase(it);
      listed = true;
    } else {
      ++it;
    }
  }
  if (listed) {
    log().fine(QStringLiteral("file was in quick unlock. need to persist it."));
    QCoro::Task<void> updating = updateQuickUnlockStore();
    co_await std::move(updating);
  } else {
    log().fine(QStringLiteral("file was not in quick unlock."));
  }
}

QCoro::Task<void> KdbxBloc::closeAllFiles(bool clearQuickUnlock) {
  log().finer(QStringLiteral("Closing all files, clearing quick unlock."));
  const OpenedKdbxFiles current = openedFiles();
  const qint64 count = static_cast<qint64>(current.length());
  // Their pages go first: nothing of a database that is being closed stays
  // on screen while the quick-unlock store is written.
  for (const auto& e : current.entries()) closePagesOf(e.second.kdbxFile().get());
  for (const auto& e : current.entries()) e.second.kdbxFile()->dispose();
  // The cloud accounts' clients go with their network stacks and passwords;
  // the stored sign-ins stay for the next open.
  CloudStorageProvider::releaseAllClients();
  // Attachments handed to other programs hold clear data of the databases
  // just closed: they go with them.
  PathUtils::instance().removeTempFiles();
  std::exception_ptr error;
  if (clearQuickUnlock) {
    // The store is emptied whatever this run has listed: a key written by
    // an earlier run, or while the list was being read, goes too.
    const bool listed = !_quickUnlockSources.empty();
    _quickUnlockSources.clear();
    try {
      bool supported = listed;
      if (!supported) {
        QCoro::Task<bool> checking = _quickUnlockStorage->supportsBiometricKeyStore();
        supported = co_await std::move(checking);
      }
      if (supported) {
        QCoro::Task<void> forgetting = _quickUnlockStorage->updateQuickUnlockFile({});
        co_await std::move(forgetting);
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (!error && _analytics) _analytics->events().trackCloseAllFiles(count);
  } else if (_analytics) {
    _analytics->events().trackLockAllFiles(count);
  }
  // Published also when forgetting the keys failed: the databases are
  // disposed and must not be offered any more.
  publish(OpenedKdbxFiles());
  if (error) std::rethrow_exception(error);
}

std::shared_ptr<kdbx::KdbxEntry> KdbxBloc::findEntryByUuid(const QString& uuid) {
  if (!_entryByUuidLookup) {
    QHash<QString, std::shared_ptr<kdbx::KdbxEntry>> lookup;
    for (const auto& e : openedFiles().entries()) {
      for (const auto& entry : e.second.kdbxFile()->rootGroup()->getAllEntries()) {
        lookup.insert(entry->uuid().uuid(), entry);
      }
    }
    _entryByUuidLookup = std::move(lookup);
  }
  return _entryByUuidLookup->value(uuid);
}

std::shared_ptr<kdbx::KdbxEntry> KdbxBloc::createEntry(std::shared_ptr<kdbx::KdbxFile> file,
                                                       std::shared_ptr<kdbx::KdbxGroup> group) {
  if (!file && group) file = group->file();
  if (!file) {
    const auto open = openedFilesKdbx();
    if (open.empty()) throw kdbx::StateError("No kdbxfiles are open. Specify a file.");
    file = open.front();
  }
  if (!group) group = file->rootGroup();
  const std::shared_ptr<kdbx::KdbxEntry> entry = kdbx::KdbxEntry::create(file, group);
  group->addEntry(entry);
  return entry;
}

}  // namespace zentrel
