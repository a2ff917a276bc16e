// The screen tour: the real application window, a database created through
// onboarding, and then, in the one-pane (600 px) and the two-pane (1000 px)
// layout, every page that a menu or a button of the database screens leads
// to, each left by its visible back control, by Escape and by Alt+Left.
// Every page is grabbed to <build>/screens/<look>/<layout>/<page>.png.

#include <gtest/gtest.h>

#include <cstdio>

#include <QAbstractItemView>
#include <QAction>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QToolButton>

#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_list/password_list.h"
#include "tour_support.h"

namespace zentrel::tour {

QString toString(Leave way) {
  switch (way) {
    case Leave::backControl: return QStringLiteral("its back control");
    case Leave::escape: return QStringLiteral("Escape");
    case Leave::altLeft: return QStringLiteral("Alt+Left");
  }
  return {};
}

namespace {

QString describe(const QWidget* w) {
  if (!w) return QStringLiteral("(nothing)");
  QString out = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) out += u'#' + w->objectName();
  return out;
}

bool inside(const QWidget* w, const QWidget* ancestor) {
  return w && ancestor && (w == ancestor || ancestor->isAncestorOf(w));
}

QString fileNameFor(const QString& name) {
  QString out = name;
  out.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]+")), QStringLiteral("_"));
  while (out.startsWith(u'_')) out.remove(0, 1);
  while (out.endsWith(u'_')) out.chop(1);
  return out.isEmpty() ? QStringLiteral("root") : out;
}

// The visible button that closes a dialog without choosing.
QAbstractButton* dialogCloseButton(QDialog* dialog) {
  for (auto* box : dialog->findChildren<QDialogButtonBox*>()) {
    for (QAbstractButton* b : box->buttons()) {
      const auto role = box->buttonRole(b);
      if (b->isVisible() && (role == QDialogButtonBox::RejectRole || role == QDialogButtonBox::NoRole)) return b;
    }
  }
  static const QStringList names{"cancel", "close", "aboutClose", "closeButton", "no"};
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && b->isEnabled() && names.contains(b->objectName())) return b;
  }
  return nullptr;
}

}  // namespace

Tour::Tour(Look look) : _look(std::move(look)) {}

Tour::~Tour() {
  if (_app) {
    _app->hide();
    _app.reset();
  }
  settle();
}

void Tour::start(QSize size) {
  if (_look.settings) test::wait(h.appDataBloc().update([this](AppDataBuilder& b, const AppData&) { _look.settings(b); }));
  _app = std::make_unique<ZentrelApp>(_env, h.deps.deps, _key, /*isFirstRun=*/true);
  _app->resize(size);
  _app->show();
  _app->activateWindow();
  QApplication::setActiveWindow(_app.get());
  EXPECT_TRUE(QTest::qWaitForWindowActive(_app.get()));
  settle();
}

QWidget* Tour::window() const { return _app.get(); }

void Tour::resize(QSize size) {
  _app->resize(size);
  settle();
}

void Tour::settle() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

Shown Tour::snapshot() const {
  Shown s;
  QList<Navigator*> navigators = window()->findChildren<Navigator*>();
  for (Navigator* n : navigators) {
    if (n->isVisible()) s.tops.emplace_back(n, n->currentRoute());
  }
  s.focus = QApplication::focusWidget();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) s.dialogs << d;
  }
  return s;
}

void Tour::click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
  settle();
}

bool Tour::chooseFromMenu(QMenu* menu, const QString& itemName) {
  if (!menu) {
    ADD_FAILURE() << "no menu to choose " << itemName.toStdString() << " from";
    return false;
  }
  emit menu->aboutToShow();
  for (QAction* a : menu->actions()) {
    if (a->objectName() == itemName && a->isVisible() && a->isEnabled()) {
      if (menu->isVisible()) menu->close();
      a->trigger();
      settle();
      return true;
    }
  }
  ADD_FAILURE() << "menu " << menu->objectName().toStdString() << " has no item " << itemName.toStdString();
  return false;
}

QWidget* Tour::openedPage(const Shown& before, Route** route) const {
  *route = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(top);
    if (!d || !d->isVisible() || before.dialogs.contains(d)) continue;
    for (Navigator* n : window()->findChildren<Navigator*>()) {
      if (Route* r = n->routeOf(d)) *route = r;
    }
    return d;
  }
  for (const auto& [n, r] : before.tops) {
    if (!n || n->currentRoute() == r || !n->currentRoute()) continue;
    bool below = false;
    for (const auto& kept : n->routes()) below = below || kept.get() == r;
    if (!below) continue;
    *route = n->currentRoute();
    return (*route)->widget();
  }
  return nullptr;
}

void Tour::grab(QWidget* page, const QString& name) {
  const QString dir = QDir(QStringLiteral(ZENTREL_BIN_DIR))
                          .absoluteFilePath(QStringLiteral("../screens/") + _look.name + u'/' + _layout);
  QDir().mkpath(dir);
  QWidget* picture = page->isWindow() ? page : window();
  const QString file = dir + u'/' + fileNameFor(name) + QStringLiteral(".png");
  EXPECT_TRUE(picture->grab().save(file)) << file.toStdString();
  _grabs << file;
  if (_look.onPage) _look.onPage(page, name);
}

bool Tour::sameAsBefore(const Shown& before, QString& why) const {
  for (const auto& [n, r] : before.tops) {
    if (!n) {
      why = QStringLiteral("a navigator of the page before is gone");
      return false;
    }
    if (n->currentRoute() != r) {
      why = QStringLiteral("navigator ") + describe(n) + QStringLiteral(" shows ") +
            (n->currentRoute() ? n->currentRoute()->name() : QStringLiteral("nothing")) +
            QStringLiteral(" instead of ") + (r ? r->name() : QStringLiteral("nothing"));
      return false;
    }
    if (!n->isVisible()) {
      why = QStringLiteral("navigator ") + describe(n) + QStringLiteral(" is hidden");
      return false;
    }
  }
  if (before.focus && QApplication::focusWidget() != before.focus) {
    why = QStringLiteral("the focus is on ") + describe(QApplication::focusWidget()) + QStringLiteral(", it was on ") +
          describe(before.focus);
    return false;
  }
  return true;
}

bool Tour::leave(QWidget* page, Route* route, Leave way, const QString& name) {
  QPointer<QWidget> p(page);
  auto* dialog = page->isWindow() ? qobject_cast<QDialog*>(page) : nullptr;
  const std::weak_ptr<Route> weak = route ? route->shared_from_this() : std::shared_ptr<Route>();
  if (way == Leave::backControl) {
    if (dialog) {
      // Without a button of its own the dialog's window frame closes it.
      if (QAbstractButton* close = dialogCloseButton(dialog)) {
        click(close);
      } else {
        dialog->close();
        settle();
      }
    } else {
      QAbstractButton* back = nullptr;
      for (AppBar* bar : page->findChildren<AppBar*>()) {
        if (!bar->isVisible() || !route || Navigator::maybeOf(bar) != route->navigator()) continue;
        // The back arrow, or a leading close button that stands in its place.
        if (bar->backButton()->isVisible()) {
          back = bar->backButton();
        } else if (bar->leadingButton() && bar->leadingButton()->isVisible()) {
          back = bar->leadingButton();
        }
      }
      if (!back) {
        ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: no visible way back";
        return false;
      }
      click(back);
    }
  } else {
    // The user puts the keyboard into the page first (a click into it).
    QWidget* focus = QApplication::focusWidget();
    if (!inside(focus, page)) {
      if (dialog) {
        dialog->activateWindow();
        QApplication::setActiveWindow(dialog);
      } else {
        Navigator::focusInitial(page);
      }
      settle();
      focus = QApplication::focusWidget();
    }
    QWidget* target = focus ? focus : page->window();
    if (way == Leave::escape) {
      QTest::keyClick(target, Qt::Key_Escape);
    } else {
      QTest::keyClick(target, Qt::Key_Left, Qt::AltModifier);
    }
    settle();
  }
  const auto r = weak.lock();
  const bool left = dialog ? (!p || !p->isVisible()) : (!r || r->isCompleted() || !r->isActive());
  if (!left) {
    ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: " << toString(way).toStdString()
                  << " did not leave the page";
    return false;
  }
  return true;
}

bool Tour::visit(const QString& name, const std::function<void()>& open, const std::function<void(QWidget*)>& inside,
                 std::vector<Leave> ways) {
  bool first = true;
  for (Leave way : ways) {
    const Shown before = snapshot();
    open();
    settle();
    Route* route = nullptr;
    QWidget* page = openedPage(before, &route);
    if (!page) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: the action opened nothing";
      return false;
    }
    Shown opened = before;
    if (route && route->openerFocus()) {
      opened.focus = route->openerFocus();
    } else if (page->isWindow() && window()->focusWidget()) {
      opened.focus = window()->focusWidget();
    }
    if (route && !name.startsWith(route->name().section(u'?', 0, 0)) && !route->isDialog()) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: opened " << route->name().toStdString();
    }
    if (first) {
      _visited << name + QStringLiteral(" [") + _layout + u']';
      grab(page, name);
      if (inside) {
        inside(page);
        settle();
        QString why;
        Route* still = nullptr;
        if (openedPage(before, &still) != page) {
          ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: not shown after the visits from it";
          return false;
        }
      }
      first = false;
    }
    if (!leave(page, route, way, name)) return false;
    QString why;
    // The keyboard goes back to where it was when the page opened (the
    // button that was pressed, when the press took the focus).
    if (!sameAsBefore(opened, why)) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "] left by " << toString(way).toStdString()
                    << ": " << why.toStdString();
      return false;
    }
  }
  return true;
}

bool Tour::visitState(const QString& name, const std::function<void()>& open, const std::function<bool()>& isOpen,
                      const std::function<void()>& backControl, std::vector<Leave> ways) {
  bool first = true;
  for (Leave way : ways) {
    const Shown before = snapshot();
    open();
    settle();
    if (!isOpen()) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: the action opened nothing";
      return false;
    }
    if (first) {
      _visited << name + QStringLiteral(" [") + _layout + u']';
      grab(window(), name);
      first = false;
    }
    if (way == Leave::backControl) {
      backControl();
    } else {
      QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window();
      QTest::keyClick(target, way == Leave::escape ? Qt::Key_Escape : Qt::Key_Left,
                      way == Leave::escape ? Qt::NoModifier : Qt::AltModifier);
    }
    settle();
    if (isOpen()) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: " << toString(way).toStdString()
                    << " did not leave it";
      return false;
    }
    QString why;
    if (!sameAsBefore(before, why)) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "] left by " << toString(way).toStdString()
                    << ": " << why.toStdString();
      return false;
    }
  }
  return true;
}

namespace {

constexpr const char* kEntryTitle = "Tour Entry";

// The entry form's editor of a field (by its key).
QPlainTextEdit* fieldEditor(QWidget* screen, const QString& key) {
  for (QWidget* row : screen->findChildren<QWidget*>(QStringLiteral("entryField"))) {
    if (row->isVisible() && row->property("fieldKey").toString() == key) {
      return row->findChild<QPlainTextEdit*>(QStringLiteral("fieldEditor"));
    }
  }
  return nullptr;
}

QWidget* fieldRow(QWidget* screen, const QString& key) {
  for (QWidget* row : screen->findChildren<QWidget*>(QStringLiteral("entryField"))) {
    if (row->isVisible() && row->property("fieldKey").toString() == key) return row;
  }
  return nullptr;
}

// The database screens of one layout.
void tourMain(Tour& t) {
  Tour::settle();
  ASSERT_EQ(t.root().routeNames(), QStringList{"/main"});
  QWidget* main = t.root().currentRoute()->widget();
  auto* list = t.shown<QAbstractItemView>(QStringLiteral("passwordList"), main);
  ASSERT_NE(list, nullptr);
  // The keyboard is in the list as soon as the layout shows.
  EXPECT_EQ(QApplication::focusWidget(), list) << "focus on " << describe(QApplication::focusWidget()).toStdString();
  t.grab(main, QStringLiteral("/main"));

  const auto menu = [&t, main](const char* menuName, const char* item) {
    return [&t, main, menuName, item]() {
      QMenu* m = nullptr;
      for (QMenu* candidate : main->findChildren<QMenu*>(QString::fromLatin1(menuName))) m = candidate;
      t.chooseFromMenu(m, QString::fromLatin1(item));
    };
  };
  const auto clickNamed = [&t](QWidget* within, const char* name) {
    return [&t, within, name]() { t.click(t.shown<QWidget>(QString::fromLatin1(name), within)); };
  };
  // The first group row of a group list page (its middle, or its "more"
  // button at the row's end).
  const auto clickGroupRow = [&t](QWidget* page, bool more) {
    auto* view = t.shown<QAbstractItemView>(QStringLiteral("groupListFlatList"), page);
    if (!view) view = page->findChild<QAbstractItemView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->model()->rowCount(), 0);
    const QRect row = view->visualRect(view->model()->index(0, 0));
    const QPoint at = more ? QPoint(row.right() - 20, row.center().y()) : row.center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    Tour::settle();
  };
  const auto clickFirstGroup = [clickGroupRow](QWidget* page) { return [clickGroupRow, page]() { clickGroupRow(page, false); }; };
  const auto moreOfFirstGroup = [clickGroupRow](QWidget* page) { return [clickGroupRow, page]() { clickGroupRow(page, true); }; };

  t.visit(QStringLiteral("/group_list_flat/} manage"), menu("overflowMenu", "manageGroups"), [&](QWidget* groups) {
    t.visit(QStringLiteral("/group_edit/"), clickFirstGroup(groups));
    t.visit(QStringLiteral("/dialog/groupActions"), moreOfFirstGroup(groups));
    t.visit(QStringLiteral("/group_edit/ new subgroup"), [&]() {
      moreOfFirstGroup(groups)();
      t.click(t.shown<QAbstractButton>(QStringLiteral("groupAction_create")));
    }, [&](QWidget* edit) {
      // A sub-group's "Group:" row moves it: the list to choose from.
      t.visit(QStringLiteral("/group_list_flat/} move"), clickNamed(edit, "groupPath"));
    });
  });
  t.visit(QStringLiteral("/passwordGenerator"), menu("overflowMenu", "openPasswordGenerator"));
  t.visit(QStringLiteral("/preferences"), menu("overflowMenu", "preferences"), [&](QWidget* prefs) {
    t.visit(QStringLiteral("/dialog/selectLanguage"), clickNamed(prefs, "languageTile"));
  });
  t.visit(QStringLiteral("/manageFile"), menu("overflowMenu", "manageFile"), [&](QWidget* manage) {
    t.visit(QStringLiteral("/dialog/prompt/rename"), clickNamed(manage, "renameButton"));
    t.visit(QStringLiteral("/dialog/colorPicker"), clickNamed(manage, "circleColor"));
    t.visit(QStringLiteral("/saveAs"), clickNamed(manage, "saveAsButton"));
  });
  t.visit(QStringLiteral("/selectFile"), menu("overflowMenu", "openAnotherFile"), [&](QWidget* select) {
    t.visit(QStringLiteral("/credentials"), clickNamed(select, "openedFileTile"));
  });
  t.visit(QStringLiteral("/about"), menu("overflowMenu", "about"));
  t.visit(QStringLiteral("/group_list_flat/} filter"), menu("filterMenu", "filterCustomize"));

  // The drawer and search mode are states of the list page.
  const auto drawerOpen = [&t]() { return t.shown<QWidget>(QStringLiteral("drawerPanel")) != nullptr; };
  t.visitState(QStringLiteral("/main drawer"), clickNamed(main, "openDrawer"), drawerOpen, [&t]() {
    QWidget* panel = t.shown<QWidget>(QStringLiteral("drawerPanel"));
    ASSERT_NE(panel, nullptr);
    // The scrim beside the drawer.
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, QPoint(panel->width() - 8, panel->height() / 2));
  }, {Leave::backControl, Leave::escape, Leave::altLeft});
  const auto searching = [&t]() { return t.shown<QWidget>(QStringLiteral("searchAppBar")) != nullptr; };
  t.visitState(QStringLiteral("/main search"), clickNamed(main, "searchButton"), searching,
               [&t]() { t.click(t.shown<QWidget>(QStringLiteral("searchBack"))); },
               {Leave::backControl, Leave::escape});

  // The entry and what its rows lead to.
  const auto openEntry = [&t, list]() {
    QAbstractItemModel* model = list->model();
    for (int r = 0; r < model->rowCount(); ++r) {
      const QModelIndex index = model->index(r, 0);
      if (!index.data(Qt::DisplayRole).toString().contains(QLatin1String(kEntryTitle))) continue;
      list->scrollTo(index);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(index).center());
      Tour::settle();
      return;
    }
    ADD_FAILURE() << "no row " << kEntryTitle;
  };
  t.visit(QStringLiteral("/entry"), openEntry, [&](QWidget* entry) {
    QWidget* password = fieldRow(entry, QStringLiteral("Password"));
    ASSERT_NE(password, nullptr);
    const auto fieldMenu = [&t, password](const char* item) {
      return [&t, password, item]() {
        t.click(password->findChild<QWidget*>(QStringLiteral("fieldMenuButton")));
        t.chooseFromMenu(password->findChild<QMenu*>(QStringLiteral("fieldMenu")), QString::fromLatin1(item));
      };
    };
    t.visit(QStringLiteral("/passwordGenerator from the password field"), fieldMenu("passwordGenerator"));
    t.visit(QStringLiteral("/dialog/prompt/rename field"), fieldMenu("rename"));
    t.visit(QStringLiteral("/iconSelector"), clickNamed(entry, "entryIconField"));
  });
}

void runTour(const Look& look) {
  Tour t(look);
  t.start(QSize(1000, 700));
  t.setLayout(QStringLiteral("1000"));
  ASSERT_EQ(t.root().routeNames(), QStringList{"/onboarding"});
  QWidget* onboarding = t.root().currentRoute()->widget();
  t.grab(onboarding, QStringLiteral("/onboarding"));
  auto* startNew = t.shown<QAbstractButton>(QStringLiteral("onboardingNew"));
  ASSERT_NE(startNew, nullptr);
  t.visit(QStringLiteral("/createFile"), [&]() { t.click(t.shown<QAbstractButton>(QStringLiteral("onboardingNew"))); });

  // A database, created the way a new user does: the name field has the
  // keyboard, Return goes on to the password, Return creates.
  t.click(t.shown<QAbstractButton>(QStringLiteral("onboardingNew")));
  QWidget* create = t.shown<QWidget>(QStringLiteral("createFile"));
  ASSERT_NE(create, nullptr);
  auto* name = t.shown<QLineEdit>(QStringLiteral("databaseName"), create);
  ASSERT_EQ(QApplication::focusWidget(), name);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Tour"));
  EXPECT_EQ(name->text(), QStringLiteral("Tour"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  auto* password = t.shown<QLineEdit>(QStringLiteral("masterPassword"), create);
  ASSERT_EQ(QApplication::focusWidget(), password);
  QTest::keyClicks(password, QStringLiteral("tour-Password-1"));
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&]() { return t.root().routeNames() == QStringList{"/main"}; }, 20000));
  Tour::settle();

  // One entry, made from the empty detail pane.
  QWidget* main = t.root().currentRoute()->widget();
  t.click(t.shown<QWidget>(QStringLiteral("addNewPassword"), main));
  QWidget* entry = t.shown<QWidget>(QStringLiteral("entryDetailsScreen"), main);
  ASSERT_NE(entry, nullptr);
  QPlainTextEdit* title = fieldEditor(entry, QStringLiteral("Title"));
  ASSERT_NE(title, nullptr);
  title->setFocus();
  QTest::keyClicks(title, QString::fromLatin1(kEntryTitle));
  Tour::settle();
  t.click(t.shown<QWidget>(QStringLiteral("saveButton"), entry));
  auto* entryScreen = qobject_cast<EntryDetailsScreen*>(entry);
  ASSERT_NE(entryScreen, nullptr);
  ASSERT_TRUE(test::waitUntil([&]() { return !entryScreen->hasUnsavedChanges(); }, 20000));
  Tour::settle();
  Navigator* detail = Navigator::maybeOf(entry);
  ASSERT_NE(detail, nullptr);
  detail->back();
  Tour::settle();
  t.click(t.shown<QWidget>(QStringLiteral("passwordList"), main));

  tourMain(t);
  t.setLayout(QStringLiteral("600"));
  t.resize(QSize(600, 700));
  tourMain(t);
  t.setLayout(QStringLiteral("1000"));
  t.resize(QSize(1000, 700));
  // Back in two panes after the round trip: no arrow beside the list's title.
  QWidget* again = t.root().currentRoute()->widget();
  for (AppBar* bar : again->findChildren<AppBar*>()) {
    if (bar->isVisible() && bar->title() == QLatin1String("Zentrel")) {
      EXPECT_FALSE(bar->backButton()->isVisible());
    }
  }
  ::testing::Test::RecordProperty("visited", t.visited().join(QStringLiteral(", ")).toStdString());
  std::printf("[tour %s] %lld pages visited, %lld grabs\n", look.name.toLocal8Bit().constData(),
              static_cast<long long>(t.visited().size()), static_cast<long long>(t.grabs().size()));
}

}  // namespace

// The light look. Further looks add their settings and their page checks.
TEST(ScreenTour, Light) {
  runTour(Look{QStringLiteral("light"), [](AppDataBuilder& b) { b.theme() = AppDataTheme::light; }, nullptr});
}

}  // namespace zentrel::tour
