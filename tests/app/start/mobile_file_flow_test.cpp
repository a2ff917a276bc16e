/*
 * Drives the start and unlock screens through picking a database or a key file, with fakes
 * answering for the native picker, the bookmarks and the desktop file dialog. A typical test fixes
 * the platform, prepares the fake's answer, clicks, and then polls until the route stack, a dialog
 * or the key file shows the result. The answer has to be in place before the click, because the
 * click sets off the native call. Both fixtures work on one harness that records the channel
 * calls; the key file fixture builds on the database one but goes straight to the unlock screen.
 */
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QFile>
#include <QFileSystemModel>
#include <QPushButton>
#include <QTreeView>

#include "app/storage/file_source_local.h"
#include "app/bloc/local_file_platform_clients.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/filesystem_picker.h"
#include "app/ui/screens/select_file_screen/open_file_bottom_sheet.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "base/async.h"
#include "qt_printers.h"
#include "stall_fs.h"
#include "unhandled_errors.h"
#include "start_test_support.h"

namespace zentrel {
namespace {

using namespace starttest;

// Creates missing parent folders first, so callers can name deep paths such as "a/b/c/deep.kdbx"
// directly. The default content is a single byte, enough where only the file's name matters. The
// assertion leaves this helper alone; the calling test runs on after a failure.
void writeFile(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A file that cannot be opened gives an empty array, the same result as an empty file.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The start and unlock screens as a phone or a Mac runs them, with the
// native picker and bookmarks played by the fakes.
class MobileFileFlowTest : public ::testing::Test {
 protected:
  // Has to run before a screen is shown, since the screens find the picker and the bookmarks
  // through these process-wide clients.
  void SetUp() override {
    // The local file sources reach documents and bookmarks through the fakes:
    // reading a picked document again hands over a fresh copy of `document`.
    LocalFilePlatform::setDocumentPicker(std::make_shared<DocumentPickerClientAccess>(h.picker));
    LocalFilePlatform::setScopedBookmarks(std::make_shared<ScopedBookmarksClientAccess>(h.bookmarks));
    // Answers re-reads of a document by its identifier; another method that reaches this responder
    // throws as if the plugin did not implement it. The lambda reads `document` at call time, so a
    // test may set the bytes after SetUp.
    h.pickerChannel->setResponder([this](const MethodCall& call) -> ChannelValue {
      if (call.method != QLatin1String("readFileWithIdentifier")) throw MissingPluginException(call.method, "picker");
      const QString id = QString::fromStdString(call.arguments.at("identifier").get<std::string>());
      // The counter gives each read its own path (again-1.copy, again-2.copy), so deleting one
      // copy cannot take away another that is still in use.
      const QString copy = h.paths->root() + QStringLiteral("/native/again-%1.copy").arg(++reads);
      writeFile(copy, document);
      return channelMap({{"identifier", toChannelText(id)},
                         {"persistable", "true"},
                         {"uri", toChannelText(QStringLiteral("content://docs/") + id)},
                         {"fileName", "db.kdbx"},
                         {"path", toChannelText(copy)}});
    });
  }
  // The clients are static and point into this test's harness, so they are cleared here; otherwise
  // the next test would start with clients of a harness that is gone.
  void TearDown() override {
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
    LocalFilePlatform::setDocumentPicker(nullptr);
    LocalFilePlatform::setScopedBookmarks(nullptr);
  }
  // Returns the method name once per matching call, so the size of the list is the number of calls
  // made so far.
  QStringList pickerMethods(const QString& method) const {
    QStringList out;
    for (const MethodCall& call : h.pickerChannel->calls())
      if (call.method == method) out << call.method;
    return out;
  }

  // Puts the selection screen above a "/home" placeholder, so the route checks can tell whether
  // something beneath it was disturbed. It returns once the screen's own tasks are idle; a click
  // before that could meet a busy screen.
  void showSelectFile() {
    h.show(placeholderRoute({QStringLiteral("/home"), {}}));
    h.nav().push(SelectFileScreen::route());
    processEvents();
    screen = h.top<SelectFileScreen>();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([this]() { return !screen->tasks()->isBusy(); }));
  }
  void openLocalFile() { click(screen->findChild<QPushButton*>(QStringLiteral("openLocalFile"))); }
  // Null both when another screen is on top and when the unlock screen's source is not a local
  // file, so callers assert the result before using it.
  std::shared_ptr<FileSourceLocal> credentialsSource() {
    auto* credentials = h.top<CredentialsScreen>();
    return credentials ? std::dynamic_pointer_cast<FileSourceLocal>(credentials->fileSource()) : nullptr;
  }
  OpenFileBottomSheet* sheet() { return h.window->window->findChild<OpenFileBottomSheet*>(); }
  // Null while another route is on top, which lets tests poll it until the dialog has opened. Each
  // opening makes the pointer worth fetching anew.
  FilesystemPickerDialog* browser() {
    Route* top = h.nav().currentRoute();
    return top ? qobject_cast<FilesystemPickerDialog*>(top->widget()) : nullptr;
  }
  // The names the browser lists at its root once the folder is read.
  QStringList browserRows(FilesystemPickerDialog* b, int expected) {
    // The model fills its rows in the background, so the row count is polled until it reaches
    // `expected`. On a timeout the names found so far are still returned, which makes the failed
    // comparison readable. Sorting keeps the result independent of the view's order.
    const QModelIndex root = b->view()->rootIndex();
    EXPECT_TRUE(waitUntil([&]() { return b->model()->rowCount(root) == expected; }));
    QStringList names;
    for (int row = 0; row < b->model()->rowCount(root); ++row) names << b->model()->index(row, 0, root).data().toString();
    names.sort();
    return names;
  }

  CliDatabases dbs;
  StartHarness h;
  // A QPointer turns null when the screen is deleted, so a late use meets null and not a dangling
  // address.
  QPointer<SelectFileScreen> screen;
  test::UnhandledErrors unhandled;
  QByteArray document;  // what the picker reads for a document
  // Counts re-reads in order to number the copies the responder hands out.
  int reads = 0;
};

// The rule is about names: a file counts when its name ends in "kdbx", with or without a dot, at
// any depth and even if hidden. So "notes-kdbx" counts, while "db.kdbx.bak" and the folder
// "old.kdbx" do not.
TEST(ContainsKdbxFilesTest, AFileEndingInKdbxAnywhereBelowTheFolder) {
  struct Case {
    const char* name;
    QStringList files;  // relative paths; a trailing "/" makes a folder
    bool expected;
  };
  const Case cases[] = {
      {"empty folder", {}, false},
      {"other files only", {"notes.txt", "db.kdbx.bak"}, false},
      {"a folder named like a database", {"old.kdbx/"}, false},
      {"three folders down", {"a/b/c/deep.kdbx"}, true},
      {"no dot needed", {"notes-kdbx"}, true},
      {"hidden file", {".private.kdbx"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files of an earlier case cannot make a later one come out
    // true.
    QTemporaryDir dir;
    for (const QString& f : c.files) {
      if (f.endsWith(u'/')) {
        QDir().mkpath(dir.filePath(f));
      } else {
        writeFile(dir.filePath(f));
      }
    }
    EXPECT_EQ(test::wait(SelectFileScreen::containsKdbxFiles(dir.path())), c.expected);
  }
  // A folder that does not exist answers false like an empty one; the search does not fail on it.
  EXPECT_FALSE(test::wait(SelectFileScreen::containsKdbxFiles(QStringLiteral("/nonexistent/zentrel/docs"))));
}

// With only readme.txt in the documents the search finds no database, so the click leads straight
// to the native picker without the chooser. The first pick is cancelled and must change nothing;
// the second succeeds.
TEST_F(MobileFileFlowTest, WithoutADatabaseInTheDocumentsTheWritablePickerOpensAtOnce) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  const QString path = dbs.create("picked", "pw");
  writeFile(h.documents() + QStringLiteral("/readme.txt"));
  showSelectFile();
  // Capturing starts after the screen is up, so the single line counted below belongs to the first
  // click.
  frame_test::LogCapture log;

  h.answerPickCancelled();
  openLocalFile();
  ASSERT_TRUE(waitUntil([&]() { return pickerMethods(QStringLiteral("openFilePicker")).size() == 1; }));
  // Lets the cancelled answer arrive before the routes are compared; without it an unchanged stack
  // would prove little.
  processEvents();
  EXPECT_EQ(log.count(QStringLiteral("No kdbx files found, open DocumentPicker")), 1);
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));

  // The picked document's copy leads to the unlock screen with the picker's
  // record and the copy's bytes as the first content.
  const QByteArray bytes = readFile(path);
  // Set before the pick because the unlock screen may read the document again through the picker,
  // and the responder then hands out these bytes.
  document = bytes;
  const QString copy = h.answerPick(QStringLiteral("doc-7"), bytes);
  openLocalFile();
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/credentials"}));
  auto source = credentialsSource();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->file(), copy);
  // 36 characters are 32 hexadecimal digits and 4 hyphens, that is a UUID written without braces.
  EXPECT_EQ(source->uuid().size(), 36);
  EXPECT_EQ(source->macOsSecureBookmark(), std::nullopt);
  ASSERT_TRUE(source->filePickerIdentifier().has_value());
  // Compares decoded records and not JSON text, so the order of the keys in the stored identifier
  // does not matter.
  EXPECT_EQ(FileInfo::fromJsonString(*source->filePickerIdentifier()),
            (FileInfo{QStringLiteral("doc-7"), true, QStringLiteral("content://docs/doc-7"), QStringLiteral("db.kdbx")}));
  ASSERT_TRUE(source->lastContent().has_value());
  EXPECT_EQ(source->lastContent()->content(), bytes);

  // The copy lives as long as the unlock screen.
  processEvents();
  EXPECT_TRUE(QFile::exists(copy));
  h.nav().pop();
  // The removal may come some time after pop() returns, so it is polled and not checked at once.
  ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(copy); }));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
}

// Follows a picked document all the way to the main screen and checks that its content was fetched
// again by identifier, not just taken from the first copy.
TEST_F(MobileFileFlowTest, APickedDatabaseUnlocksAndIsReadAgainThroughThePicker) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  const QString path = dbs.create("picked", "pw");
  document = readFile(path);
  showSelectFile();
  h.answerPick(QStringLiteral("doc-1"), document);
  openLocalFile();
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  auto* password = h.top<CredentialsScreen>()->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("pw"));
  click(h.top<CredentialsScreen>()->findChild<QPushButton*>(QStringLiteral("continue")));
  // The stack must consist of "/main" alone: the selection and unlock screens are replaced, not
  // covered.
  ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/main"}; }));
  EXPECT_EQ(h.bloc().openedFiles().length(), 1u);
  ASSERT_FALSE(pickerMethods(QStringLiteral("readFileWithIdentifier")).isEmpty());
  // At least one re-read was found above; each of them must carry the identifier and no further
  // argument, because the whole dumped object is compared.
  for (const MethodCall& call : h.pickerChannel->calls()) {
    if (call.method == QLatin1String("readFileWithIdentifier")) {
      EXPECT_EQ(call.arguments.dump(), R"({"identifier":"doc-1"})");
    }
  }
}

// The picker's answer: the user picked a document whose copy lies at `copy`.
void answerPickAt(StartHarness& h, const QString& identifier, const QString& copy) {
  ChannelValue r = ChannelValue::object();
  r["identifier"] = toChannelText(identifier);
  // The flag travels as the text "true", not as a JSON boolean; the decoded FileInfo holds it as a
  // bool.
  r["persistable"] = "true";
  r["uri"] = toChannelText(QStringLiteral("content://docs/") + identifier);
  r["fileName"] = "db.kdbx";
  r["path"] = toChannelText(copy);
  h.pickerChannel->answer(QStringLiteral("openFilePicker"), r);
}

// A picked copy that cannot be read (gone, a folder, a FIFO that nothing
// writes) is told in words with OK alone, and the screen stays as it was;
// the read never waits for a writer.
TEST_F(MobileFileFlowTest, APickedCopyThatCannotBeReadIsToldInWords) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  showSelectFile();
  const QString native = h.paths->root() + QStringLiteral("/native");
  QDir().mkpath(native + QStringLiteral("/folder.copy"));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. A plain open of the copy would therefore hang.
  ASSERT_EQ(::mkfifo(QFile::encodeName(native + QStringLiteral("/fifo.copy")).constData(), 0600), 0);
  struct Case {
    const char* name;
    QString words;
  };
  const QString gone = native + QStringLiteral("/gone.copy");
  const QString folder = native + QStringLiteral("/folder.copy");
  const QString fifo = native + QStringLiteral("/fifo.copy");
  // Keep the cases in the same order as `paths` below, since one index picks from both. The index
  // also names the document: case 1 is "folder", read as "doc-1".
  const Case cases[] = {
      {"gone", FileSystemException::readFailureWords(ENOENT, gone)},
      {"folder", QLatin1Char('"') + folder + QStringLiteral("\" is a folder, not a database file.")},
      {"fifo", QLatin1Char('"') + fifo + QStringLiteral("\" is a named pipe (FIFO), not a database file.")},
  };
  const QString paths[] = {gone, folder, fifo};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    answerPickAt(h, QStringLiteral("doc-%1").arg(i), paths[i]);
    openLocalFile();
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
    QDialog* d = h.window->topDialog();
    EXPECT_EQ(h.nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error"));
    // Never opened; it is built from the same path and picker record only to obtain the userText()
    // that the message has to contain.
    const FileSourceLocal picked(paths[i], QString(), std::nullopt, std::nullopt,
                                 FileInfo{QStringLiteral("doc-%1").arg(i), true,
                                          QStringLiteral("content://docs/doc-%1").arg(i), QStringLiteral("db.kdbx")}
                                     .toJsonString());
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
              QStringLiteral("Unable to open ") + picked.userText() + QStringLiteral(".\n") + cases[i].words);
    QStringList buttons;
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    // One button and no other: the dialog informs and offers no further choice.
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    d->reject();
    // The dialog has to be gone before the next case, whose wait for a top dialog would otherwise
    // be met at once by this one.
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
    EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
  }
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// A picked copy on a disk that stops answering: the window paints on, the
// read is given up after its bound in words, and the screen stays.
TEST_F(MobileFileFlowTest, APickedCopyOnADiskThatDoesNotAnswerIsGivenUpInWords) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  // Shortens the wait to 800 ms so that the read is given up long before the test's own limit of
  // 20000 runs out.
  FileSourceLocal::setSaveBound(std::chrono::milliseconds(800));
  // Restores the disk and the static bound even when an assertion returns early; a bound left at
  // 800 ms would carry over into later tests. Declared after `fs`, it is destroyed first, while
  // `fs` is still alive.
  struct Reset {
    test::StallFs& fs;
    ~Reset() {
      fs.resume();
      FileSourceLocal::setSaveBound(std::nullopt);
    }
  } reset{fs};
  // Written through the backing folder while the picker is given the path below the mount point.
  // Both lead to the same file, but only reads through the mount are held up.
  writeFile(fs.backing() + QStringLiteral("/doc.copy"), readFile(dbs.create("picked", "pw")));
  const QString copy = fs.mountPoint() + QStringLiteral("/doc.copy");
  showSelectFile();

  // Stalled only now, so that neither the preparation of the file nor the screen's start-up is
  // caught by it.
  fs.stall(20000);
  answerPickAt(h, QStringLiteral("doc-1"), copy);
  openLocalFile();
  // Runs the event loop until the dialog appears and returns the longest pause between its turns.
  // A read on the window's thread would show up here as one long gap.
  const qint64 longest = test::longestGapUntil([&]() { return h.window->topDialog() != nullptr; }, 20000);
  ASSERT_NE(h.window->topDialog(), nullptr);
  EXPECT_LT(longest, 500) << "the event loop stopped";
  // Guards against a false pass: a message that came without the disk being touched would say
  // nothing about the stall.
  EXPECT_GT(fs.waiting(), 0) << "the read never reached the disk";
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  QDialog* d = h.window->topDialog();
  const QString text = d->findChild<QLabel*>(QStringLiteral("content"))->text();
  // Compares the end of the text only, the part that gives the reason; the sentence about which
  // file could not be opened comes before it.
  EXPECT_TRUE(text.endsWith(QStringLiteral("The disk that holds the folder \"") + fs.mountPoint() +
                            QStringLiteral("\" does not answer. The file \"") + copy +
                            QStringLiteral("\" cannot be read now.")))
      << text.toStdString();
  d->reject();
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  // Releases the held calls and waits until none is left, so that no reader is still inside the
  // mount when `fs` is destroyed.
  fs.resume();
  EXPECT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
}

// With a database in the documents the click opens a sheet with two ways on: the app's own file
// browser and the native picker. The test walks through both, cancelling each once, and checks the
// route stack after every step.
TEST_F(MobileFileFlowTest, ADatabaseInTheDocumentsOffersTheChooserAndItsBrowser) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  const QString top = h.documents() + QStringLiteral("/top.kdbx");
  // A real database: the unlock screen would report any other file at once.
  writeFile(top, readFile(dbs.create("top", "pw")));
  // One byte is enough, since this file is never opened. It gives the browser a folder "a" to list
  // beside top.kdbx.
  writeFile(h.documents() + QStringLiteral("/a/b/c/deep.kdbx"));
  writeFile(h.documents() + QStringLiteral("/notes.txt"));
  showSelectFile();
  frame_test::LogCapture log;
  openLocalFile();
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/openfileLocal/chooser")); }));
  OpenFileBottomSheet* chooser = sheet();
  ASSERT_NE(chooser, nullptr);
  auto* internal = chooser->findChild<SheetRow*>(QStringLiteral("internalFile"));
  auto* filePicker = chooser->findChild<SheetRow*>(QStringLiteral("filePicker"));
  ASSERT_TRUE(internal && filePicker);
  EXPECT_EQ(internal->title(), QStringLiteral("Internal file"));
  EXPECT_EQ(internal->subtitle(), QStringLiteral("Database previously created with Zentrel"));
  EXPECT_EQ(filePicker->title(), QStringLiteral("File Picker"));
  EXPECT_EQ(filePicker->subtitle(), QStringLiteral("Open file from the device."));
  // Showing the sheet must not start the native picker; that waits for its row to be chosen.
  EXPECT_TRUE(h.pickerChannel->calls().empty());

  // The browser shows folders and databases only; closing it picks nothing.
  click(internal);
  ASSERT_TRUE(waitUntil([&]() { return browser() != nullptr; }));
  EXPECT_EQ(browser()->rootDirectory(), QFileInfo(h.documents()).absoluteFilePath());
  EXPECT_EQ(browserRows(browser(), 2), (QStringList{"a", "top.kdbx"}));
  EXPECT_FALSE(chooser->isVisible()) << "covered by the browser";
  click(browser()->findChild<QPushButton*>(QStringLiteral("filesystemPickerCancel")));
  // The log line marks the end of the cancelled browse, so the routes below are compared after the
  // dialog has been dealt with.
  ASSERT_TRUE(waitUntil([&]() { return log.count(QStringLiteral("User canceled FilesystemPicker.")) == 1; }));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/openfileLocal/chooser"}));
  EXPECT_TRUE(chooser->isVisible());

  // A folder is no choice; a database is, and leads to its unlock screen.
  click(internal);
  ASSERT_TRUE(waitUntil([&]() { return browser() != nullptr; }));
  // Fetched again because this is a new dialog; the one cancelled above must not be reused.
  FilesystemPickerDialog* b = browser();
  // Called for its wait alone: the folder should be read before rows are selected by path.
  browserRows(b, 2);
  b->view()->setCurrentIndex(b->model()->index(h.documents() + QStringLiteral("/a")));
  auto* select = b->findChild<QPushButton*>(QStringLiteral("filesystemPickerSelect"));
  EXPECT_FALSE(select->isEnabled());
  // notes.txt has no row to select, so the refusal is asked of choose() directly.
  EXPECT_FALSE(b->choose(h.documents() + QStringLiteral("/notes.txt")));
  b->view()->setCurrentIndex(b->model()->index(top));
  ASSERT_TRUE(select->isEnabled());
  click(select);
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/openfileLocal/chooser", "/credentials"}));
  auto source = credentialsSource();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->absolutePath(), QFileInfo(top).absoluteFilePath());
  // A file chosen in the app's own browser is reached by its path, so its source carries neither a
  // picker record nor a bookmark.
  EXPECT_EQ(source->filePickerIdentifier(), std::nullopt);
  EXPECT_EQ(source->macOsSecureBookmark(), std::nullopt);
  EXPECT_FALSE(chooser->isVisible()) << "the sheet lies beneath the unlock screen";

  // Back on the sheet, its picker row runs the writable picker; a cancel stays.
  h.nav().pop();
  ASSERT_TRUE(waitUntil([&]() { return chooser->isVisible(); }));
  h.answerPickCancelled();
  click(filePicker);
  ASSERT_TRUE(waitUntil([&]() { return pickerMethods(QStringLiteral("openFilePicker")).size() == 1; }));
  processEvents();
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/openfileLocal/chooser"}));
  // The picker was started from the sheet's row this time, not because the search found nothing.
  EXPECT_EQ(log.count(QStringLiteral("No kdbx files found, open DocumentPicker")), 0);
}

// The same file is chosen in the desktop dialog under three systems; only macOS may ask for a
// bookmark and store it in the source. The channel's answers are set once, before the loop, and
// serve each round.
TEST_F(MobileFileFlowTest, OnMacOsTheChosenFileCarriesItsBookmark) {
  const QString path = dbs.create("mac", "pw");
  h.bookmarksChannel->answer(QStringLiteral("bookmarkData"), ChannelValue("bookmark-of-mac"));
  // What the unlock screen's pre-fetch asks of the bookmark.
  h.bookmarksChannel->answer(QStringLiteral("URLByResolvingBookmarkData"),
                             ChannelValue(toChannelText(path)));
  h.bookmarksChannel->answer(QStringLiteral("startAccessingSecurityScopedResource"),
                             ChannelValue(true));
  h.bookmarksChannel->answer(QStringLiteral("stopAccessingSecurityScopedResource"),
                             ChannelValue(true));
  struct Case {
    const char* os;
    std::optional<QString> bookmark;
  };
  for (const Case& c : {Case{"macos", QStringLiteral("bookmark-of-mac")}, Case{"linux", std::nullopt},
                        Case{"windows", std::nullopt}}) {
    SCOPED_TRACE(c.os);
    ZentrelPlatform::Override os(ZentrelPlatform::withOperatingSystem(QString::fromLatin1(c.os)));
    // Clears the record so that the counts below belong to this round; the macOS round comes first
    // and would otherwise leave its bookmarkData call behind.
    h.bookmarksChannel->clearCalls();
    showSelectFile();
    h.dialogs->answerOpen(path);
    openLocalFile();
    ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
    auto source = credentialsSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->absolutePath(), path);
    EXPECT_EQ(source->macOsSecureBookmark(), c.bookmark);
    EXPECT_EQ(source->filePickerIdentifier(), std::nullopt);
    if (c.bookmark) {
      ASSERT_FALSE(h.bookmarksChannel->calls().empty());
      // The bookmark has to be the first thing asked for, as resolving and accessing need one to
      // work on. Its only argument is the chosen path.
      EXPECT_EQ(h.bookmarksChannel->calls()[0].method, QStringLiteral("bookmarkData"));
      EXPECT_EQ(h.bookmarksChannel->calls()[0].arguments.dump(), "{\"file\":\"" + path.toStdString() + "\"}");
      EXPECT_EQ(h.bookmarksChannel->methods().count(QStringLiteral("bookmarkData")), 1);
    } else {
      // No bookmark is made (the earlier case's unlock screen may still be
      // ending its use of its own bookmark meanwhile).
      EXPECT_EQ(h.bookmarksChannel->methods().count(QStringLiteral("bookmarkData")), 0)
          << h.bookmarksChannel->methods().join(QStringLiteral(", ")).toStdString();
    }
    processEvents();
    // Closes this round's window while the `os` override is still in force, so the screens do not
    // end under another platform. showSelectFile() then opens a new one.
    h.window.reset();
  }
}

// The key file of a phone comes through the writable picker.
class MobileKeyFileTest : public MobileFileFlowTest {
 protected:
  // Skips the selection screen and opens the unlock screen for a database at a plain path, then
  // caches the two widgets the tests use. The raw pointers are valid only as long as that screen
  // lives.
  void openCredentials(const QString& path) {
    h.show(placeholderRoute({QStringLiteral("/home"), {}}));
    h.nav().push(CredentialsScreen::route(std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid())));
    processEvents();
    credentials = h.top<CredentialsScreen>();
    ASSERT_NE(credentials, nullptr);
    password = credentials->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    keyButton = credentials->findChild<QPushButton*>(QStringLiteral("keyFileButton"));
  }
  // Picks through the picker and waits until the pick has ended: the key of
  // the file with `identifier` is read (off the event loop), or, without one,
  // the pick is cancelled.
  void pickKeyFile(const std::optional<QString>& identifier) {
    // Counting relative to the calls so far lets a test pick more than once: the second pick
    // starts at 1 and waits for 2.
    const qsizetype before = pickerMethods(QStringLiteral("openFilePicker")).size();
    click(keyButton);
    ASSERT_TRUE(waitUntil([&]() { return pickerMethods(QStringLiteral("openFilePicker")).size() == before + 1; }));
    ASSERT_TRUE(waitUntil([&]() {
      const auto picked = std::dynamic_pointer_cast<const KeyFileInfo>(credentials->keyFile());
      // Matching the identifier, not just any key file, keeps a key left from an earlier pick from
      // ending the wait too soon.
      return identifier ? picked && picked->fileInfo().identifier == *identifier : !credentials->keyFile();
    }));
    processEvents();
  }
  // Selects and deletes the old text before typing, so "pw" after "nope" gives "pw" and not
  // "nopepw".
  void type(const QString& text) {
    password->setFocus();
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(password, Qt::Key_Backspace);
    QTest::keyClicks(password, text);
    processEvents();
  }
  void pressContinue() {
    click(credentials->findChild<QPushButton*>(QStringLiteral("continue")));
    // Ends in both outcomes: a successful unlock may delete the screen, which turns the QPointer
    // null, and a rejected one leaves it with no unlock pending. message() may be used only in the
    // second case.
    ASSERT_TRUE(waitUntil([this]() { return !credentials || !credentials->isUnlockPending(); }));
    processEvents();
  }
  QString message() { return shownText(credentials, QStringLiteral("masterPasswordError")); }

  // As a member it is in force before SetUp and until the fixture is destroyed, so these tests
  // need no override of their own.
  ZentrelPlatform::Override phone{ZentrelPlatform::withOperatingSystem(QStringLiteral("ios"))};
  QPointer<CredentialsScreen> credentials;
  PasswordInputField* password = nullptr;
  QPushButton* keyButton = nullptr;
};

// The database has a key file and no password, so "continue" is pressed with the password field
// left empty.
TEST_F(MobileKeyFileTest, AKeyFileFromThePickerOpensAKeyFileDatabase) {
  const QString key = dbs.keyFile("db.key");
  openCredentials(dbs.create("keyonly", QString(), key));
  const QString copy = h.answerPick(QStringLiteral("key-1"), readFile(key), QStringLiteral("my.key"));
  pickKeyFile(QStringLiteral("key-1"));
  auto keyFile = std::dynamic_pointer_cast<const KeyFileInfo>(credentials->keyFile());
  ASSERT_TRUE(keyFile);
  EXPECT_EQ(keyFile->fileInfo().identifier, QStringLiteral("key-1"));
  EXPECT_EQ(keyButton->text(), QStringLiteral("my.key"));
  EXPECT_TRUE(h.dialogs->openRequests().empty()) << "no desktop dialog on a phone";
  // The picker's copy goes; the key read from it at the pick stays.
  ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(copy); }));
  // Pressed only once the copy is gone, so the unlock has to work from the key that was read at
  // the pick.
  click(credentials->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/main"}; }));
  EXPECT_EQ(h.bloc().openedFiles().length(), 1u);
}

// The right key with a wrong password is rejected first. A cancelled pick then acts as a reset: it
// removes the chosen key, restores the button's label and clears the message, since the rejection
// was for a combination that no longer stands.
TEST_F(MobileKeyFileTest, CancellingAPickDropsTheKeyFileAndTheRejection) {
  const QString key = dbs.keyFile("db.key");
  openCredentials(dbs.create("both", "pw", key));
  h.answerPick(QStringLiteral("key-1"), readFile(key), QStringLiteral("db.key"));
  pickKeyFile(QStringLiteral("key-1"));
  type(QStringLiteral("nope"));
  pressContinue();
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));

  h.answerPickCancelled();
  pickKeyFile(std::nullopt);
  EXPECT_EQ(credentials->keyFile(), nullptr);
  EXPECT_EQ(keyButton->text(), QStringLiteral("Use Key File"));
  EXPECT_EQ(message(), QString()) << "the rejection is forgotten";

  // A pick without a file name still counts as a chosen key file.
  h.answerPick(QStringLiteral("key-2"), readFile(key), std::nullopt);
  pickKeyFile(QStringLiteral("key-2"));
  ASSERT_TRUE(std::dynamic_pointer_cast<const KeyFileInfo>(credentials->keyFile()));
  // With the key chosen again, the right password now opens the database, which shows that the
  // nameless pick delivered a usable key.
  type(QStringLiteral("pw"));
  click(credentials->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/main"}; }));
}

}  // namespace
}  // namespace zentrel
