#pragma once

// The registry of open databases (`KdbxBloc`): opens databases from their file
// sources, keeps several open at once and publishes the set of open databases
// as an immutable `OpenedKdbxFiles` value.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source.h"
#include "app/bloc/kdbx/quick_unlock_storage.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "base/async_mutex.h"
#include "base/cancellation.h"
#include "base/join_run.h"
#include "base/value_stream.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_format.h"

namespace kdbx {
class KdbxEntry;
class KdbxFile;
class KdbxGroup;
}

namespace zentrel {

class Analytics;
class AppDataBloc;
class CloudStorageBloc;
class Env;
class OpenedFile;
class OpenedFileBuilder;
class SecureStore;
class UnfinishedSave;

// One open database (immutable; a change builds a new record).
class KdbxOpenedFile {
 public:
  KdbxOpenedFile(FileSourcePtr fileSource, std::shared_ptr<const OpenedFile> openedFile,
                 std::shared_ptr<kdbx::KdbxFile> kdbxFile, FileContent fileContent)
      : _fileSource(std::move(fileSource)),
        _openedFile(std::move(openedFile)),
        _kdbxFile(std::move(kdbxFile)),
        _fileContent(std::move(fileContent)) {}

  // The source the database was opened from (or saved to by save-as).
  const FileSourcePtr& fileSource() const { return _fileSource; }
  // Its recent-file record as stored in the settings.
  const std::shared_ptr<const OpenedFile>& openedFile() const { return _openedFile; }
  // The open database (shared; check isDisposed() after a close).
  const std::shared_ptr<kdbx::KdbxFile>& kdbxFile() const { return _kdbxFile; }
  // The copy the database was read from (after save-as: the copy written),
  // without its bytes: their digest and size, the metadata and the source tag
  // are what tells a later copy from it.
  const FileContent& fileContent() const { return _fileContent; }

 private:
  FileSourcePtr _fileSource;
  std::shared_ptr<const OpenedFile> _openedFile;
  std::shared_ptr<kdbx::KdbxFile> _kdbxFile;
  FileContent _fileContent;
};

// Immutable, insertion-ordered map from file source (by uuid) to its open
// database. Copies share the same frozen data.
class OpenedKdbxFiles {
 public:
  using Entry = std::pair<FileSourcePtr, KdbxOpenedFile>;

  OpenedKdbxFiles();
  explicit OpenedKdbxFiles(std::vector<Entry> entries);

  bool containsKey(const FileSource& source) const;
  // The record of a source, or none.
  std::optional<KdbxOpenedFile> operator[](const FileSource& source) const;
  std::size_t length() const { return _data->entries.size(); }
  bool isEmpty() const { return _data->entries.empty(); }
  // Records in map order.
  std::vector<KdbxOpenedFile> values() const;
  // Source and record pairs in map order.
  const std::vector<Entry>& entries() const { return _data->entries; }

  // A new map with the source set to the record: in place when present, else at
  // the end.
  OpenedKdbxFiles withEntry(const KdbxOpenedFile& record) const;
  // A new map without the source.
  OpenedKdbxFiles without(const FileSource& source) const;

  // "{<source>: <database name>, ...}" (for logs).
  QString toString() const;

 private:
  struct Data {
    std::vector<Entry> entries;
    QHash<QString, std::size_t> indexByUuid;
  };
  std::shared_ptr<const Data> _data;
};

// One element of an openFile stream: the registry record after a copy was
// registered, the copy (without its bytes, as in the record), and the time
// spent reading and registering it.
struct OpenFileResult {
  KdbxOpenedFile kdbxOpenedFile;
  FileContent fileContent;
  qint64 elapsedMs = 0;
};

struct KdbxReadArgs {
  QByteArray content;
  kdbx::CredentialsPtr credentials;
  // Set: the read stops (errorTypeName "OperationCancelledException").
  CancelFlag cancel;
  // Runs once the credentials are known to open the file, before its bytes
  // are decrypted where they lie (KdbxFormat::read).
  std::function<void()> keyAccepted;
};

// Either file is set, or both error fields are.
struct ReadFileResponse {
  std::shared_ptr<kdbx::KdbxFile> file;
  std::optional<QString> errorText;
  std::optional<QString> errorTypeName;
  // The read's own error: the format library's typed errors reach the screens
  // as they were raised, with the words that tell what is wrong with the file.
  std::exception_ptr error;
};

// The database just read is already open from another source.
class FileAlreadyOpenException : public kdbx::KdbxException {
 public:
  FileAlreadyOpenException(FileSourcePtr newFileSource, std::shared_ptr<kdbx::KdbxFile> kdbxFile,
                           FileSourcePtr openFileSource);
  const FileSourcePtr& newFileSource() const { return _newFileSource; }
  const std::shared_ptr<kdbx::KdbxFile>& kdbxFile() const { return _kdbxFile; }
  const FileSourcePtr& openFileSource() const { return _openFileSource; }

 private:
  FileSourcePtr _newFileSource;
  std::shared_ptr<kdbx::KdbxFile> _kdbxFile;
  FileSourcePtr _openFileSource;
};

// A new local database file would replace one that is already there.
// Text form: "FileExistsException{path: <path>}".
class FileExistsException : public kdbx::KdbxException {
 public:
  explicit FileExistsException(QString path);
  const QString& path() const { return _path; }

 private:
  QString _path;
};

// The steps of a reload. `error` is never emitted by the registry; the screen
// showing the reload sets it itself when the reload fails.
enum class ReloadStatus { downloading, didNotChange, decrypting, merged, error };

// "ReloadStatus.downloading" and so on.
QString reloadStatusText(ReloadStatus status);

// Default colours of newly opened databases (ARGB): teal, orange, blue grey,
// deep purple.
inline constexpr quint32 kDefaultFileColors[] = {0xFF009688u, 0xFFFF9800u, 0xFF607D8Bu, 0xFF673AB7u};

class KdbxBloc {
 public:
  // Does no input or output.
  KdbxBloc(std::shared_ptr<Analytics> analytics, std::shared_ptr<AppDataBloc> appDataBloc,
           std::shared_ptr<CloudStorageBloc> cloudStorageBloc, std::shared_ptr<Env> env);
  ~KdbxBloc();
  KdbxBloc(const KdbxBloc&) = delete;
  KdbxBloc& operator=(const KdbxBloc&) = delete;

  // The open databases; replays the current value (at first the empty map).
  ValueStream<OpenedKdbxFiles>& openedFilesChanged() { return _openedFilesChanged; }
  const OpenedKdbxFiles& openedFiles() const { return _openedFilesChanged.value(); }

  const kdbx::KdbxFormat& kdbxFormat() const { return _kdbxFormat; }
  QuickUnlockStorage& quickUnlockStorage() { return *_quickUnlockStorage; }

  std::vector<std::shared_ptr<kdbx::KdbxFile>> openedFilesKdbx() const;
  // (source, database) of every open database of the current value, in map order.
  std::vector<std::pair<FileSourcePtr, std::shared_ptr<kdbx::KdbxFile>>> openedFilesWithSources() const;
  std::optional<KdbxOpenedFile> fileForFileSource(const FileSource& source) const;
  // The record of an open database, found through the index that follows
  // every published value. StateError "Missing file source for kdbxFile."
  // when not registered.
  KdbxOpenedFile fileForKdbxFile(const kdbx::KdbxFile& file) const;
  // The owner of the pages of an open database (made when the registry
  // first publishes it, closed when it leaves the registry); for a database
  // that is not open, an owner that is closed already.
  std::shared_ptr<KdbxFilePages> pagesOf(const kdbx::KdbxFile& file) const;

  // One result per registered copy of the database (memory copy, cache, origin).
  // A later copy with equal bytes is skipped; a later copy with different bytes
  // replaces the record in place unless the open database has unsaved changes,
  // in which case the stream fails with the state error "File was changed
  // locally while loading new file from remote storage." and the edited
  // database stays open.
  //
  // `cancellation` (optional) stops the opening: loads of the source in flight
  // are aborted, a running key derivation stops, nothing more is registered,
  // and the stream fails with OperationCancelledException.
  QCoro::AsyncGenerator<OpenFileResult> openFile(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                                 bool addToQuickUnlock = false,
                                                 CancellationPtr cancellation = nullptr);
  // Drains the rest of an openFile stream whose first element `it` points at.
  QCoro::Task<void> continueLoadInBackground(QCoro::AsyncGenerator<OpenFileResult> stream,
                                             QCoro::AsyncGeneratorIterator<OpenFileResult> it,
                                             QString debugName, FileSourcePtr fileSource);
  // Never fails.
  static QCoro::Task<ReadFileResponse> readKdbxFile(kdbx::KdbxFormat kdbxFormat, KdbxReadArgs args);

  // Changes the database's recent-file record and republishes it in place.
  QCoro::Task<KdbxOpenedFile> updateOpenedFile(KdbxOpenedFile file,
                                               std::function<void(OpenedFileBuilder&)> updater);

  // The metadata of the copy the database is based on: the copy it was read
  // from, or the copy it last wrote or reloaded. Saves to its own source pass
  // this to the source, so a remote change since then is detected as a
  // conflict (whatever copy the source fetched last).
  std::optional<FileMetadata> baseMetadataFor(const kdbx::KdbxFile& file) const;
  // Writes bytes of the database to its source with its base metadata; on
  // success the written copy becomes the base. Errors (StorageConflictException,
  // "Cannot write to urls.", ...) pass on and leave the base as it was.
  QCoro::Task<FileContent> writeFileContent(KdbxOpenedFile file, QByteArray bytes);
  // Whether the last write of the database to its source was refused
  // because the file had changed there (StorageConflictException), with no
  // new base since (a save or a reload makes one).
  bool lastSaveMetConflict(const kdbx::KdbxFile& file) const;
  // How many saves of the database have reached a file since it was opened
  // here (a changed count: what it held then was written).
  std::uint64_t writeCount(const kdbx::KdbxFile& file) const;

  // --- saving -------------------------------------------------------------
  // The custom-data key of the save counter (stored files carry it: never
  // change it) and the Generator text stamped into databases without one.
  static constexpr const char* kSaveCountKey = "Zentrel.saveCount";
  static constexpr const char* kGenerator = "Zentrel (save)";

  // Serialises the database and writes it to `toFileSource`, or to its own
  // source when none is given; returns the copy written. The whole save of one
  // database runs under its save lock, so saves started back to back write one
  // after the other. When the write fails the objects that were changed before
  // the save are marked changed again and the error passes on. The registry is
  // not changed.
  QCoro::Task<FileContent> saveFile(std::shared_ptr<kdbx::KdbxFile> file, FileSourcePtr toFileSource = nullptr);
  // Saves the database to `target`, which becomes its source (the entry moves
  // to the end of the map, keeping its colour); returns the new record.
  QCoro::Task<KdbxOpenedFile> saveAs(KdbxOpenedFile file, FileSourcePtr target);
  // Creates a new cloud file of `provider` at the chosen place from the
  // serialised database and moves the database there; returns the new record.
  QCoro::Task<KdbxOpenedFile> saveAsNewFile(KdbxOpenedFile file, CloudStorageSelectorSaveResult saveAs,
                                            std::shared_ptr<CloudStorageProvider> provider);
  // Saves the open database of `fileSource` into a new file
  // <documents>/<database name>.kdbx (FileExistsException when it is there)
  // and moves it there; returns the new source.
  QCoro::Task<FileSourcePtr> saveLocally(FileSourcePtr fileSource);
  // Saves every changed database whose source can be written, one after the
  // other in the registry's order, and gives their display names. A failure
  // ends the loop (those saved before it stay saved) and propagates.
  QCoro::Task<QStringList> saveChangedFiles();
  // The databases saveChangedFiles() writes: changed, open, and their sources writable.
  std::vector<KdbxOpenedFile> changedWritableFiles() const;
  // What the registry does when a termination signal ends the process (it is
  // registered for that while the registry lives): the decrypted copies of
  // attachments go; saves already running finish; then every changed
  // database whose source can be written is saved, in the registry's order,
  // a failure logged without ending the loop (nobody is there to answer,
  // and the others can still be kept). Never fails.
  QCoro::Task<void> saveBeforeQuit();
  // Creates <documents>/<name>.kdbx protected by the password and opens it.
  QCoro::Task<FileSourcePtr> createFile(QString databaseName, QString password);

  // --- reloading, closing, lookup -------------------------------------------
  // Downloads the current copy of the database and merges it into the open
  // one. Edits that were not saved stay marked as changed; nothing is saved
  // and the registry is not changed.
  QCoro::AsyncGenerator<ReloadStatus> reload(KdbxOpenedFile file);
  // Closes one database (StateError "Missing file source for kdbxFile." when
  // it is not open).
  QCoro::Task<void> close(std::shared_ptr<kdbx::KdbxFile> file);
  // Closes every database; with clearQuickUnlock false this is a lock that
  // keeps the quick-unlock list and store.
  QCoro::Task<void> closeAllFiles(bool clearQuickUnlock);
  // The entry with that UUID text in any open database, or null.
  std::shared_ptr<kdbx::KdbxEntry> findEntryByUuid(const QString& uuid);
  void clearEntryByUuidLookup() { _entryByUuidLookup.reset(); }
  // A new entry in `group` (or the root group of `file`, or of the first open
  // database). StateError "No kdbxfiles are open. Specify a file." when there
  // is none.
  std::shared_ptr<kdbx::KdbxEntry> createEntry(std::shared_ptr<kdbx::KdbxFile> file = nullptr,
                                               std::shared_ptr<kdbx::KdbxGroup> group = nullptr);

  // Quick unlock: reopens the remembered databases; returns how many were
  // opened. Concurrent calls share one run.
  using ProgressLabel = std::function<void(const QString&)>;
  // A fired `cancellation` stops the database being opened and skips the rest.
  QCoro::Task<int> reopenQuickUnlock(ProgressLabel progress = {}, CancellationPtr cancellation = nullptr);
  bool hasQuickUnlockOpen() const { return !_quickUnlockSources.empty(); }
  const std::vector<FileSourcePtr>& quickUnlockSources() const { return _quickUnlockSources; }

  // Replaces the credential store used for quick unlock (tests).
  void setSecureStore(std::shared_ptr<SecureStore> store);

 private:
  QCoro::Task<KdbxOpenedFile> openFileContent(FileSourcePtr fileSource, kdbx::CredentialsPtr credentials,
                                              FileContent content, bool addToQuickUnlock,
                                              std::shared_ptr<kdbx::KdbxFile> previous,
                                              CancellationPtr cancellation = nullptr);
  QCoro::Task<void> updateQuickUnlockStore();
  QCoro::Task<QByteArray> saveFileToBytes(std::shared_ptr<kdbx::KdbxFile> file);
  // Waits for a save that went on after its wait ended; when it wrote the
  // file whole, its stamp becomes the database's base (`ownSource`: it was
  // written to the database's own source, based on `basedOn`), and `mark`
  // (the save's mark on the database's pages) ends as a success.
  QCoro::Task<void> followUnfinished(std::weak_ptr<kdbx::KdbxFile> file, bool ownSource,
                                     std::optional<FileMetadata> basedOn, std::shared_ptr<UnfinishedSave> unfinished,
                                     std::shared_ptr<void> mark);
  QCoro::Task<KdbxOpenedFile> savedAs(KdbxOpenedFile file, FileSourcePtr fileSource, FileContent content);
  // `newDatabase`: for a new database (else a save); what the words say when
  // the documents folder's disk does not answer.
  QCoro::Task<FileSourcePtr> localFileSourceForDbName(std::optional<QString> databaseName, bool newDatabase);
  std::shared_ptr<AsyncMutex> saveLockFor(const std::shared_ptr<kdbx::KdbxFile>& file);
  QCoro::Task<int> runReopenQuickUnlock(ProgressLabel progress, CancellationPtr cancellation);
  std::optional<quint32> defaultNextColor() const;
  // The open databases with changes whose source can be written, in map order.
  bool isOpen(const FileSource& source) const;
  void publish(OpenedKdbxFiles value);
  void setBase(const std::shared_ptr<kdbx::KdbxFile>& file, std::optional<FileMetadata> metadata);

  std::shared_ptr<Analytics> _analytics;
  std::shared_ptr<AppDataBloc> _appDataBloc;
  std::shared_ptr<CloudStorageBloc> _cloudStorageBloc;
  std::shared_ptr<Env> _env;
  kdbx::KdbxFormat _kdbxFormat;
  std::unique_ptr<QuickUnlockStorage> _quickUnlockStorage;
  ValueStream<OpenedKdbxFiles> _openedFilesChanged;
  std::vector<FileSourcePtr> _quickUnlockSources;
  JoinRun<int> _quickUnlockRunning;
  struct Base {
    std::weak_ptr<kdbx::KdbxFile> file;
    std::optional<FileMetadata> metadata;
    bool conflicted = false;
  };
  QHash<const kdbx::KdbxFile*, Base> _baseByFile;
  struct Writes {
    std::weak_ptr<kdbx::KdbxFile> file;
    std::uint64_t count = 0;
  };
  QHash<const kdbx::KdbxFile*, Writes> _writesByFile;
  void countWrite(const std::shared_ptr<kdbx::KdbxFile>& file);
  struct SaveLock {
    std::weak_ptr<kdbx::KdbxFile> file;
    std::shared_ptr<AsyncMutex> lock;
  };
  QHash<const kdbx::KdbxFile*, SaveLock> _saveLocks;
  std::optional<QHash<QString, std::shared_ptr<kdbx::KdbxEntry>>> _entryByUuidLookup;
  // Open database (by identity) to its record, rebuilt from every value
  // openedFilesChanged delivers (the seed included).
  std::unordered_map<const kdbx::KdbxFile*, KdbxOpenedFile> _openedFilesByKdbxFile;
  // The owners of the pages of the open databases, kept in step with the
  // index: a database that leaves the registry has its owner closed.
  std::unordered_map<const kdbx::KdbxFile*, std::shared_ptr<KdbxFilePages>> _pagesByFile;
  void followPages(const OpenedKdbxFiles& value);
  void closePagesOf(const kdbx::KdbxFile* file);
  Subscription _openedFilesIndexing;
  // Gone once the registry is: work that outlives it (a save that goes on
  // after its wait ended) leaves it alone.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  // Last: ends first, before anything the work uses.
  Subscription _saveOnTermination;
};

}  // namespace zentrel
