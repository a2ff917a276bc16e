// A local database changed by another program while it is open here: the next
// save is refused with a storage conflict and writes nothing, the user's
// reload merges both sides, and the save after it keeps both. keepassxc-cli is
// the other program.

#include <gtest/gtest.h>

#include <chrono>

#include <QFileInfo>

#include "../registry/registry_test_support.h"
#include "kdbx/utils/clock.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

const QString kConflictText = QStringLiteral(
    "The file was changed by another program since it was opened here. Reload it to merge both, then save again.");

std::vector<ReloadStatus> reloadAll(Fixture& fx, const KdbxOpenedFile& record) {
  auto run = [](KdbxBloc* bloc, KdbxOpenedFile r) -> QCoro::Task<std::vector<ReloadStatus>> {
    std::vector<ReloadStatus> out;
    auto gen = bloc->reload(r);
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) out.push_back(*it);
    co_return out;
  };
  return zentrel::test::wait(run(fx.bloc.get(), record));
}

std::shared_ptr<kdbx::KdbxEntry> entryTitled(kdbx::KdbxFile& file, const QString& title) {
  for (const auto& e : file.rootGroup()->getAllEntries()) {
    const auto v = e->getString(kdbx::KdbxKeyCommon::title());
    if (v && v->getText() == title) return e;
  }
  return nullptr;
}

// The save's conflict details, or "" when it raised none.
QString saveConflict(Fixture& fx, const std::shared_ptr<kdbx::KdbxFile>& file) {
  try {
    zentrel::test::wait(fx.bloc->saveFile(file));
  } catch (const StorageConflictException& e) {
    return e.details;
  }
  return QString();
}

}  // namespace

TEST(OutsideChangeTest, KeepassxcChangesAreNeverOverwrittenAndReloadKeepsBothSides) {
  Fixture fx;
  kdbx::dbtest::Peer peer;
  auto created = fx.format().create(password("pw"), "Shared");
  kdbx::dbtest::useAesKdf(created->header(), 100);
  addEntry(created, "Mail");
  addEntry(created, "Bank");
  // Made an hour ago: the other program's edit is the later one (the format
  // keeps whole seconds).
  for (const auto& e : created->rootGroup()->getAllEntries()) {
    e->times().lastModificationTime().set(kdbx::Clock::utcNow() - std::chrono::hours(1));
  }
  auto source = fx.localFile("db", zentrel::test::wait(fx.format().save(created)));
  const QString path = fx.path("db");
  const KdbxOpenedFile record = fx.open(source);
  const auto file = record.kdbxFile();

  // Another program edits one entry and adds one while the database is open here.
  peer.run({"edit", "-q", "-u", "their-user", path, "Mail"}, "pw\n");
  peer.run({"add", "-q", "-u", "added-there", path, "Shop"}, "pw\n");
  const QByteArray theirs = fx.readFile(path);
  // Here an entry is changed.
  entryTitled(*file, "Bank")->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create("our-user"));
  ASSERT_TRUE(file->isDirty());

  EXPECT_EQ(saveConflict(fx, file), kConflictText);
  EXPECT_EQ(fx.readFile(path), theirs) << "nothing written";
  EXPECT_TRUE(file->isDirty()) << "the change here is still unsaved";
  EXPECT_EQ(entryTitled(*file, "Bank")->getString(kdbx::KdbxKeyCommon::userName())->getText(), "our-user");
  EXPECT_EQ(saveConflict(fx, file), kConflictText) << "refused until reloaded";

  EXPECT_EQ(reloadAll(fx, record),
            (std::vector<ReloadStatus>{ReloadStatus::downloading, ReloadStatus::decrypting, ReloadStatus::merged}));
  zentrel::test::wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());

  // Both sides are in the file, as the other program reads it.
  const QByteArray exported = peer.run({"export", "-q", "-f", "csv", path}, "pw\n");
  EXPECT_TRUE(exported.contains("\"Mail\",\"their-user\"")) << exported.toStdString();
  EXPECT_TRUE(exported.contains("\"Shop\",\"added-there\"")) << exported.toStdString();
  EXPECT_TRUE(exported.contains("\"Bank\",\"our-user\"")) << exported.toStdString();

  // A change made there after this save is refused again.
  peer.run({"add", "-q", path, "Later"}, "pw\n");
  addEntry(file, "Ours again");
  EXPECT_EQ(saveConflict(fx, file), kConflictText);
  EXPECT_TRUE(peer.run({"ls", "-q", path}, "pw\n").contains("Later"));
}

TEST(OutsideChangeTest, SavesWithoutAnOutsideChangeWriteOneAfterAnother) {
  Fixture fx;
  auto source = fx.localFile("db", fx.newDatabase("Mine"));
  const auto file = fx.open(source).kdbxFile();
  for (const QString title : {"One", "Two", "Three"}) {
    addEntry(file, title);
    zentrel::test::wait(fx.bloc->saveFile(file));
  }
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("db")))), (QStringList{"One", "Two", "Three"}));
}

// Deleted since it was opened: the save says so in words and writes
// nothing; the edit stays unsaved, and Save As to the same path writes it.
TEST(OutsideChangeTest, ADeletedFileIsToldAndSaveAsWritesItAnew) {
  Fixture fx;
  auto source = fx.localFile("db", fx.newDatabase("Gone"));
  const KdbxOpenedFile record = fx.open(source);
  const auto file = record.kdbxFile();
  ASSERT_TRUE(QFile::remove(fx.path("db")));
  addEntry(file, "Kept");
  QString words;
  try {
    zentrel::test::wait(fx.bloc->saveFile(file));
  } catch (const FileSystemException& e) {
    words = e.userText();
  }
  EXPECT_TRUE(words.startsWith(QStringLiteral("The file \"") + fx.path("db") +
                               QStringLiteral("\" no longer exists: it was moved, renamed or deleted")))
      << words.toStdString();
  EXPECT_FALSE(QFileInfo::exists(fx.path("db")));
  EXPECT_TRUE(file->isDirty());
  auto chosen = std::make_shared<FileSourceLocal>(fx.path("db"), QStringLiteral("chosen-again"));
  zentrel::test::wait(fx.bloc->saveAs(record, chosen));
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("db")))), QStringList{"Kept"});
}

TEST(OutsideChangeTest, SaveAsOverAnExistingFileComparesNothing) {
  Fixture fx;
  auto source = fx.localFile("db", fx.newDatabase("Mine"));
  const KdbxOpenedFile record = fx.open(source);
  // The user chose to replace a file that is already there.
  auto chosen = fx.localFile("chosen", fx.newDatabase("Other"));
  addEntry(record.kdbxFile(), "Moved");
  const KdbxOpenedFile moved = zentrel::test::wait(fx.bloc->saveAs(record, chosen));
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("chosen")))), QStringList{"Moved"});
  // The next save there is based on the copy just written.
  addEntry(moved.kdbxFile(), "Next");
  zentrel::test::wait(fx.bloc->saveFile(moved.kdbxFile()));
  EXPECT_EQ(titles(*fx.readBack(fx.readFile(fx.path("chosen")))), (QStringList{"Moved", "Next"}));
}
