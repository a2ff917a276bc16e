// "Discard Changes" after a save of the entry page that failed, in the real
// window, in one pane and in two: the user types a new user name, Save (the
// page's, or the list's beside it) is refused (a WebDAV conflict on a real
// Apache server, a folder that refuses the new copy), OK, the page is left
// and its question answered "Discard Changes". The entry is what it was before the page's edits: on the page
// opened again, in the open database and its history, and in the file the
// next save writes (read back with the format library and keepassxc-cli).

#include <sys/stat.h>

#include <functional>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QToolButton>

#include <gtest/gtest.h>

#include "apache_dav_server.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/primary_button.h"
#include "fake_cloud_provider.h"
#include "other_user.h"
#include "qt_printers.h"
#include "scaffold_test_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using test::ApacheDavServer;
using test::OtherUser;

enum class DiscardRefusal { webDavConflict, readOnlyFolder };

struct DiscardCase {
  const char* name;
  DiscardRefusal refusal;
  bool twoPane;
  // The refused save is the list's (beside the page), for the database
  // that another entry's change made savable there.
  bool fromList = false;
};

// Where the database lives and how its save is refused, then allowed again.
class DiscardPlace {
 public:
  virtual ~DiscardPlace() = default;
  // The source of the database made by keepassxc-cli at `made`; empty when
  // the place is not available here (the reason in `why`).
  virtual FileSourcePtr place(Harness& s, const QString& made, QString& why) = 0;
  virtual void refuse() = 0;
  virtual void allow() = 0;
  // Acting for the save that is refused (the other user, for the folder).
  virtual std::unique_ptr<OtherUser> actor() { return nullptr; }
  virtual QByteArray bytes() const = 0;
};

void discardSetTimeOf(const QString& path, const QDateTime& time) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
  ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
}

// A file on a real WebDAV server; a change of its time elsewhere changes its
// entity tag (the save is a conflict); its old time gives the old tag back.
class WebDavPlace : public DiscardPlace {
 public:
  FileSourcePtr place(Harness&, const QString& made, QString& why) override {
    if (!_apache.start()) {
      why = _apache.error();
      return nullptr;
    }
    QFile f(made);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(_apache.writeFile(_apache.basicRoot(), QStringLiteral("Vault.kdbx"), f.readAll()));
    _path = _apache.basicRoot() + QStringLiteral("/Vault.kdbx");
    // An hour ago: the tag is a strong one.
    _opened = QDateTime::currentDateTimeUtc().addSecs(-3600);
    discardSetTimeOf(_path, _opened);
    auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
    auto provider = std::make_shared<WebDavProvider>(helper);
    const QString url = _apache.basicUrl().toString();
    const bool signedIn = test::wait(provider->startAuth([url](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
      prompt.result(std::make_shared<UrlUsernamePasswordResult>(url, QString::fromUtf8(ApacheDavServer::kUser),
                                                                QString::fromUtf8(ApacheDavServer::kPassword)));
      co_return;
    }));
    EXPECT_TRUE(signedIn);
    const CloudStorageEntity entity(QStringLiteral("/dav/Vault.kdbx"), CloudStorageEntityType::file,
                                    QStringLiteral("Vault.kdbx"), QStringLiteral("/Vault.kdbx"));
    return std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
  }
  void refuse() override { discardSetTimeOf(_path, _opened.addSecs(-3600)); }
  void allow() override { discardSetTimeOf(_path, _opened); }
  QByteArray bytes() const override { return _apache.readFile(_apache.basicRoot(), QStringLiteral("Vault.kdbx")); }

 private:
  ApacheDavServer _apache;
  QString _path;
  QDateTime _opened;
};

// A local file whose folder refuses the new copy of a save (for the other
// user: root passes the folder's check).
class ReadOnlyFolderPlace : public DiscardPlace {
 public:
  FileSourcePtr place(Harness& s, const QString& made, QString& why) override {
    if (!OtherUser::available()) {
      why = QStringLiteral("the other user needs root");
      return nullptr;
    }
    _folder = s.dbs.cli.path(QStringLiteral("place"));
    EXPECT_TRUE(QDir().mkpath(_folder));
    ::chmod(QFile::encodeName(s.dbs.cli.path(QString())).constData(), 0755);
    mode(0777);
    _path = _folder + QStringLiteral("/Vault.kdbx");
    EXPECT_TRUE(QFile::rename(made, _path));
    OtherUser::give(_path);
    return std::make_shared<FileSourceLocal>(_path, AppDataBloc::createUuid());
  }
  void refuse() override { mode(0555); }
  void allow() override { mode(0777); }
  std::unique_ptr<OtherUser> actor() override { return std::make_unique<OtherUser>(); }
  QByteArray bytes() const override {
    QFile f(_path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  ~ReadOnlyFolderPlace() override {
    if (!_folder.isEmpty()) mode(0777);
  }

 private:
  void mode(mode_t m) { ::chmod(QFile::encodeName(_folder).constData(), m); }
  QString _folder;
  QString _path;
};

class DiscardAfterFailedSaveTest : public ::testing::TestWithParam<DiscardCase> {
 protected:
  test::UnhandledErrors unhandled;
};

TEST_P(DiscardAfterFailedSaveTest, TheEntryIsAsBeforeInTheDatabaseAndInTheNextSave) {
  const DiscardCase c = GetParam();
  std::unique_ptr<DiscardPlace> where;
  if (c.refusal == DiscardRefusal::webDavConflict) {
    where = std::make_unique<WebDavPlace>();
  } else {
    where = std::make_unique<ReadOnlyFolderPlace>();
  }
  Harness s;
  const QString made = s.database(QStringLiteral("Vault"), {QStringLiteral("Mail"), QStringLiteral("Other")});
  QString why;
  const FileSourcePtr source = where->place(s, made, why);
  if (!source) {
    if (c.refusal == DiscardRefusal::webDavConflict && qEnvironmentVariableIsSet("CI")) FAIL() << why.toStdString();
    GTEST_SKIP() << why.toStdString();
  }
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  processEvents();
  s.show(MainAppScaffold::route(), QSize(c.twoPane ? 1000 : 600, 700));
  ASSERT_TRUE(QTest::qWaitForWindowActive(s.window->window.get()));
  ASSERT_EQ(s.scaffold()->isTwoPane(), c.twoPane);
  const auto mail = s.entry(file, QStringLiteral("Mail"));
  ASSERT_NE(mail, nullptr);
  const auto other = s.entry(file, QStringLiteral("Other"));
  ASSERT_NE(other, nullptr);
  if (c.fromList) other->setString(kdbx::KdbxKeyCommon::notes(), kdbx::PlainValue::create(QStringLiteral("before")));
  const auto modifiedBefore = mail->times().lastModificationTime().get();
  const std::size_t historyBefore = mail->history().size();

  // The row opens the entry's page.
  const auto openMail = [&]() -> EntryDetailsScreen* {
    auto* view = s.view();
    const int row = view ? view->entryModel()->rowOf(mail) : -1;
    if (row <= 0) return nullptr;
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    EntryDetailsScreen* page = nullptr;
    waitUntil([&]() {
      for (auto* p : s.window->window->findChildren<EntryDetailsScreen*>()) {
        if (p->entry() == mail && p->isVisible()) page = p;
      }
      return page != nullptr;
    });
    return page;
  };
  EntryDetailsScreen* page = openMail();
  ASSERT_NE(page, nullptr);
  Navigator* pageNav = Navigator::maybeOf(page);
  ASSERT_NE(pageNav, nullptr);
  QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
  click(user);
  QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(user, QStringLiteral("dig-app"));
  processEvents();
  ASSERT_EQ(user->toPlainText(), QStringLiteral("dig-app"));

  // Save, refused; OK.
  where->refuse();
  Navigator* saveNav = c.fromList ? s.tablet()->listNavigator() : pageNav;
  QWidget* saveControl = c.fromList ? s.list()->findChild<QWidget*>(QStringLiteral("saveButton")) : page->saveButton();
  ASSERT_NE(saveControl, nullptr);
  ASSERT_TRUE(saveControl->isVisible());
  {
    std::unique_ptr<OtherUser> actor = where->actor();
    click(saveControl);
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error"), saveNav));
  }
  QDialog* error = s.dialogOn(saveNav);
  EXPECT_EQ(Harness::labelText(error, "title"), QStringLiteral("Error while saving"));
  s.press(error, "ok");
  ASSERT_TRUE(waitUntil([&]() { return !page->tasks()->isBusy() && s.dialogOn(saveNav) == nullptr; }));
  EXPECT_TRUE(page->saveButton()->isEnabled());

  // Back, "Unsaved Changes", "Discard Changes".
  click(page->appBar()->findChild<QToolButton*>(QStringLiteral("appBarBack")));
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), pageNav));
  QDialog* question = s.dialogOn(pageNav);
  EXPECT_EQ(Harness::labelText(question, "title"), QStringLiteral("Unsaved Changes"));
  QPointer<EntryDetailsScreen> leaving(page);
  s.press(question, "positive");
  ASSERT_TRUE(waitUntil([&]() { return !leaving || !leaving->isVisible(); }));
  ASSERT_TRUE(waitUntil([&]() { return s.view() != nullptr && s.view()->isVisible(); }));
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // In the open database: the user name it had, its times, no version of
  // the discarded edit.
  const auto userOf = [](const kdbx::KdbxEntry& e) {
    const auto v = e.getString(kdbx::KdbxKeyCommon::userName());
    return v ? v->getText() : QString();
  };
  EXPECT_EQ(userOf(*mail), QStringLiteral("Mail-user"));
  EXPECT_EQ(mail->times().lastModificationTime().get(), modifiedBefore);
  EXPECT_EQ(mail->history().size(), historyBefore);
  for (const auto& version : mail->history()) EXPECT_NE(userOf(*version), QStringLiteral("dig-app"));
  // The page opened again shows it.
  EntryDetailsScreen* again = openMail();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->rowFor(QStringLiteral("UserName"))->editor()->toPlainText(), QStringLiteral("Mail-user"));
  EXPECT_FALSE(again->saveAction()->isVisible());
  if (!c.twoPane) {
    click(again->appBar()->findChild<QToolButton*>(QStringLiteral("appBarBack")));
    ASSERT_TRUE(waitUntil([&]() { return s.view() != nullptr && s.view()->isVisible(); }));
  }

  // The database is as before the page: changed only when another entry was.
  EXPECT_FALSE(mail->isDirty());
  EXPECT_EQ(file.kdbxFile()->isDirty(), c.fromList);
  auto* listSave = s.list()->findChild<QWidget*>(QStringLiteral("saveButton"));
  ASSERT_NE(listSave, nullptr);
  EXPECT_EQ(listSave->isVisible(), c.fromList);

  // The next save, from the list (after a change elsewhere when nothing was
  // left to save), goes through and writes the entry as it was.
  where->allow();
  if (!file.kdbxFile()->isDirty()) {
    other->setString(kdbx::KdbxKeyCommon::notes(), kdbx::PlainValue::create(QStringLiteral("later")));
  }
  ASSERT_TRUE(waitUntil([&]() { return listSave->isVisible(); }));
  click(listSave);
  ASSERT_TRUE(waitUntil([&]() { return !file.kdbxFile()->isDirty(); }, 20000));
  EXPECT_EQ(s.dialog(), nullptr);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  const QByteArray written = where->bytes();
  auto read = test::wait(s.h.bloc().kdbxFormat().read(written, registrytest::password(QStringLiteral("pw"))));
  std::shared_ptr<kdbx::KdbxEntry> readMail;
  for (const auto& e : read->rootGroup()->getAllEntries()) {
    EXPECT_NE(userOf(*e), QStringLiteral("dig-app")) << title(*e).toStdString();
    for (const auto& version : e->history()) EXPECT_NE(userOf(*version), QStringLiteral("dig-app"));
    if (e->uuid() == mail->uuid()) readMail = e;
  }
  ASSERT_NE(readMail, nullptr);
  EXPECT_EQ(userOf(*readMail), QStringLiteral("Mail-user"));
  EXPECT_EQ(readMail->history().size(), historyBefore);
  // The independent peer reads the same.
  s.dbs.cli.write(QStringLiteral("written.kdbx"), written);
  const QByteArray shown = s.dbs.cli.run(
      {QStringLiteral("show"), QStringLiteral("-q"), s.dbs.cli.path(QStringLiteral("written.kdbx")), QStringLiteral("Mail")},
      QByteArray("pw\n"));
  EXPECT_TRUE(shown.contains("UserName: Mail-user")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("dig-app")) << shown.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    RefusalsAndLayouts, DiscardAfterFailedSaveTest,
    ::testing::Values(DiscardCase{"WebDavConflictOnePane", DiscardRefusal::webDavConflict, false},
                      DiscardCase{"WebDavConflictTwoPanes", DiscardRefusal::webDavConflict, true},
                      DiscardCase{"ReadOnlyFolderOnePane", DiscardRefusal::readOnlyFolder, false},
                      DiscardCase{"ReadOnlyFolderTwoPanes", DiscardRefusal::readOnlyFolder, true},
                      DiscardCase{"WebDavConflictListSaveTwoPanes", DiscardRefusal::webDavConflict, true, true},
                      DiscardCase{"ReadOnlyFolderListSaveTwoPanes", DiscardRefusal::readOnlyFolder, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
