#pragma once

// A database in a local file. On Linux and Windows the file is reached by its
// path; a file picked through the mobile document picker is reached through the
// picker's identifier, a macOS file outside the sandbox through its
// security-scoped bookmark, and on iOS a stored path that went stale is looked
// up again in the documents folder.

#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QFileDevice>
#include <QString>

#include "app/storage/file_source.h"
#include "app/storage/local_file_platform.h"
#include "base/cancellation.h"
#include "base/off_thread.h"
#include "base/stack_trace.h"

namespace zentrel {

class UnfinishedSave;

// A file could not be read or written. Text form (what(), for the log):
// "FileSystemException: <message>, path = '<path>'". What the user is told is
// `words`: the cause in plain words, naming the file or the folder that
// refused.
class FileSystemException : public std::runtime_error, public HasStackTrace {
 public:
  // Without words the text form stands in for them.
  FileSystemException(QString message, QString path, QString words = QString(), int osError = 0);
  QString message;
  QString path;
  QString words;
  int osError = 0;  // the system's error number, 0 when none
  // Set when the wait for a save ended while the save had begun to replace
  // the file (its rename was under way, or the file was being written over)
  // and its disk stopped answering: the save goes on and ends when the disk
  // answers (stillWriting).
  std::shared_ptr<UnfinishedSave> unfinished;
  QString toString() const { return QString::fromStdString(what()); }
  QString userText() const { return words.isEmpty() ? toString() : words; }

  // What a call into a disk that did not answer was for, and so what the
  // user is told beside it.
  enum class Stopped {
    save,         // a save: the database keeps its changes, Save As saves them elsewhere
    newDatabase,  // the file of a new database: it was not made
    reading,      // reaching a file to read it
  };
  // "The disk that holds the folder ... does not answer. ..." for work given
  // up when its disk did not answer within its bound.
  static FileSystemException notAnswering(const QString& path, Stopped stopped = Stopped::save);
  // The words for a file that could not be opened or read. A missing file
  // whose name holds U+FFFD (bytes of the name that are no UTF-8 text,
  // replaced on their way here) is told so, not as gone.
  static QString readFailureWords(int error, const QString& path);
  // The words for a save of `path` that failed with `error`; `inFolder`:
  // while the new copy was made beside the file (the folder refused).
  static QString saveFailureWords(int error, const QString& path, bool inFolder);
  // "The disk that holds the folder ... stopped answering while ..." for a
  // save whose wait ended after it had begun to replace the file: it is not
  // given up, it ends when the disk answers. `inPlace`: the file was being
  // written over, the database it saves also in `keptCopy`; else its
  // rename was under way.
  static FileSystemException stillWriting(const QString& path, bool inPlace, const QString& keptCopy,
                                          std::shared_ptr<UnfinishedSave> unfinished);
  // "<path> is no longer a regular file: it is now a folder." (a named pipe,
  // a device, a socket) for a save that found something else there.
  static FileSystemException notARegularFile(const QString& path, unsigned mode);
  // "The file is read-only. Nothing was written to <path>." (`error` EROFS:
  // its disk is mounted read-only.)
  static FileSystemException readOnly(const QString& path, int error);
  // "The file <path> no longer exists: it was moved, renamed or deleted since
  // it was opened. ..." for a save of a file that went away meanwhile.
  static FileSystemException gone(const QString& path);
  // "The disk that holds the folder ... cannot keep who may read a file ..."
  // for a save where a disk without modes would let more people read the
  // new copy than the file.
  static FileSystemException modesNotKept(const QString& path);
};

// What a copy read or written through FileSourceLocal knows of the file on
// disk: enough to tell at the next save whether another program has changed
// the file since. Carried in the copy's metadata.
struct LocalFileStamp {
  qint64 size = 0;
  qint64 modifiedNs = 0;  // modification time, nanoseconds since the epoch
  quint64 inode = 0;
  quint64 device = 0;
  QByteArray sha256;  // hex digest of the bytes

  FileMetadata toMetadata() const;
  // None when the metadata holds no stamp (a copy handed over by the document
  // picker, a memory copy made before stamps existed).
  static std::optional<LocalFileStamp> fromMetadata(const std::optional<FileMetadata>& metadata);
  // The hex SHA-256 of the bytes.
  static QByteArray digest(const QByteArray& bytes);
  friend bool operator==(const LocalFileStamp&, const LocalFileStamp&) = default;
};

// A save that went on after its waiter stopped waiting for it (see
// FileSystemException::stillWriting): it ends when its disk answers.
class UnfinishedSave {
 public:
  struct State;
  explicit UnfinishedSave(std::shared_ptr<State> state) : _state(std::move(state)) {}
  // The path it writes.
  QString path() const;
  // Whether it has ended.
  bool ended() const;
  // Waits until it ends: the stamp of the file it wrote (the file holds the
  // save whole), or none when it failed and left the file as it was (or,
  // where not even that could be done, its copy named in the log).
  QCoro::Task<std::optional<FileMetadata>> outcome() const;

 private:
  std::shared_ptr<State> _state;
};

class FileSourceLocal : public FileSource {
 public:
  FileSourceLocal(QString file, QString uuid, std::optional<QString> databaseName = std::nullopt,
                  std::optional<QString> macOsSecureBookmark = std::nullopt,
                  std::optional<QString> filePickerIdentifier = std::nullopt,
                  std::optional<FileContent> initialCachedContent = std::nullopt);

  // The stored path, as given.
  const QString& file() const { return _file; }
  // The stored path made absolute.
  QString absolutePath() const;
  const std::optional<QString>& macOsSecureBookmark() const { return _macOsSecureBookmark; }
  // A plain picker identifier, or the JSON text of the picker's record.
  const std::optional<QString>& filePickerIdentifier() const { return _filePickerIdentifier; }

  // The decoded picker record when filePickerIdentifier is JSON (starts with
  // "{"), else none. A text starting with "{" that is no such record raises
  // kdbx::FormatException.
  std::optional<PickerFileInfo> filePickerInfo() const;
  // "internal", "macos", "icloud" or the picker uri's scheme and host.
  QString typeDebugFilePicker() const;

  // One origin copy whose metadata is the file's stamp.
  QCoro::AsyncGenerator<FileContent> load() override;
  // Replaces the file atomically (a new file beside it, flushed, renamed over
  // it; or written over in place where the new file could not keep who may
  // open it, see writeWholeFileAtomically): a failed write leaves the
  // previous bytes. A file this user may not
  // write (mayReplace), or something else than a regular file at the path,
  // is never replaced. When `previousMetadata`
  // holds a stamp and the file on disk no longer matches it, nothing is
  // written and StorageConflictException (conflictDetails) is raised: another
  // program changed the file, and the user's reload merges both. A file that
  // is gone (moved or deleted since it was read) is not made anew:
  // FileSystemException::gone; Save As writes it. Every call into the file
  // system runs off the window's thread; a disk that does not answer within
  // saveBound gives up the save in words (FileSystemException::notAnswering),
  // and a save given up never touches the file afterwards (the last step
  // before its rename, or before the first byte written over the file, looks
  // whether it was). One whose bound passes once it replaces the file goes
  // on: the wait ends in FileSystemException::stillWriting, whose
  // `unfinished` tells how it ended; a later save of the file waits for it
  // (its bound at most) and, based on the same copy, is based on what it
  // wrote.
  // Returns the stamp of the file written. Through the document picker
  // nothing is compared and no metadata returned.
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray bytes,
                                                 std::optional<FileMetadata> previousMetadata) override;

  // How long a save of `size` bytes may wait for its disk before it is
  // given up (FileSystemException::notAnswering): 15 s and 1 s for each MiB,
  // or the bound set, and never past the time set by endSavesBy.
  static std::chrono::milliseconds saveBound(qint64 size);
  // One bound for every save (tests); none: as above.
  static void setSaveBound(std::optional<std::chrono::milliseconds> bound);
  // Saves started from now on are given up at that time at the latest (the
  // program is quitting); none: no such time.
  static void endSavesBy(std::optional<std::chrono::steady_clock::time_point> at);

  // The details of the conflict a save reports when the file changed.
  static QString conflictDetails();

  QString displayNameFromPath() const override;
  QString displayPath() const override;
  QString typeDebug() const override;
  QString kindName() const override { return QStringLiteral("FileSourceLocal"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::hdd; }
  bool supportsWrite() const override { return true; }
  std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString> name) const override;
  // Adds "filePickerIdentifier" and "local" ("internal" or "macOsSecureBookmark").
  FileSourceDebugMap toDebugMap() const override;

  using FileCallback = std::function<QCoro::Task<void>(QString file)>;

  // Runs the callback on the file as it can be reached on this platform.
  QCoro::Task<void> accessFile(FileCallback callback) const;

  // Runs the callback on a file of that name (not created) in a fresh folder of
  // the temporary directory, and removes the folder afterwards. Only the last
  // path component of the name is used, cut to 30 characters.
  static QCoro::Task<void> createFileInNewTempDirectory(QString baseName, FileCallback callback);

  // The last path component of a file name taken from outside; "", "." and ".."
  // (also as the last component) raise kdbx::ArgumentError.
  static QString outsideFileName(const QString& name);

  // Databases larger than this are not read.
  static constexpr qint64 maxDatabaseSize = qint64(2) << 30;

  // Reads the whole file; FileSystemException on failure. Anything but a
  // regular file (FIFO, device, directory) is refused at once with
  // "<path> is not a regular file", without blocking; a file larger than
  // `maxSize` with "<path> is too large (<n> bytes)". The file is read a
  // MiB at a time; `cancel`, once set, ends the read before the next piece
  // with OperationCancelledException.
  static QByteArray readWholeFile(const QString& path, qint64 maxSize = maxDatabaseSize,
                                  const CancelFlag& cancel = nullptr);
  // The same, with the stamp of the file read (taken before reading, so that a
  // change made while reading shows at the next comparison); its digest is
  // taken piece by piece as the file is read, and cancelled likewise.
  static QByteArray readWholeFile(const QString& path, LocalFileStamp& stamp, qint64 maxSize = maxDatabaseSize,
                                  const CancelFlag& cancel = nullptr);

  // Runs right before the new bytes replace the file; throws to leave the file
  // as it is (the new bytes are then removed).
  using ReplaceCheck = std::function<void(const QString& path)>;
  // The last step before the file itself is touched (its rename, or the
  // first byte written over it; `inPlace` tells which, `keptCopy` names the
  // copy kept beside it meanwhile): false leaves the file as it is, the new
  // bytes removed, and the write fails. Once it said true, the write ends
  // whole, or puts the old bytes back, or keeps its copy.
  using CommitGate = std::function<bool(bool inPlace, const QString& keptCopy)>;
  // Replaces the whole file atomically (a temporary file beside it, synced
  // before the rename), with the given permissions when set; else an existing
  // file keeps its mode, its owner, its group and its extended attributes
  // (its access list among them), so that whoever could open it still can.
  // Where the new copy cannot be given all of them (a file of another user,
  // of a group this user is not in), the file is written over in place
  // instead (writeInPlace): the same file, the new bytes. A new file is made
  // 0600. FileSystemException on failure, naming the system's cause ("No
  // space left on device"); the old file untouched. Stale temporary files of
  // earlier saves go first (removeStaleTemporaryFiles). A symbolic link
  // stays: the file it points to is replaced (writeTargetOf). Returns the
  // stamp of the file written, without digest.
  static LocalFileStamp writeWholeFileAtomically(const QString& path, const QByteArray& bytes,
                                                 std::optional<QFileDevice::Permissions> permissions = std::nullopt,
                                                 const ReplaceCheck& beforeReplace = {},
                                                 const CommitGate& commit = {});
  // The file a write to `path` replaces: `path` itself, or for a symbolic
  // link the file at its end (where it points, when that file is gone).
  static QString writeTargetOf(const QString& path);
  // Raises FileSystemException (nothing is written) when the file at `path`
  // is no regular file (a folder, a named pipe), or this user may not write
  // it itself: faccessat(W_OK) as QSaveFile asks; for the superuser, who
  // passes that check always, a file whose mode lets nobody write it counts
  // as read-only all the same, as editors treat it. A missing file passes.
  static void mayReplace(const QString& path);
  // Raises StorageConflictException when the file at `path` is not the one
  // `expected` describes: a different size, or a different inode, device or
  // modification time with different bytes. A missing file raises
  // FileSystemException::gone.
  static void checkUnchanged(const QString& path, const LocalFileStamp& expected);
  // The name of the temporary file a save writes beside `path`, with "XXXXXX"
  // where mkstemps puts six letters or digits:
  // ".<file name>.zentrel-save-XXXXXX.tmp" (a very long file name is cut, so
  // that the name stays within the system's limit). Nobody names a file so.
  static QByteArray temporaryFileTemplate(const QString& path);
  // The name of the copy a save that writes over the file in place keeps
  // beside it until the file holds the new bytes:
  // "<file name>.zentrel-copy-XXXXXX.kdbx" (cut as above). Never removed as
  // a leftover: should the save be cut short, the database is there.
  static QByteArray keptCopyTemplate(const QString& path);
  // The newest copy of that form beside the file at `path` (a regular
  // file) that holds a database newer than the file's last good save: not
  // empty, not the same bytes as the file (the save was cut short only at
  // the copy's removal), not older than the file itself (a save by rename
  // makes it anew) nor than a good save of it here. Or none. A good save
  // removes only the copies this program kept and nobody changed since,
  // none that is open here.
  static std::optional<QString> keptCopyBeside(const QString& path);
  // For a file at `path` that cannot be read as a database: where a save
  // that was cut short while writing over it left the database it saved
  // ("A save of this file was cut short; the database it saved is in
  // "<copy>"."), or none. A copy this user may not read says whose it is and
  // who may read it.
  static std::optional<QString> keptCopyWords(const QString& path);
  // Removes the temporary files of earlier saves beside `path`: names of
  // exactly temporaryFileTemplate's form, regular files (no links) of this
  // user, not changed for `minimumAge` (a younger one may belong to a save
  // running now). Every other name, also "<file name>.XXXXXX", is left alone.
  // Returns how many went.
  static int removeStaleTemporaryFiles(const QString& path,
                                       std::chrono::seconds minimumAge = std::chrono::seconds(60));
  // The local files of the databases open here (absolute paths, and the
  // device and inode they were read or written as, 0 when unknown): a good
  // save never removes a kept copy that is one of them. The registry keeps
  // it up to date.
  struct OpenLocalFile {
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
  };
  static void setOpenLocalFiles(std::vector<OpenLocalFile> files);
  // Creates the file exclusively (mode 0600) and writes the bytes, synced;
  // false when the file exists already, FileSystemException on other failures
  // (the partial file removed).
  static bool writeNewFile(const QString& path, const QByteArray& bytes);
  // writeNewFile off the window's thread, waited for saveBound(size) at
  // most: a disk that does not answer in time gives
  // FileSystemException::notAnswering(path, stopped), and the file, should
  // the disk make it later, is removed again (the user was told it was not
  // made).
  static QCoro::Task<bool> writeNewFileOffThread(QString path, QByteArray bytes, FileSystemException::Stopped stopped);
  // Creates the folder and the folders above it that are missing (mode
  // 0700); FileSystemException when that fails or something else than a
  // folder is there.
  static void makeFolder(const QString& path);
  // Runs `work` (calls into the file system for `path`) on a thread of the
  // blocking lane and gives its result, waiting saveBound(size) at most: a
  // disk that does not answer in time gives
  // FileSystemException::notAnswering(path, stopped), while the work is left
  // to end on its own (it owns what it touches).
  template <typename F>
  static QCoro::Task<std::invoke_result_t<F&>> onDisk(QString path, qint64 size, FileSystemException::Stopped stopped,
                                                      F work);
  // The steps of a save that writes over the file in place, for tests that
  // cut a save short there: the new copy written beside the file (not yet
  // named as the kept copy), the copy given that name (its first name not
  // yet removed), each piece written over the file (with the bytes done),
  // the file written whole (its copy not yet removed).
  enum class SaveStep { copyWritten, copyNamed, writingOver, fileWritten };
  struct SaveProbe {
    std::function<void(SaveStep step, qint64 done)> step;
    // Pieces of this many bytes written over the file; 0: all at once.
    qsizetype pieceSize = 0;
  };
  // Installs the probe (a default one removes it). Tests only.
  static void setSaveProbe(SaveProbe probe);
  // A write past the process's file-size limit fails with EFBIG instead of
  // ending the process (SIGXFSZ ignored); every write makes sure of it.
  static void ignoreFileSizeSignal();

 private:
  std::optional<PickerFileInfo> filePickerInfoOrNone() const;
  // Waits, `bound` at most, for a save of `file` that went on after its
  // wait ended (FileSystemException::notAnswering when it does not end in
  // time): the stamp of the file it wrote when it was based on `basedOn`
  // too (this save is then based on it), else none.
  static QCoro::Task<std::optional<LocalFileStamp>> earlierSaveOf(QString file, std::chrono::milliseconds bound,
                                                                  std::optional<LocalFileStamp> basedOn);
  // Writes the bytes over the file at `path` (same file: owner, group, mode
  // and attributes stay). `copy` is the new copy already written and synced
  // beside it: checked to hold the bytes, kept under keptCopyTemplate while
  // the file is written, removed afterwards. A failed write puts the old
  // bytes back; only when that fails too the copy stays, and the words name
  // it. `beforeReplace` runs right before the file is written.
  static LocalFileStamp writeInPlace(const QString& path, QByteArray copy, const QByteArray& bytes,
                                     const ReplaceCheck& beforeReplace, const CommitGate& commit);

  QString _file;
  std::optional<QString> _macOsSecureBookmark;
  std::optional<QString> _filePickerIdentifier;
  mutable std::optional<PickerFileInfo> _filePickerInfo;
};

namespace detail {
// Logs the work given up and gives the words for it.
FileSystemException notAnsweringAfter(const QString& path, std::chrono::milliseconds bound,
                                      FileSystemException::Stopped stopped);
}  // namespace detail

template <typename F>
QCoro::Task<std::invoke_result_t<F&>> FileSourceLocal::onDisk(QString path, qint64 size,
                                                             FileSystemException::Stopped stopped, F work) {
  using R = std::invoke_result_t<F&>;
  const std::chrono::milliseconds bound = saveBound(size);
  // Named, not a temporary of the co_await expression.
  QCoro::Task<R> waiting = runBlocking(std::move(work), BlockingWait{nullptr, nullptr, bound});
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(waiting);
      co_return;
    } else {
      R result = co_await std::move(waiting);
      co_return result;
    }
  } catch (const OffThreadDeadlineException&) {
  }
  throw detail::notAnsweringAfter(path, bound, stopped);
}

}  // namespace zentrel
