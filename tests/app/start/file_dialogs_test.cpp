// The application's file dialogs (the chooser, shown by NativeFileDialogs)
// and the scripted ones of the tests. The chooser in a real window: what it lists of a folder and in what
// order, the ways a file is chosen (a row by Return or a double click, a
// typed name, a typed path) and a folder entered or left, the words for a
// name that is not there, Save's question before a file is replaced; and
// that it never holds the window: a folder on a disk whose every call waits
// (the test's own FUSE file system), a typed name on such a disk, and a
// folder of 100,000 files leave the window answering, the typed text
// showing and Cancel working.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "../frame/frame_test_support.h"
#include "app/ui/dialogs/file_chooser.h"
#include "app/ui/dialogs/folder_listing.h"
#include "app/ui/widgets/elided_label.h"
#include "app/utils/file_dialogs.h"
#include "qt_printers.h"
#include "stall_fs.h"
#include "task_wait.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::waitUntil;

// Scans the application's top-level and child widgets on each turn of the wait, so a dialog that
// opens late is still found. A hidden chooser, or one with another object name, does not count.
// The result is null when the wait runs out, so callers assert on it before using it.
FileChooserDialog* shownDialog(const QString& name) {
  FileChooserDialog* found = nullptr;
  waitUntil([&]() {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* d = qobject_cast<FileChooserDialog*>(w);
      if (d && d->objectName() == name && d->isVisible()) found = d;
    }
    return found != nullptr;
  });
  return found;
}

// The names the chooser lists, once the folder is read.
QStringList listed(FileChooserDialog* d) {
  // The model fills while the event loop runs, so its rows are read only after it reports done.
  // The outcome of the wait is not checked here: if the folder is never finished, the comparison
  // in the calling test sees whatever rows there are.
  waitUntil([&]() { return d->model()->state() == FolderListModel::State::done; });
  QStringList names;
  for (int row = 0; row < d->model()->rowCount(); ++row) names << d->model()->entryAt(row)->name;
  return names;
}

// Runs a dialog's task to its end and stores the result. The two optionals say different things:
// an empty outer one means the dialog is still open, a filled outer one holding nullopt means it
// was cancelled, and a filled inner one carries the path. The target is a plain pointer, so it
// must outlive the coroutine.
QCoro::Task<void> keep(QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>>* out) {
  auto r = co_await std::move(task);
  *out = r;
}

// Two dialogs are opened one after the other over the same window. The first answers a typed
// absolute path, the second is left with Escape. Each has its own result variable, so the second
// answer cannot be mistaken for the first.
TEST(NativeFileDialogsTest, OpenAnswersTheChosenFileAndNothingWhenCancelled) {
  frame_test::NavigatorWindow w;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Passwords.kdbx"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  QFile other(dir.filePath(QStringLiteral("notes.txt")));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  NativeFileDialogs dialogs;

  std::optional<std::optional<QString>> chosen;
  // The call comes back while the dialog is still open, since the coroutine is suspended at its
  // co_await. That lets the test go on to find the dialog and type into it.
  auto t1 = keep(dialogs.openFile(w.window.get(), {QStringLiteral("Open"), dir.path(), {}, {}}), &chosen);
  FileChooserDialog* d = shownDialog(QStringLiteral("openFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options().mode, FileChooserOptions::Mode::open);
  EXPECT_EQ(d->folder(), dir.path());
  // No type filter: every file is offered.
  EXPECT_EQ(listed(d), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("Passwords.kdbx")}));
  // The request named no types, so the label that would tell them is not created at all, rather
  // than being left empty.
  EXPECT_EQ(d->findChild<QWidget*>(QStringLiteral("fileTypes")), nullptr);
  auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, path);
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, path);

  std::optional<std::optional<QString>> cancelled;
  // An empty request is valid too: title, folder and types are all left to their defaults.
  auto t2 = keep(dialogs.openFile(w.window.get(), {}), &cancelled);
  d = shownDialog(QStringLiteral("openFileDialog"));
  ASSERT_NE(d, nullptr);
  QTest::keyClick(d, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&]() { return cancelled.has_value(); }));
  // The outer optional has a value by now, so this compares the inner one: the dialog did answer,
  // and its answer is that no file was chosen.
  EXPECT_EQ(*cancelled, std::nullopt);
}

// The suggested name is accepted unchanged with the button. No file of that name exists in the
// fresh folder, so no question about replacing one comes between the click and the answer.
TEST(NativeFileDialogsTest, SaveOffersTheSuggestedName) {
  frame_test::NavigatorWindow w;
  QTemporaryDir dir;
  NativeFileDialogs dialogs;
  std::optional<std::optional<QString>> chosen;
  auto t = keep(dialogs.saveFile(w.window.get(), {QStringLiteral("Save"), dir.path(), QStringLiteral("Copy.kdbx")}), &chosen);
  FileChooserDialog* d = shownDialog(QStringLiteral("saveFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options().mode, FileChooserOptions::Mode::save);
  EXPECT_EQ(d->nameField()->text(), QStringLiteral("Copy.kdbx"));
  QPushButton* save = d->acceptButton();
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->text(), QStringLiteral("Save"));
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, QDir(dir.path()).filePath(QStringLiteral("Copy.kdbx")));
}

// The scripted dialogs hand out prepared answers in the order they were queued. A queued nullopt
// plays a cancelled dialog. Open and save answers are queued by separate calls, and the requests
// of each kind are kept in separate lists.
TEST(ScriptedFileDialogsTest, AnswersInOrderAndKeepsTheRequests) {
  ScriptedFileDialogs dialogs;
  dialogs.answerOpen(QStringLiteral("/tmp/a.kdbx"));
  dialogs.answerOpen(std::nullopt);
  dialogs.answerSave(QStringLiteral("/tmp/b.kdbx"));
  EXPECT_EQ(test::wait(dialogs.openFile(nullptr, {QStringLiteral("first"), {}, {}, {}})), QStringLiteral("/tmp/a.kdbx"));
  EXPECT_EQ(test::wait(dialogs.openFile(nullptr, {})), std::nullopt);
  EXPECT_EQ(test::wait(dialogs.saveFile(nullptr, {{}, {}, QStringLiteral("b.kdbx")})), QStringLiteral("/tmp/b.kdbx"));
  // Counted before the extra request below, so the two entries are exactly the two open calls that
  // had an answer waiting.
  ASSERT_EQ(dialogs.openRequests().size(), 2u);
  EXPECT_EQ(dialogs.openRequests()[0].title, QStringLiteral("first"));
  EXPECT_EQ(dialogs.saveRequests().at(0).suggestedName, QStringLiteral("b.kdbx"));
  // Both open answers are used up. A further request is an error in the test's script, and it
  // surfaces as an exception instead of passing for a cancelled dialog.
  EXPECT_THROW(test::wait(dialogs.openFile(nullptr, {})), std::logic_error);
}

// --- the chooser --------------------------------------------------------------

namespace file_dialogs_chooser {

using test::longestGapUntil;

// Creates an empty file, or empties one that is there. A failed assertion in here returns from
// this helper only: the test is marked as failed but carries on with its next line.
void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Shorter bounds for the words about a silent disk, while it lives.
struct ShortBounds {
  // The bounds are static settings, shared by the choosers of the whole process, so this must be
  // constructed before the chooser that should feel them. The listing speaks up after 300 ms, the
  // look at a typed name after 500 ms.
  ShortBounds() {
    FolderListModel::setSilenceBound(std::chrono::milliseconds(300));
    FileChooserDialog::setCheckBound(std::chrono::milliseconds(500));
  }
  ~ShortBounds() {
    // Passing nullopt withdraws the override. Without this, later tests in the same process would
    // run with the short bounds and could see words about a silent disk when the machine is merely
    // slow.
    FolderListModel::setSilenceBound(std::nullopt);
    FileChooserDialog::setCheckBound(std::nullopt);
  }
};

// A chooser shown over a window, and what it answered (kept apart from the
// test's frame: the answer of a chooser still open when a test fails
// arrives after it).
struct Shown {
  // Members are destroyed in reverse order, so the window, declared first, goes last, after the
  // task and the dialogs object that were used with it.
  frame_test::NavigatorWindow window;
  NativeFileDialogs dialogs;
  // Shared with the coroutine, which holds its own pointer to it. An answer that arrives after
  // this object is gone is still written to living memory.
  std::shared_ptr<std::optional<std::optional<QString>>> kept = std::make_shared<std::optional<std::optional<QString>>>();
  // A short name for the shared value. It binds to what kept points to at construction, so kept
  // has to be declared above it and must not be pointed elsewhere later.
  std::optional<std::optional<QString>>& answer = *kept;
  QCoro::Task<void> running;
  FileChooserDialog* dialog = nullptr;

  // Differs from the free function of the same name in taking the target as a shared pointer by
  // value. The copy lives in the coroutine's own frame and keeps the target alive until the result
  // is stored.
  static QCoro::Task<void> keep(QCoro::Task<std::optional<QString>> task,
                                std::shared_ptr<std::optional<std::optional<QString>>> out) {
    auto r = co_await std::move(task);
    *out = r;
  }

  // Starts the dialog and comes back once it is visible. Tests then check that dialog is not null,
  // because the wait inside can run out without having found a chooser.
  void open(OpenFileRequest request) {
    running = keep(dialogs.openFile(window.navigator, std::move(request)), kept);
    found(QStringLiteral("openFileDialog"));
  }
  void save(SaveFileRequest request) {
    running = keep(dialogs.saveFile(window.navigator, std::move(request)), kept);
    found(QStringLiteral("saveFileDialog"));
  }
  void found(const QString& name) {
    waitUntil([&]() {
      // Assigned anew on each turn: while there is no dialog on top, or one of another class, the
      // cast gives null, and the conditions after it are not evaluated.
      dialog = qobject_cast<FileChooserDialog*>(window.topDialog());
      return dialog && dialog->isVisible() && dialog->objectName() == name;
    });
  }
  // Says only that the model has finished a folder, not which one. After a move to another folder,
  // listedIn is the stricter wait.
  bool listed() {
    return waitUntil([&]() { return dialog->model()->state() == FolderListModel::State::done; });
  }
  // Once the folder shown is that one, and read.
  bool listedIn(const QString& folder) {
    // Both conditions are needed. The done state by itself does not tell the folder just entered
    // from the one just left, and the folder's path by itself does not say that its rows are
    // there.
    return waitUntil([&]() {
      return dialog->folder() == folder && dialog->model()->state() == FolderListModel::State::done;
    });
  }
  QStringList names() {
    QStringList out;
    for (int row = 0; row < dialog->model()->rowCount(); ++row) out << dialog->model()->entryAt(row)->name;
    return out;
  }
  int row(const QString& name) { return dialog->model()->rowOf(name); }
  void focusRow(const QString& name) {
    QListView* list = dialog->list();
    list->setFocus(Qt::TabFocusReason);
    // Makes the row current without a click, so that what follows is down to the keyboard alone.
    // The row has to be listed already, since its number is looked up by name at this moment.
    list->setCurrentIndex(dialog->model()->index(row(name), 0));
  }
  // Replaces the field's text through key events, as a user would, rather than with setText, so
  // the dialog sees editing. Select all and Backspace clear it first. An empty text therefore just
  // leaves the field empty, which one test relies on.
  void type(const QString& text) {
    QLineEdit* field = dialog->nameField();
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  bool answered() { return waitUntil([&]() { return answer.has_value(); }); }
  // Compares the whole message, not a part of it, so a second line or different quoting keeps the
  // wait from succeeding.
  bool told(const QString& words) {
    return waitUntil([&]() { return dialog->shownMessage() == words; }, 10000);
  }
  void cancel() { QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton); }
};

// The form in which the chooser's messages quote a name: U+2066 and U+2069 are Unicode's
// left-to-right isolate and its end. They keep a name with right-to-left letters from reordering
// the words around it. For the name A the result is five characters: quote, U+2066, A, U+2069,
// quote.
QString quoted(const QString& s) { return QStringLiteral("\"\u2066") + s + QStringLiteral("\u2069\""); }

TEST(FileChooserTest, ListsFoldersFirstThenFilesAsTheyReadWithoutHiddenOnes) {
  QTemporaryDir dir;
  for (const char* name : {"b.kdbx", "file 10.kdbx", "file 9.kdbx", ".hidden.kdbx", "Notes.txt"}) {
    touch(dir.filePath(QString::fromLatin1(name)));
  }
  QDir(dir.path()).mkdir(QStringLiteral("z folder"));
  QDir(dir.path()).mkdir(QStringLiteral("A folder"));
  QDir(dir.path()).mkdir(QStringLiteral(".cache"));
  Shown s;
  s.open({QString(), dir.path(), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  // Three rules show in this order. Folders come before files; case is ignored, so Notes.txt
  // follows the names in f although a capital N has a lower code than f; and digits compare as
  // numbers, so 9 stands before 10. The names starting with a dot are left out.
  EXPECT_EQ(s.names(), (QStringList{"A folder", "z folder", "b.kdbx", "file 9.kdbx", "file 10.kdbx", "Notes.txt"}));
  auto* path = s.dialog->findChild<ElidedLabel*>(QStringLiteral("folderPath"));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->fullText(), QStringLiteral("\u2066") + dir.path() + QStringLiteral("\u2069"));
  // The keyboard is in the name field.
  EXPECT_EQ(QApplication::focusWidget(), s.dialog->nameField());
  s.cancel();
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, std::nullopt);
}

TEST(FileChooserTest, ATypeGroupListsOnlyItsFilesAndNamesThem) {
  QTemporaryDir dir;
  // The names cover the edges of the filter: b.JPG matches although its case differs, c.kdbx has
  // another extension, and the file called just png has no extension at all, so it is not listed.
  for (const char* name : {"a.png", "b.JPG", "c.kdbx", "png"}) touch(dir.filePath(QString::fromLatin1(name)));
  QDir(dir.path()).mkdir(QStringLiteral("sub"));
  Shown s;
  s.open({QString(), dir.path(), QStringLiteral("images"), {QStringLiteral("jpg"), QStringLiteral("png")}});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  // The folder stays in the list although it matches no extension, since a user must still be able
  // to walk through folders to reach a file.
  EXPECT_EQ(s.names(), (QStringList{"sub", "a.png", "b.JPG"}));
  auto* types = s.dialog->findChild<QLabel*>(QStringLiteral("fileTypes"));
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->text(), QStringLiteral("Files of type: images (*.jpg *.png)"));
}

// Each way of choosing an existing file answers its path.
struct OpenWay {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits only,
  // as GoogleTest requires.
  const char* name;
  // Works the chooser, which is open and has listed the folder Sub, until the file is chosen. The
  // second argument is the temporary folder above Sub. An assertion that fails in here ends this
  // function only; the test then goes on to wait for an answer.
  std::function<void(Shown&, const QString& dir)> act;
};

class OpenWays : public ::testing::TestWithParam<OpenWay> {};

// The chooser starts one folder above the wanted file, so each way has to get from Sub to Deeper,
// by entering it or by a path. Other.kdbx lies in Sub as a file that would give a wrong answer if
// it were chosen.
TEST_P(OpenWays, AnswerTheChosenFile) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath(QStringLiteral("Sub/Deeper"));
  touch(dir.filePath(QStringLiteral("Sub/Deeper/Vault.kdbx")));
  touch(dir.filePath(QStringLiteral("Sub/Other.kdbx")));
  Shown s;
  s.open({QString(), dir.filePath(QStringLiteral("Sub")), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  GetParam().act(s, dir.path());
  ASSERT_TRUE(s.answered()) << s.dialog->shownMessage().toStdString();
  EXPECT_EQ(*s.answer, dir.filePath(QStringLiteral("Sub/Deeper/Vault.kdbx")));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OpenWays,
    ::testing::Values(
        OpenWay{"ReturnOnTheFoldersRowThenOnTheFilesRow",
                [](Shown& s, const QString&) {
                  s.focusRow(QStringLiteral("Deeper"));
                  QTest::keyClick(s.dialog->list(), Qt::Key_Return);
                  ASSERT_TRUE(s.listed());
                  EXPECT_TRUE(s.dialog->folder().endsWith(QLatin1String("/Sub/Deeper")));
                  s.focusRow(QStringLiteral("Vault.kdbx"));
                  // The row's name goes into the field as it becomes current.
                  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("Vault.kdbx"));
                  QTest::keyClick(s.dialog->list(), Qt::Key_Return);
                }},
        OpenWay{"DoubleClicks",
                [](Shown& s, const QString&) {
                  QListView* list = s.dialog->list();
                  // Where the row is, once the list has laid it out.
                  const auto at = [&](const QString& name) {
                    QRect r;
                    waitUntil([&]() {
                      // The list may not have placed its items yet when the model is done, and the
                      // rectangle is invalid until then. Its coordinates are those of the
                      // viewport, which is why the clicks go to the viewport and not to the list
                      // itself.
                      r = list->visualRect(s.dialog->model()->index(s.row(name), 0));
                      return r.isValid();
                    });
                    return r.center();
                  };
                  // A double click as the platform tells it: a click, then the second press.
                  const auto doubleClick = [&](const QPoint& p) {
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, p);
                    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, p);
                  };
                  doubleClick(at(QStringLiteral("Deeper")));
                  // The options keep the folder the dialog was asked to open, here Sub, so the
                  // expected path is built from that and not from the folder currently shown.
                  ASSERT_TRUE(s.listedIn(s.dialog->options().directory + QStringLiteral("/Deeper")));
                  doubleClick(at(QStringLiteral("Vault.kdbx")));
                }},
        OpenWay{"ATypedRelativePathAndReturn",
                [](Shown& s, const QString&) {
                  // A relative path is resolved against the folder shown: Deeper/Vault.kdbx typed
                  // in Sub is the file in Sub/Deeper. The chooser does not need to enter Deeper
                  // first.
                  s.type(QStringLiteral("Deeper/Vault.kdbx"));
                  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
                }},
        OpenWay{"ATypedFolderThenATypedName",
                [](Shown& s, const QString& dir) {
                  s.type(dir + QStringLiteral("/Sub/Deeper/"));
                  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
                  ASSERT_TRUE(s.listedIn(dir + QStringLiteral("/Sub/Deeper")));
                  // Entering the typed folder has used up the text, so the field is ready for a
                  // name in the new folder.
                  EXPECT_TRUE(s.dialog->nameField()->text().isEmpty());
                  s.type(QStringLiteral("Vault.kdbx"));
                  QTest::mouseClick(s.dialog->acceptButton(), Qt::LeftButton);
                }},
        OpenWay{"UpFromAFolderBelowWithItsRowCurrentAgain",
                [](Shown& s, const QString& dir) {
                  // The path is resolved as text: Vault.kdbx and the first .. cancel out, the
                  // second .. leaves Deeper for Sub, and the last part enters Deeper again, giving
                  // Sub/Deeper. Asked of the file system as typed, it would fail, because a file
                  // cannot be walked through like a folder.
                  s.type(dir + QStringLiteral("/Sub/Deeper/Vault.kdbx/../../Deeper"));
                  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
                  ASSERT_TRUE(s.listedIn(dir + QStringLiteral("/Sub/Deeper")));
                  // Backspace in the list goes up; the folder left is the current row.
                  s.dialog->list()->setFocus(Qt::TabFocusReason);
                  QTest::keyClick(s.dialog->list(), Qt::Key_Backspace);
                  ASSERT_TRUE(s.listedIn(dir + QStringLiteral("/Sub")));
                  // Waited for separately from the listing, because the current row is a matter of
                  // the view and not of the model's state. The Return that follows acts on this
                  // row, so without the wait it could find no row or another one.
                  ASSERT_TRUE(waitUntil([&]() { return s.dialog->list()->currentIndex().row() == s.row("Deeper"); }));
                  QTest::keyClick(s.dialog->list(), Qt::Key_Return);
                  ASSERT_TRUE(s.listedIn(dir + QStringLiteral("/Sub/Deeper")));
                  s.type(QStringLiteral("Vault.kdbx"));
                  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileChooserTest, ANameThatIsNotThereIsToldAndTheDialogStays) {
  QTemporaryDir dir;
  touch(dir.filePath(QStringLiteral("There.kdbx")));
  QDir(dir.path()).mkdir(QStringLiteral("Folder"));
  Shown s;
  s.open({QString(), dir.path(), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  s.type(QStringLiteral("Missing.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  // The message names both the missing file and the folder it was looked for in, each quoted and
  // isolated, and ends in a full stop.
  EXPECT_TRUE(s.told(QStringLiteral("There is no file ") + quoted(QStringLiteral("Missing.kdbx")) +
                     QStringLiteral(" in the folder ") + quoted(dir.path()) + u'.'))
      << s.dialog->shownMessage().toStdString();
  EXPECT_FALSE(s.answer.has_value());
  // The keyboard is still in the name field after the message, so the user can correct the name
  // without clicking.
  EXPECT_EQ(QApplication::focusWidget(), s.dialog->nameField());
  // Nothing typed and no row chosen: the words ask for one.
  s.type(QString());
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  EXPECT_TRUE(s.told(QStringLiteral("Choose a file.")));
  // Typing clears the words.
  QTest::keyClicks(s.dialog->nameField(), QStringLiteral("T"));
  EXPECT_TRUE(s.dialog->shownMessage().isEmpty());
  // Escape answers nothing.
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Escape);
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, std::nullopt);
}

TEST(FileChooserTest, SaveOffersTheNameAsksBeforeReplacingAndNeedsAFolderThatIsThere) {
  QTemporaryDir dir;
  touch(dir.filePath(QStringLiteral("Taken.kdbx")));
  Shown s;
  s.save({QString(), dir.path(), QStringLiteral("Vault.kdbx")});
  ASSERT_NE(s.dialog, nullptr);
  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("Vault.kdbx"));
  // Only the part before the extension is selected, so typing over it keeps .kdbx.
  EXPECT_EQ(s.dialog->nameField()->selectedText(), QStringLiteral("Vault"));
  EXPECT_EQ(s.dialog->acceptButton()->text(), QStringLiteral("Save"));
  ASSERT_TRUE(s.listed());

  // A folder that is not there.
  s.type(QStringLiteral("Nowhere/Vault.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  // The file's parent folder is what is missing, so the message names Nowhere, resolved to its
  // full path, and not Vault.kdbx.
  EXPECT_TRUE(s.told(QStringLiteral("There is no folder ") + quoted(dir.filePath(QStringLiteral("Nowhere"))) + u'.'))
      << s.dialog->shownMessage().toStdString();

  // A file that is there: asked first; Cancel keeps the chooser.
  s.type(QStringLiteral("Taken.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  QDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    // The chooser stays open beneath the question and is itself the top dialog until the question
    // appears. Comparing with it keeps the wait from ending too early.
    question = s.window.topDialog();
    return question && question != s.dialog && question->isVisible();
  }));
  EXPECT_EQ(s.window.navigator->routeNames().last(), QStringLiteral("/dialog/confirm"));
  // Replacing is destructive: Return answers Cancel.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // Waits for the question to be gone and for the look at the typed name to be over. Until both
  // hold, the next Return could go to the wrong dialog or meet a check still running.
  ASSERT_TRUE(waitUntil([&]() { return s.window.topDialog() == s.dialog && !s.dialog->isChecking(); }));
  EXPECT_FALSE(s.answer.has_value());
  EXPECT_EQ(QApplication::focusWidget(), s.dialog->nameField());
  // The name is still in the field. Declining once is not remembered, so the same name leads to
  // the question again, and this time it is answered with the positive button.
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() {
    question = s.window.topDialog();
    return question && question != s.dialog && question->isVisible();
  }));
  QTest::mouseClick(question->findChild<QPushButton*>(QStringLiteral("positive")), Qt::LeftButton);
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, dir.filePath(QStringLiteral("Taken.kdbx")));
}

TEST(FileChooserTest, SaveAnswersANewNameInTheFolderShown) {
  QTemporaryDir dir;
  Shown s;
  s.save({QString(), dir.path(), QStringLiteral("Vault.kdbx")});
  ASSERT_NE(s.dialog, nullptr);
  // Typed straight into the field without clearing it: the suggested name opens with Vault
  // selected, so Copy takes its place and the field reads Copy.kdbx.
  QTest::keyClicks(s.dialog->nameField(), QStringLiteral("Copy"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  ASSERT_TRUE(s.answered()) << s.dialog->shownMessage().toStdString();
  EXPECT_EQ(*s.answer, dir.filePath(QStringLiteral("Copy.kdbx")));
  EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("Copy.kdbx")))) << "the chooser writes nothing";
}

// --- the window answers ----------------------------------------------------------

// While the window is worked (typing, Cancel): the longest time the event
// loop went without a turn.
TEST(FileChooserSilentDisk, AFolderThereLeavesTheWindowAnsweringWithWordsTypingAndCancel) {
  test::UnhandledErrors unhandled;
  ShortBounds bounds;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  // Declared after the file system, so it is destroyed before it, while the reference it was given
  // is still valid. The same order is kept in the other tests with a silent disk.
  test::ResumeAtEnd resumeAtEnd{fs};
  QDir(fs.mountPoint()).mkdir(QStringLiteral("Vaults"));
  // The folder and its file are made before the stall begins. These calls run on the test's own
  // thread and would themselves be held up afterwards.
  touch(fs.mountPoint() + QStringLiteral("/Vaults/Home.kdbx"));
  fs.stall(20000);

  Shown s;
  QElapsedTimer clock;
  clock.start();
  s.open({QString(), fs.mountPoint() + QStringLiteral("/Vaults"), {}, {}});
  ASSERT_NE(s.dialog, nullptr) << "the chooser did not show";
  const QString words =
      QStringLiteral("The disk that holds the folder ") + quoted(fs.mountPoint() + QStringLiteral("/Vaults")) +
      QStringLiteral(" does not answer.");
  // Gives back the longest pause between turns of the event loop, in milliseconds, and not the
  // time until the words appeared. It also returns when the limit of 10000 is reached, which is
  // why the message is compared once more below.
  const qint64 gap = longestGapUntil([&]() { return s.dialog->shownMessage() == words; }, 10000);
  EXPECT_EQ(s.dialog->shownMessage(), words);
  EXPECT_LT(gap, 2000) << "the window stood still for " << gap << " ms";
  // Guards the meaning of the test: if no call were waiting in the file system, the responsive
  // window would prove nothing about a silent disk.
  EXPECT_GT(fs.waiting(), 0) << "the listing never reached the disk";
  // Typed text shows at once; Return on it is looked at under its bound.
  QTest::keyClicks(s.dialog->nameField(), QStringLiteral("Home.kdbx"));
  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("Home.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  const qint64 checkGap = longestGapUntil([&]() { return !s.dialog->isChecking(); }, 10000);
  EXPECT_FALSE(s.dialog->isChecking());
  EXPECT_LT(checkGap, 2000) << "the window stood still for " << checkGap << " ms";
  // Two separate findings, one per line: the folder could not be listed, and the typed name could
  // not be looked at. Both concern the folder Vaults, so the two lines read the same.
  EXPECT_EQ(s.dialog->shownMessage(), words + u'\n' + words);
  // The folder above is on the same disk: it does not answer either, and
  // the window does.
  QTest::mouseClick(s.dialog->findChild<QToolButton*>(QStringLiteral("parentFolderButton")), Qt::LeftButton);
  EXPECT_TRUE(s.told(QStringLiteral("The disk that holds the folder ") + quoted(fs.mountPoint()) +
                     QStringLiteral(" does not answer.")));
  s.cancel();
  const qint64 cancelGap = longestGapUntil([&]() { return s.answer.has_value(); }, 10000);
  ASSERT_TRUE(s.answer.has_value()) << "Cancel did not close the chooser";
  EXPECT_EQ(*s.answer, std::nullopt);
  EXPECT_LT(cancelGap, 2000);
  // Counts from before the chooser was opened, so it covers the listing, the check, the move to
  // the parent and Cancel together. The gaps above would not notice a window that answers but is
  // kept open until the disk returns.
  EXPECT_LT(clock.elapsed(), 15000) << "the chooser waited for the disk";
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// The case of Save As: the dialog in a folder that answers, the target typed
// on the silent disk.
TEST(FileChooserSilentDisk, ATypedTargetThereIsToldWithinItsBoundAndCancelWorks) {
  test::UnhandledErrors unhandled;
  ShortBounds bounds;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  test::ResumeAtEnd resumeAtEnd{fs};
  QTemporaryDir local;
  touch(local.filePath(QStringLiteral("Old.kdbx")));
  Shown s;
  s.save({QString(), local.path(), QStringLiteral("Vault.kdbx")});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  // Begins only after the local folder has been listed, so that the words expected below can come
  // from nothing but the typed target.
  fs.stall(20000);
  s.type(fs.mountPoint() + QStringLiteral("/Vault.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  const QString words = QStringLiteral("The disk that holds the folder ") + quoted(fs.mountPoint()) +
                        QStringLiteral(" does not answer.");
  const qint64 gap = longestGapUntil([&]() { return s.dialog->shownMessage() == words; }, 10000);
  EXPECT_EQ(s.dialog->shownMessage(), words);
  EXPECT_LT(gap, 2000) << "the window stood still for " << gap << " ms";
  EXPECT_FALSE(s.answer.has_value()) << "a target on a silent disk was answered";
  // The user types on and saves in the folder that answers.
  s.type(QStringLiteral("Rescued.kdbx"));
  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("Rescued.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  ASSERT_TRUE(s.answered()) << s.dialog->shownMessage().toStdString();
  // The failed target did not move the chooser: it still shows the local folder, so a bare name
  // typed now is resolved there.
  EXPECT_EQ(*s.answer, local.filePath(QStringLiteral("Rescued.kdbx")));
  EXPECT_FALSE(fs.overstayed());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

TEST(FileChooserSilentDisk, CancelWhileATypedNameIsLookedAtClosesAtOnce) {
  ShortBounds bounds;
  // Has to follow the construction of bounds, which sets 500 ms. With 30 seconds the check cannot
  // run out by itself before Cancel, so a quick close is owed to Cancel. The destructor of bounds
  // withdraws this value as well.
  FileChooserDialog::setCheckBound(std::chrono::milliseconds(30000));
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  test::ResumeAtEnd resumeAtEnd{fs};
  QTemporaryDir local;
  Shown s;
  s.open({QString(), local.path(), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  ASSERT_TRUE(s.listed());
  fs.stall(20000);
  s.type(fs.mountPoint() + QStringLiteral("/Vault.kdbx"));
  QTest::keyClick(s.dialog->nameField(), Qt::Key_Return);
  // Makes sure the check is really held up inside the disk before Cancel is pressed. Without it
  // the click could come before the first call, and the test would pass without trying the case in
  // its name.
  ASSERT_TRUE(fs.waitForStalledCall(5000));
  EXPECT_TRUE(s.dialog->isChecking());
  QElapsedTimer clock;
  clock.start();
  s.cancel();
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, std::nullopt);
  EXPECT_LT(clock.elapsed(), 2000) << "Cancel waited for the disk";
}

TEST(FileChooserLargeFolder, HundredThousandFilesLeaveTheWindowAnsweringAndAreAllListed) {
  constexpr int kFiles = 100000;
  QTemporaryDir dir;
  // The files are created with the system's own open call, which takes bytes, so the path is
  // converted with the encoding Qt uses for file names.
  const QByteArray base = QFile::encodeName(dir.path()) + "/entry-";
  for (int i = 0; i < kFiles; ++i) {
    const QByteArray path = base + QByteArray::number(i) + ".kdbx";
    // Each descriptor is closed at once. Kept open, 100,000 of them would run into the usual limit
    // on open files of a process.
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Shown s;
  s.open({QString(), dir.path(), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  // Typed while the folder is read: the text shows.
  QTest::keyClicks(s.dialog->nameField(), QStringLiteral("entry-99999.kdbx"));
  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("entry-99999.kdbx"));
  const qint64 gap =
      longestGapUntil([&]() { return s.dialog->model()->state() == FolderListModel::State::done; }, 60000);
  // The measurement above also returns when its limit is reached, so the state is asserted before
  // the rows are relied on.
  ASSERT_EQ(s.dialog->model()->state(), FolderListModel::State::done);
  EXPECT_LT(gap, 2000) << "the window stood still for " << gap << " ms";
  ASSERT_EQ(s.dialog->model()->rowCount(), kFiles);
  // In the order a reader expects: 9 before 10.
  EXPECT_EQ(s.dialog->model()->entryAt(9)->name, QStringLiteral("entry-9.kdbx"));
  // The names run from 0 upwards without gaps, so in number order the row equals the number. In
  // plain text order entry-10 would come directly after entry-1, at row 2.
  EXPECT_EQ(s.dialog->model()->entryAt(10)->name, QStringLiteral("entry-10.kdbx"));
  EXPECT_EQ(s.dialog->model()->entryAt(kFiles - 1)->name, QStringLiteral("entry-99999.kdbx"));
  // Scrolling to the end and choosing stay quick.
  const qint64 endGap = longestGapUntil(
      [&]() {
        // Focus and the End key are repeated on each turn until the last row is current, so the
        // time the list takes to handle them falls inside the measured gap.
        s.dialog->list()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(s.dialog->list(), Qt::Key_End);
        return s.dialog->list()->currentIndex().row() == kFiles - 1;
      },
      10000);
  EXPECT_LT(endGap, 2000);
  EXPECT_EQ(s.dialog->nameField()->text(), QStringLiteral("entry-99999.kdbx"));
  QTest::keyClick(s.dialog->list(), Qt::Key_Return);
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, dir.path() + QStringLiteral("/entry-99999.kdbx"));
}

TEST(FileChooserLargeFolder, CancelWhileTheFolderIsReadClosesAtOnce) {
  constexpr int kFiles = 20000;
  QTemporaryDir dir;
  const QByteArray base = QFile::encodeName(dir.path()) + "/f";
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open((base + QByteArray::number(i)).constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Shown s;
  s.open({QString(), dir.path(), {}, {}});
  ASSERT_NE(s.dialog, nullptr);
  // A guarded pointer that turns null when the model is deleted. It is taken before Cancel, while
  // the dialog is certain to exist, and shows below that closing the chooser also releases what
  // was reading the folder.
  QPointer<FolderListModel> model = s.dialog->model();
  s.cancel();
  ASSERT_TRUE(s.answered());
  EXPECT_EQ(*s.answer, std::nullopt);
  // Shows that Cancel came in the middle of the reading. Had the 20,000 files been listed already,
  // the quick close would say nothing about that case.
  EXPECT_NE(model->state(), FolderListModel::State::done) << "the folder was read before Cancel";
  EXPECT_TRUE(waitUntil([&]() {
    // Objects released with deleteLater wait for an event that nested event processing does not
    // deliver by itself. It is sent here explicitly, so the deletion can happen while the test is
    // still waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !model;
  })) << "the chooser stayed";
}

}  // namespace file_dialogs_chooser

}  // namespace
}  // namespace zentrel
