// The save-as button and its sheet: the rows, the desktop save dialog, the
// cloud browser in save mode, and the macOS and mobile branches.

#include <QScrollArea>

#include <gtest/gtest.h>

#include "../../support/fake_cloud_provider.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/local_file_platform.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "base/async.h"
#include "plugins/document_picker/document_picker.h"
#include "plugins/fake_method_channel.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// Each test sets only the fields it is about, by designated initializers, and the rest keep their
// defaults. The initializers must follow the order of declaration here, so a new field's place
// matters to the tests that name several.
struct SaveAsOptions {
  bool includeLocal = true;
  // The database file to open (none: "Vault.kdbx" with one entry "Mail").
  std::function<QString(Harness&)> database = nullptr;
  std::shared_ptr<CloudStorageBloc> registry = nullptr;
  // Given the harness's scope so that a test can provide plugin objects of its own, such as the
  // bookmarks or the document picker built on a fake channel.
  std::function<void(Scope&)> services = nullptr;
};

// A page holding the button; the pending saves it was handed.
struct SaveAsHarness : Harness {
  KdbxOpenedFile file;
  // `saved` and `failures` run in parallel: each save handed over adds one slot to both, at the
  // same index. A slot with no file and an empty text is still pending; when the save ends, one of
  // the two is filled. They are shared pointers because the coroutine writes to them after the
  // callback has returned.
  std::vector<std::shared_ptr<std::optional<KdbxOpenedFile>>> saved;
  std::vector<std::shared_ptr<QString>> failures;
  // Owned by the page through Qt's parent link and set when the route's builder runs, so it is
  // null before that.
  SaveFileAsDialogButton* button = nullptr;

  // The database is opened in the initializer list, before the body runs. At that point only the
  // Harness base is complete; `saved`, `failures` and `button` come later in the class. That is
  // why `o.database` gets a plain Harness& and vault() uses nothing but the base.
  explicit SaveAsHarness(SaveAsOptions o = {}) : file(open(o.database ? o.database(*this) : vault())) {
    // The base is already constructed by now, so these two options can reach it only by
    // assignment, and that is done ahead of show().
    cloud = o.registry;
    moreServices = o.services;
    // The builder gets copies of the file and the flag, as `o` ends with this constructor. It
    // holds the harness itself by pointer, so the harness must stay at its address while the page
    // can be built or a save be handed over.
    const KdbxOpenedFile f = file;
    const bool includeLocal = o.includeLocal;
    auto* self = this;
    show(Route::page(QStringLiteral("/owner"), [self, f, includeLocal](const Scope&, QWidget* parent) {
      auto* page = new QWidget(parent);
      auto* layout = new QVBoxLayout(page);
      self->button = new SaveFileAsDialogButton(
          f, QStringLiteral("Save as"),
          [self](QCoro::Task<KdbxOpenedFile> pending) {
            auto result = std::make_shared<std::optional<KdbxOpenedFile>>();
            auto failure = std::make_shared<QString>();
            self->saved.push_back(result);
            self->failures.push_back(failure);
            // The lambda captures nothing and takes everything as parameters. Parameters are kept
            // in the coroutine's frame, whereas captures would live in the closure, a temporary
            // that is gone after this statement while the save may still be suspended.
            fireAndForget([](QCoro::Task<KdbxOpenedFile> p, auto result, auto failure) -> QCoro::Task<void> {
              // A failed save ends as text in its slot instead of an exception leaving the task,
              // so waitSaved() can see that it ended and the test can check the message.
              try {
                *result = co_await std::move(p);
              } catch (const std::exception& e) {
                *failure = QString::fromUtf8(e.what());
              }
            }(std::move(pending), result, failure));
          },
          includeLocal, page);
      layout->addWidget(self->button);
      return page;
    }));
  }
  QString vault() { return database(QStringLiteral("Vault"), {QStringLiteral("Mail")}); }
  // Uses EXPECT, as gtest's ASSERT macros need a function returning void. When the dialog on top
  // is not the sheet, the cast gives nullptr, and the caller decides whether to stop.
  SaveFileAsSheet* openSheet() {
    click(button);
    EXPECT_TRUE(waitDialog(QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName)));
    return qobject_cast<SaveFileAsSheet*>(dialog());
  }
  // Goes by the names of the routes, not by whether the sheet's widget is visible.
  bool sheetOpen() { return routes().contains(QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName)); }
  // True once the latest save has ended, whether it worked or failed, so callers look at
  // `failures` next. The check for an empty list comes first because back() on an empty vector is
  // undefined. It gives up after 10 seconds.
  bool waitSaved() {
    return waitUntil([&]() { return !saved.empty() && (saved.back()->has_value() || !failures.back()->isEmpty()); },
                     10000);
  }
};

// One text per row, in the sheet's order, such as "Save In... | Local File". Comparing whole lists
// therefore checks the order and the absence of further rows too.
QStringList rowTexts(SaveFileAsSheet* sheet) {
  QStringList out;
  for (SaveFileAs* row : sheet->rows()) out << row->titleText() + QStringLiteral(" | ") + row->subtitleText();
  return out;
}

struct RowsCase {
  bool includeLocal;
  QStringList rows;
};

class SaveAsRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(SaveAsRowsTest, TheSheetListsTheLocalFileOnlyWhenAsked) {
  SaveAsHarness s({.includeLocal = GetParam().includeLocal});
  SaveFileAsSheet* sheet = s.openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(rowTexts(sheet), GetParam().rows);
}

// The two lists differ only in their first row: the local file stands before the cloud providers
// when it is asked for. The other tests rely on this when they click rows().front().
INSTANTIATE_TEST_SUITE_P(
    IncludeLocal, SaveAsRowsTest,
    ::testing::Values(RowsCase{true,
                               {"Save In... | Local File", "Save In... | Dropbox", "Save In... | Google Drive",
                                "Save In... | WebDAV"}},
                      RowsCase{false, {"Save In... | Dropbox", "Save In... | Google Drive", "Save In... | WebDAV"}}));

TEST(SaveAsTest, CancellingTheSaveDialogSavesNothingAndTheSheetStays) {
  // Declared before the harness, so it is destroyed after it: the window lives its whole life
  // under the chosen platform. The other tests with an override keep the same order.
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  SaveAsHarness s;
  SaveFileAsSheet* sheet = s.openSheet();
  // The fake dialog's answer is set before the click that leads to it; nullopt stands for a
  // cancelled dialog.
  s.h.dialogs->answerSave(std::nullopt);
  click(sheet->rows().front());
  // The dialog opens once the database's folder was looked at (off the
  // window's thread).
  ASSERT_TRUE(waitUntil([&]() { return s.h.dialogs->saveRequests().size() == 1u; }));
  EXPECT_EQ(s.h.dialogs->saveRequests().front().suggestedName, QStringLiteral("Vault copy.kdbx"));
  // Lets whatever follows the cancelled dialog run first; otherwise the two checks below could
  // pass merely because nothing had happened yet.
  processEvents();
  EXPECT_TRUE(s.sheetOpen());
  EXPECT_TRUE(s.saved.empty());
}

// The dialog offers, in the database's folder, a name that Save As takes:
// the first copy name that is free there (its own file's name would always
// be refused). Taking the offer as it is writes the copy; the file that is
// there already is left alone.
TEST(SaveAsTest, TheOfferedNameIsOneThatSaveAsTakes) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  struct Case {
    QStringList there;  // files in the folder beside the database
    QString offered;
  };
  // With "Vault copy.kdbx" and "Vault copy 2.kdbx" in the folder, the first free name is "Vault
  // copy 3.kdbx". The first copy has no number, and counting starts at 2.
  for (const Case& c : {Case{{}, QStringLiteral("Vault copy.kdbx")},
                        Case{{QStringLiteral("Vault copy.kdbx")}, QStringLiteral("Vault copy 2.kdbx")},
                        Case{{QStringLiteral("Vault copy.kdbx"), QStringLiteral("Vault copy 2.kdbx")},
                             QStringLiteral("Vault copy 3.kdbx")}}) {
    SCOPED_TRACE(c.offered.toStdString());
    SaveAsHarness s;
    const QString folder = QFileInfo(s.dbs.cli.path(QStringLiteral("Vault.kdbx"))).absolutePath();
    // The bytes are no database, only a mark: the loop at the end finds them unchanged if the save
    // touched none of these files.
    for (const QString& name : c.there) s.dbs.cli.write(name, QByteArray("someone else's"));
    // The user takes what the dialog offers (checked below: its folder and
    // its name).
    s.h.dialogs->answerSave(QDir(folder).filePath(c.offered));
    SaveFileAsSheet* sheet = s.openSheet();
    ASSERT_NE(sheet, nullptr);
    click(sheet->rows().front());
    ASSERT_TRUE(s.waitSaved());
    ASSERT_EQ(s.h.dialogs->saveRequests().size(), 1u);
    EXPECT_EQ(s.h.dialogs->saveRequests().front().directory, folder);
    EXPECT_EQ(s.h.dialogs->saveRequests().front().suggestedName, c.offered);
    EXPECT_TRUE(s.failures.back()->isEmpty()) << s.failures.back()->toStdString();
    // A refusal would show as a dialog on the window's navigator, which an empty failure text
    // alone would not rule out.
    EXPECT_EQ(s.dialogOn(&s.nav()), nullptr) << "no refusal";
    const QString written = QDir(folder).filePath(c.offered);
    ASSERT_TRUE(QFileInfo::exists(written));
    // The copy is the database, as another program reads it.
    EXPECT_TRUE(QString::fromUtf8(s.dbs.cli.run({QStringLiteral("ls"), QStringLiteral("-q"), written}, "pw\n"))
                    .contains(QStringLiteral("Mail")));
    for (const QString& name : c.there) {
      QFile f(QDir(folder).filePath(name));
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), QByteArray("someone else's"));
    }
  }
}

TEST(SaveAsTest, AChosenPathSavesThereAsANewLocalSource) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  SaveAsHarness s;
  const QString target = s.dbs.cli.path(QStringLiteral("Copy.kdbx"));
  SaveFileAsSheet* sheet = s.openSheet();
  s.h.dialogs->answerSave(target);
  click(sheet->rows().front());
  ASSERT_TRUE(s.waitSaved());
  EXPECT_TRUE(s.failures.back()->isEmpty()) << s.failures.back()->toStdString();
  EXPECT_FALSE(s.sheetOpen());
  // The first star goes through the shared pointer, the second through the optional; waitSaved()
  // and the empty failure text come before it, since the optional holds a file only after a save
  // that worked. The copy also keeps the file source alive for the raw pointer taken from it
  // below.
  const KdbxOpenedFile record = **s.saved.back();
  auto* local = dynamic_cast<const FileSourceLocal*>(record.fileSource().get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->file(), target);
  // A new uuid makes the copy a source of its own, apart from the database that was opened.
  EXPECT_NE(local->uuid(), s.file.fileSource()->uuid());
  // Neither value belongs to a plain desktop path: the mobile test below gets a database name from
  // its picked document, and the macOS branch is the one that asks for a bookmark.
  EXPECT_FALSE(local->databaseName().has_value());
  EXPECT_FALSE(local->macOsSecureBookmark().has_value());
  // The new file is the database, readable with its password.
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  auto reread = test::wait(s.h.bloc().kdbxFormat().read(f.readAll(), registrytest::password("pw")));
  EXPECT_EQ(registrytest::titles(*reread), QStringList{"Mail"});
}

TEST(SaveAsTest, ACloudRowSavesToThePlaceTheBrowserChose) {
  // The registry holds this one provider, so with the local row left out the sheet has a single
  // row, and front() is the cloud row.
  auto provider = std::make_shared<test::FakeCloudProvider>(*registrytest::TempPathUtils::shared());
  auto registry = std::make_shared<CloudStorageBloc>(std::make_shared<Production>(), *registrytest::TempPathUtils::shared(),
                                                     std::vector<CloudStorageProviderPtr>{provider});
  SaveAsHarness s({.includeLocal = false, .registry = registry});
  SaveFileAsSheet* sheet = s.openSheet();
  ASSERT_EQ(rowTexts(sheet), QStringList{"Save In... | WebDAV"});
  click(sheet->rows().front());
  const QString selector = QStringLiteral("/cloudStorage/selector/") + provider->id();
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == selector; }));
  const auto config = s.nav().currentRoute()->settings().arguments.value<CloudStorageBrowserConfig>();
  // The browser is offered the database's own file name, unlike the desktop dialog, which offers a
  // copy name.
  EXPECT_EQ(config.defaultFileName, QStringLiteral("Vault.kdbx"));
  EXPECT_TRUE(config.isSave);
  // The sheet is hidden while the browser is on top but not destroyed: the same pointer is used
  // again after the browser closes.
  EXPECT_FALSE(sheet->isVisible());

  // Leaving the browser brings the sheet back and saves nothing.
  s.nav().pop();
  ASSERT_TRUE(waitUntil([&]() { return sheet->isVisible(); }));
  EXPECT_TRUE(s.saved.empty());

  click(sheet->rows().front());
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == selector; }));
  // Popping with a result is how the browser reports a chosen place; the pop without one above
  // counted as leaving it.
  s.nav().pop(QVariant::fromValue(CloudStorageSelectorSaveResult{std::nullopt, QStringLiteral("New.kdbx")}));
  ASSERT_TRUE(s.waitSaved());
  EXPECT_TRUE(s.failures.back()->isEmpty()) << s.failures.back()->toStdString();
  EXPECT_FALSE(s.sheetOpen());
  auto* cloudSource = dynamic_cast<const FileSourceCloudStorage*>((*s.saved.back())->fileSource().get());
  ASSERT_NE(cloudSource, nullptr);
  EXPECT_EQ(cloudSource->provider(), provider);
}

// The macOS bookmark channel, answering a bookmark for every file.
std::shared_ptr<FakeMethodChannel> bookmarkChannel() {
  auto channel = std::make_shared<FakeMethodChannel>(QString::fromLatin1(kScopedBookmarksChannelName));
  channel->setResponder([](const MethodCall& call) -> ChannelValue {
    return ChannelValue("bookmark:" + call.arguments["file"].get<std::string>());
  });
  return channel;
}

// A file that can't be opened gives "<missing>", so a comparison tells it from an empty file.
QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(SaveAsTest, OnMacOsANewFileGetsItsPlaceholderAndABookmark) {
  auto channel = bookmarkChannel();
  auto bookmarks = std::make_shared<ScopedBookmarks>(channel);
  ZentrelPlatform::Override mac(ZentrelPlatform::withOperatingSystem(QStringLiteral("macos")));
  SaveAsHarness s({.services = [bookmarks](Scope& scope) { scope.provide<ScopedBookmarks>(bookmarks); }});
  const QString target = s.dbs.cli.path(QStringLiteral("New.kdbx"));
  s.h.dialogs->answerSave(target);
  SaveFileAsSheet* sheet = s.openSheet();
  click(sheet->rows().front());
  // Waits only until the pending save is handed over, not until it ends. The placeholder and the
  // bookmark call are checked at this point; waitSaved() further down waits for the outcome.
  ASSERT_TRUE(waitUntil([&]() { return !s.saved.empty(); }));
  EXPECT_EQ(contents(target), QByteArray("."));
  ASSERT_EQ(channel->methods(), QStringList{"bookmarkData"});
  ASSERT_TRUE(s.waitSaved());
  // No bookmark access on this machine: the save fails and says so.
  EXPECT_FALSE(s.failures.back()->isEmpty());
}

// A save that fails over an existing file leaves its bytes: the placeholder
// goes only into a new file.
TEST(SaveAsTest, OnMacOsAFailedSaveKeepsTheFileItWasToReplace) {
  auto bookmarks = std::make_shared<ScopedBookmarks>(bookmarkChannel());
  ZentrelPlatform::Override mac(ZentrelPlatform::withOperatingSystem(QStringLiteral("macos")));
  SaveAsHarness s({.services = [bookmarks](Scope& scope) { scope.provide<ScopedBookmarks>(bookmarks); }});
  const QString target = s.dbs.cli.path(QStringLiteral("Existing.kdbx"));
  {
    // The inner block closes the file, which flushes the bytes to disk before the save begins.
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("the old database");
  }
  frame_test::LogCapture log;
  s.h.dialogs->answerSave(target);
  click(s.openSheet()->rows().front());
  ASSERT_TRUE(s.waitSaved()) << log.text().right(3000).toStdString();
  // The save has to fail for the next check to mean anything, as one that worked would replace the
  // bytes.
  EXPECT_FALSE(s.failures.back()->isEmpty());
  EXPECT_EQ(contents(target), QByteArray("the old database"));
}

// The mobile document picker's writes, kept in memory.
class RecordingPickerAccess : public DocumentPickerAccess {
 public:
  // The co_return is never reached, but it makes this function a coroutine, so the exception
  // arrives where the task is awaited and not at the call.
  QCoro::Task<void> readFile(QString, Reader) override {
    throw std::logic_error("not read here");
    co_return;
  }
  // Reads the bytes during the call, so the record doesn't depend on the source file staying
  // there. A second write to the same identifier replaces the first.
  QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString identifier, QString file) override {
    writes[identifier] = contents(file);
    co_return PickerFileInfo{identifier, true, QStringLiteral("content://docs/Vault.kdbx"), QStringLiteral("Vault.kdbx")};
  }
  QMap<QString, QByteArray> writes;
};

TEST(SaveAsTest, OnMobileThePickerPlacesANewKdbxDocument) {
  auto channel = std::make_shared<FakeMethodChannel>(QString::fromLatin1(kDocumentPickerChannelName));
  QByteArray placeholder;
  QString offeredName;
  channel->setResponder([&](const MethodCall& call) -> ChannelValue {
    if (call.method != QLatin1String("openFilePickerForCreate")) return nullptr;
    const QString path = QString::fromStdString(call.arguments["path"].get<std::string>());
    // Read inside the responder to catch what the file holds at the moment the picker is asked,
    // before the database itself is written.
    placeholder = contents(path);
    offeredName = QFileInfo(path).fileName();
    ChannelValue info = ChannelValue::object();
    info["identifier"] = "doc-1";
    info["persistable"] = "true";
    info["uri"] = "content://docs/Vault.kdbx";
    info["fileName"] = "Vault.kdbx";
    return info;
  });
  auto picker = std::make_shared<DocumentPicker>(channel, std::make_shared<FakeEventChannel>());
  auto access = std::make_shared<RecordingPickerAccess>();
  LocalFilePlatform::setDocumentPicker(access);
  // The document picker is set statically and would outlast this test. The destructor resets it
  // even when an ASSERT returns early, and after the harness is gone, as the harness is declared
  // later.
  struct Restore {
    ~Restore() { LocalFilePlatform::setDocumentPicker(nullptr); }
  } restore;
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  // Another extension than ".kdbx": the offered name still ends in ".kdbx".
  SaveAsHarness s({.database =
                       [](Harness& h) {
                     const QString path = h.database(QStringLiteral("Vault"), {QStringLiteral("Mail")});
                     const QString other = h.dbs.cli.path(QStringLiteral("Vault.dat"));
                     // Renamed before the harness opens it, so the opened database is "Vault.dat"
                     // from the start.
                     EXPECT_TRUE(QFile::rename(path, other));
                     return other;
                   },
                   .services = [picker](Scope& scope) { scope.provide<DocumentPicker>(picker); }});
  click(s.openSheet()->rows().front());
  ASSERT_TRUE(s.waitSaved());
  ASSERT_TRUE(s.failures.back()->isEmpty()) << s.failures.back()->toStdString();
  EXPECT_EQ(offeredName, QStringLiteral("Vault.kdbx"));
  EXPECT_EQ(placeholder, QByteArray("<placeholder>"));
  auto* local = dynamic_cast<const FileSourceLocal*>((*s.saved.back())->fileSource().get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->file(), QStringLiteral("Vault.kdbx"));
  // The database name is the picked file's name without its extension: "Vault.kdbx" gives "Vault".
  EXPECT_EQ(local->databaseName(), std::optional<QString>(QStringLiteral("Vault")));
  ASSERT_TRUE(local->filePickerInfo().has_value());
  EXPECT_EQ(local->filePickerInfo()->identifier, QStringLiteral("doc-1"));
  // "doc-1" came from the channel's answer, so finding it here shows that the write went to the
  // document the picker had created.
  ASSERT_TRUE(access->writes.contains(QStringLiteral("doc-1")));
  auto reread = test::wait(s.h.bloc().kdbxFormat().read(access->writes.value("doc-1"), registrytest::password("pw")));
  EXPECT_EQ(registrytest::titles(*reread), QStringList{"Mail"});
}

}  // namespace
}  // namespace zentrel
