// A database whose save has not ended is not clean. A WebDAV server on
// 127.0.0.1 holds the PUT of the page's save: after half a second the page
// and the list show that the save is under way; Close/Lock meanwhile waits
// for the save, naming the database, with a way to stop waiting. When the
// save then fails, nothing closes, the dialog says so, the edit is still on
// the page and a later save writes it (read back with keepassxc-cli). When
// it succeeds, the database closes. "Stop Waiting" keeps it open. Quitting
// (the window's close) waits the same way.

#include <QFile>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "../cloud_storage/webdav_test_support.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/primary_button.h"
#include "app/zentrel_app.h"
#include "fake_cloud_provider.h"
#include "fake_http_server.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;
using test::HttpRequest;
using test::HttpResponse;

// A WebDAV folder of one database whose PUTs wait for the test.
struct HoldingDav {
  test::FakeHttpServer server;
  // What GET hands out. A test fills it before it opens the source, and an accepted PUT replaces
  // it, so afterwards it holds the bytes that reached the server.
  QByteArray stored;
  // Raised by one on each accepted PUT, so the tag goes from "1" to "2" after the first save and
  // stays as it was after a refused one.
  int etag = 1;
  // The answer of the next PUT waits for this gate; its status then.
  std::shared_ptr<test::HttpGate> gate;
  // Read when the PUT arrives, not when its gate opens. Set it, like the gate, before the save
  // starts.
  int putStatus = 201;

  // Installs one handler for every request. It captures this, so the struct must stay where it is
  // while the server runs. False means the server could not listen, and then no handler is set.
  bool start() {
    if (!server.listen()) return false;
    server.setFallback([this](const HttpRequest& r) {
      // A request without credentials gets the Basic challenge, whatever its method, so the
      // provider has to log in before it reaches the file.
      if (!r.hasHeader("Authorization")) {
        return HttpResponse::text(401, "login").withHeader("WWW-Authenticate", "Basic realm=\"dav\"");
      }
      // The quotes are part of an HTTP entity tag, so they are built into the value itself.
      const QByteArray tag = "\"" + QByteArray::number(etag) + "\"";
      if (r.method == "PROPFIND") {
        // The same listing answers every path: the folder and its one file. 207 is the
        // Multi-Status answer WebDAV gives to PROPFIND.
        HttpResponse out;
        out.status = 207;
        out.body = test::multistatus(test::davResponse("/dav/", test::kCollection) +
                                     test::davResponse("/dav/Vault.kdbx", test::kFile));
        out.headers.emplaceBack("Content-Type", "application/xml; charset=utf-8");
        return out;
      }
      if (r.method == "GET") {
        HttpResponse out;
        out.body = stored;
        out.headers.emplaceBack("ETag", tag);
        return out;
      }
      if (r.method == "HEAD") return HttpResponse::text(200, "").withHeader("ETag", tag);
      if (r.method == "PUT") {
        // Integer division sorts by status class: 201 / 100 is 2, an accepted PUT with an empty
        // body, while 500 / 100 is 5, a refused one. A refused PUT leaves the stored bytes and the
        // tag alone.
        HttpResponse out = HttpResponse::text(putStatus, putStatus / 100 == 2 ? "" : "refused");
        if (putStatus / 100 == 2) {
          // The bytes change here, before the gate lets the answer out. New content in stored
          // therefore does not show that the client's save has ended.
          stored = r.body;
          ++etag;
          out.headers.emplaceBack("ETag", "\"" + QByteArray::number(etag) + "\"");
        }
        // The answer takes its own share of the gate, so a test may later point the member
        // elsewhere without touching an answer already held. With a null gate, as while the
        // database is being opened, nothing is held back.
        out.gate = gate;
        return out;
      }
      return HttpResponse::text(404, "none");
    });
    return true;
  }

  // Call it after start(), because the URL comes from the listening server. It blocks until the
  // login has ended, and each call makes a source with a new uuid, so a test keeps the one it
  // opened with for its later lookups.
  FileSourcePtr source() {
    auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
    auto provider = std::make_shared<WebDavProvider>(helper);
    const QString url = server.baseUrl().toString() + QStringLiteral("/dav/");
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a source cannot do.
    EXPECT_TRUE(test::wait(provider->startAuth(test::answerServerLogin(url, "bob", "secret"))));
    // The first path is the one the PROPFIND answer lists for the file.
    const CloudStorageEntity entity(QStringLiteral("/dav/Vault.kdbx"), CloudStorageEntityType::file,
                                    QStringLiteral("Vault.kdbx"), QStringLiteral("/Vault.kdbx"));
    return std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
  }
};

// The titles of the dialogs the window shows.
QStringList visibleDialogs(Harness& s) {
  QStringList out;
  for (auto* d : s.window->window->findChildren<QDialog*>()) {
    // A dismissed dialog can remain a child of the window until it is deleted, so being found is
    // not enough.
    if (!d->isVisible()) continue;
    auto* title = d->findChild<QLabel*>(QStringLiteral("title"));
    // A dialog without a title label is listed by its object name, so an unexpected one still
    // upsets the comparison with the expected list.
    out << (title ? title->text() : d->objectName());
  }
  return out;
}

// How the held save goes on. saveFails makes the server answer 500; the other two get 201 and
// differ in whether the waiting close is left to finish or is given up.
enum class Outcome { saveFails, saveSucceeds, stopWaiting };

// One run of the test. The name becomes the end of the gtest name, so it may hold letters, digits
// and underscores alone. twoPane picks a 1000 by 700 window, otherwise 600 by 800.
struct SavingCase {
  const char* name;
  bool twoPane;
  Outcome outcome;
};

class CloseWhileSavingTest : public ::testing::TestWithParam<SavingCase> {};

// All outcomes share the way up to the waiting dialog: edit, save, held PUT, Close/Lock. The
// branches then differ in what is done with the dialog and the gate, and the last checks hold for
// all of them again.
TEST_P(CloseWhileSavingTest, WaitsForTheSaveAndLosesNothing) {
  const SavingCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("etaMN6"));
  HoldingDav dav;
  ASSERT_TRUE(dav.start());
  {
    // The server must have the database before the source is opened, since opening reads it from
    // there.
    QFile f(db.path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    dav.stored = f.readAll();
  }
  const FileSourcePtr source = dav.source();
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  processEvents();
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);
  QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
  // Real key events go to the focused editor, so the edit takes a user's path. The cursor moves to
  // the end first so that the text is appended, which is what the expected value below assumes.
  user->setFocus(Qt::MouseFocusReason);
  user->moveCursor(QTextCursor::End);
  QTest::keyClicks(user, QStringLiteral(" edited"));
  processEvents();
  const QString edited = db.user + QStringLiteral(" edited");

  // The save; the server holds its PUT.
  dav.gate = std::make_shared<test::HttpGate>();
  // Chosen before the click, because the handler fixes status and gate as soon as the PUT comes
  // in.
  dav.putStatus = c.outcome == Outcome::saveFails ? 500 : 201;
  click(page->saveButton());
  // Any PUT at all satisfies this, so it relies on opening the database having sent none. From
  // here on the save is known to hang at the server.
  ASSERT_TRUE(waitUntil([&]() { return !dav.server.requestsFor("PUT").isEmpty(); }, 10000)) << "the PUT arrives";
  const auto pages = s.h.bloc().pagesOf(*file.kdbxFile());
  EXPECT_TRUE(pages->isSaving());
  ASSERT_TRUE(waitUntil([&]() { return page->saveUnderWay()->isVisible(); }, 5000))
      << "the page shows the save under way";
  EXPECT_TRUE(s.scaffold()->saveUnderWay()->isVisible()) << "so does the window beside the list";
  // The quotes are part of the match, so the whole name has to appear and not merely a longer name
  // that contains it.
  EXPECT_TRUE(starttest::shownText(s.scaffold()->saveUnderWay(), QStringLiteral("saveUnderWayLabel"))
                  .contains(QLatin1Char('"') + source->displayName() + QLatin1Char('"')));
  EXPECT_TRUE(page->saveAction()->isVisible() && !page->saveAction()->isEnabled())
      << "no sign of a finished save while it runs";

  // Close/Lock from the page's menu: it waits, naming the database.
  ASSERT_TRUE(chooseFromMenu(buttonOf(page, page->overflowMenu()), QStringLiteral("manageFile"), false));
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == QLatin1String("/manageFile"); }));
  click(s.nav().currentRoute()->widget()->findChild<QPushButton*>(QStringLiteral("closeButton")));
  // The dialog is recognised by its "stopWaiting" button, not by its title.
  QDialog* waiting = waitForDialogWith(s, "stopWaiting");
  ASSERT_NE(waiting, nullptr) << "the close waits for the save";
  EXPECT_TRUE(textOf(waiting).contains(QLatin1Char('"') + source->displayName() + QLatin1Char('"')))
      << textOf(waiting).toStdString();
  EXPECT_TRUE(textOf(waiting).contains(QStringLiteral("still running"))) << textOf(waiting).toStdString();
  EXPECT_TRUE(waiting->findChild<QProgressBar*>(QStringLiteral("waiting"))->isVisible()) << "it shows that it waits";
  // Gives a close that did not wait the chance to take effect, so that the check below would
  // notice it.
  processEvents();
  EXPECT_TRUE(s.h.bloc().fileForFileSource(*source).has_value()) << "nothing closed yet";

  if (c.outcome == Outcome::stopWaiting) {
    // The wait is given up while the PUT is still held, so the save itself is still running when
    // the dialog goes.
    click(waiting->findChild<QPushButton*>(QStringLiteral("stopWaiting")));
    processEvents();
    EXPECT_EQ(dialogWith(s, "stopWaiting"), nullptr);
    EXPECT_TRUE(s.h.bloc().fileForFileSource(*source).has_value()) << "stopping the wait closes nothing";
    dav.gate->open();
    ASSERT_TRUE(waitUntil([&]() { return !pages->isSaving(); }, 10000));
    processEvents();
    // Asked again once the save has ended: the close must have been dropped, not put off until the
    // save was done.
    EXPECT_TRUE(s.h.bloc().fileForFileSource(*source).has_value());
    EXPECT_FALSE(file.kdbxFile()->isDirty());
  } else if (c.outcome == Outcome::saveSucceeds) {
    dav.gate->open();
    // Nothing is clicked after the gate opens. The Close/Lock chosen earlier has to go on by
    // itself when the save ends.
    ASSERT_TRUE(waitUntil([&]() { return !s.h.bloc().fileForFileSource(*source).has_value(); }, 10000))
        << "the save ended well: the database closes";
    ASSERT_TRUE(s.waitRoutes({"/main"}));
    processEvents();
    // Widgets given to deleteLater() live until their deferred delete event is handled, which
    // processEvents() alone may not do. Sending it here keeps dying pages out of the count.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(pagesOf(s, file.kdbxFile()), 0);
  } else {
    dav.gate->open();
    // One dialog: the page's own "Error while saving" with the server's
    // words; the wait goes (nothing is left titled "Save in Progress").
    QDialog* error = nullptr;
    // The waiting dialog may still be visible at first, so the error is picked by its title and
    // not as the first dialog found.
    ASSERT_TRUE(waitUntil([&]() {
      for (auto* d : s.window->window->findChildren<QDialog*>()) {
        auto* title = d->findChild<QLabel*>(QStringLiteral("title"));
        if (d->isVisible() && title && title->text() == QLatin1String("Error while saving")) error = d;
      }
      return error != nullptr;
    }, 10000)) << shownTexts().join(" | ").toStdString();
    // Lets the waiting dialog go before the exact list is compared; one left over would make two
    // entries.
    processEvents();
    EXPECT_EQ(visibleDialogs(s), QStringList{QStringLiteral("Error while saving")});
    // The beginning alone is fixed, as the rest carries the reason for the failure.
    EXPECT_TRUE(textOf(error).startsWith(QStringLiteral("Unable to save file: "))) << textOf(error).toStdString();
    click(error->findChild<QPushButton*>(QStringLiteral("ok")));
    processEvents();
    EXPECT_EQ(visibleDialogs(s), QStringList()) << "nothing below it";
    processEvents();
    ASSERT_TRUE(s.h.bloc().fileForFileSource(*source).has_value()) << "the database stays open";
    EXPECT_TRUE(file.kdbxFile()->isDirty()) << "with its edit";
    // The failed close leaves the manage-file screen on top, so the test has to pop it to get back
    // to the page.
    ASSERT_TRUE(s.waitRoutes({"/main", "/manageFile"}));
    s.nav().pop();
    ASSERT_TRUE(s.waitRoutes({"/main"}));
    ASSERT_TRUE(page->isVisible()) << "the page is still there";
    EXPECT_EQ(user->toPlainText(), edited);
    EXPECT_TRUE(page->hasUnsavedChanges());
    // A later save writes it.
    dav.gate = nullptr;
    // The gate is gone and the status is good again, so this save runs through without being held.
    dav.putStatus = 201;
    click(page->saveButton());
    // Both conditions are needed: "not saving" would also be true after another failure, while the
    // page loses its unsaved changes when the edit is written.
    ASSERT_TRUE(waitUntil([&]() { return !pages->isSaving() && !page->hasUnsavedChanges(); }, 10000));
    const QString back = s.dbs.cli.path(QStringLiteral("back.kdbx"));
    {
      // The inner block closes the file, and so flushes it, before keepassxc-cli reads it.
      QFile f(back);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(dav.stored);
    }
    // -q silences the password prompt, -a limits the output to one attribute, and the password
    // comes through standard input. The output ends in a line break, hence trimmed() below.
    const QByteArray shown = s.dbs.cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-a"),
                                            QStringLiteral("UserName"), back, db.title},
                                           QByteArray("pw\n"));
    EXPECT_EQ(QString::fromUtf8(shown).trimmed(), edited);
  }
  // However the save ended, the sign that it is under way has to be gone.
  EXPECT_FALSE(s.scaffold()->saveUnderWay()->isVisible());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// The failing save runs in both layouts, the other two outcomes in one each. The name function
// gives names such as Outcomes/CloseWhileSavingTest.WaitsForTheSaveAndLosesNothing/FailsTwoPanes.
INSTANTIATE_TEST_SUITE_P(Outcomes, CloseWhileSavingTest,
                         ::testing::Values(SavingCase{"FailsTwoPanes", true, Outcome::saveFails},
                                           SavingCase{"FailsOnePane", false, Outcome::saveFails},
                                           SavingCase{"SucceedsTwoPanes", true, Outcome::saveSucceeds},
                                           SavingCase{"StopWaitingOnePane", false, Outcome::stopWaiting}),
                         [](const ::testing::TestParamInfo<SavingCase>& info) { return std::string(info.param.name); });

// Uses a whole ZentrelApp window instead of the harness's own, and starts the save through the
// bloc, so no page takes part. The edit goes straight into the entry and is looked for in the
// server's bytes at the end.
TEST(QuitWhileSavingTest, TheWindowWaitsForTheSaveToEnd) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("muQA2"));
  HoldingDav dav;
  ASSERT_TRUE(dav.start());
  {
    QFile f(db.path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    dav.stored = f.readAll();
  }
  const FileSourcePtr source = dav.source();
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  const auto entry = s.entry(file, db.title);
  entry->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("quit-user")));

  // Closing the last window would otherwise make Qt quit the application while the test still
  // needs its events. The setting holds for the whole process, so it is put back at the end for
  // the tests that follow.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  NavigatorKey key;
  auto app = std::make_unique<ZentrelApp>(s.h.deps.env, s.h.deps.deps, key, false);
  app->show();
  // The predicate refuses every route, so all that were there are removed and the main screen
  // stands alone.
  app->navigator()->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
  processEvents();
  dav.gate = std::make_shared<test::HttpGate>();
  // Bloc and file are parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures would die with the temporary lambda. The shared pointer thus keeps the file
  // alive through the save.
  fireAndForget([](KdbxBloc& bloc, std::shared_ptr<kdbx::KdbxFile> f) -> QCoro::Task<void> {
    auto saving = bloc.saveFile(f);
    co_await std::move(saving);
  }(s.h.bloc(), file.kdbxFile()));
  ASSERT_TRUE(waitUntil([&]() { return !dav.server.requestsFor("PUT").isEmpty(); }, 10000));
  // Sent after the PUT has arrived, so the request to close surely meets a running save. It closes
  // nothing yet, as the visibility check below shows.
  app->close();
  QDialog* waiting = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    for (auto* d : app->findChildren<QDialog*>()) {
      if (d->isVisible() && d->findChild<QPushButton*>(QStringLiteral("stopWaiting"))) waiting = d;
    }
    return waiting != nullptr;
  })) << "quitting waits for the save";
  EXPECT_TRUE(textOf(waiting).contains(QLatin1Char('"') + source->displayName() + QLatin1Char('"')));
  processEvents();
  EXPECT_TRUE(app->isVisible()) << "the window stays while the save runs";
  dav.gate->open();
  // close() is not called a second time; the window must remember the request and act on it when
  // the save ends.
  ASSERT_TRUE(waitUntil([&]() { return !app->isVisible(); }, 10000)) << "the save ended: the window closes";
  EXPECT_FALSE(file.kdbxFile()->isDirty());
  const QString back = s.dbs.cli.path(QStringLiteral("back.kdbx"));
  {
    QFile f(back);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dav.stored);
  }
  EXPECT_EQ(QString::fromUtf8(s.dbs.cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-a"),
                                             QStringLiteral("UserName"), back, db.title},
                                            QByteArray("pw\n")))
                .trimmed(),
            QStringLiteral("quit-user"));
  app.reset();
  QGuiApplication::setQuitOnLastWindowClosed(true);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace
}  // namespace zentrel

namespace zentrel {
namespace {

// The database's bytes with its name set (none: as keepassxc-cli made it).
QByteArray withDatabaseName(Harness& s, const QString& path, const QString& name) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // Leaves the bytes exactly as read, without a round trip through the format.
  if (name.isEmpty()) return bytes;
  // Reads with the password the test later opens with. The name is set in memory and save() gives
  // the new bytes, so the file on disk stays as it was.
  auto file = test::wait(s.h.bloc().kdbxFormat().read(bytes, registrytest::password(QStringLiteral("pw"))));
  file->meta()->databaseName().set(name);
  return test::wait(file->save());
}

// "Save in Progress" names the database by one name whichever way it was
// opened: a file dialog or cloud browser gives a source without a name, the
// recent-file list one with the name recorded at the last open. The name the
// database holds goes first; a database without one goes by its file's name.
struct NameCase {
  const char* name;
  QString databaseName;                 // what the database holds
  // Without a value the source is used as HoldingDav made it; with one it is replaced by a copy
  // that carries this name.
  std::optional<QString> recordedName;  // the source's own (a recent file)
  // The name expected between the quotes, both in the window's sign and in the waiting dialog.
  QString shown;
};

class SaveInProgressNameTest : public ::testing::TestWithParam<NameCase> {};

// Holds a save started through the bloc, then compares the name in the two places that show it:
// the sign beside the list and the dialog that Lock brings up.
TEST_P(SaveInProgressNameTest, NamesTheDatabaseAlikeOnEveryWayIn) {
  const NameCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("omegaHS4"));
  HoldingDav dav;
  ASSERT_TRUE(dav.start());
  dav.stored = withDatabaseName(s, db.path, c.databaseName);
  FileSourcePtr source = dav.source();
  // The copy takes the source's place before opening, so the database is opened from the source
  // with the recorded name.
  if (c.recordedName) source = source->copyWithDatabaseName(*c.recordedName);
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  s.show(MainAppScaffold::route());
  s.entry(file, db.title)->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("changed")));
  dav.gate = std::make_shared<test::HttpGate>();
  fireAndForget([](KdbxBloc& bloc, std::shared_ptr<kdbx::KdbxFile> f) -> QCoro::Task<void> {
    auto saving = bloc.saveFile(f);
    co_await std::move(saving);
  }(s.h.bloc(), file.kdbxFile()));
  ASSERT_TRUE(waitUntil([&]() { return !dav.server.requestsFor("PUT").isEmpty(); }, 10000));
  const QString quoted = QLatin1Char('"') + c.shown + QLatin1Char('"');
  ASSERT_TRUE(waitUntil([&]() { return s.scaffold()->saveUnderWay()->isVisible(); }, 5000));
  EXPECT_TRUE(starttest::shownText(s.scaffold()->saveUnderWay(), QStringLiteral("saveUnderWayLabel")).contains(quoted))
      << starttest::shownText(s.scaffold()->saveUnderWay(), QStringLiteral("saveUnderWayLabel")).toStdString();
  ASSERT_TRUE(chooseFromMenu(menuButtonWith(s.list(), QStringLiteral("lockFiles")), QStringLiteral("lockFiles"), false));
  QDialog* waiting = waitForDialogWith(s, "stopWaiting");
  ASSERT_NE(waiting, nullptr);
  // The whole sentence is compared, so a recorded name anywhere in it would fail. For
  // RenamedSinceItWasRecorded it must begin: The save of "Team Vault" is still running.
  EXPECT_EQ(textOf(waiting), QStringLiteral("The save of ") + quoted +
                                 QStringLiteral(" is still running. Waiting for it to end before closing."));
  // Stopped before the gate opens, so the lock is dropped and the database is still open when its
  // pages are asked whether the save has ended.
  click(waiting->findChild<QPushButton*>(QStringLiteral("stopWaiting")));
  dav.gate->open();
  ASSERT_TRUE(waitUntil([&]() { return !s.h.bloc().pagesOf(*file.kdbxFile())->isSaving(); }, 10000));
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// RenamedSinceItWasRecorded is the row that settles the order: both names are set and differ, and
// "Team Vault" has to win over "Old Name". The nameless rows fall back to "Vault.kdbx".
INSTANTIATE_TEST_SUITE_P(
    Names, SaveInProgressNameTest,
    ::testing::Values(NameCase{"NamedFromADialog", QStringLiteral("Team Vault"), std::nullopt, QStringLiteral("Team Vault")},
                      NameCase{"NamedFromTheRecentList", QStringLiteral("Team Vault"), QStringLiteral("Team Vault"),
                               QStringLiteral("Team Vault")},
                      NameCase{"RenamedSinceItWasRecorded", QStringLiteral("Team Vault"), QStringLiteral("Old Name"),
                               QStringLiteral("Team Vault")},
                      NameCase{"NamelessFromADialog", QString(), std::nullopt, QStringLiteral("Vault.kdbx")},
                      NameCase{"NamelessFromTheRecentList", QString(), QStringLiteral("Vault.kdbx"),
                               QStringLiteral("Vault.kdbx")}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// A save that no screen started (nobody else tells its failure) fails while
// the lock waits: the wait itself turns into the one dialog that says so,
// no longer titled "Save in Progress", OK only; nothing closes.
TEST(CloseWhileSavingOtherTest, AFailureNobodyElseTellsIsToldByTheWaitItself) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("sigmaLK7"));
  HoldingDav dav;
  ASSERT_TRUE(dav.start());
  // The empty name leaves the database nameless, so the messages below speak of "Vault.kdbx".
  dav.stored = withDatabaseName(s, db.path, QString());
  const FileSourcePtr source = dav.source();
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  s.show(MainAppScaffold::route(), QSize(600, 800));
  s.entry(file, db.title)->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("x")));
  dav.gate = std::make_shared<test::HttpGate>();
  dav.putStatus = 500;
  // Written by the coroutine through a pointer, so it has to outlive the save; the wait for it
  // below sees to that.
  bool failed = false;
  // The catch takes the failure silently, as a caller without a screen would. It also keeps the
  // exception from going on out of the coroutine and into the unhandled errors checked at the end.
  fireAndForget([](KdbxBloc& bloc, std::shared_ptr<kdbx::KdbxFile> f, bool* failed) -> QCoro::Task<void> {
    try {
      auto saving = bloc.saveFile(f);
      co_await std::move(saving);
    } catch (const std::exception&) {
      *failed = true;
    }
  }(s.h.bloc(), file.kdbxFile(), &failed));
  ASSERT_TRUE(waitUntil([&]() { return !dav.server.requestsFor("PUT").isEmpty(); }, 10000));
  ASSERT_TRUE(chooseFromMenu(menuButtonWith(s.list(), QStringLiteral("lockFiles")), QStringLiteral("lockFiles"), true));
  QDialog* waiting = waitForDialogWith(s, "stopWaiting");
  ASSERT_NE(waiting, nullptr);
  // Checked before the gate opens, as the same dialog changes its title later.
  EXPECT_EQ(Harness::labelText(waiting, "title"), QStringLiteral("Save in Progress"));
  dav.gate->open();
  ASSERT_TRUE(waitUntil([&]() { return failed; }, 10000));
  QDialog* told = waitForDialogWith(s, "ok");
  ASSERT_NE(told, nullptr);
  // The same pointer shows that the dialog was changed in place and not closed and followed by a
  // second one.
  EXPECT_EQ(told, waiting) << "the wait says it";
  EXPECT_EQ(Harness::labelText(told, "title"), QStringLiteral("Error while saving"));
  EXPECT_EQ(textOf(told), QStringLiteral("The save of \"Vault.kdbx\" failed. \"Vault.kdbx\" stays open with its changes."));
  EXPECT_EQ(visibleDialogs(s), QStringList{QStringLiteral("Error while saving")}) << "one dialog";
  // The button is still a child of the dialog and merely hidden, so the test looks at its
  // visibility, not its absence.
  EXPECT_FALSE(told->findChild<QPushButton*>(QStringLiteral("stopWaiting"))->isVisible()) << "OK only";
  click(told->findChild<QPushButton*>(QStringLiteral("ok")));
  ASSERT_TRUE(s.waitRoutes({"/main"}));
  processEvents();
  EXPECT_EQ(visibleDialogs(s), QStringList());
  EXPECT_TRUE(s.h.bloc().fileForFileSource(*source).has_value()) << "nothing closed";
  // The refused PUT must not mark the file as saved; its change is still waiting for a later save.
  EXPECT_TRUE(file.kdbxFile()->isDirty());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace
}  // namespace zentrel
