// One click, one action, on the control it lands on, in the real window with
// a pointer that behaves like the system's: each press and release goes to
// the window shown under it and Qt routes it on from there. For every place
// where a click closes a dialog, a sheet, a chooser or a page and another
// control lies beneath, a double click does what one click does: its
// second click lands on the control beneath and does nothing there (no
// menu opens, no page is left, no field takes the keyboard). A press whose
// control closes before its release acts on nothing either.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "app/gen_l10n/localizations_host.h"
#include "app/theme.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/snack_bar.h"
#include "kdbx/kdbx.h"
#include "tour_support.h"

namespace zentrel::tour::oneclick {

QString nameOf(const QWidget* w) {
  if (!w) return QStringLiteral("(nothing)");
  QString out = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) out += u'#' + w->objectName();
  return out;
}

// A pointer on the screen: a press or release goes to the topmost window
// shown at its place (an open menu, then the newest dialog, then the main
// window), as the window system hands it over; Qt decides the rest (the
// control under it, the control that holds the press, double clicks).
class Pointer {
 public:
  void press(QPoint global) { send(global, QEvent::MouseButtonPress, nullptr); }
  void release(QPoint global) { send(global, QEvent::MouseButtonRelease, nullptr); }
  // A click. A press that opens a menu runs the menu's own event loop until
  // the menu closes: its release goes to the menu while it is open, and then
  // `inMenu` runs (it may click in the menu, or close it).
  void click(QPoint global, const std::function<void()>& inMenu = nullptr) {
    if (!send(global, QEvent::MouseButtonPress, inMenu)) release(global);
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
  }
  // Two clicks in quick succession at one place.
  void doubleClick(QPoint global) {
    for (int i = 0; i < 2; ++i) {
      if (!send(global, QEvent::MouseButtonPress, nullptr)) release(global);
    }
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
  }

  // The menus that opened with nothing to meet them (no `inMenu`): noted
  // and closed.
  QStringList menusOpened;

  static QWindow* windowAt(QPoint global) {
    if (QWidget* popup = QApplication::activePopupWidget(); popup && popup->geometry().contains(global)) {
      return popup->windowHandle();
    }
    QWidget* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible() || !top->windowHandle() || !top->geometry().contains(global)) continue;
      // The window that belongs to another stands over it; of two, the newer.
      if (!found || top->parentWidget() || !found->parentWidget()) found = top;
    }
    return found ? found->windowHandle() : nullptr;
  }

 private:
  // True when the event opened a menu that held it (and, for a press, the
  // release was sent to the menu).
  bool send(QPoint global, QEvent::Type type, const std::function<void()>& inMenu) {
    QWindow* window = windowAt(global);
    if (!window) {
      ADD_FAILURE() << "no window at " << global.x() << "," << global.y();
      return false;
    }
    QWidget* before = QApplication::activePopupWidget();
    const int loops = QThread::currentThread()->loopLevel();
    bool held = false;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&]() {
      // (A menu that holds the event runs its own loop; one that opened and
      // let the event return is met afterwards.)
      QWidget* popup = QApplication::activePopupWidget();
      if (!popup || popup == before || QThread::currentThread()->loopLevel() <= loops) return;
      watch.stop();
      held = true;
      if (type == QEvent::MouseButtonPress) release(global);
      if (inMenu) {
        inMenu();
      } else if (QApplication::activePopupWidget() == popup) {
        menusOpened << nameOf(popup);
        popup->close();
      }
    });
    // (Delivered at once: a menu that holds the event runs while the event
    // is handed over.)
    watch.start();
    QTest::lastMouseTimestamp += 5;
    QTestPrivate::qtestMouseButtons.setFlag(Qt::LeftButton, type == QEvent::MouseButtonPress);
    const QPointF local = window->mapFromGlobal(QPointF(global));
    qt_handleMouseEvent(window, local, QPointF(global), QTestPrivate::qtestMouseButtons, Qt::LeftButton, type,
                        Qt::NoModifier, QTest::lastMouseTimestamp);
    watch.stop();
    Tour::settle();
    return held;
  }
};

QPoint centreOf(const QWidget* w) { return w->mapToGlobal(w->rect().center()); }

constexpr const char* kEntryTitle = "hello";
constexpr const char* kAttachmentName = "hello.txt";

// The application with a database made through onboarding: the entry
// "hello" (with the attachment hello.txt) in its root group, and a group
// "Archive" beside it; the entry is open.
class ClickApp {
 public:
  ClickApp(bool rightToLeft, QSize size)
      : tour(Look{QStringLiteral("clicks"),
                  [rightToLeft](AppDataBuilder& b) {
                    if (rightToLeft) b.localeOverride() = QStringLiteral("he");
                  },
                  nullptr, nullptr}) {
    tour.start(size);
    createDatabase();
  }
  ~ClickApp() {
    if (auto* host = LocalizationsHost::find(qApp)) host->setLocaleOverride(std::nullopt);
  }

  QWidget* window() const { return tour.window(); }
  MainAppScaffold* scaffold() {
    Route* r = tour.root().currentPage();
    return r ? qobject_cast<MainAppScaffold*>(r->widget()) : nullptr;
  }
  // The navigator that holds the entry page in the layout shown.
  Navigator* entryNavigator() {
    MainAppScaffold* s = scaffold();
    if (!s) return nullptr;
    return s->isTwoPane() ? s->tabletScaffold()->detailNavigator() : s->phoneNavigator();
  }
  EntryDetailsScreen* entryPage() {
    Navigator* n = entryNavigator();
    if (!n) return nullptr;
    for (const auto& r : n->routes()) {
      if (auto* page = qobject_cast<EntryDetailsScreen*>(r->widget()); page && page->isVisible()) return page;
    }
    return nullptr;
  }
  template <typename T = QWidget>
  T* shown(const QString& name, QWidget* within = nullptr) const {
    return tour.shown<T>(name, within);
  }
  QDialog* topDialog() const {
    QDialog* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) found = d;
    }
    return found;
  }

  // Opens the entry from the list (its row clicked).
  void openEntry() {
    if (entryPage()) return;
    auto* list = shown<QAbstractItemView>(QStringLiteral("passwordList"));
    ASSERT_NE(list, nullptr);
    QAbstractItemModel* model = list->model();
    for (int r = 0; r < model->rowCount(); ++r) {
      const QModelIndex index = model->index(r, 0);
      if (!index.data(Qt::DisplayRole).toString().contains(QLatin1String(kEntryTitle))) continue;
      list->scrollTo(index);
      pointer.click(list->viewport()->mapToGlobal(list->visualRect(index).center()));
      ASSERT_TRUE(test::waitUntil([&]() { return entryPage() != nullptr; })) << "the entry did not open";
      Tour::settle();
      return;
    }
    FAIL() << "no row " << kEntryTitle;
  }

  // Back to the list with the entry open, as after the start: no menu, no
  // dialog, no page over the entry, no note, the entry in the root group
  // with its attachment.
  void reset() {
    for (int i = 0; i < 5 && QApplication::activePopupWidget(); ++i) {
      QApplication::activePopupWidget()->close();
      Tour::settle();
    }
    for (int i = 0; i < 5 && topDialog(); ++i) {
      topDialog()->reject();
      Tour::settle();
    }
    if (QWidget* panel = shown(QStringLiteral("drawerPanel"))) {
      QTest::keyClick(panel, Qt::Key_Escape);
      Tour::settle();
    }
    if (Navigator* n = entryNavigator()) {
      while (n->currentRoute() && !qobject_cast<EntryDetailsScreen*>(n->currentRoute()->widget()) && n->canPop()) {
        n->pop();
        Tour::settle();
      }
    }
    if (SnackBar* bar = SnackBar::current(window())) bar->dismiss();
    if (entry->parent() != file->rootGroup()) file->move(entry, file->rootGroup());
    if (!entry->getBinary(kdbx::KdbxKey(QString::fromLatin1(kAttachmentName)))) {
      addAttachment();
      // The page shows the attachments it found when it opened.
      Navigator* n = entryNavigator();
      if (n && entryPage() && n->canPop()) n->pop();
    }
    Tour::settle();
    openEntry();
    // The keyboard where a user leaves it: in the list beside the entry, or
    // in the entry's page that covers the list.
    auto* list = shown<QAbstractItemView>(QStringLiteral("passwordList"));
    if (list && scaffold() && scaffold()->isTwoPane()) {
      list->setFocus(Qt::OtherFocusReason);
    } else if (EntryDetailsScreen* page = entryPage()) {
      Navigator::focusInitial(page);
    }
    Tour::settle();
    tour.openedLinks.clear();
    pointer.menusOpened.clear();
  }

  // Closes what is open on top (a menu, a dialog, a page) as the app may
  // while a button is held (a lock, a sync): from an event of its own (so
  // what closes is deleted as in the app), not by the keyboard, where Escape
  // takes back the press of a held button.
  void closeTop() {
    bool closed = false;
    QTimer::singleShot(0, window(), [this, &closed]() {
      closed = true;
      if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
      } else if (QDialog* dialog = topDialog()) {
        dialog->reject();
      } else if (Navigator* n = entryNavigator(); n && n->canPop()) {
        n->pop();
      }
    });
    ASSERT_TRUE(test::waitUntil([&]() { return closed; }));
    Tour::settle();
  }

  // What the window shows and what the database holds, in words.
  QString state() {
    QStringList out;
    for (Navigator* n : window()->findChildren<Navigator*>()) {
      if (n->isVisible()) out << QStringLiteral("navigator ") + n->routeNames().join(u',');
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->isVisible() && top != window()) out << QStringLiteral("window ") + nameOf(top);
    }
    out << QStringLiteral("popup ") + nameOf(QApplication::activePopupWidget());
    out << QStringLiteral("menus opened ") + pointer.menusOpened.join(u',');
    out << QStringLiteral("drawer ") + QString::number(shown(QStringLiteral("drawerPanel")) != nullptr);
    SnackBar* bar = SnackBar::current(window());
    out << QStringLiteral("note ") + (bar && !bar->isDismissed() ? bar->text() : QString());
    out << QStringLiteral("focus ") + nameOf(QApplication::focusWidget());
    out << QStringLiteral("entry in ") + entry->parent()->name().get().value_or(QString());
    out << QStringLiteral("attachments ") + QString::number(entry->binaryEntries().size());
    out << QStringLiteral("saved ") + QString::number(!file->isDirty());
    // (A generated password differs each time: its length tells one.)
    const auto password = entry->getString(kdbx::KdbxKeyCommon::password());
    out << QStringLiteral("password of ") + QString::number(password ? password->getText().size() : 0);
    out << QStringLiteral("opened ") + QString::number(tour.openedLinks.size());
    return out.join(QStringLiteral("\n"));
  }

  Tour tour;
  Pointer pointer;
  std::shared_ptr<kdbx::KdbxFile> file;
  std::shared_ptr<kdbx::KdbxEntry> entry;
  std::shared_ptr<kdbx::KdbxGroup> archive;

 private:
  void createDatabase() {
    tour.click(tour.shown<QAbstractButton>(QStringLiteral("onboardingNew")));
    auto* name = tour.shown<QLineEdit>(QStringLiteral("databaseName"));
    ASSERT_NE(name, nullptr);
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("Clicks"));
    QTest::keyClick(name, Qt::Key_Return);
    auto* password = tour.shown<QLineEdit>(QStringLiteral("masterPassword"));
    ASSERT_NE(password, nullptr);
    QTest::keyClicks(password, QStringLiteral("clicks-Password-1"));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&]() { return tour.root().routeNames() == QStringList{"/main"}; }, 20000));
    Tour::settle();
    const auto files = tour.h.bloc().openedFiles().values();
    ASSERT_FALSE(files.empty());
    file = files.front().kdbxFile();
    archive = file->createGroup(file->rootGroup(), QStringLiteral("Archive"));
    entry = file->createEntry(file->rootGroup());
    entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QString::fromLatin1(kEntryTitle)));
    addAttachment();
    test::wait(tour.h.bloc().saveFile(file));
    Tour::settle();
    openEntry();
  }
  void addAttachment() {
    entry->setBinary(kdbx::KdbxKey(QString::fromLatin1(kAttachmentName)),
                     entry->createBinary(QByteArray("paid in full\n"), QString::fromLatin1(kAttachmentName)));
  }
};

// A place where a click closes what lies over another control: `run`
// brings it up (from the list with the entry open) and clicks, with the
// click it is given, the place of the control that closes it.
using ClickThere = std::function<void(QPoint)>;
struct Place {
  const char* name;
  std::function<void(ClickApp&, const ClickThere&)> run;
};

QWidget* openGroupChooser(ClickApp& app) {
  EntryDetailsScreen* page = app.entryPage();
  QWidget* path = page ? app.shown(QStringLiteral("entryInfoGroup"), page) : nullptr;
  if (!path) return nullptr;
  app.pointer.click(centreOf(path));
  return app.shown(QStringLiteral("groupListFlat"));
}

QWidget* openAttachmentSheet(ClickApp& app) {
  EntryDetailsScreen* page = app.entryPage();
  QWidget* row = page ? app.shown(QStringLiteral("attachment"), page) : nullptr;
  if (!row) return nullptr;
  app.pointer.click(centreOf(row));
  return app.shown(QStringLiteral("attachmentSheet"));
}

QWidget* openRemoveQuestion(ClickApp& app) {
  QWidget* sheet = openAttachmentSheet(app);
  QWidget* remove = sheet ? app.shown(QStringLiteral("attachmentRemove"), sheet) : nullptr;
  if (!remove) return nullptr;
  app.pointer.click(centreOf(remove));
  return app.shown<QDialog>(QStringLiteral("/dialog/confirm"));
}

// Clicks the control's middle; a failure when it is not shown.
void clickControl(QWidget* control, const char* what, const ClickThere& clickThere) {
  if (!control) {
    ADD_FAILURE() << what << " is not shown";
    return;
  }
  clickThere(centreOf(control));
}

QAction* menuItem(QMenu* menu, const char* name) {
  if (!menu) return nullptr;
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String(name) && a->isVisible()) return a;
  }
  return nullptr;
}

const std::vector<Place>& places() {
  static const std::vector<Place> all{
      {"the group chooser's confirm button",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* chooser = openGroupChooser(app);
         clickControl(chooser ? app.shown(QStringLiteral("selectItem"), chooser) : nullptr, "the confirm button",
                      clickThere);
       }},
      {"a group of the group chooser",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* chooser = openGroupChooser(app);
         auto* view = chooser ? chooser->findChild<QAbstractItemView*>() : nullptr;
         if (!view) {
           ADD_FAILURE() << "no group list";
           return;
         }
         for (int r = 0; r < view->model()->rowCount(); ++r) {
           const QModelIndex index = view->model()->index(r, 0);
           if (index.data().toString() != QLatin1String("Archive")) continue;
           clickThere(view->viewport()->mapToGlobal(view->visualRect(index).center()));
           return;
         }
         ADD_FAILURE() << "no row Archive";
       }},
      {"the group chooser's close button",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* chooser = openGroupChooser(app);
         clickControl(chooser ? app.shown(QStringLiteral("close"), chooser) : nullptr, "the close button", clickThere);
       }},
      {"the icon chooser's select button",
       [](ClickApp& app, const ClickThere& clickThere) {
         EntryDetailsScreen* page = app.entryPage();
         QWidget* icon = page ? app.shown(QStringLiteral("entryIconField"), page) : nullptr;
         if (icon) app.pointer.click(centreOf(icon));
         QWidget* chooser = app.shown(QStringLiteral("iconSelectorDialog"));
         clickControl(chooser ? app.shown(QStringLiteral("iconSelectorSelect"), chooser) : nullptr, "the select button",
                      clickThere);
       }},
      {"the generator's finish button",
       [](ClickApp& app, const ClickThere& clickThere) {
         EntryDetailsScreen* page = app.entryPage();
         QWidget* password = nullptr;
         for (QWidget* row : page ? page->findChildren<QWidget*>(QStringLiteral("entryField")) : QList<QWidget*>()) {
           if (row->isVisible() && row->property("fieldKey").toString() == QLatin1String("Password")) password = row;
         }
         QWidget* button = password ? password->findChild<QWidget*>(QStringLiteral("fieldMenuButton")) : nullptr;
         if (button) app.pointer.click(centreOf(button));
         auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
         if (QAction* item = menuItem(menu, "passwordGenerator")) {
           app.pointer.click(menu->mapToGlobal(menu->actionGeometry(item).center()));
         }
         clickControl(app.shown(QStringLiteral("finishButton")), "the finish button", clickThere);
       }},
      {"the attachment sheet's open button",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* sheet = openAttachmentSheet(app);
         clickControl(sheet ? app.shown(QStringLiteral("attachmentOpen"), sheet) : nullptr, "the open button",
                      clickThere);
       }},
      {"the delete question's Cancel",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* question = openRemoveQuestion(app);
         clickControl(question ? app.shown(QStringLiteral("negative"), question) : nullptr, "Cancel", clickThere);
       }},
      {"the delete question's Ok",
       [](ClickApp& app, const ClickThere& clickThere) {
         QWidget* question = openRemoveQuestion(app);
         clickControl(question ? app.shown(QStringLiteral("positive"), question) : nullptr, "Ok", clickThere);
       }},
      {"an item of the entry page's menu",
       [](ClickApp& app, const ClickThere& clickThere) {
         EntryDetailsScreen* page = app.entryPage();
         QWidget* button = page ? page->findChild<QWidget*>(QStringLiteral("appBarOverflowMenu")) : nullptr;
         if (!button) {
           ADD_FAILURE() << "no menu button";
           return;
         }
         bool found = false;
         app.pointer.click(centreOf(button), [&]() {
           auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
           QAction* item = menuItem(menu, "openPasswordGenerator");
           found = item != nullptr;
           if (found) {
             clickThere(menu->mapToGlobal(menu->actionGeometry(item).center()));
           } else if (menu) {
             menu->close();
           }
         });
         EXPECT_TRUE(found) << "the menu holds no \"Generate Password\"";
       }},
      {"the entry page's back arrow",
       [](ClickApp& app, const ClickThere& clickThere) {
         EntryDetailsScreen* page = app.entryPage();
         QWidget* back = nullptr;
         for (auto* bar : page ? page->findChildren<AppBar*>() : QList<AppBar*>()) {
           if (bar->isVisible() && bar->backButton()->isVisible()) back = bar->backButton();
         }
         clickControl(back, "the back arrow", clickThere);
       }},
  };
  return all;
}

void checkPlaces(bool rightToLeft, QSize size) {
  ClickApp app(rightToLeft, size);
  ASSERT_NE(app.entryPage(), nullptr);
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    app.reset();
    const QString start = app.state();
    std::optional<QPoint> at;
    place.run(app, [&](QPoint there) {
      at = there;
      app.pointer.click(there);
    });
    if (!at) continue;
    const QString once = app.state();
    EXPECT_NE(once.toStdString(), start.toStdString()) << place.name << ": the click did nothing";
    app.reset();
    bool twice = false;
    place.run(app, [&](QPoint there) {
      twice = true;
      EXPECT_EQ(there, *at) << place.name << ": shown elsewhere the second time";
      app.pointer.doubleClick(there);
    });
    ASSERT_TRUE(twice) << place.name << ": not shown the second time";
    EXPECT_EQ(app.state().toStdString(), once.toStdString()) << place.name << ": a double click did more than a click";
  }
  app.reset();
}

TEST(OneClickTest, EachPlaceThatClosesActsOnceLeftToRight) { checkPlaces(false, QSize(1000, 700)); }

TEST(OneClickTest, EachPlaceThatClosesActsOnceRightToLeft) { checkPlaces(true, QSize(1000, 700)); }

TEST(OneClickTest, EachPlaceThatClosesActsOnceInOnePane) { checkPlaces(false, QSize(600, 700)); }

// For every place: a press on the control, what it lies on closed while the
// button is held, the release at the same place. The
// release acts on nothing (neither the closed control nor the one that now
// lies there): all is as after the closing alone.
void checkReleases(bool rightToLeft) {
  ClickApp app(rightToLeft, QSize(1000, 700));
  ASSERT_NE(app.entryPage(), nullptr);
  std::vector<Place> all = places();
  // (Beneath it the group path acts on a release of its own.)
  all.push_back({"the item of the entry page's menu over the group path", [](ClickApp& app, const ClickThere& clickThere) {
                   EntryDetailsScreen* page = app.entryPage();
                   QWidget* button = page ? page->findChild<QWidget*>(QStringLiteral("appBarOverflowMenu")) : nullptr;
                   QWidget* path = page ? app.shown(QStringLiteral("entryInfoGroup"), page) : nullptr;
                   if (!button || !path) {
                     ADD_FAILURE() << "no menu button or group path";
                     return;
                   }
                   bool found = false;
                   app.pointer.click(centreOf(button), [&]() {
                     auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                     const QRect under(path->mapToGlobal(QPoint(0, 0)), path->size());
                     for (QAction* a : menu ? menu->actions() : QList<QAction*>()) {
                       const QRect item = menu->actionGeometry(a).translated(menu->mapToGlobal(QPoint(0, 0)));
                       if (found || a->isSeparator() || !a->isEnabled() || !item.intersects(under)) continue;
                       found = true;
                       clickThere(item.intersected(under).center());
                     }
                     if (!found && menu) menu->close();
                   });
                   EXPECT_TRUE(found) << "no item of the menu lies over the group path";
                 }});
  for (const Place& place : all) {
    SCOPED_TRACE(place.name);
    app.reset();
    bool shown = false;
    place.run(app, [&](QPoint) {
      shown = true;
      app.closeTop();
    });
    if (!shown) continue;
    const QString closed = app.state();
    app.reset();
    place.run(app, [&](QPoint there) {
      app.pointer.press(there);
      app.closeTop();
      app.pointer.release(there);
      QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
    });
    EXPECT_EQ(app.state().toStdString(), closed.toStdString()) << place.name << ": the release acted";
  }
  app.reset();
}

TEST(OneClickTest, AReleaseAfterThePlaceClosedActsOnNothingLeftToRight) { checkReleases(false); }

TEST(OneClickTest, AReleaseAfterThePlaceClosedActsOnNothingRightToLeft) { checkReleases(true); }

// The press on the chooser's confirm button, the chooser closed by the
// keyboard while the button is held, the release at the same place: the
// release acts on nothing (neither the closed button nor the menu button
// that now lies there), in both directions.
TEST(OneClickTest, AReleaseAfterItsControlClosedActsOnNothing) {
  for (const bool rightToLeft : {false, true}) {
    SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
    ClickApp app(rightToLeft, QSize(1000, 700));
    app.reset();
    EntryDetailsScreen* page = app.entryPage();
    ASSERT_NE(page, nullptr);
    QWidget* chooser = openGroupChooser(app);
    ASSERT_NE(chooser, nullptr);
    auto* confirm = app.shown<QToolButton>(QStringLiteral("selectItem"), chooser);
    ASSERT_NE(confirm, nullptr);
    const QPoint at = centreOf(confirm);
    // The entry page's menu button lies at the same place.
    auto* menuButton = page->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"));
    ASSERT_NE(menuButton, nullptr);
    EXPECT_EQ(menuButton->mapToGlobal(menuButton->rect().center()), at);
    QPointer<QWidget> pressed = confirm;
    app.pointer.press(at);
    ASSERT_TRUE(confirm->isDown());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : app.window(), Qt::Key_Escape);
    Tour::settle();
    ASSERT_EQ(app.shown(QStringLiteral("groupListFlat")), nullptr) << "Escape left the chooser open";
    app.pointer.release(at);
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the release opened a menu";
    EXPECT_EQ(app.entry->parent(), app.file->rootGroup());
    SnackBar* bar = SnackBar::current(app.window());
    EXPECT_TRUE(!bar || bar->isDismissed()) << "moved: " << bar->text().toStdString();
    EXPECT_TRUE(!pressed || !pressed->isVisible() || !qobject_cast<QToolButton*>(pressed.data())->isDown());
    // The next click on that place is a click of its own: the menu opens.
    QString menuShown;
    app.pointer.click(at, [&]() {
      QWidget* popup = QApplication::activePopupWidget();
      menuShown = nameOf(popup);
      popup->close();
    });
    EXPECT_EQ(menuShown.toStdString(), "QMenu#entryMenu") << "a click on the menu button opened no menu";
    app.reset();
  }
}

}  // namespace zentrel::tour::oneclick
