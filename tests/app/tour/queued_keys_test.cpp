// Keys that queue up while the program is held (a loaded machine, a slow
// disk) and reach it in the middle of a screen change, in the real
// application window: the keys are posted into the event queue of the
// window that has the keyboard, as the platform delivers what was typed
// while the program did not run, right after the action that starts the
// change and again whenever a page or dialog shows or hides during it. For
// every change that a file or a close starts (the file dialog to the unlock
// screen, the unlock screen to the list, the list to an entry, Close/Lock,
// Lock Files, the Save As dialog) and with Escape, Return, Tab and Alt+Left
// each leading the keys: the program lives, no error escapes, and it shows
// a sound screen (every shown navigator shows its page, every shown dialog
// is a route of one, no page of a closed database is left, the keyboard is
// in the active window).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "app/ui/dialogs/file_chooser.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/widgets/screen_task.h"
#include "app/utils/file_dialogs.h"
#include "tour_support.h"
#include "unhandled_errors.h"

namespace zentrel::tour::queued_keys {

enum class Change { fileDialogToUnlock, unlockToList, listToEntry, closeLock, lockFiles, saveAs };
enum class Lead { escape, enter, tab, back };

struct Case {
  Change change;
  Lead lead;
};

std::string nameOf(Change c) {
  switch (c) {
    case Change::fileDialogToUnlock: return "fileDialogToUnlock";
    case Change::unlockToList: return "unlockToList";
    case Change::listToEntry: return "listToEntry";
    case Change::closeLock: return "closeLock";
    case Change::lockFiles: return "lockFiles";
    case Change::saveAs: return "saveAs";
  }
  return {};
}

std::string nameOf(Lead l) {
  switch (l) {
    case Lead::escape: return "escape";
    case Lead::enter: return "return";
    case Lead::tab: return "tab";
    case Lead::back: return "altLeft";
  }
  return {};
}

constexpr const char* kPassword = "queued-Password-1";

struct Key {
  int key;
  Qt::KeyboardModifiers modifiers;
  QString text;
};

Key keyOf(Lead l) {
  switch (l) {
    case Lead::escape: return {Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b")};
    case Lead::enter: return {Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")};
    case Lead::tab: return {Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")};
    case Lead::back: return {Qt::Key_Left, Qt::AltModifier, QString()};
  }
  return {};
}

// The window the platform hands typed keys to: the one with the keyboard.
QWindow* keyboardWindow(Tour& t) {
  if (QWindow* w = QGuiApplication::focusWindow()) return w;
  return t.window()->windowHandle();
}

void post(QWindow* window, const Key& k) {
  QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, k.key, k.modifiers, k.text));
  QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, k.key, k.modifiers, k.text));
}

// The four keys, the lead first, queued for the window with the keyboard.
void postStorm(Tour& t, Lead lead) {
  QWindow* window = keyboardWindow(t);
  const Lead all[] = {Lead::escape, Lead::enter, Lead::tab, Lead::back};
  post(window, keyOf(lead));
  for (Lead l : all) {
    if (l != lead) post(window, keyOf(l));
  }
}

// While armed, every page or dialog that shows or hides queues the keys
// again (a few times: the keys themselves change screens).
class StormOnChanges : public QObject {
 public:
  StormOnChanges(Tour& t, Lead lead) : _t(t), _lead(lead) { qApp->installEventFilter(this); }
  ~StormOnChanges() override { qApp->removeEventFilter(this); }
  void arm(int storms) { _left = storms; }
  int changes() const { return _changes; }
  void noteChange() { ++_changes; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() != QEvent::Show && event->type() != QEvent::Hide) || !watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    Navigator* nav = Navigator::maybeOf(w);
    Route* route = nav ? nav->routeOf(w) : nullptr;
    if (!route || route->widget() != w) return false;
    ++_changes;
    if (_left > 0) {
      --_left;
      postStorm(_t, _lead);
    }
    return false;
  }

 private:
  Tour& _t;
  Lead _lead;
  int _left = 0;
  int _changes = 0;
};

template <typename T = QWidget>
T* shownNamed(const QString& name) {
  T* found = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (auto* self = qobject_cast<T*>(top); self && top->objectName() == name) found = self;
    for (T* w : top->findChildren<T*>(name)) {
      if (w->isVisible()) found = w;
    }
  }
  return found;
}

bool anyTaskBusy(QWidget* window) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (ScreenTaskRunner* runner : top->findChildren<ScreenTaskRunner*>()) {
      if (runner->isBusy()) return true;
    }
  }
  Q_UNUSED(window);
  return false;
}

// Until nothing changes screens any more and no screen task runs. A menu
// that the keys opened is closed as a user closes it (its own loop would
// wait for the user).
void settleDown(Tour& t, StormOnChanges& storms) {
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&storms]() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
      storms.noteChange();
    }
  });
  closer.start(20);
  int quiet = 0;
  int last = storms.changes();
  test::waitUntil([&]() {
    Tour::settle();
    if (storms.changes() != last || anyTaskBusy(t.window())) {
      last = storms.changes();
      quiet = 0;
      return false;
    }
    return ++quiet >= 20;
  }, 20000);
}

QStringList allRouteNames(QWidget* window) {
  QStringList names;
  for (Navigator* n : window->findChildren<Navigator*>()) names << n->routeNames();
  return names;
}

// What a sound screen is, after the keys: see the file comment.
void expectSound(Tour& t, const std::string& label) {
  QWidget* window = t.window();
  ASSERT_TRUE(window->isVisible()) << label;
  ASSERT_FALSE(t.root().routes().empty()) << label << ": the root navigator is empty";
  for (Navigator* n : window->findChildren<Navigator*>()) {
    if (!n->isVisible()) continue;
    Route* page = n->currentPage();
    ASSERT_NE(page, nullptr) << label << ": a shown navigator without a page";
    EXPECT_TRUE(page->widget() && page->widget()->isVisible())
        << label << ": the page " << page->name().toStdString() << " is not shown";
  }
  // Every shown dialog is a route of a navigator.
  QList<QWidget*> routeWidgets;
  for (Navigator* n : window->findChildren<Navigator*>()) {
    for (const auto& r : n->routes()) routeWidgets << r->widget();
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(top);
    if (!d || !d->isVisible()) continue;
    EXPECT_TRUE(routeWidgets.contains(d)) << label << ": the dialog " << d->objectName().toStdString()
                                          << " is shown without its route";
  }
  const QStringList names = allRouteNames(window);
  EXPECT_FALSE(names.contains(QStringLiteral("/dialog/alert/error"))) << label << ": " << names.join(',').toStdString();
  // No page of a closed database is left, and the list shows only while a
  // database is open.
  if (t.h.bloc().openedFilesKdbx().empty()) {
    EXPECT_FALSE(names.contains(QStringLiteral("/main")) || names.contains(QStringLiteral("/entry")) ||
                 names.contains(QStringLiteral("/manageFile")))
        << label << ": pages of a closed database: " << names.join(',').toStdString();
  }
  // The keyboard is in the active window, on a shown control.
  QWidget* active = QApplication::activeWindow();
  ASSERT_NE(active, nullptr) << label << ": no window is active";
  EXPECT_TRUE(active == window || routeWidgets.contains(active)) << label << ": " << active->objectName().toStdString();
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus && focus->isVisible() && focus->window() == active)
      << label << ": the keyboard is on " << (focus ? focus->objectName().toStdString() : std::string("nothing"));
}

class QueuedKeysTest : public ::testing::TestWithParam<Case> {
 protected:
  // The file dialog on the select-file screen, the database's path typed.
  void toFileDialog() {
    _t.click(_t.shown<QAbstractButton>(QStringLiteral("onboardingExisting")));
    QWidget* select = _t.shown<QWidget>(QStringLiteral("selectFileScreen"));
    ASSERT_NE(select, nullptr);
    _t.click(_t.shown<QAbstractButton>(QStringLiteral("openLocalFile"), select));
    ASSERT_TRUE(test::waitUntil([&]() {
      auto* name = shownNamed<QLineEdit>(QStringLiteral("fileNameEdit"));
      return name && QApplication::focusWidget() == name;
    }));
    QTest::keyClicks(QApplication::focusWidget(), _database);
  }
  // The unlock screen with the password typed.
  void toUnlock() {
    toFileDialog();
    if (HasFatalFailure()) return;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&]() {
      auto* password = shownNamed<QLineEdit>(QStringLiteral("masterPassword"));
      return password && QApplication::focusWidget() == password;
    }));
    QTest::keyClicks(QApplication::focusWidget(), QString::fromLatin1(kPassword));
  }
  // The list of the open database.
  void toList() {
    toUnlock();
    if (HasFatalFailure()) return;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&]() {
      auto* list = shownNamed<QAbstractItemView>(QStringLiteral("passwordList"));
      return list && list->model()->rowCount() > 0 && !anyTaskBusy(_t.window());
    }, 20000));
    Tour::settle();
  }
  QAbstractItemView* list() { return shownNamed<QAbstractItemView>(QStringLiteral("passwordList")); }
  // The manage screen of the open database.
  void toManage() {
    toList();
    if (HasFatalFailure()) return;
    QWidget* main = _t.root().currentRoute()->widget();
    QMenu* overflow = nullptr;
    for (QMenu* m : main->findChildren<QMenu*>(QStringLiteral("overflowMenu"))) overflow = m;
    ASSERT_TRUE(_t.chooseFromMenu(overflow, QStringLiteral("manageFile")));
    ASSERT_TRUE(test::waitUntil([&]() { return shownNamed<QAbstractButton>(QStringLiteral("closeButton")) != nullptr; }));
  }

  starttest::CliDatabases _databases;
  QString _database;
  Tour _t{Look{QStringLiteral("queuedKeys"), nullptr, nullptr, nullptr}};
};

TEST_P(QueuedKeysTest, TheProgramLivesAndShowsASoundScreen) {
  const Case c = GetParam();
  const std::string label = nameOf(c.change) + " led by " + nameOf(c.lead);
  test::UnhandledErrors unhandled;
  _database = _databases.create(QStringLiteral("Queued"), QString::fromLatin1(kPassword));
  _databases.cli.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("alice"),
                      _database, QStringLiteral("Bank")},
                     QByteArray(kPassword) + "\n");
  // One pane, so that an entry opens as a page over the list.
  _t.start(QSize(600, 700));
  _t.app().scope()->provide<FileDialogs>(std::make_shared<NativeFileDialogs>());
  StormOnChanges storms(_t, c.lead);

  switch (c.change) {
    case Change::fileDialogToUnlock: {
      toFileDialog();
      if (HasFatalFailure()) return;
      storms.arm(4);
      post(keyboardWindow(_t), keyOf(Lead::enter));
      postStorm(_t, c.lead);
      break;
    }
    case Change::unlockToList: {
      toUnlock();
      if (HasFatalFailure()) return;
      storms.arm(4);
      post(keyboardWindow(_t), keyOf(Lead::enter));
      postStorm(_t, c.lead);
      break;
    }
    case Change::listToEntry: {
      toList();
      if (HasFatalFailure()) return;
      QAbstractItemView* rows = list();
      ASSERT_NE(rows, nullptr);
      rows->setFocus(Qt::TabFocusReason);
      rows->setCurrentIndex(rows->model()->index(0, 0));
      Tour::settle();
      storms.arm(4);
      post(keyboardWindow(_t), keyOf(Lead::enter));
      postStorm(_t, c.lead);
      break;
    }
    case Change::closeLock: {
      toManage();
      if (HasFatalFailure()) return;
      storms.arm(4);
      QTest::mouseClick(shownNamed<QAbstractButton>(QStringLiteral("closeButton")), Qt::LeftButton);
      postStorm(_t, c.lead);
      break;
    }
    case Change::lockFiles: {
      toList();
      if (HasFatalFailure()) return;
      QWidget* main = _t.root().currentRoute()->widget();
      QAction* lock = nullptr;
      for (QMenu* m : main->findChildren<QMenu*>(QStringLiteral("overflowMenu"))) {
        emit m->aboutToShow();
        for (QAction* a : m->actions()) {
          if (a->objectName() == QLatin1String("lockFiles") && a->isVisible()) lock = a;
        }
      }
      ASSERT_NE(lock, nullptr);
      storms.arm(4);
      lock->trigger();
      postStorm(_t, c.lead);
      break;
    }
    case Change::saveAs: {
      toManage();
      if (HasFatalFailure()) return;
      _t.click(shownNamed<QAbstractButton>(QStringLiteral("saveAsButton")));
      auto* local = shownNamed<QWidget>(QStringLiteral("saveAsLocal"));
      ASSERT_NE(local, nullptr);
      _t.click(local);
      ASSERT_TRUE(test::waitUntil([&]() {
        auto* name = shownNamed<QLineEdit>(QStringLiteral("fileNameEdit"));
        return name && QApplication::focusWidget() == name;
      }));
      QLineEdit* name = shownNamed<QLineEdit>(QStringLiteral("fileNameEdit"));
      name->selectAll();
      QTest::keyClicks(name, _databases.cli.path(QStringLiteral("Copy.kdbx")));
      storms.arm(4);
      post(keyboardWindow(_t), keyOf(Lead::enter));
      postStorm(_t, c.lead);
      break;
    }
  }
  settleDown(_t, storms);
  expectSound(_t, label);
  EXPECT_TRUE(unhandled.isEmpty()) << label << ": " << unhandled.text();
}

std::vector<Case> allCases() {
  std::vector<Case> out;
  for (Change c : {Change::fileDialogToUnlock, Change::unlockToList, Change::listToEntry, Change::closeLock,
                   Change::lockFiles, Change::saveAs}) {
    for (Lead l : {Lead::escape, Lead::enter, Lead::tab, Lead::back}) out.push_back({c, l});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Changes, QueuedKeysTest, ::testing::ValuesIn(allCases()), [](const auto& info) {
  return nameOf(info.param.change) + "_" + nameOf(info.param.lead);
});

}  // namespace zentrel::tour::queued_keys
