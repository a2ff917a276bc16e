// Saving, save as, saving locally and creating databases.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "../registry/registry_test_support.h"
#include "app/storage/file_source_url.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

// Each test edits a database that the registry has open, saves it in one of the ways offered and
// then reads the written bytes back independently, so that memory, registry and storage can be
// compared. Successful saves must clear the changed state, stamp a counter and leave the next save
// based on the copy just written. Failing ones must leave the target's bytes alone and the edits
// marked, so that the same save can be repeated. In some tests keepassxc-cli opens the result as
// well.
const QString kCounterKey = QString::fromLatin1(KdbxBloc::kSaveCountKey);

// Serves one body for every GET on 127.0.0.1 and closes the connection.
class BodyServer : public QObject {
 public:
  explicit BodyServer(QByteArray body) : _body(std::move(body)) {
    // Port 0 lets the system pick a free one, so tests can run side by side; url() asks the server
    // for the port it got.
    EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so they are taken until none is
      // left.
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // A request can arrive in pieces, so they are collected until the blank line that ends
          // its headers. The buffer belongs to the server and not to the socket, so requests have
          // to come one after another.
          _buffer += socket->readAll();
          if (!_buffer.contains("\r\n\r\n")) return;
          _buffer.clear();
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(_body.size()) +
                        "\r\nConnection: close\r\n\r\n" + _body);
          // Closes only after the pending bytes have been written, so the body is not cut off.
          socket->disconnectFromHost();
        });
      }
    });
  }
  QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path)); }

 private:
  QTcpServer _server;
  QByteArray _body;
  QByteArray _buffer;
};

// What keepassxc-cli lists at the top of the database (entry titles).
QByteArray peerList(const kdbx::dbtest::Peer& peer, const QString& path, const QString& pw) {
  // The password goes in through standard input, where the line break ends it.
  return peer.run({"ls", "-q", path}, (pw + "\n").toUtf8());
}

}  // namespace

TEST(SaveFileTest, StampsCounterAndGeneratorAndWritesTheEdits) {
  struct Case {
    const char* name;
    // Absent and empty are different cases here; both must lead to the application's own name.
    std::optional<QString> generator;
    std::optional<QString> counter;
    QString expectedGenerator;
    QString expectedCounter;
  };
  // A stored "41" becomes "42", while a missing counter or one like "x" that is no number counts
  // as 0 and becomes "1". A generator that names another program is kept; an empty one is filled
  // in.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, "Zentrel (save)", "1"},
      {"counter 41, empty generator", QString(""), QString("41"), "Zentrel (save)", "42"},
      {"counter not a number, other generator", QString("KeePassXC"), QString("x"), "KeePassXC", "1"},
  };
  kdbx::dbtest::Peer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto created = fx.format().create(password("pw"), "Counter");
    kdbx::dbtest::useAesKdf(created->header(), 100);
    created->meta()->generator().set(c.generator);
    if (c.counter) created->meta()->customData().set(kCounterKey, *c.counter);
    // Written by the format directly and not by the registry, so the counter and generator of the
    // case reach the file unstamped.
    auto source = fx.localFile("db", zentrel::test::wait(fx.format().save(created)));
    const KdbxOpenedFile record = fx.open(source);
    const auto file = record.kdbxFile();
    addEntry(file, "Edit");
    ASSERT_TRUE(file->isDirty());

    const FileContent written = zentrel::test::wait(fx.bloc->saveFile(file));
    EXPECT_FALSE(file->isDirty());
    const QByteArray onDisk = fx.readFile(fx.path("db"));
    // The content returned to the caller is byte for byte what was written, not a second
    // encryption of the same database.
    EXPECT_EQ(written.content(), onDisk);
    auto back = fx.readBack(onDisk);
    EXPECT_EQ(back->meta()->generator().get(), c.expectedGenerator);
    EXPECT_EQ(back->meta()->customData().get(kCounterKey), c.expectedCounter);
    EXPECT_EQ(titles(*back), QStringList{"Edit"});
    // The registry keeps the record it had: same content, no new value.
    ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
    EXPECT_EQ(fx.bloc->openedFiles().values()[0].fileContent(), record.fileContent());

    // The loop variable is a reference into the table, so comparing addresses finds the first
    // case. The outside program is run for that one alone.
    if (&c == &cases.front()) {
      peer.write("saved.kdbx", onDisk);
      EXPECT_TRUE(peerList(peer, peer.path("saved.kdbx"), "pw").contains("Edit"));
      EXPECT_EQ(peer.lastExitCode(), 0);
    }
  }
}

TEST(SaveFileTest, UrlDatabaseCannotBeWrittenAndStaysChanged) {
  Fixture fx;
  BodyServer server(fx.newDatabase("Remote"));
  auto source = std::make_shared<FileSourceUrl>(server.url("/db/Remote.kdbx"), AppDataBloc::createUuid());
  const KdbxOpenedFile record = fx.open(source);
  const auto file = record.kdbxFile();
  addEntry(file, "Edit");
  // A copy, since the failing save works on the database's own set.
  const auto dirtyBefore = file->dirtyObjects();
  const OpenedKdbxFiles before = fx.bloc->openedFiles();

  EXPECT_EQ(errorText([&] { zentrel::test::wait(fx.bloc->saveFile(file)); }), "Cannot write to urls.");
  EXPECT_TRUE(file->isDirty());
  for (const auto& object : dirtyBefore) {
    const auto& now = file->dirtyObjects();
    // Looks for each earlier mark and does not compare the sets as a whole, so further objects
    // marked during the attempt do no harm.
    EXPECT_NE(std::find(now.begin(), now.end(), object), now.end());
  }
  ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
  EXPECT_EQ(fx.bloc->openedFiles().entries()[0].second.kdbxFile(), before.entries()[0].second.kdbxFile());
  EXPECT_EQ(fx.bloc->openedFiles().entries()[0].second.fileSource(), source);
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*file).fileContent(), record.fileContent());
}

TEST(SaveFileTest, UnregisteredDatabaseIsRefusedUnchanged) {
  Fixture fx;
  auto file = fx.format().create(password("pw"), "Loose");
  const auto counter = file->meta()->customData().get(kCounterKey);
  EXPECT_EQ(errorText([&] { zentrel::test::wait(fx.bloc->saveFile(file)); }), "Missing file source for kdbxFile.");
  // The refusal comes before the counter is stamped, so a database the registry does not know is
  // left as it was.
  EXPECT_EQ(file->meta()->customData().get(kCounterKey), counter);
}

TEST(SaveFileTest, SaveAsMovesTheEntryToTheEndKeepingItsColour) {
  Fixture fx;
  auto a = fx.localFile("a", fx.newDatabase("A"));
  auto b = fx.localFile("b", fx.newDatabase("B"));
  const KdbxOpenedFile recordA = fx.open(a);
  fx.open(b);
  addEntry(recordA.kdbxFile(), "Moved");
  // A path with no file yet and a source UUID of its own, so the registry entry gets a new key.
  auto target = std::make_shared<FileSourceLocal>(fx.path("c"), AppDataBloc::createUuid());

  const KdbxOpenedFile moved = zentrel::test::wait(fx.bloc->saveAs(recordA, target));
  const auto entries = fx.bloc->openedFiles().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first->uuid(), b->uuid());
  EXPECT_EQ(entries[1].first->uuid(), target->uuid());
  // The database object stays the same; only the source it is registered under changes. Pointers
  // held to it remain valid.
  EXPECT_EQ(entries[1].second.kdbxFile(), recordA.kdbxFile());
  EXPECT_EQ(moved.openedFile()->colorCode(), recordA.openedFile()->colorCode());
  // Pinned to a value as well, because the comparison above would also hold if both colours were
  // missing.
  EXPECT_EQ(static_cast<quint32>(*moved.openedFile()->colorCode()), 0xFF009688u);
  EXPECT_EQ(moved.fileContent().digest(), FileContent::digestOf(fx.readFile(fx.path("c"))));
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*recordA.kdbxFile()).fileSource()->uuid(), target->uuid());
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("c")))), QStringList{"Moved"});

  // Loaded from the store and not taken from the registry, which shows that the move was
  // persisted. The newest file is the last in the list.
  const auto recent = zentrel::test::wait(fx.appData->store().load()).previousFiles();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().uuid(), target->uuid());
  EXPECT_EQ(recent.back().sourcePath(), QFileInfo(fx.path("c")).absoluteFilePath());
  EXPECT_EQ(recent.back().colorCode(), recordA.openedFile()->colorCode());
}

TEST(SaveFileTest, SaveLocallyWritesIntoTheDocumentsFolderOnly) {
  struct Case {
    QString databaseName;
    QString fileName;
  };
  // The file name comes from the database name, with each slash and backslash replaced by an
  // underscore: "../evil" becomes ".._evil" and so can no longer lead out of the folder.
  const std::vector<Case> cases = {
      {"Work", "Work.kdbx"},
      {"../evil", ".._evil.kdbx"},
      {"a/b\\c", "a_b_c.kdbx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.databaseName.toStdString());
    Fixture fx;
    auto source = fx.localFile("origin", fx.newDatabase(c.databaseName));
    const KdbxOpenedFile record = fx.open(source);
    addEntry(record.kdbxFile(), "Local");

    const FileSourcePtr local = zentrel::test::wait(fx.bloc->saveLocally(source));
    const QString expected = QDir(fx.docs()).filePath(c.fileName);
    EXPECT_EQ(std::static_pointer_cast<FileSourceLocal>(local)->file(), expected);
    // Hidden files are listed too, because ".._evil.kdbx" starts with a dot and would be missed
    // otherwise. The exact list also shows that nothing else was left in the folder.
    EXPECT_EQ(QDir(fx.docs()).entryList(QDir::Files | QDir::Hidden), QStringList{c.fileName});
    EXPECT_FALSE(QFileInfo::exists(fx.paths->root() + "/evil.kdbx"));
    EXPECT_EQ(titles(*fx.readBack(fx.readFile(expected))), QStringList{"Local"});
    ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
    // Saving locally moves the registration as well: the database now belongs to the local file
    // and no longer to its origin.
    EXPECT_EQ(fx.bloc->openedFiles().entries()[0].first->uuid(), local->uuid());
  }
}

TEST(SaveFileTest, SaveLocallyRefusesAnExistingFile) {
  Fixture fx;
  auto source = fx.localFile("origin", fx.newDatabase("Work"));
  fx.open(source);
  const FileSourcePtr local = zentrel::test::wait(fx.bloc->saveLocally(source));
  const QString path = QDir(fx.docs()).filePath("Work.kdbx");
  const QByteArray bytes = fx.readFile(path);
  // Gives the second save something to write, so that an overwrite would show in the bytes.
  addEntry(fx.bloc->openedFilesKdbx()[0], "Later");
  const OpenedKdbxFiles before = fx.bloc->openedFiles();
  try {
    // The database is still named "Work", so its target is the very file it is now registered
    // under. Even that file counts as taken.
    zentrel::test::wait(fx.bloc->saveLocally(local));
    // Without this line a save that raised nothing would skip the checks in the handler and pass
    // them by.
    ADD_FAILURE() << "no exception";
  } catch (const FileExistsException& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(QString::fromUtf8(e.what()), "FileExistsException{path: " + path + "}");
  }
  EXPECT_EQ(fx.readFile(path), bytes);
  EXPECT_EQ(fx.bloc->openedFiles().entries()[0].first->uuid(), before.entries()[0].first->uuid());
  EXPECT_TRUE(fx.bloc->openedFilesKdbx()[0]->isDirty());
  // A database that is not open is refused by name.
  auto stranger = fx.localFile("stranger", QByteArray("x"));
  EXPECT_EQ(errorText([&] { zentrel::test::wait(fx.bloc->saveLocally(stranger)); }),
            "file for " + stranger->toString() + " is not open.");
}

TEST(CreateFileTest, CreatesOpensAndRegistersTheDatabase) {
  Fixture fx;
  const FileSourcePtr source = zentrel::test::wait(fx.bloc->createFile("Home", "s3cret"));
  const QString path = QDir(fx.docs()).filePath("Home.kdbx");
  EXPECT_EQ(std::static_pointer_cast<FileSourceLocal>(source)->file(), path);
  EXPECT_EQ(source->databaseName(), QString("Home"));
  const auto record = fx.bloc->fileForFileSource(*source);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kdbxFile()->meta()->databaseName().get(), QString("Home"));
  // Creating a file stamps the counter like a save does, so a new database starts at 1.
  EXPECT_EQ(record->kdbxFile()->meta()->customData().get(kCounterKey), QString("1"));
  EXPECT_EQ(record->fileContent().digest(), FileContent::digestOf(fx.readFile(path)));
  EXPECT_FALSE(record->kdbxFile()->isDirty());

  const QByteArray bytes = fx.readFile(path);
  EXPECT_TRUE(throwsType<kdbx::KdbxInvalidKeyException>([&] { fx.readBack(bytes, "wrong"); }));
  EXPECT_EQ(fx.readBack(bytes, "s3cret")->rootGroup()->name().get(), QString("Home"));
  kdbx::dbtest::Peer peer;
  peer.write("Home.kdbx", bytes);
  peer.run({"db-info", "-q", peer.path("Home.kdbx")}, "s3cret\n");
  EXPECT_EQ(peer.lastExitCode(), 0);

  // The name is taken now.
  EXPECT_TRUE(throwsType<FileExistsException>([&] { zentrel::test::wait(fx.bloc->createFile("Home", "other")); }));
  EXPECT_EQ(fx.readFile(path), bytes);
  EXPECT_EQ(fx.bloc->openedFiles().length(), 1u);
}

TEST(CreateFileTest, NamesThatAreNoFileNameAreRefused) {
  // Unlike "../evil", these names hold no separator that could be replaced, so they are refused
  // with an error and not turned into another name.
  for (const QString name : {"", ".", ".."}) {
    SCOPED_TRACE(name.toStdString());
    Fixture fx;
    EXPECT_TRUE(throwsType<kdbx::ArgumentError>([&] { zentrel::test::wait(fx.bloc->createFile(name, "pw")); }));
    // Hidden files are included because a name built from "." would start with a dot.
    EXPECT_TRUE(QDir(fx.docs()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
  }
}

// Two saves started back to back write one after the other: the second is
// based on the copy the first wrote, so there is no conflict and the remote
// file holds both edits.
TEST(SaveFileTest, BackToBackSavesWriteOneAfterTheOther) {
  Fixture fx;
  fx.provider->remote = fx.newDatabase("Cloud");
  fx.provider->saveDelayMs = 20;  // the first upload is still running when the second save starts
  auto source = fx.cloudFile("b2b");
  const KdbxOpenedFile record = fx.open(source);
  const auto file = record.kdbxFile();
  // The coroutine refers to its captures through this lambda object, so the lambda needs a name
  // and must live until the wait is over.
  auto run = [&]() -> QCoro::Task<void> {
    addEntry(file, "First");
    auto one = fx.bloc->saveFile(file);
    // Added while the first save is under way. The end of that save must not clear this edit's
    // mark, or the entry would be taken as saved before it was.
    addEntry(file, "Second");
    auto two = fx.bloc->saveFile(file);
    co_await std::move(one);
    co_await std::move(two);
  };
  zentrel::test::wait(run());
  EXPECT_EQ(fx.provider->saves, 2);
  // The remote starts at revision 1 and each accepted save adds one: 1, 2, 3.
  EXPECT_EQ(fx.provider->revision, 3);
  EXPECT_EQ(titles(*fx.readBack(fx.provider->remote)), (QStringList{"First", "Second"}));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(fx.readBack(fx.provider->remote)->meta()->customData().get(kCounterKey), QString("2"));
}

TEST(SaveFileTest, SaveAsNewCloudFile) {
  Fixture fx;
  auto local = fx.localFile("local", fx.newDatabase("Local"));
  const KdbxOpenedFile record = fx.open(local);
  addEntry(record.kdbxFile(), "Up");
  CloudStorageSelectorSaveResult place;
  place.parent = CloudStorageEntity(QStringLiteral("folder"), CloudStorageEntityType::directory);
  place.fileName = QStringLiteral("new.kdbx");
  const KdbxOpenedFile moved = zentrel::test::wait(fx.bloc->saveAsNewFile(record, place, fx.provider));
  EXPECT_EQ(fx.provider->creates, 1);
  EXPECT_EQ(moved.fileSource()->displayPath(), QStringLiteral("/folder/new.kdbx"));
  ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
  EXPECT_EQ(fx.bloc->openedFiles().entries()[0].first->uuid(), moved.fileSource()->uuid());
  // The edit made before the move is part of the created file, so no separate save was needed for
  // it.
  EXPECT_EQ(titles(*fx.readBack(fx.provider->remote)), QStringList{"Up"});
  // Later saves go to the new file, based on the copy created there.
  addEntry(record.kdbxFile(), "Again");
  zentrel::test::wait(fx.bloc->saveFile(record.kdbxFile()));
  // Creating the file left it at revision 1, and this save was accepted on top of that.
  EXPECT_EQ(fx.provider->revision, 2);
  EXPECT_EQ(titles(*fx.readBack(fx.provider->remote)), (QStringList{"Up", "Again"}));
}

// Under a file-size limit (`ulimit -f`, its signal at the default action) a
// save fails with the system's cause; the process lives, the file on disk is
// the one before, no temporary file stays behind and the database stays
// changed, so a save after the limit is lifted writes the edit.
TEST(SaveFileTest, SaveUnderFileSizeLimitFailsAndKeepsFileAndChanges) {
  Fixture fx;
  const QByteArray original = fx.newDatabase("Limited");
  auto source = fx.localFile("limited", original);
  const auto file = fx.open(source).kdbxFile();
  addEntry(file, "Edit");
  // The limit below is 512 bytes; a smaller file could be written in full and the save would not
  // fail.
  ASSERT_GT(original.size(), 512);

  // The default action of this signal ends the process, so the save itself has to keep the signal
  // from doing so. The earlier handler is kept to be put back.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_DFL);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  limit.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  QString error;
  try {
    zentrel::test::wait(fx.bloc->saveFile(file));
  } catch (const FileSystemException& e) {
    error = e.message;
  }
  // Lifted before the checks, since the limit holds for the whole process and would also hit other
  // files it writes.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(error, "Cannot write file: File too large");
  EXPECT_EQ(fx.readFile(fx.path("limited")), original);
  // The pattern has a wildcard on both sides and hidden files are included, so a temporary file
  // named after the database would be found as well.
  EXPECT_EQ(QDir(fx.dir.path()).entryList({"*limited*"}, QDir::Files | QDir::Hidden), QStringList{"limited.kdbx"});
  EXPECT_TRUE(file->isDirty());
  ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);

  zentrel::test::wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("limited")))), QStringList{"Edit"});
}

// A database file nobody may write (mode 0444) is not replaced by a save, for
// root neither: the save fails in words, the file keeps its bytes, mode and
// inode, and the database stays changed. Once the file may be written again,
// the same save writes the edit.
TEST(SaveFileTest, AReadOnlyFileIsNeverReplaced) {
  Fixture fx;
  const QByteArray original = fx.newDatabase("Locked");
  auto source = fx.localFile("locked", original);
  const auto file = fx.open(source).kdbxFile();
  addEntry(file, "Edit");
  // The system calls below take the path as bytes in the file system's encoding, not as a QString.
  const QByteArray path = QFile::encodeName(fx.path("locked"));
  ASSERT_EQ(::chmod(path.constData(), 0444), 0);
  // Keeps the inode from before the save. Writing a new file and renaming it over the old one
  // would give another inode even if bytes and mode were the same.
  struct stat before {};
  ASSERT_EQ(::stat(path.constData(), &before), 0);

  QString words;
  try {
    zentrel::test::wait(fx.bloc->saveFile(file));
  } catch (const FileSystemException& e) {
    words = e.userText();
  }
  EXPECT_EQ(words, "The file is read-only. Nothing was written to \"" + fx.path("locked") + "\".");
  EXPECT_EQ(fx.readFile(fx.path("locked")), original);
  struct stat after {};
  ASSERT_EQ(::stat(path.constData(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The mask cuts off the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  EXPECT_TRUE(file->isDirty());
  EXPECT_EQ(QDir(fx.dir.path()).entryList({"*locked*"}, QDir::Files | QDir::Hidden), QStringList{"locked.kdbx"});

  // Giving back write permission is the only change made; the edit was kept in memory, so
  // repeating the save is enough.
  ASSERT_EQ(::chmod(path.constData(), 0600), 0);
  zentrel::test::wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("locked")))), QStringList{"Edit"});
}
