/*
 * Opens databases through the registry and checks what it holds afterwards: which source maps to
 * which database, in what order, and what reached the settings store. Tests share a fixture that
 * supplies the registry, local files and a cloud provider whose remote bytes and revision a test
 * can set. An opening is an asynchronous generator that may yield a cached copy first and the
 * downloaded copy later, so several tests step it by hand to act between the two. Others cover
 * refused duplicates, save conflicts, save-as and a password carried in a web address.
 * Asynchronous calls are driven to their end by a blocking wait.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/storage/file_source_url.h"
#include "fake_http_server.h"
#include "log_capture.h"
#include "registry_test_support.h"

using namespace zentrel;
using namespace zentrel::registrytest;

// Defaults are handed out in opening order until four are used; the fifth file (i = 4) gets no
// colour instead of starting over at the first.
TEST(KdbxBlocTest, LocalFilesGetDefaultColorsInOrder) {
  Fixture fx;
  EXPECT_TRUE(fx.bloc->openedFilesChanged().value().isEmpty());
  const std::vector<std::optional<quint32>> expected = {0xFF009688, 0xFFFF9800, 0xFF607D8B, 0xFF673AB7,
                                                        std::nullopt};
  for (int i = 0; i < 5; ++i) {
    // Every pass creates a new database, because a second source holding an already opened one
    // would be refused.
    auto source = fx.localFile(QString("db%1").arg(i), fx.newDatabase(QString("Db %1").arg(i)));
    auto results = fx.openAll(source);
    ASSERT_EQ(results.size(), 1u);
    const auto& code = results[0].kdbxOpenedFile.openedFile()->colorCode();
    if (expected[i]) {
      ASSERT_TRUE(code.has_value()) << i;
      EXPECT_EQ(static_cast<quint32>(*code), *expected[i]) << i;
    } else {
      EXPECT_FALSE(code.has_value()) << i;
    }
  }
  EXPECT_EQ(fx.bloc->openedFiles().length(), 5u);
}

// Both failures must leave the registry and the stored list of previous files empty, so a file is
// recorded only after it was read successfully.
TEST(KdbxBlocTest, ReadErrorsAreTypedAndRegisterNothing) {
  Fixture fx;
  auto source = fx.localFile("a", fx.newDatabase("A"));
  EXPECT_TRUE(throwsType<kdbx::KdbxInvalidKeyException>([&] { fx.openAll(source, "wrong"); }));
  QByteArray corrupt = fx.newDatabase("B");
  corrupt.truncate(corrupt.size() / 2);
  auto bad = fx.localFile("b", corrupt);
  // The exception is caught by hand because its message matters here as well as its type; the
  // helper used above checks the type alone.
  try {
    fx.openAll(bad);
    ADD_FAILURE() << "no exception";
  } catch (const kdbx::KdbxCorruptedFileException& e) {
    // The read's own error, saying what is wrong (found before any key is
    // derived).
    EXPECT_EQ(e.message, QStringLiteral("The file ends inside a block."));
  }
  EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
  EXPECT_TRUE(zentrel::test::wait(fx.appData->store().load()).previousFiles().empty());
}

// Two sources with different uuids hold identical bytes. The clash is therefore found by the
// database itself, whose root group uuid the error text reports, and not by the source.
TEST(KdbxBlocTest, SameDatabaseFromAnotherSourceIsRefused) {
  Fixture fx;
  const QByteArray bytes = fx.newDatabase("Shared");
  auto first = fx.localFile("one", bytes);
  auto second = fx.localFile("two", bytes);
  fx.openAll(first);
  // Taken after the first opening, so the comparison below shows that the refused one neither
  // added a record nor altered the existing one.
  const auto recordsBefore = zentrel::test::wait(fx.appData->store().load()).previousFiles();
  try {
    fx.openAll(second);
    ADD_FAILURE() << "no exception";
  } catch (const FileAlreadyOpenException& e) {
    EXPECT_EQ(e.newFileSource()->uuid(), second->uuid());
    EXPECT_EQ(e.openFileSource()->uuid(), first->uuid());
    const QString text = QString::fromUtf8(e.what());
    EXPECT_EQ(text, "FileAlreadyOpenException{{newFileSource: " + second->toString() +
                        ", openFileSource: " + first->toString() + ", uuid: " +
                        e.kdbxFile()->rootGroup()->uuid().uuid() + ", databaseName: Shared}}");
  }
  EXPECT_EQ(zentrel::test::wait(fx.appData->store().load()).previousFiles(), recordsBefore);
  EXPECT_EQ(fx.bloc->openedFiles().length(), 1u);
  // The same source again replaces its record.
  auto again = fx.openAll(first);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
  // Compares the objects, not their contents: the registry must hold the database read by the
  // second opening, not the one from the first.
  EXPECT_EQ(fx.bloc->openedFiles().values()[0].kdbxFile(), again[0].kdbxOpenedFile.kdbxFile());
}

// The download still takes place, as the load count of 1 shows, but bytes equal to the cached ones
// yield no second result.
TEST(KdbxBlocTest, CloudCacheEqualToDownloadGivesOneResult) {
  Fixture fx;
  ScopedLogCapture logs;
  const QByteArray a = fx.newDatabase("Cloud");
  fx.provider->remote = a;
  auto source = fx.cloudFile("c1");
  FileMetadata rev1;
  rev1.insert("rev", 1);
  // Seeding the cache lets the opening yield a result before it asks the provider.
  zentrel::test::wait(source->writeCache(FileContent(a, rev1, FileContentSource::cache)));
  auto results = fx.openAll(source);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].fileContent.source(), FileContentSource::cache);
  EXPECT_EQ(fx.provider->loads, 1);
  EXPECT_EQ(logs.find("kdbx_bloc", LogLevel::FINER, source->toString() + ": No changes detected. Nothing to do.")
                .size(),
            1u);
}

// Three files fix the positions: one opened before, the cloud file, and one opened between its two
// results. Replacing in place keeps the cloud file at index 1; removing and appending it would put
// it at index 2, behind the later file.
TEST(KdbxBlocTest, DifferingDownloadReplacesRecordInPlace) {
  Fixture fx;
  auto before = fx.localFile("before", fx.newDatabase("Before"));
  fx.openAll(before);
  auto source = fx.cloudFile("c2");
  const QByteArray b = fx.newDatabase("Cloud2");
  FileMetadata rev1;
  rev1.insert("rev", 1);
  zentrel::test::wait(source->writeCache(FileContent(b, rev1, FileContentSource::cache)));
  fx.provider->remote = fx.withEntry(b, "Remote");  // same database, changed elsewhere
  auto after = fx.localFile("after", fx.newDatabase("After"));

  std::vector<OpenFileResult> results;
  auto run = [&]() -> QCoro::Task<void> {
    // The generator is advanced by hand, so the opening rests after its cached result while the
    // other database is registered.
    auto gen = fx.bloc->openFile(source, password("pw"));
    auto it = co_await gen.begin();
    results.push_back(*it);
    // Another database opened meanwhile goes after it.
    auto opening = Fixture::openAllTask(fx.bloc.get(), after, password("pw"));
    co_await std::move(opening);
    // The loop starts by advancing, since the result at the current position was stored above.
    for (co_await ++it; it != gen.end(); co_await ++it) results.push_back(*it);
  };
  zentrel::test::wait(run());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].fileContent.source(), FileContentSource::cache);
  EXPECT_EQ(results[1].fileContent.source(), FileContentSource::origin);
  const auto entries = fx.bloc->openedFiles().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].first->uuid(), source->uuid());
  EXPECT_EQ(entries[1].second.kdbxFile(), results[1].kdbxOpenedFile.kdbxFile());
  EXPECT_EQ(titles(*entries[1].second.kdbxFile()), QStringList{"Remote"});
  EXPECT_EQ(entries[2].first->uuid(), after->uuid());
}

// Edits made before the fresher copy arrives, and edits made while it is being
// decrypted: the edited database stays, and its save is based on the copy it
// was read from, so the remote change raises a conflict.
TEST(KdbxBlocTest, EditedDatabaseSurvivesFresherCopyAndItsSaveConflicts) {
  // Both passes expect the same outcome; they differ in when the local entry is added relative to
  // the check for edits.
  for (const bool duringDecryption : {false, true}) {
    SCOPED_TRACE(duringDecryption ? "edit while decrypting" : "edit before the download");
    Fixture fx;
    const QByteArray a = fx.newDatabase("Edit");
    auto source = fx.cloudFile("e1");
    FileMetadata rev1;
    rev1.insert("rev", 1);
    zentrel::test::wait(source->writeCache(FileContent(a, rev1, FileContentSource::cache)));
    fx.provider->remote = fx.withEntry(a, "Remote");
    // The cache was written as revision 1, so the two copies can be told apart by their metadata
    // later on.
    fx.provider->revision = 2;

    std::shared_ptr<kdbx::KdbxFile> opened;
    QString error;
    std::shared_ptr<LogHook> hook;
    auto run = [&]() -> QCoro::Task<void> {
      auto gen = fx.bloc->openFile(source, password("pw"));
      auto it = co_await gen.begin();
      opened = (*it).kdbxOpenedFile.kdbxFile();
      if (duringDecryption) {
        // The second read starts after the check for edits has passed.
        hook = LogHook::install("kdbx_bloc", "reading kdbx file", 1, [&] { addEntry(opened, "Local"); });
      } else {
        addEntry(opened, "Local");
      }
      try {
        // The error surfaces on the second step, after the cached database was already handed out.
        // It is kept as text so that the checks can run outside the coroutine.
        co_await ++it;
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
      }
    };
    zentrel::test::wait(run());
    if (hook) {
      // Without this check, a hook that never ran would leave the pass testing no edit at all.
      EXPECT_TRUE(hook->fired());
      // The callback refers to a local of this pass by reference, so it has to go before that
      // local does.
      hook->remove();
    }
    EXPECT_EQ(error, "File was changed locally while loading new file from remote storage.");
    auto record = fx.bloc->fileForFileSource(*source);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->kdbxFile(), opened);
    EXPECT_EQ(titles(*opened), QStringList{"Local"});
    EXPECT_TRUE(opened->isDirty());
    // The source's memory copy is the remote revision 2 now.
    ASSERT_TRUE(source->lastContent().has_value());
    EXPECT_EQ(source->lastContent()->metadata()->value("rev").toInt(), 2);
    // The database was read from revision 1 while the provider stands at 2. Basing the save on the
    // source's memory copy would hide the difference and overwrite the remote entry.
    EXPECT_TRUE(throwsType<StorageConflictException>([&] { zentrel::test::wait(fx.bloc->saveFile(opened)); }));
    EXPECT_EQ(fx.provider->revision, 2);
    EXPECT_TRUE(opened->isDirty());
  }
}

// A write with explicit previous metadata uses it instead of the memory copy's,
// and keeps what was written as the memory copy.
TEST(FileSourceWriteTest, ContentWriteWithPreviousMetadata) {
  Fixture fx;
  fx.provider->remote = "r1";
  auto source = fx.cloudFile("w1");
  zentrel::test::wait(drain(source->content()));  // memory copy: rev 1
  FileMetadata stale;
  // The provider is at revision 1, so 0 must be refused even though the memory copy's own metadata
  // would match. The refused write leaves that copy as it was.
  stale.insert("rev", 0);
  EXPECT_TRUE(throwsType<StorageConflictException>(
      [&] { zentrel::test::wait(source->contentWrite("x", stale)); }));
  EXPECT_EQ(source->lastContent()->content(), QByteArray("r1"));

  FileMetadata current;
  current.insert("rev", 1);
  const FileContent written = zentrel::test::wait(source->contentWrite("r2", current));
  EXPECT_EQ(written.content(), QByteArray("r2"));
  EXPECT_EQ(written.metadata()->value("rev").toInt(), 2);
  EXPECT_EQ(written.source(), FileContentSource::memoryCache);
  EXPECT_EQ(*source->lastContent(), written);
  EXPECT_EQ(fx.provider->remote, QByteArray("r2"));
}

TEST(KdbxBlocTest, OpenedFilesTextNamesEachSourceWithItsDatabase) {
  Fixture fx;
  auto a = fx.localFile("a", fx.newDatabase("Db A"));
  auto b = fx.localFile("b", fx.newDatabase("Db B"));
  fx.openAll(a);
  fx.openAll(b);
  EXPECT_EQ(fx.bloc->openedFiles().toString(),
            "{" + a->toString() + ": Db A, " + b->toString() + ": Db B}");
}

// The (source, database) pairs and the index from database to record follow
// every published value: opening, save-as (moves to the end) and closing.
TEST(KdbxBlocTest, SourcesAndRecordIndexFollowOpenSaveAsAndClose) {
  Fixture fx;
  EXPECT_TRUE(fx.bloc->openedFilesWithSources().empty());
  auto a = fx.localFile("a", fx.newDatabase("A"));
  auto b = fx.localFile("b", fx.newDatabase("B"));
  const auto fileA = fx.open(a).kdbxFile();
  const auto fileB = fx.open(b).kdbxFile();

  // Reduces the pairs to a uuid and a raw pointer for comparison. The pointers stay valid after
  // closing because the test holds both databases itself.
  const auto pairsOf = [&] {
    std::vector<std::pair<QString, const kdbx::KdbxFile*>> out;
    for (const auto& [source, file] : fx.bloc->openedFilesWithSources()) out.emplace_back(source->uuid(), file.get());
    return out;
  };
  using Pairs = std::vector<std::pair<QString, const kdbx::KdbxFile*>>;
  EXPECT_EQ(pairsOf(), (Pairs{{a->uuid(), fileA.get()}, {b->uuid(), fileB.get()}}));
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*fileA).fileSource()->uuid(), a->uuid());
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*fileB).openedFile()->name(), "B");

  auto moved = std::make_shared<FileSourceLocal>(fx.path("a-moved"), AppDataBloc::createUuid());
  // The same database object moves to a new source: its old uuid disappears, and the order changes
  // from A, B to B, A.
  zentrel::test::wait(fx.bloc->saveAs(fx.bloc->fileForKdbxFile(*fileA), moved));
  EXPECT_EQ(pairsOf(), (Pairs{{b->uuid(), fileB.get()}, {moved->uuid(), fileA.get()}}));
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*fileA).fileSource()->uuid(), moved->uuid());

  zentrel::test::wait(fx.bloc->close(fileB));
  EXPECT_EQ(pairsOf(), (Pairs{{moved->uuid(), fileA.get()}}));
  // The closed database is still alive here, so the lookup fails because its index entry is gone.
  EXPECT_EQ(errorText([&] { fx.bloc->fileForKdbxFile(*fileB); }), "Missing file source for kdbxFile.");
}

// An address with a password, served by a local server: the password reaches
// no log record, no error text and not the settings file (mode 0600); it is
// kept in the credential store, so quick unlock at the next start opens the
// address with it again.
TEST(KdbxBlocTest, UrlPasswordStaysOutOfLogsErrorsAndSettings) {
  Fixture fx;
  zentrel::test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const QByteArray database = fx.newDatabase("Remote");
  server.on("GET", "/db.kdbx", [&](const zentrel::test::HttpRequest&) {
    zentrel::test::HttpResponse response;
    response.body = database;
    return response;
  });
  // Two different failures follow: an HTTP error answer and a connection dropped without one. Each
  // takes its own route to an error text that could carry the address.
  server.on("GET", "/gone.kdbx", [](const zentrel::test::HttpRequest&) {
    return zentrel::test::HttpResponse::text(404, "no such file");
  });
  server.on("GET", "/dropped.kdbx", [](const zentrel::test::HttpRequest&) {
    zentrel::test::HttpResponse response;
    response.drop = true;
    return response;
  });
  const auto address = [&](const QString& path) {
    QUrl url = server.baseUrl();
    url.setUserName("u");
    url.setPassword("secret");
    url.setPath(path);
    return url;
  };

  // Capturing starts before the first opening, so records from the successful, failing and
  // reopened addresses are all searched.
  zentrel::test::ScopedLogCapture logs;
  auto source = std::make_shared<FileSourceUrl>(address("/db.kdbx"), AppDataBloc::createUuid());
  const KdbxOpenedFile record = fx.open(source, "pw", true);
  EXPECT_EQ(record.openedFile()->name(), "Remote");
  QStringList errors;
  for (const QString path : {"/gone.kdbx", "/dropped.kdbx"}) {
    const auto failing = std::make_shared<FileSourceUrl>(address(path), AppDataBloc::createUuid());
    errors << errorText([&] { fx.openAll(failing); });
  }
  EXPECT_TRUE(errors[0].contains("404")) << errors[0].toStdString();
  EXPECT_FALSE(errors[1].isEmpty());

  // The next start: quick unlock turns the record back into the address with its password.
  auto next = fx.newBloc();
  EXPECT_EQ(zentrel::test::wait(next->reopenQuickUnlock()), 1);
  ASSERT_EQ(next->openedFiles().length(), 1u);
  const auto reopened = std::dynamic_pointer_cast<FileSourceUrl>(next->openedFiles().entries()[0].first);
  ASSERT_TRUE(reopened);
  // The comparison includes user name and password, which the settings file must not contain, as
  // checked below.
  EXPECT_EQ(reopened->url(), address("/db.kdbx"));

  for (const QString& error : errors) EXPECT_FALSE(error.contains("secret")) << error.toStdString();
  QString printed;
  for (const auto& r : logs.capture().records()) printed += formatLogRecord(r) + '\n';
  // Guards the next check, which would also pass if the detailed records had not been captured.
  EXPECT_TRUE(printed.contains("openedFile: ")) << "the FINEST record line is captured";
  EXPECT_FALSE(printed.contains("secret")) << printed.toStdString();
  const QString settings = fx.dir.path() + "/settings/AppData.json";
  const QByteArray stored = fx.readFile(settings);
  // Shows that the address was stored, so the missing password is not due to a missing record.
  EXPECT_TRUE(stored.contains("/db.kdbx"));
  EXPECT_FALSE(stored.contains("secret"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(settings).constData(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 means read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
