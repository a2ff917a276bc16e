// The entry screen as a whole: opening web addresses, quick generation,
// presenting a value, attachments, the app bar, saving and leaving, deleting
// and moving with Undo, and what reaches the log.

#include <QDir>
#include <QListView>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "entry_test_support.h"
#include "app/bloc/analytics.h"
#include "base/async.h"
#include "app/storage/file_source_url.h"
#include "app/ui/screens/entry_details/attachment_sheet.h"
#include "app/ui/screens/entry_details/full_screen_hud.h"
#include "app/ui/screens/entry_details/temp_file_cleanup.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/savable_object_state.h"
#include "app/utils/path_utils.h"
#include "fake_http_server.h"
#include "keepassxc_cli.h"

namespace zentrel {
namespace {

using namespace entrytest;

// Answers every link with `answer` and keeps what was asked.
struct UrlRecorder {
  QStringList opened;
  bool answer = true;
  UrlRecorder() {
    DialogUtils::setUrlOpener([this](QUrl url) -> QCoro::Task<bool> {
      opened << url.toString();
      co_return answer;
    });
  }
  ~UrlRecorder() { DialogUtils::setUrlOpener(nullptr); }
};

TEST(EntryOpenUrlTest, AddressWithoutSchemeOpensOverHttpAndReportsTheTypedText) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("URL"), plain("example.com")); });
  UrlRecorder urls;
  auto* button = h.row("URL")->findChild<QToolButton*>("openUrlButton");
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->toolTip(), QStringLiteral("Open URL (ctrl+shift+O)"));
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.snack().isEmpty(); }));
  EXPECT_EQ(urls.opened, QStringList{"http://example.com"});
  EXPECT_EQ(h.snack(), QStringLiteral("Opened URL: example.com"));

  urls.answer = false;
  h.shortcut(KeyboardShortcutType::openUrl);
  ASSERT_TRUE(h.waitDialog("/dialog/alert/error"));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Unable to open Url"));
  EXPECT_EQ(h.dialogText("content"), QStringLiteral("Unable to launch example.com: No application available for url."));
  h.escape();
}

TEST(EntryOpenUrlTest, OtherSchemesAskFirstAndCancelOpensNothing) {
  for (const char* address : {"file:///etc/passwd", "steam://run/1"}) {
    SCOPED_TRACE(address);
    Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("URL"), plain(QString::fromLatin1(address))); });
    UrlRecorder urls;
    QTest::mouseClick(h.row("URL")->findChild<QToolButton*>("openUrlButton"), Qt::LeftButton);
    ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
    EXPECT_EQ(h.dialogText("title"), QStringLiteral("Open link?"));
    h.press("negative");
    processEvents();
    EXPECT_TRUE(urls.opened.isEmpty());
    // Confirmed, it is handed on unchanged.
    QTest::mouseClick(h.row("URL")->findChild<QToolButton*>("openUrlButton"), Qt::LeftButton);
    ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
    h.press("positive");
    ASSERT_TRUE(waitUntil([&]() { return !urls.opened.isEmpty(); }));
    EXPECT_EQ(urls.opened, QStringList{QString::fromLatin1(address)});
  }
}

TEST(EntryGenerateTest, ButtonAndCtrlGMakeSixteenAlphanumericProtectedCharactersOnTheClipboard) {
  Harness h;
  auto* button = h.row("Password")->findChild<QToolButton*>("generatePasswordButton");
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->toolTip(), QStringLiteral("Generate Password (ctrl+g)"));
  const QRegularExpression shape(QStringLiteral("^[a-zA-Z0-9]{16}$"));
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return h.entry->getString(kdbx::KdbxKey("Password")) != nullptr; }));
  auto first = h.entry->getString(kdbx::KdbxKey("Password"));
  EXPECT_TRUE(first->isProtected());
  EXPECT_TRUE(shape.match(first->getText()).hasMatch()) << first->getText().toStdString();
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == first->getText(); }));
  EXPECT_FALSE(button->isVisible());  // the field has text now

  // Ctrl+G from another field goes to the Password row.
  QPlainTextEdit* title = h.row("Title")->editor();
  title->setFocus();
  QTest::keyClick(title, Qt::Key_G, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&]() { return h.entry->getString(kdbx::KdbxKey("Password"))->getText() != first->getText(); }));
  const auto second = h.entry->getString(kdbx::KdbxKey("Password"));
  EXPECT_TRUE(second->isProtected());
  EXPECT_TRUE(shape.match(second->getText()).hasMatch());
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == second->getText(); }));
}

// Reads a QR code from an image with zbarimg (Debian zbar-tools).
QString decodeQr(const QImage& image) {
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  EXPECT_TRUE(image.save(path));
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", path});
  if (!zbar.waitForFinished(30000)) {
    ADD_FAILURE() << "zbarimg (Debian zbar-tools) did not run";
    return {};
  }
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(EntryPresentTest, PresentShowsTheMaskedValueWithAQrCodeThatDecodesToIt) {
  // (ASCII: the reader guesses the character set of other bytes.)
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Password"), prot("Tr0ub4dor&3 +%/:x")); });
  ASSERT_TRUE(h.row("Password")->showsObscuredEditor());
  QTest::mouseClick(h.row("Password")->findChild<QToolButton*>("showProtectedButton"), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/hud"));
  auto* hud = qobject_cast<FullScreenHud*>(h.dialog());
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->findChild<QLabel*>("hudValue")->text(), QStringLiteral("Tr0ub4dor&3 +%/:x"));
  EXPECT_EQ(hud->findChild<QLabel*>("hudValue")->font().family(), QStringLiteral("JetBrains Mono"));
  EXPECT_LE(hud->qrImage().width(), FullScreenHud::kMaxQrSize);
  EXPECT_EQ(decodeQr(hud->qrImage()), QStringLiteral("Tr0ub4dor&3 +%/:x"));
  QTest::mouseClick(hud, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&]() { return h.routeName() == QStringLiteral("/entry"); }));
}

// A QR code of level M holds 2,331 bytes: a value of more shows the line
// that says why it has none (counted in UTF-8 bytes, not in characters).
TEST(EntryPresentTest, AQrCodeHoldsUpTo2331BytesAndALongerValueSaysWhyThereIsNone) {
  const QString accented = QString(QChar(0x00E9));  // two bytes
  struct Case {
    const char* what;
    QString value;
    bool code;
  } cases[] = {
      {"2,331 ASCII", QString(2331, QLatin1Char('a')), true},
      {"2,332 ASCII", QString(2332, QLatin1Char('a')), false},
      {"2,953 ASCII", QString(2953, QLatin1Char('a')), false},
      {"1,165 two-byte characters", accented.repeated(1165), true},
      {"1,166 two-byte characters", accented.repeated(1166), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Token"), plain(c.value)); });
    h.menu("Token", "show");
    ASSERT_TRUE(h.waitDialog("/dialog/hud"));
    auto* hud = qobject_cast<FullScreenHud*>(h.dialog());
    ASSERT_NE(hud, nullptr);
    auto* note = hud->findChild<QLabel*>("hudQrNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(!hud->qrImage().isNull(), c.code);
    EXPECT_EQ(hud->findChild<QLabel*>("hudQrCode")->isVisible(), c.code);
    EXPECT_EQ(note->isVisible(), !c.code);
    if (c.code && c.value.front() == QLatin1Char('a')) {
      // (Four pixels a module for the reader.)
      const QImage& qr = hud->qrImage();
      EXPECT_EQ(decodeQr(qr.scaled(qr.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation)), c.value);
    } else if (!c.code) {
      EXPECT_EQ(note->text(), QStringLiteral("No QR code: this value is longer than the 2,331 bytes a QR code holds."));
    }
    h.escape();
  }
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

QPushButton* attachmentRow(Harness& h, const QString& name) {
  for (auto* b : h.screen->findChildren<QPushButton*>("attachment")) {
    if (b->property("attachmentName").toString() == name && !b->isHidden()) return b;
  }
  return nullptr;
}

TEST(EntryAttachmentTest, SizeQuestionAboveTenKibibytesAndNumberedNames) {
  auto sender = std::make_shared<frame_test::RecordingSender>();
  QTemporaryDir analyticsDir;
  auto analytics = std::make_shared<Analytics>(std::make_shared<Production>(),
                                               frame_test::recordingAnalytics(sender, analyticsDir.path()));
  ASSERT_TRUE(waitUntil([&]() { return analytics->isReady(); }));
  Harness h(nullptr, "entry", nullptr, [&](Scope& s) { s.provide<Analytics>(analytics); });
  QTemporaryDir files;
  h.fileDialogs->answerOpen(writeFile(files, "exact.bin", QByteArray(10240, 'x')));
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return h.entry->getBinary(kdbx::KdbxKey("exact.bin")) != nullptr; }));
  EXPECT_EQ(h.dialog(), nullptr);

  h.fileDialogs->answerOpen(writeFile(files, "big.bin", QByteArray(10241, 'y')));
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
  EXPECT_EQ(h.dialogText("content"), AppLocalizations::of(qApp).entryAttachmentSizeWarning());
  h.press("negative");
  processEvents();
  EXPECT_FALSE(h.entry->getBinary(kdbx::KdbxKey("big.bin")));
  ASSERT_TRUE(waitUntil([&]() {
    for (const auto& hit : sender->hitsOfType("event")) {
      if (hit.value("ec") == "attachmentAdd" && hit.value("ea") == "canceled") return true;
    }
    return false;
  }));
  bool recorded = false;
  for (const auto& hit : sender->hitsOfType("event")) {
    if (hit.value("ec") != "attachmentAdd" || hit.value("ea") != "canceled") continue;
    recorded = true;
    EXPECT_EQ(hit.value("el"), "ext=.bin");
    EXPECT_EQ(hit.value("ev"), "10241");
  }
  EXPECT_TRUE(recorded);

  const QString a = writeFile(files, "a.txt", "first");
  h.fileDialogs->answerOpen(a);
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return attachmentRow(h, "a.txt") != nullptr; }));
  h.fileDialogs->answerOpen(a);
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return attachmentRow(h, "a1.txt") != nullptr; }));
  EXPECT_TRUE(attachmentRow(h, "a1.txt")->text().endsWith(QStringLiteral("5 bytes")));
}

// The real temporary-file writer over a directory of the test.
class TempDirPaths : public PathUtilsDefault {
 protected:
  QString retrieveAppDataDirectory() override { return _dir.filePath("data"); }
  QString retrieveApplicationDocumentsDirectory() override { return _dir.filePath("docs"); }
  QString retrieveTemporaryDirectory() override { return _dir.path(); }

 private:
  QTemporaryDir _dir;
};

TEST(EntryAttachmentTest, OpenWritesPrivateCopiesThatGoWhenTheDatabasesClose) {
  Harness h([](kdbx::KdbxEntry& e) {
    e.setBinary(kdbx::KdbxKey("../x/../b.txt"), kdbx::KdbxBinary::create("bee bytes"));
    e.setBinary(kdbx::KdbxKey(".."), kdbx::KdbxBinary::create(QByteArray("\x00\x01\x02", 3)));
  });
  PathUtils::Override paths{std::make_shared<TempDirPaths>()};
  TempFileCleanup cleanup(*h.fx.bloc);
  UrlRecorder urls;
  auto open = [&](const QString& name) {
    // Under load the rows may still be on their way (first build, or again
    // after the previous dialog).
    QPushButton* row = nullptr;
    EXPECT_TRUE(waitUntil([&]() { return (row = attachmentRow(h, name)) != nullptr; })) << name.toStdString();
    if (!row) return QString();
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_TRUE(h.waitDialog("/dialog/attachment"));
    QStringList items;
    for (auto* b : h.dialog()->findChildren<QPushButton*>()) items << b->text();
    EXPECT_EQ(items, (QStringList{"Open", "Remove"}));
    const auto before = urls.opened.size();
    auto* openButton = h.dialog() ? h.dialog()->findChild<QPushButton*>("attachmentOpen") : nullptr;
    if (!openButton) {
      ADD_FAILURE() << "no Open button";
      return QString();
    }
    QTest::mouseClick(openButton, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&]() { return urls.opened.size() > before; }));
    // The next row click must find this dialog gone, not still closing.
    EXPECT_TRUE(waitUntil([&]() { return !h.dialog(); }));
    return urls.opened.size() > before ? QUrl(urls.opened.back()).toLocalFile() : QString();
  };
  const QString first = open("../x/../b.txt");
  const QString second = open("../x/../b.txt");
  const QString dots = open("..");
  EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("b.txt"));
  EXPECT_EQ(QFileInfo(dots).fileName(), QStringLiteral("attachment"));
  EXPECT_NE(QFileInfo(first).absolutePath(), QFileInfo(second).absolutePath());
  for (const QString& path : {first, second, dots}) {
    EXPECT_EQ(QFile(path).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  }
  QFile copy(first);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray("bee bytes"));
  copy.close();
  QFile bytes(dots);
  ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
  EXPECT_EQ(bytes.readAll(), QByteArray("\x00\x01\x02", 3));
  bytes.close();

  test::wait(h.fx.bloc->closeAllFiles(false));
  processEvents();
  for (const QString& path : {first, second, dots}) {
    EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath()));
  }
}

TEST(EntryAttachmentTest, RemoveAsksFirst) {
  Harness h([](kdbx::KdbxEntry& e) { e.createBinary("content", "a.txt"); });
  for (const char* answer : {"negative", "positive"}) {
    QTest::mouseClick(attachmentRow(h, "a.txt"), Qt::LeftButton);
    ASSERT_TRUE(h.waitDialog("/dialog/attachment"));
    QTest::mouseClick(h.dialog()->findChild<QPushButton*>("attachmentRemove"), Qt::LeftButton);
    ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
    EXPECT_EQ(h.dialogText("content"), QStringLiteral("Do you really want to delete a.txt?"));
    h.press(answer);
    processEvents();
  }
  EXPECT_FALSE(h.entry->getBinary(kdbx::KdbxKey("a.txt")));
  EXPECT_TRUE(waitUntil([&]() { return attachmentRow(h, "a.txt") == nullptr; }));
}

bool saveIconShown(Harness& h) {
  auto* b = h.screen->appBar()->findChild<QToolButton*>("saveAction");
  return b && b->isVisible();
}

TEST(EntryScreenTest, NoTitleTypingShowsTheSaveIconAndSaveWritesWhatThePeerReads) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Title"), plain("")); });
  EXPECT_EQ(h.screen->appBar()->title(), QStringLiteral("(no title)"));
  EXPECT_FALSE(saveIconShown(h));
  EXPECT_FALSE(h.screen->saveButton()->isEnabled());
  QPlainTextEdit* title = h.row("Title")->editor();
  title->setFocus();
  QTest::keyClicks(title, "Mail");
  EXPECT_TRUE(saveIconShown(h));
  EXPECT_TRUE(h.screen->saveButton()->isEnabled());
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->hasUnsavedChanges() && !h.screen->tasks()->isBusy(); }));
  EXPECT_FALSE(saveIconShown(h));
  EXPECT_EQ(h.screen->appBar()->title(), QStringLiteral("Mail"));

  test::KeepassxcCli cli;
  cli.write("saved.kdbx", h.fx.readFile(h.fx.path("db")));
  const QString shown = QString::fromUtf8(cli.run({"show", "-q", cli.path("saved.kdbx"), "Mail"}, "pw\n"));
  EXPECT_TRUE(shown.contains(QStringLiteral("Title: Mail"))) << shown.toStdString();
}

TEST(EntryScreenTest, BackWithTypedTextAsksAndDiscardKeepsAnAddedField) {
  Harness h;
  test::wait(h.screen->addField(kdbx::KdbxKey("Extra")));
  processEvents();
  QPlainTextEdit* title = h.row("Title")->editor();
  title->setFocus();
  QTest::keyClicks(title, " typed");
  h.window->navigator->maybePop();
  ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Unsaved Changes"));
  EXPECT_EQ(h.dialogText("content"), QStringLiteral("There are still unsaved changes. Do you want to discard changes?"));
  EXPECT_EQ(h.dialog()->findChild<QPushButton*>("positive")->text(), QStringLiteral("Discard Changes"));
  h.press("negative");
  EXPECT_TRUE(waitUntil([&]() { return h.routeName() == QStringLiteral("/entry"); }));
  h.window->navigator->maybePop();
  ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
  h.press("positive");
  EXPECT_TRUE(waitUntil([&]() { return h.routeName() == QStringLiteral("/home"); }));
  EXPECT_EQ(text(*h.entry, "Title"), QStringLiteral("entry"));  // typed text dropped
  EXPECT_EQ(text(*h.entry, "Extra"), QString());                  // the added field stays
}

TEST(EntryScreenTest, DeleteAndMoveOfferUndo) {
  Harness h;
  auto root = h.file->rootGroup();
  auto target = h.file->createGroup(root, "X");
  h.screen->overflowMenu()->findChild<QAction*>("deleteEntry")->trigger();
  processEvents();
  EXPECT_EQ(h.snack(), QStringLiteral("Deleted entry."));
  EXPECT_EQ(h.entry->parent(), h.file->getRecycleBinOrCreate());
  EXPECT_EQ(h.routeName(), QStringLiteral("/entry"));
  QTest::mouseClick(SnackBar::current(h.window->window.get())->actionButton(), Qt::LeftButton);
  processEvents();
  EXPECT_EQ(h.entry->parent(), root);

  h.pickGroup = [&]() { return target; };
  QTest::mouseClick(h.screen->groupInfo(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return h.snack() == QStringLiteral("Moved entry into X"); }));
  EXPECT_EQ(h.entry->parent(), target);
  EXPECT_TRUE(h.screen->groupInfo()->valueWidget()->text().endsWith(QStringLiteral(" » X")));
  QTest::mouseClick(SnackBar::current(h.window->window.get())->actionButton(), Qt::LeftButton);
  processEvents();
  EXPECT_EQ(h.entry->parent(), root);
  // No group chosen: nothing moves.
  h.pickGroup = nullptr;
  QTest::mouseClick(h.screen->groupInfo(), Qt::LeftButton);
  processEvents();
  EXPECT_EQ(h.entry->parent(), root);
}

TEST(EntryScreenTest, GroupRowMovesThroughTheGroupListAndTheIconFieldSavesWithTheForm) {
  // Without a picker of its own the screen asks the group list screen.
  Harness h(nullptr, "entry", nullptr,
            [](Scope& s) { s.provide<EntryGroupPicker>(std::make_shared<EntryGroupPicker>()); });
  auto root = h.file->rootGroup();
  auto target = h.file->createGroup(root, "X");
  QTest::mouseClick(h.screen->groupInfo(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return h.routeName() == QString::fromLatin1(group_list::GroupListFlat::kRouteName); }));
  auto* list = qobject_cast<group_list::GroupListFlat*>(h.window->navigator->currentRoute()->widget())->list();
  QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, {}, list->selectRect(list->rowOf(*target)).center());
  ASSERT_TRUE(waitUntil([&]() { return h.snack() == QStringLiteral("Moved entry into X"); }));
  EXPECT_EQ(h.entry->parent(), target);
  EXPECT_EQ(h.routeName(), QStringLiteral("/entry"));

  // The icon field shows the entry's icon and writes a new one at the save.
  auto* field = h.screen->findChild<IconSelectorFormField*>("entryIconField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(toString(field->value()), QStringLiteral("SelectedIcon.predefined(icon: KdbxIcon.Key)"));
  field->setValue(SelectedIconPredefined{kdbx::KdbxIcon::World});
  emit field->changed(field->value());
  processEvents();
  EXPECT_TRUE(h.screen->savable()->isFormDirty());
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->hasUnsavedChanges() && !h.screen->tasks()->isBusy(); }));
  EXPECT_EQ(h.entry->icon().get(), kdbx::KdbxIcon::World);
}

TEST(EntryScreenTest, UrlDatabaseShowsTheNoSavingAlert) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const QUrl url = server.baseUrl().resolved(QUrl(QStringLiteral("/db.kdbx")));
  Harness h(nullptr, "web", [&](registrytest::Fixture& fx) -> FileSourcePtr {
    const QByteArray body = fx.withEntry(fx.newDatabase("Web"), "web");
    server.on("GET", QStringLiteral("/db.kdbx"), [body](const test::HttpRequest&) {
      return test::HttpResponse{200, {}, {}, body};
    });
    return std::make_shared<FileSourceUrl>(url, AppDataBloc::createUuid());
  });
  h.row("Title")->editor()->setFocus();
  QTest::keyClicks(h.row("Title")->editor(), "!");
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/alert/databaseNoSupportSaving"));
  EXPECT_EQ(h.dialogText("content"),
            QStringLiteral("Sorry this database does not support saving. Please open a local database file."));
  h.escape();
  EXPECT_TRUE(h.file->isDirty() || h.screen->savable()->isFormDirty());
}

TEST(EntryScreenTest, StorageConflictShowsTheErrorAndSaveStaysOffered) {
  Harness h(nullptr, "cloud", [](registrytest::Fixture& fx) -> FileSourcePtr {
    fx.provider->remote = fx.withEntry(fx.newDatabase("Cloud"), "cloud");
    return fx.cloudFile("c1");
  });
  h.row("Title")->editor()->setFocus();
  QTest::keyClicks(h.row("Title")->editor(), "!");
  h.fx.provider->revision += 1;  // somebody else saved meanwhile
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/alert/error"));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Error while saving"));
  // The conflict in its own words (the log keeps the whole error).
  EXPECT_EQ(h.dialogText("content"), QStringLiteral("Unable to save file: Remote file changed."));
  h.escape();
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->tasks()->isBusy(); }));
  EXPECT_TRUE(h.screen->saveButton()->isEnabled());
  EXPECT_TRUE(h.screen->savable()->isFormDirty());
  EXPECT_TRUE(h.screen->savable()->saveCallback().has_value());
}

// Another program saved the local file while it was open here: the save is
// refused with the reason in words, the other program's file stays, and the
// change here stays unsaved and savable.
TEST(EntryScreenTest, ALocalFileChangedElsewhereIsKeptAndTheErrorSaysWhy) {
  Harness h;
  const QString path = h.fx.path("db");
  const QByteArray theirs = h.fx.withEntry(h.fx.readFile(path), "added elsewhere");
  {
    QSaveFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(theirs);
    ASSERT_TRUE(other.commit());
  }
  h.row("Title")->editor()->setFocus();
  QTest::keyClicks(h.row("Title")->editor(), "!");
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/alert/error"));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Error while saving"));
  const QString shown = h.dialogText("content");
  // The error's own words after the lead text, never the record around them.
  EXPECT_EQ(shown, QStringLiteral("Unable to save file: The file was changed by another program since it was opened "
                                  "here. Reload it to merge both, then save again."));
  auto* content = h.dialog()->findChild<QLabel*>(QStringLiteral("content"));
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->isVisible());
  h.escape();
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->tasks()->isBusy(); }));
  EXPECT_EQ(h.fx.readFile(path), theirs);
  EXPECT_TRUE(h.screen->saveButton()->isEnabled());
  EXPECT_TRUE(h.screen->savable()->isFormDirty());
}

TEST(EntryLogTest, NoLogLineHoldsAValueOrAnOtpSecret) {
  frame_test::LogCapture log;
  {
    Harness h([](kdbx::KdbxEntry& e) {
      e.setString(kdbx::KdbxKey("Password"), prot("PwValue-4711"));
      e.setString(kdbx::KdbxKey("URL"), plain("https://user:UrlSecret-99@example.org/path"));
      e.setString(kdbx::KdbxKey("otp"), plain("key=GEZDGNBVGY3TQOJQ&step=30"));
      e.setString(kdbx::KdbxKey("TOTP Seed"), plain("MZXW6YTBOI======"));
    });
    UrlRecorder urls;
    h.menu("Password", "show");
    ASSERT_TRUE(h.waitDialog("/dialog/hud"));
    h.escape();
    QTest::mouseClick(h.row("URL")->findChild<QToolButton*>("openUrlButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&]() { return !urls.opened.isEmpty(); }));
    h.menu("otp", "copyRawData");
    h.shortcut(KeyboardShortcutType::copyPassword);
    fireAndForget(h.screen->addField(kdbx::KdbxKey("OTPAuth")));
    h.answerPrompt("JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(waitUntil([&]() { return h.otpRow("OTPAuth") != nullptr; }));
    h.otpRow("OTPAuth")->updateOtp();
  }
  const QString all = log.text();
  EXPECT_FALSE(all.isEmpty());
  for (const char* secret : {"PwValue-4711", "UrlSecret-99", "GEZDGNBVGY3TQOJQ", "MZXW6YTBOI", "JBSWY3DPEHPK3PXP"}) {
    EXPECT_FALSE(all.contains(QString::fromLatin1(secret))) << secret;
  }
}

}  // namespace
}  // namespace zentrel
