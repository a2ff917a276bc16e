// The owner of a database's pages follows what the registry does with the
// database: it closes (once) when the database is closed, locked or closed
// with all others (before the databases are disposed), tells when a save
// runs and how it ended, and tells its pages when a reload merged another
// copy into the database.

#include <gtest/gtest.h>

#include <QDir>

#include "../registry/registry_test_support.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/storage/file_source_local.h"
#include "base/async.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

// Each test opens databases through the registry, asks it for the pages object of one of them and
// hooks its signals up to a counter or a list before it triggers a close, a save or a reload.
// Afterwards it compares what was signalled with what the object's state queries answer. The
// registry's calls are coroutines: a test either waits for them to the end or holds the task for a
// while to look at the state in between.
TEST(FilePagesTest, ClosesOnceWithItsDatabase) {
  for (const char* how : {"close", "closeAllFiles", "lock"}) {
    SCOPED_TRACE(how);
    Fixture fx;
    const auto file = fx.open(fx.localFile("a", fx.newDatabase("A"))).kdbxFile();
    const auto other = fx.open(fx.localFile("b", fx.newDatabase("B"))).kdbxFile();
    const auto pages = fx.bloc->pagesOf(*file);
    ASSERT_TRUE(pages->isOpen());
    EXPECT_EQ(pages->file(), file);
    EXPECT_EQ(fx.bloc->pagesOf(*file), pages) << "one owner per database";
    int closed = 0;
    // Starts as true so that the check below also fails when the signal never comes. The handler
    // has to read the state itself: by the time the wait returns, the database may be disposed
    // already.
    bool disposedWhenTold = true;
    QObject::connect(pages.get(), &KdbxFilePages::closed, pages.get(), [&]() {
      ++closed;
      disposedWhenTold = file->isDisposed();
    });
    if (QLatin1String(how) == QLatin1String("close")) {
      zentrel::test::wait(fx.bloc->close(file));
      EXPECT_TRUE(fx.bloc->pagesOf(*other)->isOpen()) << "the other database's pages stay";
    } else {
      // The argument is true for "closeAllFiles" and false for "lock", so one call covers both
      // ways to close everything.
      zentrel::test::wait(fx.bloc->closeAllFiles(QLatin1String(how) == QLatin1String("closeAllFiles")));
      EXPECT_FALSE(fx.bloc->pagesOf(*other)->isOpen());
    }
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(disposedWhenTold) << "the pages go while the database can still be read";
    EXPECT_FALSE(pages->isOpen());
    // The test still holds the pages object, so it outlives the closing; it answers with null
    // instead of handing out the closed database.
    EXPECT_EQ(pages->file(), nullptr);
    EXPECT_FALSE(fx.bloc->pagesOf(*file)->isOpen()) << "a closed database has no open owner";
  }
}

TEST(FilePagesTest, TellsWhileASaveRunsAndHowItEnded) {
  Fixture fx;
  const auto source = fx.localFile("saved", fx.newDatabase("Saved"));
  const auto file = fx.open(source).kdbxFile();
  const auto pages = fx.bloc->pagesOf(*file);
  std::vector<bool> ended;
  QObject::connect(pages.get(), &KdbxFilePages::saveEnded, pages.get(), [&](bool ok) { ended.push_back(ok); });
  addEntry(file, "One");
  auto saving = fx.bloc->saveFile(file);
  // The task has been started but not waited for. The saving state must be set before the
  // coroutine first suspends, or a page asking right after the call would see no save.
  EXPECT_TRUE(pages->isSaving()) << "from the start of the save";
  zentrel::test::wait(std::move(saving));
  EXPECT_FALSE(pages->isSaving());
  EXPECT_FALSE(pages->showsSaving());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0]);
  EXPECT_FALSE(pages->lastSaveFailed());

  // Two saves back to back: saving until the second ended.
  addEntry(file, "Two");
  // Both tasks exist before either is waited for, so the two saves overlap. The end of the first
  // must not reset the saving state that the second still needs.
  auto first = fx.bloc->saveFile(file);
  auto second = fx.bloc->saveFile(file);
  zentrel::test::wait(std::move(first));
  EXPECT_TRUE(pages->isSaving()) << "the second still runs";
  zentrel::test::wait(std::move(second));
  EXPECT_FALSE(pages->isSaving());

  // A save whose folder is gone fails: told, and the database keeps its edit.
  addEntry(file, "Three");
  const QString path = std::static_pointer_cast<FileSourceLocal>(source)->file();
  const QString moved = path + QStringLiteral(".dir");
  // Creates the folder under a spare name with a child in it, so that it is not empty. The file
  // has to be removed before the rename, since its name must be free for the folder to take.
  ASSERT_TRUE(QDir().mkpath(moved + QStringLiteral("/x")));
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QDir().rename(moved, path));  // a folder where the file was
  // Drops the results of the earlier saves, so the size of 1 below counts the failing save alone.
  ended.clear();
  EXPECT_ANY_THROW(zentrel::test::wait(fx.bloc->saveFile(file)));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0]);
  EXPECT_TRUE(pages->lastSaveFailed());
  EXPECT_FALSE(pages->isSaving());
  EXPECT_TRUE(file->isDirty());
}

TEST(FilePagesTest, ShowsASaveThatRunsLongerThanHalfASecond) {
  Fixture fx;
  fx.provider->remote = fx.newDatabase("Slow");
  const auto file = fx.open(fx.cloudFile(AppDataBloc::createUuid())).kdbxFile();
  const auto pages = fx.bloc->pagesOf(*file);
  addEntry(file, "Slow");
  // Far longer than the half second after which a save is shown, so the shown state lasts about a
  // second and the polling below can catch it.
  fx.provider->saveDelayMs = 1500;
  int changed = 0;
  // Connected before the save starts; otherwise the first of the three changes would be missed.
  QObject::connect(pages.get(), &KdbxFilePages::savingChanged, pages.get(), [&]() { ++changed; });
  auto saving = fx.bloc->saveFile(file);
  EXPECT_FALSE(pages->showsSaving()) << "not at once";
  ASSERT_TRUE(zentrel::test::waitUntil([&]() { return pages->showsSaving(); }, 5000));
  EXPECT_TRUE(pages->isSaving());
  zentrel::test::wait(std::move(saving));
  EXPECT_FALSE(pages->showsSaving());
  // The end counts once although it takes back both states, saving and shown.
  EXPECT_EQ(changed, 3) << "started, shown, ended";
}

TEST(FilePagesTest, ToldWhenAReloadMerged) {
  Fixture fx;
  const QByteArray original = fx.newDatabase("Cloud");
  fx.provider->remote = original;
  const KdbxOpenedFile record = fx.open(fx.cloudFile(AppDataBloc::createUuid()));
  const auto pages = fx.bloc->pagesOf(*record.kdbxFile());
  int reloaded = 0;
  QObject::connect(pages.get(), &KdbxFilePages::reloaded, pages.get(), [&]() { ++reloaded; });
  const auto drain = [&]() {
    // The reload is a stream that advances as it is read, so it must be drained for a merge to
    // happen. The generator is passed as a parameter and not captured, which keeps it in the
    // coroutine's own frame while it is suspended.
    zentrel::test::wait([](QCoro::AsyncGenerator<ReloadStatus> gen) -> QCoro::Task<void> {
      for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      }
    }(fx.bloc->reload(record)));
  };
  drain();
  EXPECT_EQ(reloaded, 0) << "nothing merged: the source did not change";
  // Built from the original bytes and not from a new database, so that both copies are versions of
  // the same database and can be merged.
  fx.provider->remote = fx.withEntry(original, "Remote");
  fx.provider->revision = 2;
  drain();
  EXPECT_EQ(reloaded, 1);
}

}  // namespace
