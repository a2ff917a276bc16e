// Local files: reading, atomic writes, the temporary-folder helper and the
// platform ways of reaching a file (picker, bookmark, relocated iOS path).

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "app/storage/local_file_platform.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// Lists hidden entries as well as subfolders, so a temporary file that a save left behind would
// show up in a comparison with the expected names. Without QDir::System, special files such as a
// FIFO are not listed.
QStringList dirEntries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Limits the size of any file this process writes, so that a write fails
// part-way with EFBIG (the signal is ignored while it is in force).
class FileSizeLimit {
 public:
  // Lowers only the soft limit. The hard one stays as it was, so the destructor can raise the soft
  // limit again without extra rights. SIGXFSZ is ignored before the limit takes effect, because
  // its default action ends the process; once ignored, the write itself reports the failure.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_old);
    _oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _old;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes first and the handler second, so the old handler is never in force together
  // with the small limit. Both settings belong to the whole process, so a guard should enclose
  // only the write under test.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &_old);
    std::signal(SIGXFSZ, _oldHandler);
  }

 private:
  rlimit _old{};
  void (*_oldHandler)(int) = nullptr;
};

// A picker that keeps its documents in plain fields: a test sets the answers beforehand and
// afterwards reads back what was asked for and handed over.
class FakePicker : public DocumentPickerAccess {
 public:
  // Folder in which readFile() puts its copy; a test that reads must set it first, as an empty one
  // would give a path in the root folder.
  QString copyDir;
  QByteArray documentBytes;
  QString answerIdentifier;  // empty: the identifier asked for
  QStringList readIdentifiers;
  QList<QPair<QString, QByteArray>> writes;  // identifier, bytes of the file handed over
  QStringList writtenFileNames;

  // Builds the answer for reads and writes alike. Setting `answerIdentifier` plays a provider that
  // answers with another identifier than the one it was asked for.
  PickerFileInfo answerFor(const QString& identifier) const {
    PickerFileInfo info;
    info.identifier = answerIdentifier.isEmpty() ? identifier : answerIdentifier;
    info.persistable = true;
    info.uri = QStringLiteral("content://provider/doc");
    return info;
  }

  // The reader gets the path of a copy that exists only until the reader ends, so whoever reads
  // must take the bytes inside the callback. The strings come by value because a coroutine may
  // outlive its caller's arguments.
  QCoro::Task<void> readFile(QString identifier, Reader reader) override {
    readIdentifiers << identifier;
    const QString copy = copyDir + "/picked-copy.kdbx";
    writeFile(copy, documentBytes);
    PickerFileInfo info = answerFor(identifier);
    std::exception_ptr error;
    try {
      co_await reader(info, copy);
    } catch (...) {
      // Kept rather than passed on at once, so that the copy is removed after a failed reader too;
      // the error is thrown again afterwards.
      error = std::current_exception();
    }
    QFile::remove(copy);
    if (error) std::rethrow_exception(error);
  }
  QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString identifier, QString file) override {
    // The leading `::` reaches the test helper; without it the name would find this class's own
    // readFile(). The bytes are taken during the call, so the record holds even if the caller
    // deletes the file afterwards.
    const QByteArray handed = ::readFile(file);
    writes.append(qMakePair(identifier, handed));
    writtenFileNames << QFileInfo(file).fileName();
    PickerFileInfo answer = answerFor(identifier);
    co_return answer;
  }
};

class FakeBookmarks : public ScopedBookmarksAccess {
 public:
  QString resolvesTo;
  // Calls in the order they came, each as "verb:argument", so that one comparison checks both the
  // order and the paths.
  QStringList calls;
  QCoro::Task<QString> resolveBookmark(QString bookmark) override {
    calls << "resolve:" + bookmark;
    const QString answer = resolvesTo;  // co_return of a member would move it
    co_return answer;
  }
  QCoro::Task<bool> startAccessingSecurityScopedResource(QString file) override {
    calls << "start:" + file;
    co_return true;
  }
  QCoro::Task<void> stopAccessingSecurityScopedResource(QString file) override {
    calls << "stop:" + file;
    co_return;
  }
};

// Registers both fakes in LocalFilePlatform for the life of the object and takes them out again,
// so that a later test doesn't meet them. The pointers held here are the registered objects, which
// lets a test change answers between two calls.
struct PlatformAdapters {
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
  std::shared_ptr<FakeBookmarks> bookmarks = std::make_shared<FakeBookmarks>();
  PlatformAdapters() {
    LocalFilePlatform::setDocumentPicker(picker);
    LocalFilePlatform::setScopedBookmarks(bookmarks);
  }
  ~PlatformAdapters() {
    LocalFilePlatform::setDocumentPicker(nullptr);
    LocalFilePlatform::setScopedBookmarks(nullptr);
  }
};

}  // namespace

TEST(LocalFileTest, LoadReadsTheFileAsOneOriginCopy) {
  QTemporaryDir dir;
  const QString path = dir.filePath("db.kdbx");
  writeFile(path, "database bytes");
  auto s = std::make_shared<FileSourceLocal>(path, "l1");
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0], FileContent("database bytes", localFileStamp(path), FileContentSource::origin));
  // Same bytes and stamp as the copy delivered, but marked as coming from memory: the load also
  // filled the source's cache.
  EXPECT_EQ(*s->lastContent(), FileContent("database bytes", localFileStamp(path), FileContentSource::memoryCache));
}

TEST(LocalFileTest, MemoryCopyOfADeletedFileComesFirstThenTheFileSystemError) {
  QTemporaryDir dir;
  const QString path = dir.filePath("gone.kdbx");
  writeFile(path, "on disk");
  auto s = std::make_shared<FileSourceLocal>(path, "l2");
  // Taken while the file still exists; the cached copy must carry this stamp after the file is
  // gone.
  const FileMetadata stamp = localFileStamp(path);
  awaitTask(s->contentPreCache());
  ASSERT_TRUE(QFile::remove(path));

  auto d = awaitTask(drain(s->content()));
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0], FileContent("on disk", stamp, FileContentSource::memoryCache));
  ASSERT_TRUE(d.error);
  try {
    // Thrown again to reach the typed fields. An error of another type would leave the handler
    // below unmatched and fail the test.
    std::rethrow_exception(d.error);
  } catch (const FileSystemException& e) {
    EXPECT_EQ(e.path, path);
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("FileSystemException: Cannot open file"));
  }
  // The failed read must not clear or replace the copy in memory.
  EXPECT_EQ(s->lastContent()->content(), "on disk");
}

TEST(LocalFileTest, WriteReplacesTheWholeFileAndKeepsItsMode) {
  QTemporaryDir dir;
  const QString path = dir.filePath("db.kdbx");
  writeFile(path, QByteArray(4096, 'o'));
  // 0640 differs from the 0600 that a newly made file gets, so a save that forgot to carry the
  // mode over would be noticed.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  auto s = std::make_shared<FileSourceLocal>(path, "l3");

  const FileContent written = awaitTask(s->contentWrite("short"));
  EXPECT_EQ(readFile(path), "short");  // no tail of the longer old file
  // The stamp is computed here, after the save, so the returned content has to describe the new
  // file and not the one it replaced.
  EXPECT_EQ(written, FileContent("short", localFileStamp(path), FileContentSource::memoryCache));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dirEntries(dir.path()), QStringList{"db.kdbx"});  // nothing left beside it
}

TEST(LocalFileTest, WriteThatFailsMidwayLeavesTheOldFileByteIdentical) {
  QTemporaryDir dir;
  const QString path = dir.filePath("db.kdbx");
  const QByteArray old(3000, 'o');
  writeFile(path, old);
  // The last argument seeds the memory copy with the old bytes, so the test can check below that a
  // failed write leaves that copy alone too.
  auto s = std::make_shared<FileSourceLocal>(path, "l4", std::nullopt, std::nullopt, std::nullopt,
                                             FileContent(old, FileMetadata{}, FileContentSource::memoryCache));
  // 1 << 20 is 1048576 bytes, far above the limit of 8192, while the old 3000 bytes fit below it:
  // a write starts well and fails on its way.
  const QByteArray bigger(1 << 20, 'n');

  {
    // The simulation bites: a plain overwrite under the same limit truncates.
    const QString control = dir.filePath("control.kdbx");
    writeFile(control, old);
    {
      // Declared before the file, so the file is destroyed first and anything it still had to
      // write out meets the limit as well.
      FileSizeLimit limit(8192);
      QFile f(control);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(bigger);
      f.close();
    }
    EXPECT_NE(readFile(control), old);
    QFile::remove(control);
  }

  ScopedLogCapture logs;
  {
    // The inner scope lifts the limit before the checks, so only the save runs under it.
    FileSizeLimit limit(8192);
    EXPECT_THROW(awaitTask(s->contentWrite(bigger)), FileSystemException);
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(s->lastContent()->content(), old);
  EXPECT_EQ(dirEntries(dir.path()), QStringList{"db.kdbx"});  // the partial file is gone
  EXPECT_EQ(logs.find("file_source", LogLevel::SEVERE, "Error while writing into FileSourceLocal:internal (FileSourceLocal) {type: FileSourceLocal, uuid: l4").size(), 1u);

  // Into a folder that does not exist: an error, nothing created.
  auto missing = std::make_shared<FileSourceLocal>(dir.filePath("no/such/db.kdbx"), "l5");
  EXPECT_THROW(awaitTask(missing->contentWrite("x")), FileSystemException);
  // Looks at the topmost missing folder, so a folder created at any depth of "no/such" would be
  // found.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("no")));
}

TEST(LocalFileTest, TemporaryFileNames) {
  PathUtils::Override paths(TempPathUtils::shared());
  const QString temp = TempPathUtils::shared()->root() + "/tmp";
  // 26 letters and the 4 characters of ".kdb" give exactly 30, the longest name that is kept
  // whole.
  const QString n30 = QString(26, 'a') + ".kdb";  // 30 characters
  struct Case {
    QString given;
    QString used;
  };
  // Besides the length, the cases check that only the part after the last separator counts, with
  // the backslash taken as a separator on Linux too: "dir\win.kdbx" gives "win.kdbx".
  const std::vector<Case> cases = {
      {n30, n30},
      {n30 + "x", n30},  // 31 characters: the first 30
      {"Passwords.kdbx", "Passwords.kdbx"},
      {"../../etc/evil.kdbx", "evil.kdbx"},
      {"/abs/path/db.kdbx", "db.kdbx"},
      {"dir\\win.kdbx", "win.kdbx"},
  };
  for (const auto& c : cases) {
    QString seen;
    awaitTask(FileSourceLocal::createFileInNewTempDirectory(c.given, [&](QString file) -> QCoro::Task<void> {
      seen = file;
      writeFile(file, "x");
      co_return;
    }));
    EXPECT_EQ(QFileInfo(seen).fileName(), c.used) << c.given.toStdString();
    // Going up twice from the file must give the temp folder: each file sits in a folder of its
    // own directly below it.
    EXPECT_EQ(QFileInfo(QFileInfo(seen).absolutePath()).absolutePath(), temp);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(seen).absolutePath())) << "folder removed";
  }
  // Names with nothing usable after the last separator: "a/.." comes down to ".." and "dir/" to an
  // empty name. They must be refused before the callback runs, which `called` shows.
  for (const QString& bad : {QString(""), QString("."), QString(".."), QString("a/.."), QString("dir/")}) {
    bool called = false;
    EXPECT_THROW(awaitTask(FileSourceLocal::createFileInNewTempDirectory(bad, [&](QString) -> QCoro::Task<void> {
                   called = true;
                   co_return;
                 })),
                 kdbx::ArgumentError)
        << bad.toStdString();
    EXPECT_FALSE(called);
  }
  // A failing callback: the error passes on and the folder is removed.
  QString seen;
  EXPECT_THROW(awaitTask(FileSourceLocal::createFileInNewTempDirectory("f.kdbx", [&](QString file) -> QCoro::Task<void> {
                 seen = file;
                 writeFile(file, "x");
                 throw std::runtime_error("callback failed");
                 // Never reached, but it makes the lambda a coroutine: the error is then raised
                 // when the task is awaited and not by the call that creates it.
                 co_return;
               })),
               std::runtime_error);
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(seen).absolutePath()));
}

TEST(LocalFileTest, PickerIdentifierMakesWriteGoThroughThePicker) {
  PathUtils::Override paths(TempPathUtils::shared());
  PlatformAdapters platform;
  ScopedLogCapture logs;
  QTemporaryDir dir;
  const QString stored = dir.filePath("stored.kdbx");
  writeFile(stored, "stored");
  // Here the identifier is a JSON record; the write below must hand the picker only the "doc-1"
  // inside it.
  const QString record = PickerFileInfo{"doc-1", true, QStringLiteral("content://provider/doc"),
                                        QStringLiteral("A very long database name for the picker.kdbx")}
                             .toJsonString();
  auto s = std::make_shared<FileSourceLocal>(stored, "l6", std::nullopt, std::nullopt, record);

  // Linux reads the stored path even with a picker identifier.
  auto d = awaitTask(drain(s->content()));
  EXPECT_EQ(d.copies.at(0).content(), "stored");
  EXPECT_TRUE(platform.picker->readIdentifiers.isEmpty());

  awaitTask(s->contentWrite("new bytes"));
  ASSERT_EQ(platform.picker->writes.size(), 1);
  EXPECT_EQ(platform.picker->writes[0].first, "doc-1");
  EXPECT_EQ(platform.picker->writes[0].second, "new bytes");
  // The 30-character cut applies here too and leaves "A very long database name for " with its
  // last space, so the extension is lost.
  EXPECT_EQ(platform.picker->writtenFileNames[0], QString("A very long database name for the picker.kdbx.kdbx").left(30));
  // The picker took the bytes; the file at the stored path must stay untouched.
  EXPECT_EQ(readFile(stored), "stored");
  EXPECT_EQ(logs.find("file_source_local", LogLevel::FINER, "Writing into file with file picker.").size(), 1u);

  // From here the picker answers with another identifier than it was asked for. That is logged as
  // severe, but the write still ends without an error.
  platform.picker->answerIdentifier = "doc-2";
  awaitTask(s->contentWrite("again"));
  EXPECT_EQ(logs.find("file_source_local", LogLevel::SEVERE, "Panic, fileIdentifier changed. must no happen.").size(), 1u);
}

TEST(LocalFileTest, AndroidReadsThroughThePicker) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem("android"));
  PlatformAdapters platform;
  ScopedLogCapture logs;
  QTemporaryDir dir;
  platform.picker->copyDir = dir.path();
  platform.picker->documentBytes = "picked bytes";
  // The path does not exist, so the bytes can come only from the picker. The identifier is not
  // JSON this time and must be passed on as it stands.
  auto s = std::make_shared<FileSourceLocal>("/nowhere/x.kdbx", "l7", std::nullopt, std::nullopt,
                                             QStringLiteral("plain-identifier"));
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error) << d.errorText().toStdString();
  EXPECT_EQ(d.copies.at(0).content(), "picked bytes");
  EXPECT_EQ(platform.picker->readIdentifiers, QStringList{"plain-identifier"});
  // The picker's copy is gone by now, so the content above must have been read while the callback
  // ran.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("picked-copy.kdbx")));

  platform.picker->answerIdentifier = "other";
  awaitTask(drain(s->content()));
  EXPECT_EQ(logs.find("file_source_local", LogLevel::SEVERE, "Identifier changed. panic. ").size(), 1u);
}

TEST(LocalFileTest, MacOsBookmarkIsUsedAndAccessStoppedAfterFailure) {
  ZentrelPlatform::Override mac(ZentrelPlatform::withOperatingSystem("macos"));
  PlatformAdapters platform;
  ScopedLogCapture logs;
  QTemporaryDir dir;
  const QString stored = dir.filePath("stored.kdbx");
  const QString resolved = dir.filePath("resolved.kdbx");
  writeFile(stored, "stored");
  writeFile(resolved, "resolved");
  platform.bookmarks->resolvesTo = resolved;
  // Both files exist with different contents, so the bytes read tell whether the stored path or
  // the bookmark's target was used.
  auto s = std::make_shared<FileSourceLocal>(stored, "l8", std::nullopt, QStringLiteral("bm"));

  auto d = awaitTask(drain(s->content()));
  EXPECT_EQ(d.copies.at(0).content(), "resolved");
  // Access is started and stopped on the resolved path, not on the stored one, and the read falls
  // between the two.
  EXPECT_EQ(platform.bookmarks->calls, (QStringList{"resolve:bm", "start:" + resolved, "stop:" + resolved}));
  EXPECT_EQ(logs.find("file_source_local", LogLevel::WARNING,
                       "Stored secure bookmark resolves to a different file than we originally opened. ").size(), 1u);
  EXPECT_EQ(logs.find("file_source_local", LogLevel::FINER, "Reading from secure  bookmark. (").size(), 1u);

  platform.bookmarks->calls.clear();
  // The bookmark still resolves to this path, so the read fails only after access was started; the
  // stop must follow all the same.
  QFile::remove(resolved);
  auto failed = awaitTask(drain(s->content()));
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(platform.bookmarks->calls.last(), "stop:" + resolved);
}

TEST(LocalFileTest, IosFindsAMovedDocumentsFolder) {
  ZentrelPlatform::Override ios(ZentrelPlatform::withOperatingSystem("ios"));
  auto paths = std::make_shared<TempPathUtils>();
  PathUtils::Override override(paths);
  const QString docs = paths->root() + "/docs";
  const QString data = paths->root() + "/data";

  // In the documents folder: read from there, nothing moved.
  writeFile(docs + "/a.kdbx", "in docs");
  // The stored folder is not there any more, as after a container has moved; only the file name
  // still helps to find the document.
  auto a = std::make_shared<FileSourceLocal>("/old/container/Documents/a.kdbx", "l9");
  EXPECT_EQ(awaitTask(drain(a->content())).copies.at(0).content(), "in docs");
  EXPECT_TRUE(QFileInfo::exists(docs + "/a.kdbx"));

  // Only in the data folder: moved into the documents folder first.
  writeFile(data + "/b.kdbx", "in data");
  auto b = std::make_shared<FileSourceLocal>("/old/container/Documents/b.kdbx", "l10");
  EXPECT_EQ(awaitTask(drain(b->content())).copies.at(0).content(), "in data");
  // Together with the next check this shows a move and not a copy: one file remains, in the
  // documents folder.
  EXPECT_FALSE(QFileInfo::exists(data + "/b.kdbx"));
  EXPECT_EQ(readFile(docs + "/b.kdbx"), "in data");

  // Nowhere: the stored path's error.
  auto c = std::make_shared<FileSourceLocal>("/old/container/Documents/c.kdbx", "l11");
  auto d = awaitTask(drain(c->content()));
  EXPECT_TRUE(d.copies.empty());
  // The error must name the path that was stored, not one of the folders tried in its place.
  EXPECT_TRUE(d.errorText().contains("/old/container/Documents/c.kdbx"));
}
