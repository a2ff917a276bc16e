/*
 * Constructing a `Harness` does the whole setup in order: open the source, let `fill` edit the
 * first entry and save it, build the window with its services, then push the entry's route and
 * keep the resulting screen. Tests then drive the UI with synthetic mouse and key input and read
 * back row keys, dialog labels, snack bar text or the clipboard. Time, group choices and file
 * dialogs come from members the test can change while the screen is open. Most actions end by
 * processing events, so their immediate effects can be checked on return, while dialogs are
 * awaited with `waitDialog`.
 */
#pragma once

// The entry screen in a real window: a database opened through the registry
// from a local file, the screen pushed on a navigator with the services it
// takes from the scope (a stepped one-time-password clock, a scripted group
// picker and file dialogs), the keyboard handler over the window, and helpers
// to answer dialogs and run row menu actions.

#include <cstdint>
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/entry_details/entry_totp_field.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/file_dialogs.h"
#include "app/utils/otpauth.h"
#include "kdbx/kdbx.h"

namespace zentrel::entrytest {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using test::waitUntil;

inline kdbx::StringValuePtr plain(const QString& t) { return kdbx::PlainValue::create(t); }
inline kdbx::StringValuePtr prot(const QString& t) { return kdbx::ProtectedValue::create(t); }

inline QString text(const kdbx::KdbxEntry& e, const QString& key) {
  const auto v = e.getString(kdbx::KdbxKey(key));
  return v ? v->getText() : QStringLiteral("<none>");
}

struct Harness {
  registrytest::Fixture fx;
  FileSourcePtr source;
  std::shared_ptr<kdbx::KdbxFile> file;
  std::shared_ptr<kdbx::KdbxEntry> entry;
  // Read anew by the clock on each call, so assigning it moves time. 1700000000 s leaves 20 when
  // divided by 30, so a code with the usual 30 s period has 10 s left.
  std::int64_t nowMs = 1700000000000;  // a multiple of 10 s: 2023-11-14T22:13:20Z
  std::shared_ptr<ScriptedFileDialogs> fileDialogs = std::make_shared<ScriptedFileDialogs>();
  std::function<std::shared_ptr<kdbx::KdbxGroup>()> pickGroup;
  std::unique_ptr<NavigatorWindow> window;
  KeyboardHandler* keys = nullptr;
  EntryDetailsScreen* screen = nullptr;

  // A local database with one entry titled `title`; `fill` sets up the entry
  // before the screen opens (the database is saved first, so it starts clean).
  using SourceMaker = std::function<FileSourcePtr(registrytest::Fixture&)>;
  // `sourceFor` replaces the local database (opened with the password "pw").
  explicit Harness(const std::function<void(kdbx::KdbxEntry&)>& fill = nullptr, const QString& title = "entry",
                   const SourceMaker& sourceFor = nullptr, const std::function<void(Scope&)>& moreServices = nullptr) {
    source = sourceFor ? sourceFor(fx) : fx.localFile("db", fx.withEntry(fx.newDatabase("Vault"), title));
    file = fx.open(source).kdbxFile();
    // `front()` needs at least one entry, so a database from `sourceFor` must contain one; with
    // several, the first is shown.
    entry = file->rootGroup()->getAllEntries().front();
    if (fill) {
      fill(*entry);
      test::wait(fx.bloc->saveFile(file));
    }
    // The fixture keeps ownership of the bloc. The empty deleter lets the scope hold a
    // `shared_ptr` without deleting it a second time.
    std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
    window = std::make_unique<NavigatorWindow>([&](Scope& scope) {
      scope.provide<KdbxBloc>(bloc);
      scope.provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(qApp)));
      scope.provide<OtpClock>(std::make_shared<OtpClock>([this]() { return nowMs; }));
      scope.provide<FileDialogs>(fileDialogs);
      // The groups passed in are ignored. `pickGroup` is looked up when the picker runs, so a test
      // may set it after construction; unset, the answer is null.
      scope.provide<EntryGroupPicker>(std::make_shared<EntryGroupPicker>(
          [this](QWidget*, std::shared_ptr<kdbx::KdbxGroup>, std::shared_ptr<kdbx::KdbxGroup>)
              -> QCoro::Task<std::shared_ptr<kdbx::KdbxGroup>> { co_return pickGroup ? pickGroup() : nullptr; }));
      if (moreServices) moreServices(scope);
    });
    window->window->resize(700, 900);
    window->window->activateWindow();
    QApplication::setActiveWindow(window->window.get());
    // EXPECT is used here because ASSERT returns from the function, which does not compile in a
    // constructor. A failure is recorded and setup continues.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    keys = new KeyboardHandler(window->window.get(), nullptr);
    window->navigator->push(EntryDetailsScreen::route(entry));
    processEvents();
    screen = qobject_cast<EntryDetailsScreen*>(window->navigator->currentRoute()->widget());
    EXPECT_NE(screen, nullptr);
    // The clipboard outlives a single harness, so text left by an earlier test could pass for a
    // copy made in this one.
    QGuiApplication::clipboard()->clear();
  }
  ~Harness() {
    // The opener is set through a static call and would otherwise carry over into later tests.
    DialogUtils::setUrlOpener(nullptr);
    // The window goes first, while the fixture's bloc and the members captured through `this`
    // still exist.
    window.reset();
  }

  QStringList rowKeys() const {
    QStringList out;
    for (auto* r : screen->rows()) out << r->fieldKey().key();
    return out;
  }
  EntryField* row(const QString& key) const { return screen->rowFor(key); }
  // Null both when there is no such row and when the row is of another kind.
  EntryTotpField* otpRow(const QString& key) const { return qobject_cast<EntryTotpField*>(row(key)); }

  QDialog* dialog() const { return window->topDialog(); }
  QString routeName() const { return window->navigator->currentRoute()->name(); }
  // Waits up to 5 s for a dialog to be open under this exact route name; false means it timed out.
  bool waitDialog(const QString& route) {
    return waitUntil([&]() { return dialog() && routeName() == route; }, 5000);
  }
  // Empty also when no dialog is open or it has no label with that object name.
  QString dialogText(const char* name) const {
    auto* l = dialog() ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
  void press(const char* button) {
    auto* b = dialog() ? dialog()->findChild<QPushButton*>(QString::fromLatin1(button)) : nullptr;
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
    processEvents();
  }
  // Types into the open prompt and confirms it.
  void answerPrompt(const QString& answer) {
    ASSERT_TRUE(waitDialog("/dialog/prompt/simple"));
    auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    // Clears any prefilled text first, since typed keys would otherwise add to it. An empty answer
    // therefore submits an empty field.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, answer);
    press("ok");
  }
  void escape() {
    QTest::keyClick(dialog(), Qt::Key_Escape);
    processEvents();
  }
  // Opens the row's menu and picks the action.
  void menu(const QString& key, const char* action) {
    EntryField* r = row(key);
    ASSERT_NE(r, nullptr) << key.toStdString();
    QTest::mouseClick(r->menuButton(), Qt::LeftButton);
    processEvents();
    QAction* a = r->menu()->findChild<QAction*>(QString::fromLatin1(action));
    ASSERT_NE(a, nullptr) << action;
    // The popup is closed before the action runs, so it does not hold mouse and keyboard input
    // when the action opens a dialog.
    r->menu()->close();
    a->trigger();
    processEvents();
  }
  // Returns the visible labels in menu order without separators, whereas `menu` finds actions by
  // object name. The row must exist.
  QStringList menuTexts(const QString& key) {
    EntryField* r = row(key);
    QTest::mouseClick(r->menuButton(), Qt::LeftButton);
    processEvents();
    QStringList out;
    for (QAction* a : r->menu()->actions()) {
      if (!a->isSeparator()) out << a->text();
    }
    r->menu()->close();
    return out;
  }
  QString snack() const {
    SnackBar* s = SnackBar::current(window->window.get());
    // A dismissed bar can still be current, so it counts as no message.
    return s && !s->isDismissed() ? s->text() : QString();
  }
  QString clipboard() const { return QGuiApplication::clipboard()->text(); }
  // Puts the shortcut straight into the handler's event stream, so no key combination is tested
  // here.
  void shortcut(KeyboardShortcutType type) {
    keys->events()->add(KeyboardShortcut{type});
    processEvents();
  }
  // A sideways drag over most of the row.
  void swipe(QWidget* on, EntryField* r) {
    const QPoint start = on->mapFrom(r, QPoint(r->width() / 10, r->height() / 2));
    QTest::mousePress(on, Qt::LeftButton, Qt::NoModifier, start);
    // Eight steps of a tenth of the width: on a row 600 wide, the drag starts at 60 and moves
    // through 120, 180 and so on to 540, where the button is released.
    for (int i = 1; i <= 8; ++i) {
      // NoButton says that no button changed, and LeftButton that it is still held, which makes
      // the move part of a drag.
      QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(i * r->width() / 10, 0)),
                       on->mapToGlobal(QPointF(start + QPoint(i * r->width() / 10, 0))), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QApplication::sendEvent(on, &move);
    }
    QTest::mouseRelease(on, Qt::LeftButton, Qt::NoModifier, start + QPoint(8 * r->width() / 10, 0));
    processEvents();
  }
};

}  // namespace zentrel::entrytest
