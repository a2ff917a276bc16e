// Creating a database, and saving one as a new file, into a folder whose
// disk stops answering (a FUSE file system of the test's own whose calls
// wait), in a real window: the window paints on while the disk is asked,
// the words say that the disk does not answer, and nothing is lost (the
// typed name and password stay, the database keeps its changes and its
// place, Save As elsewhere writes them); once the disk answers again nothing
// half-made is left there.

#include <chrono>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/screen_task.h"
#include "app/utils/file_dialogs.h"
#include "base/zentrel_platform.h"
#include "qt_printers.h"
#include "stall_fs.h"
#include "../../support/keepassxc_cli.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::longestGapUntil;
using test::ResumeAtEnd;
using test::waitUntil;

struct SaveBound {
  explicit SaveBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~SaveBound() { FileSourceLocal::setSaveBound(std::nullopt); }
};

// The documents folder (where new databases go) on the test's disk.
class DocumentsOn : public testing::TempPathUtils {
 public:
  explicit DocumentsOn(QString documents) : _documents(std::move(documents)) {}
  QCoro::Task<QString> getAppDocDirectory(bool) override {
    const QString dir = _documents;
    co_return dir;
  }

 private:
  QString _documents;
};

QString labelText(QDialog* d, const char* name) {
  auto* l = d ? d->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  return l ? l->text() : QString();
}

QStringList entriesOf(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// A new database whose documents folder does not answer: the create screen
// paints on, says so in words with OK alone, keeps what was typed and creates
// nothing; once the disk answers, the same name is created.
TEST(StalledFolder, CreatingADatabaseThereIsGivenUpInWordsAndKeepsWhatWasTyped) {
  test::UnhandledErrors unhandled;
  registrytest::Fixture fx;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::milliseconds(1500));
  ResumeAtEnd resumeAtEnd{fs};
  const QString documents = fs.mountPoint() + QStringLiteral("/Documents");
  PathUtils::Override paths(std::make_shared<DocumentsOn>(documents));
  std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
  frame_test::NavigatorWindow window([&](Scope& s) { s.provide<KdbxBloc>(bloc); });
  window.navigator->push(CreateFile::route());
  processEvents();
  auto* screen = qobject_cast<CreateFile*>(window.navigator->currentRoute()->widget());
  ASSERT_NE(screen, nullptr);
  auto* name = screen->findChild<QLineEdit*>(QStringLiteral("databaseName"));
  auto* password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_TRUE(name && password);
  name->setFocus();
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(name, QStringLiteral("Home"));
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("correct horse battery"));

  fs.stall(15000);
  QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("createDatabase")), Qt::LeftButton);
  const auto told = [&]() { return window.topDialog() && window.navigator->routeNames().last() == "/dialog/alert/error"; };
  const qint64 gap = longestGapUntil(told, 20000);
  ASSERT_TRUE(told()) << window.navigator->routeNames().join(',').toStdString();
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  EXPECT_GT(fs.waiting(), 0) << "the create never reached the disk";
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  QDialog* alert = window.topDialog();
  EXPECT_EQ(labelText(alert, "content"), QStringLiteral("The disk that holds the folder \"") + documents +
                                             QStringLiteral("\" does not answer. The new database was not created "
                                                            "there."));
  auto* ok = alert->findChild<QAbstractButton*>(QStringLiteral("ok"));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(alert->findChildren<QPushButton*>().size(), 1) << "OK alone";
  QTest::mouseClick(ok, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  EXPECT_EQ(window.navigator->routeNames(), (QStringList{"/home", "/createFile"}));
  EXPECT_EQ(name->text(), QStringLiteral("Home"));
  EXPECT_EQ(password->text(), QStringLiteral("correct horse battery"));
  EXPECT_TRUE(bloc->openedFilesKdbx().empty());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // The disk answers: what it was asked meanwhile ends, nothing is left in
  // the way, and the database is created there.
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
  EXPECT_FALSE(fs.overstayed());
  const FileSourcePtr created = test::wait(bloc->createFile(QStringLiteral("Home"), QStringLiteral("pw")));
  EXPECT_EQ(std::static_pointer_cast<FileSourceLocal>(created)->file(), documents + QStringLiteral("/Home.kdbx"));
  EXPECT_TRUE(bloc->fileForFileSource(*created).has_value());
}

// A new database saved as a new file into a folder whose disk does not
// answer: the manage screen paints on and says so in words; the database
// keeps its changes and its place; Save As to a folder that answers writes
// them; and nothing of the save given up reaches the silent folder.
TEST(StalledFolder, SaveAsThereIsGivenUpInWordsAndTheEditIsKeptForSaveAsElsewhere) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  test::UnhandledErrors unhandled;
  registrytest::Fixture fx;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::milliseconds(1500));
  ResumeAtEnd resumeAtEnd{fs};
  std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
  const FileSourcePtr created = test::wait(bloc->createFile(QStringLiteral("Home"), QStringLiteral("pw")));
  const QString home = std::static_pointer_cast<FileSourceLocal>(created)->file();
  const QByteArray onDisk = testing::readFile(home);
  const KdbxOpenedFile record = *bloc->fileForFileSource(*created);
  registrytest::addEntry(record.kdbxFile(), QStringLiteral("Rescue me"));
  ASSERT_TRUE(record.kdbxFile()->isDirty());

  auto dialogs = std::make_shared<ScriptedFileDialogs>();
  frame_test::NavigatorWindow window([&](Scope& s) {
    s.provide<KdbxBloc>(bloc);
    s.provide<AppDataBloc>(fx.appData);
    s.provide<CloudStorageBloc>(fx.cloud);
    s.provide<FileDialogs>(dialogs);
  });
  window.window->resize(700, 800);
  window.navigator->push(ManageFileScreen::route(created));
  processEvents();
  auto* screen = qobject_cast<ManageFileScreen*>(window.navigator->currentRoute()->widget());
  ASSERT_NE(screen, nullptr);
  const auto saveAs = [&](const QString& target) {
    dialogs->answerSave(target);
    auto* button = screen->body()->findChild<SaveFileAsDialogButton*>();
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&]() {
      return window.navigator->routeNames().last() == QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName);
    }));
    auto* sheet = qobject_cast<SaveFileAsSheet*>(window.topDialog());
    ASSERT_TRUE(sheet && !sheet->rows().empty());
    QTest::mouseClick(sheet->rows().front(), Qt::LeftButton);
  };

  fs.stall(15000);
  saveAs(fs.mountPoint() + QStringLiteral("/Home.kdbx"));
  const auto told = [&]() { return window.topDialog() && window.navigator->routeNames().last() == "/dialog/alert/error"; };
  const qint64 gap = longestGapUntil(told, 20000);
  ASSERT_TRUE(told()) << window.navigator->routeNames().join(',').toStdString();
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  EXPECT_GT(fs.waiting(), 0) << "the save never reached the disk";
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  QDialog* alert = window.topDialog();
  EXPECT_EQ(labelText(alert, "content"), QStringLiteral("The disk that holds the folder \"") + fs.mountPoint() +
                                             QStringLiteral("\" does not answer. The database is not saved: its "
                                                            "changes are kept here, and Save As saves them "
                                                            "elsewhere."));
  QTest::mouseClick(alert->findChild<QAbstractButton*>(QStringLiteral("ok")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !screen->body()->tasks()->isBusy(); }));
  // Nothing lost: the database is where it was, with its changes.
  EXPECT_TRUE(record.kdbxFile()->isDirty());
  EXPECT_EQ(screen->currentFileSource()->uuid(), created->uuid());
  EXPECT_TRUE(bloc->fileForFileSource(*created).has_value());
  EXPECT_EQ(testing::readFile(home), onDisk);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // Save As to a folder that answers writes the edit, while the other disk
  // is still silent.
  const QString rescued = fx.dir.filePath(QStringLiteral("Rescued.kdbx"));
  saveAs(rescued);
  ASSERT_TRUE(waitUntil([&]() { return !screen->body()->tasks()->isBusy() && screen->currentFileSource()->uuid() != created->uuid(); },
                        20000));
  EXPECT_FALSE(record.kdbxFile()->isDirty());
  const auto reread = fx.readBack(testing::readFile(rescued));
  EXPECT_TRUE(registrytest::titles(*reread).contains(QStringLiteral("Rescue me")))
      << registrytest::titles(*reread).join(',').toStdString();
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // The disk answers: the save given up writes nothing there.
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
  EXPECT_FALSE(fs.overstayed());
  EXPECT_TRUE(waitUntil([&]() { return entriesOf(fs.backing()).isEmpty(); }))
      << entriesOf(fs.backing()).join(' ').toStdString();
}

// A database on a mount that stops answering, every call: Save As to a
// local folder that answers judges only the new place, writes it within the
// bound of a local save (no word of the silent disk, nor of the local folder
// "not answering"), and the file there is the database with its edit, as
// keepassxc-cli reads it. The database now lives there.
TEST(StalledFolder, SaveAsToAnAnsweringFolderWorksWhileTheDatabasesMountHangs) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  test::UnhandledErrors unhandled;
  registrytest::Fixture fx;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  const QString documents = fs.mountPoint() + QStringLiteral("/Documents");
  PathUtils::Override paths(std::make_shared<DocumentsOn>(documents));
  std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
  const FileSourcePtr created = test::wait(bloc->createFile(QStringLiteral("Home"), QStringLiteral("pw")));
  ASSERT_TRUE(std::static_pointer_cast<FileSourceLocal>(created)->file().startsWith(fs.mountPoint()));
  const KdbxOpenedFile record = *bloc->fileForFileSource(*created);
  registrytest::addEntry(record.kdbxFile(), QStringLiteral("Rescue me"));

  auto dialogs = std::make_shared<ScriptedFileDialogs>();
  frame_test::NavigatorWindow window([&](Scope& s) {
    s.provide<KdbxBloc>(bloc);
    s.provide<AppDataBloc>(fx.appData);
    s.provide<CloudStorageBloc>(fx.cloud);
    s.provide<FileDialogs>(dialogs);
  });
  window.window->resize(700, 800);
  window.navigator->push(ManageFileScreen::route(created));
  processEvents();
  auto* screen = qobject_cast<ManageFileScreen*>(window.navigator->currentRoute()->widget());
  ASSERT_NE(screen, nullptr);

  // Every call into the database's disk waits from now on. A local save is
  // bounded so: the Save As must end well within it.
  SaveBound bound(std::chrono::milliseconds(6000));
  fs.stall(30000);
  const QString rescued = fx.dir.filePath(QStringLiteral("Rescued.kdbx"));
  dialogs->answerSave(rescued);
  auto* button = screen->body()->findChild<SaveFileAsDialogButton*>();
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() {
    return window.navigator->routeNames().last() == QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName);
  }));
  auto* sheet = qobject_cast<SaveFileAsSheet*>(window.topDialog());
  ASSERT_TRUE(sheet && !sheet->rows().empty());
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(sheet->rows().front(), Qt::LeftButton);
  const auto moved = [&]() {
    return !screen->body()->tasks()->isBusy() && screen->currentFileSource()->uuid() != created->uuid();
  };
  const auto told = [&]() { return window.navigator->routeNames().last().startsWith(QStringLiteral("/dialog/alert")); };
  const qint64 gap = longestGapUntil([&]() { return moved() || told(); }, 20000);
  ASSERT_FALSE(told()) << labelText(window.topDialog(), "content").toStdString();
  ASSERT_TRUE(moved());
  EXPECT_LT(clock.elapsed(), 6000) << "the Save As waited for the silent disk";
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  EXPECT_FALSE(record.kdbxFile()->isDirty());
  EXPECT_EQ(std::static_pointer_cast<FileSourceLocal>(screen->currentFileSource())->file(), rescued);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // The peer reads the database and its edit.
  test::KeepassxcCli cli;
  const QByteArray listed = cli.run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), rescued},
                                    QByteArray("pw\n"));
  EXPECT_TRUE(listed.contains("Rescue me")) << listed.toStdString();
  EXPECT_FALSE(fs.overstayed()) << "a call into the silent disk held up the window's thread";
}

// A save whose disk stops answering while its copy takes the file's place
// (one request stuck, every other answered): the wait ends in words that
// say the save is still writing, the database keeps its changes marked and
// its pages show that a save runs; when the disk answers the save lands,
// and it is this program's own: the pages hear that it ended well, and the
// next save is based on it (no "changed by another program").
TEST(StalledFolder, ASaveStillWritingWhenItsWaitEndsIsThisProgramsOwnOnceItLands) {
  registrytest::Fixture fx;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  const QString documents = fs.mountPoint() + QStringLiteral("/Documents");
  PathUtils::Override paths(std::make_shared<DocumentsOn>(documents));
  std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
  const FileSourcePtr created = test::wait(bloc->createFile(QStringLiteral("Home"), QStringLiteral("pw")));
  const KdbxOpenedFile record = *bloc->fileForFileSource(*created);
  const auto pages = bloc->pagesOf(*record.kdbxFile());
  registrytest::addEntry(record.kdbxFile(), QStringLiteral("First"));

  SaveBound bound(std::chrono::milliseconds(800));
  fs.stallOneCall([](const test::StallFs::CallInfo& c) {
    return c.call == test::StallFs::Call::rename && c.to == "/Documents/Home.kdbx";
  });
  QString words;
  bool unfinished = false;
  try {
    test::wait(bloc->saveFile(record.kdbxFile()));
  } catch (const FileSystemException& e) {
    words = e.userText();
    unfinished = e.unfinished != nullptr;
  }
  ASSERT_TRUE(fs.oneCallCame());
  EXPECT_TRUE(unfinished) << words.toStdString();
  EXPECT_EQ(words, QStringLiteral("The disk that holds the folder \"") + documents +
                       QStringLiteral("\" stopped answering while the saved copy was taking the place of the file \"") +
                       documents + QStringLiteral("/Home.kdbx\". The save is still writing: it ends when the disk "
                                                  "answers. The changes stay marked as unsaved here, and Save As "
                                                  "saves them elsewhere."));
  EXPECT_TRUE(record.kdbxFile()->isDirty());
  EXPECT_TRUE(pages->isSaving()) << "the pages do not show the save still writing";

  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return !pages->isSaving(); }, 10000)) << "the save still writing never ended";
  EXPECT_FALSE(pages->lastSaveFailed());
  EXPECT_TRUE(registrytest::titles(*fx.readBack(testing::readFile(fs.backing() + "/Documents/Home.kdbx")))
                  .contains(QStringLiteral("First")));

  // The next save is based on what landed.
  registrytest::addEntry(record.kdbxFile(), QStringLiteral("Second"));
  EXPECT_NO_THROW(test::wait(bloc->saveFile(record.kdbxFile())));
  EXPECT_FALSE(bloc->lastSaveMetConflict(*record.kdbxFile()));
  const QStringList titles =
      registrytest::titles(*fx.readBack(testing::readFile(fs.backing() + "/Documents/Home.kdbx")));
  EXPECT_TRUE(titles.contains(QStringLiteral("First")) && titles.contains(QStringLiteral("Second")))
      << titles.join(',').toStdString();
  EXPECT_FALSE(fs.overstayed());
}

// A reload of a database whose disk does not answer ends within the bound
// of an open of that file, in words; the database stays as it was.
TEST(StalledFolder, AReloadThereEndsInWordsWithinItsBound) {
  registrytest::Fixture fx;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  const QString documents = fs.mountPoint() + QStringLiteral("/Documents");
  PathUtils::Override paths(std::make_shared<DocumentsOn>(documents));
  std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
  const FileSourcePtr created = test::wait(bloc->createFile(QStringLiteral("Home"), QStringLiteral("pw")));
  const KdbxOpenedFile record = *bloc->fileForFileSource(*created);
  registrytest::addEntry(record.kdbxFile(), QStringLiteral("Kept"));

  SaveBound bound(std::chrono::milliseconds(800));
  fs.stall(20000);
  QStringList statuses;
  QString words;
  auto done = std::make_shared<bool>(false);
  fireAndForget([](std::shared_ptr<KdbxBloc> b, KdbxOpenedFile r, QStringList* seen, QString* told,
                   std::shared_ptr<bool> end) -> QCoro::Task<void> {
    try {
      auto reloading = b->reload(r);
      for (auto it = co_await reloading.begin(); it != reloading.end(); co_await ++it) {
        seen->append(reloadStatusText(*it));
      }
    } catch (const FileSystemException& e) {
      *told = e.userText();
    } catch (const std::exception& e) {
      *told = QString::fromUtf8(e.what());
    }
    *end = true;
  }(bloc, record, &statuses, &words, done));
  const qint64 gap = longestGapUntil([&]() { return *done; }, 20000);
  ASSERT_TRUE(*done) << "the reload did not end";
  EXPECT_EQ(statuses, QStringList{QStringLiteral("ReloadStatus.downloading")});
  EXPECT_EQ(words, QStringLiteral("The disk that holds the folder \"") + documents +
                       QStringLiteral("\" does not answer. The file \"") + documents +
                       QStringLiteral("/Home.kdbx\" cannot be read now."));
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  EXPECT_TRUE(record.kdbxFile()->isDirty());
  EXPECT_TRUE(registrytest::titles(*record.kdbxFile()).contains(QStringLiteral("Kept")));
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
}

}  // namespace
}  // namespace zentrel
