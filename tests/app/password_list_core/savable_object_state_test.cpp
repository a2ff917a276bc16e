/*
 * Tests how an editor page saves its entry: validate the form, store the form's values, write the
 * database, and report a failure in a dialog. The Editor helper puts a SavableObjectState on a
 * navigator page with an exclusive task runner and stands in for the form with two callbacks. Two
 * flags are followed throughout, one for unsaved form input and one for the changed entry; a
 * successful save clears both and a failed one keeps them. A save runs as a task that lasts until
 * its dialog is closed, so the tests wait for the dialog, press Escape and then wait for the
 * runner to be idle. A last test covers the small widget that shows a label and a value.
 */
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/storage/file_source_url.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/savable_object_state.h"
#include "app/ui/widgets/screen_task.h"
#include "base/async.h"
#include "fake_http_server.h"

namespace zentrel {
namespace {

using frame_test::NavigatorWindow;
using registrytest::Fixture;
using test::waitUntil;

// An editor page on a navigator: its task runner (exclusive) and the state.
struct Editor {
  // The window comes first because the page and its task runner live inside it, and members are
  // destroyed in reverse order.
  NavigatorWindow window;
  QWidget* page = window.navigator->currentRoute()->widget();
  ScreenTaskRunner* tasks = new ScreenTaskRunner(page, ScreenTaskRunner::Mode::exclusive);
  std::unique_ptr<SavableObjectState> state;
  int validations = 0;
  int formSaves = 0;
  bool valid = true;

  Editor(KdbxBloc* bloc, std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxNode> object) {
    state = std::make_unique<SavableObjectState>(page, tasks, bloc, file, object);
    // Takes the state away from the page, leaving the unique_ptr as its one owner; with both, it
    // could be deleted twice.
    state->setParent(nullptr);
    // The form is reduced to a validity switch and counters, so a test can refuse a save and see
    // whether the form's values were asked for.
    state->setForm({[this]() {
                      ++validations;
                      return valid;
                    },
                    [this]() { ++formSaves; }});
  }
  ~Editor() { state.reset(); }
  // Presses save if it is offered. True means that the callback was called, not that anything was
  // saved; the outcome shows after idle() or in a dialog.
  bool save() {
    auto cb = state->saveCallback();
    if (!cb) return false;
    (*cb)();
    return true;
  }
  bool idle() { return waitUntil([&]() { return !tasks->isBusy(); }); }
  QDialog* dialog() const { return window.topDialog(); }
  QString dialogText(const char* name) const {
    // Gives an empty text when no dialog is open or it has no such label, so a comparison fails
    // instead of crashing.
    auto* l = dialog() ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
};

// Needs a database with at least one entry, as front() on an empty list is undefined.
std::shared_ptr<kdbx::KdbxEntry> firstEntry(kdbx::KdbxFile& file) { return file.rootGroup()->getAllEntries().front(); }

void rename(const std::shared_ptr<kdbx::KdbxEntry>& e, const QString& title) {
  e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(title));
}

TEST(SavableObjectStateTest, SuccessfulSaveClearsBothFlagsAndWritesTheFile) {
  Fixture fx;
  const auto source = fx.localFile("local", fx.withEntry(fx.newDatabase("Local"), "before"));
  const auto record = fx.open(source);
  const auto file = record.kdbxFile();
  const auto entry = firstEntry(*file);
  Editor ed(fx.bloc.get(), file, entry);
  EXPECT_FALSE(ed.state->isObjectDirty());

  // The two flags have separate sources: renaming marks the entry, which is noticed with a delay
  // and has to be awaited, while the form flag is set by hand.
  rename(entry, "after");
  ed.state->setFormDirty(true);
  ASSERT_TRUE(waitUntil([&]() { return ed.state->isObjectDirty(); }));
  // The form fails validation: nothing is saved.
  ed.valid = false;
  // The callback is offered even though the form is invalid; validation happens inside it and ends
  // the save before formSaves is raised.
  ASSERT_TRUE(ed.save());
  ASSERT_TRUE(ed.idle());
  EXPECT_EQ(ed.formSaves, 0);
  EXPECT_TRUE(ed.state->isFormDirty());

  ed.valid = true;
  ASSERT_TRUE(ed.save());
  // No second save while one runs (a loaded machine can finish the local
  // write before the call returns; the conflict test holds the save open).
  if (ed.tasks->isBusy()) {
    EXPECT_FALSE(ed.state->saveCallback().has_value());
  }
  ASSERT_TRUE(ed.idle());
  EXPECT_EQ(ed.formSaves, 1);
  EXPECT_FALSE(ed.state->isFormDirty());
  ASSERT_TRUE(waitUntil([&]() { return !ed.state->isObjectDirty(); }));
  // Parses the file from disk again, so the new title is proved to be written and not just held in
  // memory.
  EXPECT_EQ(registrytest::titles(*fx.readBack(fx.readFile(fx.path("local")))), QStringList{"after"});
  // Save is offered again although nothing is dirty any more.
  EXPECT_TRUE(ed.state->saveCallback().has_value());
}

TEST(SavableObjectStateTest, ConflictShowsTheDialogKeepsTheFlagsAndAllowsAnotherSave) {
  Fixture fx;
  fx.provider->remote = fx.withEntry(fx.newDatabase("Cloud"), "before");
  const auto record = fx.open(fx.cloudFile("c1"));
  const auto file = record.kdbxFile();
  const auto entry = firstEntry(*file);
  Editor ed(fx.bloc.get(), file, entry);
  rename(entry, "mine");
  ed.state->setFormDirty(true);
  ASSERT_TRUE(waitUntil([&]() { return ed.state->isObjectDirty(); }));

  // Somebody else saved meanwhile: the provider answers with a conflict.
  fx.provider->revision += 1;
  // Keeps the first save open long enough for the second press to fall into it.
  fx.provider->saveDelayMs = 50;
  const int savesBefore = fx.provider->saves;
  // The same callback object is kept and called twice, so the refusal has to work for a caller
  // still holding an old callback, not just by no longer offering one.
  auto callback = ed.state->saveCallback();
  ASSERT_TRUE(callback);
  (*callback)();
  (*callback)();  // pressed twice while the save runs: refused
  ASSERT_TRUE(waitUntil([&]() { return ed.dialog() != nullptr; }));
  // Counted from savesBefore, so saves made while setting up do not matter; a second press that
  // got through would give 2.
  EXPECT_EQ(fx.provider->saves - savesBefore, 1);
  EXPECT_EQ(ed.window.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/error"));
  EXPECT_EQ(ed.dialogText("title"), QStringLiteral("Error while saving"));
  // The conflict in its own words (the log keeps the whole error).
  EXPECT_EQ(ed.dialogText("content"), QStringLiteral("Unable to save file: Remote file changed."));
  EXPECT_TRUE(ed.tasks->isBusy());  // the task ends when the dialog closes
  QTest::keyClick(ed.dialog(), Qt::Key_Escape);
  ASSERT_TRUE(ed.idle());
  EXPECT_TRUE(ed.state->isFormDirty());
  EXPECT_TRUE(ed.state->isObjectDirty());
  // Another attempt is offered and reaches the provider again.
  ASSERT_TRUE(ed.save());
  ASSERT_TRUE(waitUntil([&]() { return ed.dialog() != nullptr; }));
  // The retry meets the same conflict, as nothing has loaded the remote version in between.
  EXPECT_EQ(fx.provider->saves - savesBefore, 2);
  QTest::keyClick(ed.dialog(), Qt::Key_Escape);
  ASSERT_TRUE(ed.idle());
  EXPECT_TRUE(ed.state->isObjectDirty());
}

TEST(SavableObjectStateTest, UrlDatabaseShowsTheAlertAndWritesNothing) {
  Fixture fx;
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const QByteArray body = fx.withEntry(fx.newDatabase("Web"), "web");
  // The handler owns a copy of the bytes, so it does not depend on the local variable.
  server.on("GET", QStringLiteral("/db.kdbx"), [body](const test::HttpRequest&) {
    return test::HttpResponse{200, {}, {}, body};
  });
  const QUrl url = server.baseUrl().resolved(QUrl(QStringLiteral("/db.kdbx")));
  const auto record = fx.open(std::make_shared<FileSourceUrl>(url, AppDataBloc::createUuid()));
  const auto file = record.kdbxFile();
  const auto entry = firstEntry(*file);
  Editor ed(fx.bloc.get(), file, entry);
  rename(entry, "changed");
  ed.state->setFormDirty(true);
  // The form is valid, so this gets as far as the database, whose source is a URL that cannot be
  // written to.
  ASSERT_TRUE(ed.save());
  ASSERT_TRUE(waitUntil([&]() { return ed.dialog() != nullptr; }));
  EXPECT_EQ(ed.window.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/databaseNoSupportSaving"));
  EXPECT_EQ(ed.dialogText("content"),
            QStringLiteral("Sorry this database does not support saving. Please open a local database file."));
  QTest::keyClick(ed.dialog(), Qt::Key_Escape);
  ASSERT_TRUE(ed.idle());
  EXPECT_TRUE(ed.state->isFormDirty());
  // The change stays in the open database, still marked as unsaved.
  EXPECT_TRUE(file->isDirty());
}

// A save that still reaches a database that was closed is told in words,
// OK only: nothing reaches the handler of unexpected errors, nothing is
// written into the closed database.
TEST(SavableObjectStateTest, ClosedDatabaseIsToldInWords) {
  std::vector<QString> unhandled;
  // The handler is global and refers to a local vector, so it has to be taken out again before
  // this test returns.
  setUnhandledErrorHandler([&](std::exception_ptr e) { unhandled.push_back(ScreenTaskRunner::errorText(e)); });
  Fixture fx;
  const auto source = fx.localFile("gone", fx.withEntry(fx.newDatabase("Gone"), "x"));
  const QByteArray before = fx.readFile(fx.path("gone"));
  const auto file = fx.open(source).kdbxFile();
  // Created while the database is open; it then holds on to the file and entry after the close,
  // like a page left on screen.
  Editor ed(fx.bloc.get(), file, firstEntry(*file));
  test::wait(fx.bloc->close(file));
  // Nothing was edited and the database is closed, yet save is still offered; the refusal comes
  // from the attempt itself.
  ASSERT_TRUE(ed.save());
  ASSERT_TRUE(waitUntil([&]() { return ed.dialog() != nullptr; }));
  EXPECT_EQ(ed.dialogText("content"), KdbxFilePages::closedMessage());
  EXPECT_EQ(ed.dialog()->findChildren<QPushButton*>().size(), 1) << "OK only";
  QTest::keyClick(ed.dialog(), Qt::Key_Escape);
  ASSERT_TRUE(ed.idle());
  // front() is evaluated only if the check fails, when the vector is not empty.
  EXPECT_TRUE(unhandled.empty()) << unhandled.front().toStdString();
  EXPECT_EQ(fx.readFile(fx.path("gone")), before) << "nothing written";
  setUnhandledErrorHandler(nullptr);
}

TEST(EntryMetaInfoTest, TapActionAndTexts) {
  int taps = 0;
  EntryMetaInfo withTap(QStringLiteral("Created"), QStringLiteral("2024-03-01"), [&]() { ++taps; });
  // Gives the widget a known size, so that the point (150, 30) clicked below is its centre.
  withTap.resize(300, 60);
  withTap.show();
  EXPECT_EQ(withTap.labelWidget()->text(), QStringLiteral("Created"));
  EXPECT_EQ(withTap.valueWidget()->text(), QStringLiteral("2024-03-01"));
  EXPECT_TRUE(withTap.findChild<QLabel*>(QStringLiteral("entryMetaInfoEdit")));
  QTest::mouseClick(&withTap, Qt::LeftButton, Qt::NoModifier, QPoint(150, 30));
  // A click on the value label inside counts like one on the widget itself, which makes two taps.
  QTest::mouseClick(withTap.valueWidget(), Qt::LeftButton);
  EXPECT_EQ(taps, 2);
  // Without an action there is no edit label, and a click has to pass without calling anything.
  EntryMetaInfo plain(QStringLiteral("Modified"), QStringLiteral("never"));
  EXPECT_FALSE(plain.findChild<QLabel*>(QStringLiteral("entryMetaInfoEdit")));
  QTest::mouseClick(&plain, Qt::LeftButton);
}

}  // namespace
}  // namespace zentrel
