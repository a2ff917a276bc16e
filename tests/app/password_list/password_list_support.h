/*
 * Sets up a running list page for a test and offers short calls to drive it and read it back.
 * openDb() writes and reads real bytes, so the listed entries are those of the file it returns,
 * not the objects its callback filled. show() sets the window, keys and page on which the other
 * helpers rely, so it comes before them, while databases can be opened before or after it. The
 * input helpers take list rows, in which entries start at 1, and run the event loop before they
 * return; slower changes need waitUntil().
 */
#pragma once

// The password list in a real window: databases built in memory, saved to
// local files and opened through the registry; the list page on a navigator
// whose scope holds the registry, the settings and the field table; the
// keyboard handler over the window; the selections the page reported.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/snack_bar.h"
#include "kdbx/kdbx.h"

namespace zentrel::pltest {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using test::waitUntil;
using EntryPtr = std::shared_ptr<kdbx::KdbxEntry>;
using GroupPtr = std::shared_ptr<kdbx::KdbxGroup>;
using FilePtr = std::shared_ptr<kdbx::KdbxFile>;

// An argument left out leaves the field absent, which is not the same as an empty text. The
// password is stored as a protected value, the others as plain ones.
inline EntryPtr addEntry(kdbx::KdbxFile& file, const GroupPtr& group, const std::optional<QString>& title,
                         const std::optional<QString>& user = std::nullopt,
                         const std::optional<QString>& password = std::nullopt) {
  auto e = file.createEntry(group);
  if (title) e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(*title));
  if (user) e->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(*user));
  if (password) e->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(*password));
  return e;
}

inline QString titleOf(const kdbx::KdbxEntry& e) {
  const auto v = e.getString(kdbx::KdbxKeyCommon::title());
  // The marker tells an entry without a title from one whose title is empty.
  return v ? v->getText() : QStringLiteral("<none>");
}

struct Harness {
  registrytest::Fixture fx;
  std::unique_ptr<NavigatorWindow> window;
  KeyboardHandler* keys = nullptr;
  PasswordList* page = nullptr;
  std::vector<std::pair<EntryPtr, EntrySelectionType>> selections;
  // More services for the page's scope.
  std::function<void(Scope&)> moreServices;

  // The window goes first, while the other members still exist: its page reports into selections
  // through a captured this, and its scope holds a pointer to the registry that does not own it.
  ~Harness() { window.reset(); }

  // A database saved to <dir>/<name>.kdbx (few KDF rounds) after `fill`, then
  // opened through the registry.
  KdbxOpenedFile openDb(const QString& name, const std::function<void(kdbx::KdbxFile&)>& fill,
                        const QString& folder = QString()) {
    auto file = fx.format().create(registrytest::password(QStringLiteral("pw")), name);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    if (fill) fill(*file);
    const QByteArray bytes = test::wait(fx.format().save(file));
    if (folder.isEmpty()) return fx.open(fx.localFile(name, bytes));
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".kdbx";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the bytes to disk before the registry reads the file.
    f.close();
    return fx.open(std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid()));
  }

  // The deleter does nothing because the fixture owns the registry. The pointer does not keep it
  // alive and must not outlive the fixture.
  std::shared_ptr<KdbxBloc> bloc() const { return std::shared_ptr<KdbxBloc>(fx.bloc.get(), [](KdbxBloc*) {}); }

  // The window with the list page (a recorded selection callback), or
  // with `route` when given.
  void show(QSize size = {640, 800}, RoutePtr route = nullptr) {
    window = std::make_unique<NavigatorWindow>([this](Scope& scope) {
      scope.provide<KdbxBloc>(bloc());
      scope.provide<AppDataBloc>(fx.appData);
      scope.provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(qApp)));
      if (moreServices) moreServices(scope);
    });
    window->window->resize(size);
    window->window->activateWindow();
    QApplication::setActiveWindow(window->window.get());
    // Keyboard input and focus depend on an active window, so the test waits for it here.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    keys = new KeyboardHandler(window->window.get(), nullptr);
    if (!route) {
      route = Route::page(QStringLiteral("/list"), [this](const Scope& scope, QWidget* parent) {
        return new PasswordList(
            scope, [this](EntryPtr entry, EntrySelectionType type) { selections.emplace_back(entry, type); }, parent);
      });
    }
    window->navigator->push(route);
    processEvents();
    // A route passed in must have a PasswordList as its widget; with another class the cast gives
    // null and the check below fails.
    page = qobject_cast<PasswordList*>(window->navigator->currentRoute()->widget());
    EXPECT_NE(page, nullptr);
    // The settings arrive asynchronously.
    waitUntil([this]() { return content() && content()->prefixRows(); }, 2000);
    processEvents();
    // The clipboard is shared by the whole process, so text copied by an earlier test must not be
    // read as a result of this one.
    QGuiApplication::clipboard()->clear();
  }

  // Null until show() has made the page. list() and state() follow it without a check, so they
  // need a shown page with content.
  PasswordListContent* content() const { return page ? page->content() : nullptr; }
  password_list::PasswordListView* list() const { return content()->listView(); }
  password_list::EntryListState* state() const { return content()->state(); }
  QStringList rowTitles() const {
    QStringList out;
    for (const auto& vm : list()->entryModel()->entries()) out << titleOf(*vm->entry());
    return out;
  }
  QString prefixName() const { return content()->prefixRows() ? content()->prefixRows()->objectName() : QString(); }
  QString snack() const {
    SnackBar* s = SnackBar::current(window->window.get());
    // A bar that is already dismissed but still current counts as none.
    return s && !s->isDismissed() ? s->text() : QString();
  }
  QString clipboard() const { return QGuiApplication::clipboard()->text(); }
  void shortcut(KeyboardShortcutType type) {
    // Feeds the event straight into the handler's stream, so no key press is simulated and the key
    // bindings are not tested.
    keys->events()->add(KeyboardShortcut{type});
    processEvents();
  }
  // In viewport coordinates; a row that is scrolled away lies outside the viewport, so scroll to
  // it before clicking or swiping.
  QRect rowRect(int listRow) const { return list()->visualRect(list()->entryModel()->index(listRow, 0)); }
  int rowOf(const EntryPtr& e) const { return list()->entryModel()->rowOf(e); }
  // A sideways drag over `share` of the row's width (negative: to the left).
  void swipe(int listRow, double share) {
    QWidget* vp = list()->viewport();
    const QRect r = rowRect(listRow);
    // Starts a twentieth of the width inside the edge the drag leaves from. In a row 600 wide, a
    // share of 0.5 starts 30 from the left and ends at 330, in ten steps of 30.
    const QPoint start(share > 0 ? r.left() + r.width() / 20 : r.right() - r.width() / 20, r.center().y());
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, start);
    const int steps = 10;
    QPoint at = start;
    for (int i = 1; i <= steps; ++i) {
      at = start + QPoint(static_cast<int>(r.width() * share * i / steps), 0);
      // A move changes no button, hence NoButton, but names the left one as held, which makes it a
      // drag.
      QMouseEvent move(QEvent::MouseMove, QPointF(at), vp->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QApplication::sendEvent(vp, &move);
    }
    // Released at the last point reached, so the release adds no movement.
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at);
    processEvents();
  }
  void click(int listRow) {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, rowRect(listRow).center());
    processEvents();
  }
};

}  // namespace zentrel::pltest
