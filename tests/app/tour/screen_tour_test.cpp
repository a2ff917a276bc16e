// The screen tour: the real application window, a database created through
// onboarding, and then, in the one-pane (600 px) and the two-pane (1000 px)
// layout, every page that a menu or a button of the database screens leads
// to (with the cloud selector on scripted providers, the mailbox screens on
// the fake mailbox service and the list's message from the fake message
// service), each left by its visible back control, by Escape and by
// Alt+Left. Every form shows its message once. Every list of rows (the
// passwords, Manage Groups, the drawer, the group chooser, the cloud
// browser, the mailboxes and the mails) is also worked by the keys alone:
// Return, Enter and Space on a focused row do what a click does, and a row's
// menu opens by the Menu key, Shift+F10 and the arrow to its ⋮. The tour runs in three looks
// (light, dark, Arabic right to left in light); every page is grabbed to
// <build>/screens/<look>/<layout>/<page>.png (a dialog over its dimmed
// window) and measured on those pixels: the contrast of its texts, the
// boundaries of its controls, a dialog's place over its scrim (and right to
// left the leading edge of its texts); its Tab round shows the focus at
// every stop and follows reading order, a pane to its end before the next.
// With every page open the language goes to German, to Hebrew and back: no
// text of the language before stays where the new catalog has its own, and
// right to left the texts that read left to right are painted in order.

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>
#include <vector>

#include <QAbstractItemView>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include "app/gen_l10n/app_localizations.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/theme.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/dialogs/file_chooser.h"
#include "app/ui/dialogs/folder_listing.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "app/ui/widgets/dialog_keys.h"
#include "app/utils/file_dialogs.h"
#include "fake_cloud_provider.h"
#include "look_check.h"
#include "app/ui/screens/password_list/password_list.h"
#include "tour_support.h"
#include "test_paths.h"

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

CloudStorageEntity cloudFolder(const QString& id, const QString& name) {
  return CloudStorageEntity(id, CloudStorageEntityType::directory, name, QLatin1Char('/') + id);
}
CloudStorageEntity cloudFile(const QString& id, const QString& name) {
  return CloudStorageEntity(id, CloudStorageEntityType::file, name, QLatin1Char('/') + id);
}

struct TourProviders : CloudStorageProviderFactories {
  std::function<CloudStorageProviderPtr()> webDavSignedIn;
};

// The cloud providers of the tour's select-file screens (and the server of
// "Save as").
TourProviders cloudProviders() {
  TourProviders f;
  f.dropbox = [](std::shared_ptr<CloudStorageHelper>, std::shared_ptr<Env>) -> CloudStorageProviderPtr {
    auto p = std::make_shared<test::FakeCloudProvider>(PathUtils::instance(), QStringLiteral("DropboxProvider"));
    p->folders[QString()] = {cloudFolder(QStringLiteral("Work"), QStringLiteral("Work")),
                             cloudFile(QStringLiteral("Home.kdbx"), QStringLiteral("Home.kdbx"))};
    p->folders[QStringLiteral("Work")] = {cloudFile(QStringLiteral("Work/Team.kdbx"), QStringLiteral("Team.kdbx"))};
    return p;
  };
  f.webDav = [](std::shared_ptr<CloudStorageHelper>) -> CloudStorageProviderPtr {
    auto helper = std::make_shared<test::InMemoryCredentialHelper>(PathUtils::instance());
    auto p = std::make_shared<test::FakeCloudProvider>(helper, QStringLiteral("WebDavProvider"));
    p->folders[QString()] = {cloudFolder(QStringLiteral("Shared"), QStringLiteral("Shared")),
                             cloudFile(QStringLiteral("Vault.kdbx"), QStringLiteral("Vault.kdbx"))};
    return p;
  };
  f.webDavSignedIn = []() -> CloudStorageProviderPtr {
    auto p = std::make_shared<test::FakeCloudProvider>(PathUtils::instance(), QStringLiteral("WebDavProvider"));
    p->folders[QString()] = {cloudFolder(QStringLiteral("Shared"), QStringLiteral("Shared")),
                             cloudFile(QStringLiteral("Vault.kdbx"), QStringLiteral("Vault.kdbx"))};
    return p;
  };
  return f;
}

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
  static const QStringList names{"cancel", "cancelButton", "close", "aboutClose", "closeButton", "no"};
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && b->isEnabled() && names.contains(b->objectName())) return b;
  }
  return nullptr;
}

}  // namespace

Tour::Tour(Look look) : _look(std::move(look)) {
  EXPECT_TRUE(mailbox.listen());
  EXPECT_TRUE(messages.listen());
  const QString uri = mailbox.baseUri().toString();
  _env->flags = FeatureFlags([&](FeatureFlagsBuilder& b) {
    b.setZentrelCloud(true);
    b.setZentrelCloudUri(uri);
  });
  _env->tavroUrl = messages.endpointUrl();
  DialogUtils::setUrlOpener([this](QUrl url) -> QCoro::Task<bool> {
    openedLinks << url;
    co_return true;
  });
}

Tour::~Tour() {
  DialogUtils::setUrlOpener(nullptr);
  if (_app) {
    _app->hide();
    _app.reset();
  }
  settle();
}

void Tour::start(QSize size) {
  if (_look.settings) test::wait(h.appDataBloc().update([this](AppDataBuilder& b, const AppData&) { _look.settings(b); }));
  _app = std::make_unique<ZentrelApp>(_env, h.deps.deps, _key, /*isFirstRun=*/true);
  _app->scope()->provide<CloudStorageProviderFactories>(
      std::make_shared<CloudStorageProviderFactories>(cloudProviders()));
  // "Save as" offers a signed-in scripted server.
  _app->scope()->provide<CloudStorageBloc>(std::make_shared<CloudStorageBloc>(
      _env, PathUtils::instance(), std::vector<CloudStorageProviderPtr>{cloudProviders().webDavSignedIn()}));
  // The file dialogs answer from the harness's script (the chooser where a
  // visit shows it).
  _app->scope()->provide<FileDialogs>(fileDialogs);
  // The chooser starts in a folder of the tour's own.
  const QString files = QDir(h.paths->root()).filePath(QStringLiteral("chooser"));
  QDir().mkpath(files + QStringLiteral("/Backups"));
  for (const char* name : {"Passwords.kdbx", "Family.kdbx", "notes.txt"}) {
    QFile f(files + u'/' + QString::fromLatin1(name));
    f.open(QIODevice::WriteOnly);
  }
  FileChooserDialog::setStartFolder(files);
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
  _clicked = w;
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

void Tour::grab(QWidget* page, const QString& name, bool opened) {
  const QString dir = QDir(zentrel::test::binDir())
                          .absoluteFilePath(QStringLiteral("../screens/") + _look.name + u'/' + _layout);
  QDir().mkpath(dir);
  // A dialog is grabbed where it stands, over the dimmed window.
  QWidget* picture = page->isWindow() ? page : window();
  const QString file = dir + u'/' + fileNameFor(name) + QStringLiteral(".png");
  EXPECT_TRUE(test::grabInPlace(picture).save(file)) << file.toStdString();
  _grabs << file;
  const QString route = name + QStringLiteral(" [") + _layout + u']';
  if (_look.onPage) _look.onPage(page, route);
  if (opened && _look.onOpened) _look.onOpened(page, route);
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
  bool dialogShown = false;
  for (Leave way : ways) {
    const Shown before = snapshot();
    _clicked = nullptr;
    open();
    settle();
    const QPointer<QWidget> pressed = _clicked;
    Route* route = nullptr;
    QWidget* page = openedPage(before, &route);
    // Some pages come after work off the window's thread (a recent file is
    // looked at before its unlock screen opens): a busy machine is given time.
    if (!page) test::waitUntil([&]() { return (page = openedPage(before, &route)) != nullptr; }, 10000);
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
    dialogShown = dialogShown || qobject_cast<QDialog*>(page);
    if (first) {
      _visited << name + QStringLiteral(" [") + _layout + u']';
      grab(page, name, true);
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
    // control that was pressed, when the press took the focus).
    if (pressed && QApplication::focusWidget() == pressed) opened.focus = pressed;
    if (!sameAsBefore(opened, why)) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "] left by " << toString(way).toStdString()
                    << ": " << why.toStdString();
      return false;
    }
  }
  if (dialogShown && !answerKeys(name, open)) return false;
  return true;
}

bool Tour::visitState(const QString& name, const std::function<void()>& open, const std::function<bool()>& isOpen,
                      const std::function<void()>& backControl, std::vector<Leave> ways,
                      const std::function<QWidget*()>& shownPart) {
  bool first = true;
  for (Leave way : ways) {
    const Shown before = snapshot();
    open();
    settle();
    if (!isOpen()) test::waitUntil(isOpen, 10000);
    if (!isOpen()) {
      ADD_FAILURE() << name.toStdString() << " [" << _layout.toStdString() << "]: the action opened nothing";
      return false;
    }
    if (first) {
      _visited << name + QStringLiteral(" [") + _layout + u']';
      QWidget* part = shownPart ? shownPart() : nullptr;
      grab(part ? part : window(), name, true);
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

// --- the keys of a dialog -------------------------------------------------------

void Tour::restoreShown(const Shown& before) {
  for (int round = 0; round < 8; ++round) {
    bool closed = false;
    if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
      closed = true;
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(top);
      if (d && d->isVisible() && !before.dialogs.contains(d)) {
        d->reject();
        closed = true;
      }
    }
    for (const auto& [n, r] : before.tops) {
      if (!n || n->currentRoute() == r) continue;
      bool below = false;
      for (const auto& kept : n->routes()) below = below || kept.get() == r;
      if (below && n->pop()) closed = true;
    }
    settle();
    if (!closed) return;
  }
}

bool Tour::opensByKeys(const QString& name, const std::function<void()>& keys, const QString& route) {
  const QString label = name + QStringLiteral(" [") + _layout + u']';
  const Shown before = snapshot();
  keys();
  settle();
  Route* opened = nullptr;
  QWidget* page = openedPage(before, &opened);
  const QString shown = opened ? opened->name() : page ? describe(page) : QStringLiteral("nothing");
  const bool ok = page && opened && opened->name().startsWith(route);
  if (!ok) ADD_FAILURE() << label.toStdString() << ": the keys opened " << shown.toStdString();
  restoreShown(before);
  QString why;
  if (!sameAsBefore(before, why)) {
    ADD_FAILURE() << label.toStdString() << " closed again: " << why.toStdString();
    return false;
  }
  if (ok) _byKeys << label;
  return ok;
}

bool Tour::menuByKeys(const QString& name, const std::function<void()>& keys, const QString& menu) {
  const QString label = name + QStringLiteral(" [") + _layout + u']';
  const Shown before = snapshot();
  // A menu may run its own loop from the key on: it is looked at in there.
  QString shown;
  QObject round;
  QTimer::singleShot(300, &round, [&shown]() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
      shown = popup->objectName();
      popup->close();
    }
  });
  keys();
  QTest::qWait(400);
  settle();
  if (QWidget* popup = QApplication::activePopupWidget()) {
    if (shown.isEmpty()) shown = popup->objectName();
  }
  restoreShown(before);
  const bool ok = shown == menu;
  if (!ok) ADD_FAILURE() << label.toStdString() << ": the keys opened " << (shown.isEmpty() ? "no menu" : shown.toStdString());
  if (ok) _byKeys << label;
  return ok;
}

bool Tour::answerKeys(const QString& name, const std::function<void()>& open) {
  const QString label = name + QStringLiteral(" [") + _layout + u']';
  const std::optional<QString> language = h.appDataBloc().store().lastKnown()->localeOverride();
  // Return: the default button's answer, once.
  {
    const Shown before = snapshot();
    open();
    settle();
    Route* route = nullptr;
    auto* dialog = qobject_cast<QDialog*>(openedPage(before, &route));
    if (!dialog) {
      ADD_FAILURE() << label.toStdString() << ": opened no dialog for its keys";
      restoreShown(before);
      return false;
    }
    for (const QString& f : test::checkDialogDefault(dialog, label)) ADD_FAILURE() << f.toStdString();
    QWidget* focus = QApplication::focusWidget();
    QAbstractButton* answer = DialogKeys::defaultButton(dialog);
    if (!answer || !answer->isVisible()) answer = qobject_cast<QAbstractButton*>(focus);
    if (!answer || answer->window() != dialog) {
      ADD_FAILURE() << label.toStdString() << ": Return answers with no button";
      restoreShown(before);
      return false;
    }
    QSignalSpy pressed(answer, &QAbstractButton::clicked);
    QTest::keyClick(focus && focus->window() == dialog ? focus : static_cast<QWidget*>(dialog), Qt::Key_Return);
    settle();
    EXPECT_EQ(pressed.count(), 1) << label.toStdString() << ": Return pressed " << answer->objectName().toStdString()
                                  << " " << pressed.count() << " times";
    restoreShown(before);
    // (An answer that chose a language: the tour goes on in its own.)
    if (h.appDataBloc().store().lastKnown()->localeOverride() != language) {
      test::wait(h.appDataBloc().update([language](AppDataBuilder& b, const AppData&) { b.localeOverride() = language; }));
      settle();
    }
  }
  // Escape: no answer, as Cancel gives.
  {
    const Shown before = snapshot();
    open();
    settle();
    Route* route = nullptr;
    QPointer<QDialog> dialog = qobject_cast<QDialog*>(openedPage(before, &route));
    if (!dialog) {
      ADD_FAILURE() << label.toStdString() << ": opened no dialog for Escape";
      restoreShown(before);
      return false;
    }
    const std::weak_ptr<Route> weak = route ? route->shared_from_this() : std::shared_ptr<Route>();
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus && focus->window() == dialog ? focus : static_cast<QWidget*>(dialog.data()), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(!dialog || !dialog->isVisible()) << label.toStdString() << ": Escape left the dialog open";
    if (const auto r = weak.lock()) {
      const QVariant& result = r->result();
      EXPECT_TRUE(r->isCompleted() && (!result.isValid() || (result.typeId() == QMetaType::Bool && !result.toBool())))
          << label.toStdString() << ": Escape answered " << result.toString().toStdString();
    }
    restoreShown(before);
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

// The first visible widget of that type and name inside `page` (any name
// when empty).
template <typename T>
T* within(QWidget* page, const char* name) {
  for (T* w : page->findChildren<T*>(QString::fromLatin1(name))) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

// Waits for a condition of what the window shows; false after 10 seconds.
bool shownSoon(const std::function<bool()>& condition) {
  const bool ok = test::waitUntil(condition, 10000);
  Tour::settle();
  return ok;
}

// Replaces a line edit's text the way a user does.
void retype(QLineEdit* field, const QString& text) {
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Backspace);
  if (!text.isEmpty()) QTest::keyClicks(field, text);
}

// The mailbox service's account data: one mailbox with one mail.
void fillMailbox(test::FakeMailboxService& service) {
  service.setNextRegistration(QStringLiteral("tour-user"), QStringLiteral("tour-token"));
  test::FakeMailbox box;
  box.id = QStringLiteral("box1");
  box.address = QStringLiteral("tour@mail.example");
  box.label = QStringLiteral("Tour mailbox");
  service.addMailbox(box);
  test::FakeMail mail;
  mail.id = QStringLiteral("mail1");
  mail.subject = QStringLiteral("Welcome to the tour");
  mail.sender = QStringLiteral("sender@mail.example");
  mail.mailboxEntryUuid = box.id;
  mail.size = 120;
  mail.mime = QByteArray(
      "From: Sender <sender@mail.example>\r\nSubject: Welcome to the tour\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nThe first line of the mail.\r\nSee https://mail.example/a for more.\r\n");
  service.addMail(mail);
}

// The questions about attachments answer the keys like every dialog: the
// question before an attachment is deleted has Cancel for its default
// (Return keeps the attachment), the one before a large file is embedded
// has Ok (Return embeds it); Escape leaves both unanswered.
void tourAttachmentQuestions(Tour& t, QWidget* entry) {
  auto* page = qobject_cast<EntryDetailsScreen*>(entry);
  ASSERT_NE(page, nullptr);
  const auto attachments = [page]() { return page->entry()->binaryEntries().size(); };
  const std::size_t before = attachments();
  t.visit(QStringLiteral("/dialog/confirm before deleting an attachment"), [&t, entry]() {
    auto* row = t.shown<QWidget>(QStringLiteral("attachment"), entry);
    ASSERT_NE(row, nullptr) << "no attachment row";
    row->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row, Qt::Key_Menu);
    Tour::settle();
    t.click(t.shown<QAbstractButton>(QStringLiteral("attachmentRemove")));
  }, nullptr, {Leave::backControl, Leave::escape});
  EXPECT_EQ(attachments(), before) << "an attachment went without its Ok";
  const QString large = QDir(t.h.paths->root()).filePath(QStringLiteral("scan.bin"));
  {
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(20 * 1024, 'x'));
  }
  t.visit(QStringLiteral("/dialog/confirm before embedding a large file"), [&t, entry, large]() {
    t.h.dialogs->answerOpen(large);
    t.click(t.shown<QWidget>(QStringLiteral("addAttachmentButton"), entry));
    shownSoon([]() {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->objectName() == QLatin1String("/dialog/confirm")) return true;
      }
      return false;
    });
  }, nullptr, {Leave::backControl, Leave::escape});
  // Return embedded it once; the other ways left it out.
  EXPECT_EQ(attachments(), before + 1);
  // The entry as it was, saved: the tour goes on from there.
  page->entry()->removeBinary(kdbx::KdbxKey(QStringLiteral("scan.bin")));
  t.click(t.shown<QWidget>(QStringLiteral("saveButton"), entry));
  ASSERT_TRUE(test::waitUntil([page]() { return !page->hasUnsavedChanges(); }, 20000));
  Tour::settle();
  EXPECT_EQ(attachments(), before);
}

// Opens the file chooser with `open` (the tour's file dialogs are the
// chooser meanwhile), once it shows its folder; `then` works in it.
std::function<void()> withChooser(Tour& t, std::function<void()> open,
                                  std::function<void(QWidget* dialog)> then = nullptr) {
  return [&t, open, then]() {
    t.fileDialogs->chooser = true;
    open();
    FileChooserDialog* dialog = nullptr;
    const bool shown = shownSoon([&]() {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<FileChooserDialog*>(top); d && d->isVisible()) dialog = d;
      }
      return dialog && dialog->model()->state() == FolderListModel::State::done;
    });
    t.fileDialogs->chooser = false;
    EXPECT_TRUE(shown) << "the file chooser did not show its folder";
    if (shown && then) then(dialog);
    Tour::settle();
  };
}

// The database screens of one layout. The first pass also registers with
// the mailbox service (the second finds the account confirmed).
void tourMain(Tour& t, bool firstPass) {
  Tour::settle();
  ASSERT_EQ(t.root().routeNames(), QStringList{"/main"});
  QWidget* main = t.root().currentRoute()->widget();
  auto* list = t.shown<QAbstractItemView>(QStringLiteral("passwordList"), main);
  ASSERT_NE(list, nullptr);
  // The keyboard is in the list as soon as the layout shows.
  EXPECT_EQ(QApplication::focusWidget(), list) << "focus on " << describe(QApplication::focusWidget()).toStdString();
  // The message of the message service above the entries.
  EXPECT_TRUE(shownSoon([&]() {
    auto* banner = t.shown<QWidget>(QStringLiteral("banner"), main);
    return banner && banner->findChild<QLabel*>() && banner->findChild<QLabel*>()->isVisible();
  })) << "no message banner above the list";
  t.grab(main, QStringLiteral("/main"), true);

  const auto menuOf = [&t](QWidget* page, const char* menuName, const char* item) {
    return [&t, page, menuName, item]() {
      QMenu* m = nullptr;
      for (QMenu* candidate : page->findChildren<QMenu*>(QString::fromLatin1(menuName))) m = candidate;
      t.chooseFromMenu(m, QString::fromLatin1(item));
    };
  };
  const auto menu = [menuOf, main](const char* menuName, const char* item) { return menuOf(main, menuName, item); };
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
    const bool rightToLeft = view->layoutDirection() == Qt::RightToLeft;
    const QPoint at = more ? QPoint(rightToLeft ? row.left() + 20 : row.right() - 20, row.center().y()) : row.center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    Tour::settle();
  };
  const auto clickFirstGroup = [clickGroupRow](QWidget* page) { return [clickGroupRow, page]() { clickGroupRow(page, false); }; };
  const auto moreOfFirstGroup = [clickGroupRow](QWidget* page) { return [clickGroupRow, page]() { clickGroupRow(page, true); }; };
  const auto clickFirstRow = [](QAbstractItemView* view) {
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->model()->rowCount(), 0);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(view->model()->index(0, 0)).center());
    Tour::settle();
  };

  // Every list of rows by the keys alone: the row focused as Tab and the
  // arrows leave it, then Return (or the Menu key, Shift+F10, Right to its
  // ⋮) does what a click does.
  const auto focusRow = [](QAbstractItemView* view, int row) {
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->model()->rowCount(), row);
    view->setFocus(Qt::TabFocusReason);
    view->setCurrentIndex(view->model()->index(row, 0));
    Tour::settle();
  };
  const auto keys = [](std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> pressed) {
    return [pressed]() {
      for (const auto& [key, modifiers] : pressed) {
        QWidget* to = QApplication::focusWidget();
        if (!to) return;
        QTest::keyClick(to, key, modifiers);
        Tour::settle();
      }
    };
  };
  const auto groupRows = [&t](QWidget* page) {
    auto* view = t.shown<QAbstractItemView>(QStringLiteral("groupListView"), page);
    return view ? view : page->findChild<QAbstractItemView*>();
  };
  // A group list's first row: Return opens what a click opens, its actions
  // open by the Menu key, Shift+F10 and Right to its ⋮ with Return.
  const auto groupRowByKeys = [&t, focusRow, keys, groupRows](QWidget* page, const QString& where,
                                                               const QString& clickOpens) {
    QAbstractItemView* rows = groupRows(page);
    ASSERT_NE(rows, nullptr);
    if (!clickOpens.isEmpty()) {
      focusRow(rows, 0);
      t.opensByKeys(clickOpens + QStringLiteral(" by Return") + where, keys({{Qt::Key_Return, Qt::NoModifier}}),
                    clickOpens);
    }
    // The ⋮ stands at the row's end: right, left in right-to-left languages.
    const Qt::Key towardMore = rows->layoutDirection() == Qt::RightToLeft ? Qt::Key_Left : Qt::Key_Right;
    const std::vector<std::pair<QString, std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>>> ways = {
        {QStringLiteral("the Menu key"), {{Qt::Key_Menu, Qt::NoModifier}}},
        {QStringLiteral("Shift+F10"), {{Qt::Key_F10, Qt::ShiftModifier}}},
        {QStringLiteral("the arrow to its more button and Return"),
         {{towardMore, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}}}};
    for (const auto& [way, pressed] : ways) {
      focusRow(rows, 0);
      t.opensByKeys(QStringLiteral("/dialog/groupActions by ") + way + where, keys(pressed),
                    QStringLiteral("/dialog/groupActions"));
    }
  };

  t.visit(QStringLiteral("/group_list_flat/} manage"), menu("overflowMenu", "manageGroups"), [&](QWidget* groups) {
    t.visit(QStringLiteral("/group_edit/"), clickFirstGroup(groups));
    t.visit(QStringLiteral("/dialog/groupActions"), moreOfFirstGroup(groups));
    t.visit(QStringLiteral("/group_edit/ new subgroup"), [&]() {
      moreOfFirstGroup(groups)();
      t.click(t.shown<QAbstractButton>(QStringLiteral("groupAction_create")));
    }, [&](QWidget* edit) {
      // A sub-group's "Group:" row moves it: the list to choose from.
      t.visit(QStringLiteral("/group_list_flat/} move"), clickNamed(edit, "groupPath"));
      // Return on the row of the group it is in chooses it, as a click
      // does: the chooser closes, the group stays where it is.
      auto* path = t.shown<EntryMetaInfo>(QStringLiteral("groupPath"), edit);
      ASSERT_NE(path, nullptr);
      const QString before = path->valueWidget()->text();
      clickNamed(edit, "groupPath")();
      auto* flat = t.shown<group_list::GroupListFlat>(QStringLiteral("groupListFlat"));
      ASSERT_NE(flat, nullptr);
      const group_list::GroupSet selected = flat->filter()->selectedGroups();
      ASSERT_FALSE(selected.empty()) << "the chooser shows no group the new one is in";
      const int row = flat->list()->rowOf(*selected.front());
      ASSERT_GE(row, 0);
      focusRow(flat->list()->listView(), row);
      QTest::keyClick(flat->list()->listView(), Qt::Key_Return);
      Tour::settle();
      EXPECT_EQ(t.shown<group_list::GroupListFlat>(QStringLiteral("groupListFlat")), nullptr)
          << "Return on a row of the chooser chose nothing";
      EXPECT_EQ(path->valueWidget()->text(), before);
      // As after a click: the note of the move (into the group it was in);
      // it goes before the tour goes on.
      if (SnackBar* note = SnackBar::current(edit)) {
        EXPECT_TRUE(note->text().startsWith(QStringLiteral("Moved entry into"))) << note->text().toStdString();
        note->dismiss();
      } else {
        ADD_FAILURE() << "the chooser's choice by Return was not made";
      }
      Tour::settle();
    });
    groupRowByKeys(groups, QString(), QStringLiteral("/group_edit"));
  });
  t.visit(QStringLiteral("/passwordGenerator"), menu("overflowMenu", "openPasswordGenerator"));
  t.visit(QStringLiteral("/preferences"), menu("overflowMenu", "preferences"), [&](QWidget* prefs) {
    t.visit(QStringLiteral("/dialog/selectLanguage"), clickNamed(prefs, "languageTile"));
  });
  t.visit(QStringLiteral("/manageFile"), menu("overflowMenu", "manageFile"), [&](QWidget* manage) {
    t.visit(QStringLiteral("/dialog/prompt/rename"), clickNamed(manage, "renameButton"));
    t.visit(QStringLiteral("/dialog/colorPicker"), clickNamed(manage, "circleColor"));
    t.visit(QStringLiteral("/saveAs"), clickNamed(manage, "saveAsButton"), [&](QWidget* sheet) {
      // The chooser of Save As, with a name in a folder that is not there
      // (Return gives words and saves nothing).
      const auto saveHere = withChooser(t, clickNamed(sheet, "saveAsLocal"), [](QWidget* dialog) {
        retype(within<QLineEdit>(dialog, "fileNameEdit"), QStringLiteral("Nowhere/Copy.kdbx"));
      });
      t.visit(QStringLiteral("/dialog/saveFile"), saveHere, [&](QWidget* dialog) {
        t.click(within<QAbstractButton>(dialog, "acceptButton"));
        EXPECT_TRUE(shownSoon([&]() { return within<QLabel>(dialog, "fileNameMessage") != nullptr; }))
            << "no words for a folder that is not there";
        t.grab(dialog, QStringLiteral("/dialog/saveFile with its message"));
      });
      // The server's folders with the name to save under: a form.
      t.visit(QStringLiteral("/cloudStorage/selector/WebDavProvider save"), clickNamed(sheet, "saveAsCloud"),
              [&](QWidget* selector) {
                EXPECT_TRUE(shownSoon([&]() {
                  auto* rows = within<QAbstractItemView>(selector, "searchResultList");
                  return rows && rows->model()->rowCount() > 1 && !within<QWidget>(selector, "progressOverlayLabel");
                })) << "no folder rows to save into";
                t.grab(selector, QStringLiteral("/cloudStorage/selector/WebDavProvider save folders"));
                retype(within<QLineEdit>(selector, "fileName"), QString());
                t.click(within<QAbstractButton>(selector, "saveButton"));
                EXPECT_NE(within<QLabel>(selector, "fileNameMessage"), nullptr) << "no message for the empty name";
                t.grab(selector, QStringLiteral("/cloudStorage/selector/WebDavProvider save with its message"));
              });
    });
  });
  t.visit(QStringLiteral("/selectFile"), menu("overflowMenu", "openAnotherFile"), [&](QWidget* select) {
    // The file chooser, in a folder of the tour's own; a name that is not
    // there gets its words.
    t.visit(QStringLiteral("/dialog/openFile"), withChooser(t, clickNamed(select, "openLocalFile")), [&](QWidget* dialog) {
      retype(within<QLineEdit>(dialog, "fileNameEdit"), QStringLiteral("Missing.kdbx"));
      t.click(within<QAbstractButton>(dialog, "acceptButton"));
      EXPECT_TRUE(shownSoon([&]() { return within<QLabel>(dialog, "fileNameMessage") != nullptr; }))
          << "no words for a name that is not there";
      t.grab(dialog, QStringLiteral("/dialog/openFile with its message"));
    });
    t.visit(QStringLiteral("/credentials"), clickNamed(select, "openedFileTile"), [&](QWidget* credentials) {
      // Return on the empty password field: its message.
      auto* password = within<QLineEdit>(credentials, "masterPassword");
      ASSERT_NE(password, nullptr);
      password->setFocus();
      QTest::keyClick(password, Qt::Key_Return);
      auto* screen = qobject_cast<CredentialsScreen*>(credentials);
      EXPECT_TRUE(shownSoon([&]() {
        auto* error = within<QLabel>(credentials, "masterPasswordError");
        return error && (!screen || !screen->isUnlockPending());
      })) << "no message for the empty password";
      t.grab(credentials, QStringLiteral("/credentials with its message"));
    });
    t.visit(QStringLiteral("/dialog/selectUrl"), menuOf(select, "appBarOverflowMenuPopup", "downloadFromUrl"),
            [&](QWidget* dialog) {
              retype(within<QLineEdit>(dialog, "urlField"), QStringLiteral("ftp://example"));
              t.click(within<QAbstractButton>(dialog, "okButton"));
              EXPECT_NE(within<QLabel>(dialog, "urlError"), nullptr) << "no message for an ftp address";
              t.grab(dialog, QStringLiteral("/dialog/selectUrl with its message"));
            });
    // A signed-in provider searches for databases.
    t.visit(QStringLiteral("/cloudStorage/selector/DropboxProvider search"), clickNamed(select, "loadFrom_DropboxProvider"),
            [&](QWidget* selector) {
              EXPECT_TRUE(shownSoon([&]() {
                auto* rows = within<QAbstractItemView>(selector, "searchResultList");
                return rows && rows->model()->rowCount() > 1;
              })) << "no search results";
              t.grab(selector, QStringLiteral("/cloudStorage/selector/DropboxProvider search results"));
            });
    // A signed-out provider asks to sign in; its server settings are a form.
    t.visit(QStringLiteral("/cloudStorage/selector/WebDavProvider sign-in"), clickNamed(select, "loadFrom_WebDavProvider"),
            [&](QWidget* selector) {
              auto* login = within<QAbstractButton>(selector, "loginButton");
              ASSERT_NE(login, nullptr);
              t.visit(QStringLiteral("/dialog/urlUsernamePassword"), [&]() { t.click(login); }, [&](QWidget* dialog) {
                t.click(within<QAbstractButton>(dialog, "ok"));
                EXPECT_NE(within<QLabel>(dialog, "urlMessage"), nullptr) << "no message for the empty address";
                t.grab(dialog, QStringLiteral("/dialog/urlUsernamePassword with its message"));
                // A plain http address elsewhere: the warning over the form.
                retype(within<QLineEdit>(dialog, "url"), QStringLiteral("http://dav.example.org/dav/"));
                t.click(within<QAbstractButton>(dialog, "ok"));
                QPointer<QDialog> warning = t.shown<QDialog>(QStringLiteral("/dialog/confirm"));
                ASSERT_NE(warning, nullptr) << "no warning for a plain http address";
                t.grab(warning, QStringLiteral("/dialog/confirm http warning"));
                t.click(within<QAbstractButton>(warning, "negative"));
                EXPECT_TRUE(!warning || !warning->isVisible()) << "Cancel left the warning open";
              });
              // Signed in, the selector browses the server's folders.
              t.click(login);
              QWidget* dialog = t.shown<QWidget>(QStringLiteral("urlUsernamePasswordDialog"));
              ASSERT_NE(dialog, nullptr);
              retype(within<QLineEdit>(dialog, "url"), QStringLiteral("https://dav.example.org/dav/"));
              retype(within<QLineEdit>(dialog, "username"), QStringLiteral("tour"));
              retype(within<QLineEdit>(dialog, "password"), QStringLiteral("tour-dav"));
              t.click(within<QAbstractButton>(dialog, "ok"));
              EXPECT_TRUE(shownSoon([&]() {
                auto* rows = within<QAbstractItemView>(selector, "searchResultList");
                return within<QWidget>(selector, "cloudStorageBrowser") && rows && rows->model()->rowCount() > 1 &&
                       !within<QWidget>(selector, "progressOverlayLabel");
              })) << "no folder rows after signing in";
              t.grab(selector, QStringLiteral("/cloudStorage/selector/WebDavProvider browser"));
              // A folder's row by the keys opens it, as a click does; the
              // path bar's root goes back.
              auto* rows = within<QAbstractItemView>(selector, "searchResultList");
              focusRow(rows, 0);
              keys({{Qt::Key_Return, Qt::NoModifier}})();
              EXPECT_TRUE(shownSoon([&]() { return within<QWidget>(selector, "pathFolder") != nullptr; }))
                  << "Return on the folder's row did not open it";
              if (auto* root = within<QAbstractButton>(selector, "pathRoot")) t.click(root);
              EXPECT_TRUE(shownSoon([&]() { return within<QWidget>(selector, "pathFolder") == nullptr; }));
            });
  });
  t.visit(QStringLiteral("/about"), menu("overflowMenu", "about"));
  t.visit(QStringLiteral("/group_list_flat/} filter"), menu("filterMenu", "filterCustomize"));

  // The mailbox service: registration (an address, then the confirmation
  // page until the mailed link is followed), the mailboxes, the mails and
  // a mail.
  if (firstPass) {
    t.visit(QStringLiteral("/zentrel_cloud_auth/"), menu("overflowMenu", "zentrelCloudAuth"), [&](QWidget* auth) {
      t.click(within<QAbstractButton>(auth, "confirmAddress"));
      EXPECT_NE(within<QLabel>(auth, "emailError"), nullptr) << "no message for the empty address";
      t.grab(auth, QStringLiteral("/zentrel_cloud_auth/ with its message"));
    });
    menu("overflowMenu", "zentrelCloudAuth")();
    QWidget* auth = t.shown<QWidget>(QStringLiteral("zentrelCloudAuthScreen"));
    ASSERT_NE(auth, nullptr);
    retype(within<QLineEdit>(auth, "emailField"), QStringLiteral("tour@example.org"));
    t.click(within<QAbstractButton>(auth, "confirmAddress"));
    ASSERT_TRUE(shownSoon([&]() { return within<QWidget>(auth, "confirmEmailAddress") != nullptr; }));
    t.grab(auth, QStringLiteral("/zentrel_cloud_auth/ confirm"));
    t.mailbox.setConfirmed(QStringLiteral("tour-token"), true);
    // The page closes itself at its next check.
    ASSERT_TRUE(test::waitUntil([&]() { return t.root().routeNames() == QStringList{"/main"}; }, 20000));
    Tour::settle();
  }
  t.visit(QStringLiteral("/cloud_mailbox_tab/"), menu("overflowMenu", "zentrelMailboxes"), [&](QWidget* tabs) {
    EXPECT_TRUE(shownSoon([&]() { return within<QWidget>(tabs, "mailboxRow") != nullptr; })) << "no mailbox rows";
    t.grab(tabs, QStringLiteral("/cloud_mailbox_tab/ mailboxes"));
    // A mailbox's row by the keys: its menu.
    if (auto* mailbox = within<QWidget>(tabs, "mailboxRow")) {
      mailbox->setFocus(Qt::TabFocusReason);
      Tour::settle();
      t.menuByKeys(QStringLiteral("/cloud_mailbox_tab/ mailbox menu by the Menu key"),
                   keys({{Qt::Key_Menu, Qt::NoModifier}}), QStringLiteral("mailboxMenu"));
    }
    auto* tabWidget = within<QTabWidget>(tabs, "mailTabs");
    ASSERT_NE(tabWidget, nullptr);
    QTabBar* bar = tabWidget->tabBar();
    // The tab is clicked where it is drawn once the bar is laid out.
    ASSERT_TRUE(shownSoon([&]() { return bar->isVisible() && bar->rect().contains(bar->tabRect(1)); }));
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
    ASSERT_TRUE(shownSoon([&]() { return tabWidget->currentIndex() == 1; })) << "the mails tab did not open";
    // The first page comes from the fake service: on a loaded machine it can
    // take a while.
    const bool mailRows = test::waitUntil([&]() {
      auto* mails = within<QAbstractItemView>(tabs, "mailList");
      return mails && mails->model()->rowCount() > 0;
    }, 30000);
    Tour::settle();
    if (!mailRows) {
      // What the mail tab shows instead (the spinner, "no mails", an error).
      QStringList shown;
      for (auto* w : tabWidget->currentWidget()->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) shown << label->text();
        else if (!w->objectName().isEmpty()) shown << w->objectName();
      }
      // And what the application asked the service, in order.
      QStringList asked;
      for (const test::HttpRequest& r : t.mailbox.requests()) asked << QString::fromLatin1(r.method + ' ' + r.target);
      FAIL() << "no mail rows; the tab shows: " << shown.join(QStringLiteral(" | ")).toStdString()
             << "; the mailbox service was asked: " << asked.join(QStringLiteral(", ")).toStdString();
    }
    t.grab(tabs, QStringLiteral("/cloud_mailbox_tab/ mails"));
    // The list is made anew as mails change (read): found for every click.
    t.visit(QStringLiteral("/email_read/"),
            [&]() {
              // Back from the reader the list may still be on its way.
              QAbstractItemView* mails = nullptr;
              ASSERT_TRUE(shownSoon([&]() {
                mails = within<QAbstractItemView>(tabs, "mailList");
                return mails && mails->model()->rowCount() > 0;
              })) << "no mail rows after the reader";
              clickFirstRow(mails);
            },
            [&](QWidget* reader) {
      EXPECT_TRUE(shownSoon([&]() { return within<QWidget>(reader, "emailHeader") != nullptr; })) << "the mail did not load";
      t.grab(reader, QStringLiteral("/email_read/ loaded"));
    });
    // A mail's row by the keys.
    QAbstractItemView* mails = nullptr;
    ASSERT_TRUE(shownSoon([&]() {
      mails = within<QAbstractItemView>(tabs, "mailList");
      return mails && mails->model()->rowCount() > 0;
    })) << "no mail rows after the reader";
    focusRow(mails, 0);
    t.opensByKeys(QStringLiteral("/email_read/ by Return"), keys({{Qt::Key_Return, Qt::NoModifier}}),
                  QStringLiteral("/email_read"));
  });

  // The drawer and search mode are states of the list page.
  const auto drawerOpen = [&t]() { return t.shown<QWidget>(QStringLiteral("drawerPanel")) != nullptr; };
  t.visitState(QStringLiteral("/main drawer"), clickNamed(main, "openDrawer"), drawerOpen, [&t]() {
    QWidget* panel = t.shown<QWidget>(QStringLiteral("drawerPanel"));
    ASSERT_NE(panel, nullptr);
    // The scrim beside the drawer.
    const bool rightToLeft = panel->layoutDirection() == Qt::RightToLeft;
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier,
                      QPoint(rightToLeft ? 8 : panel->width() - 8, panel->height() / 2));
  }, {Leave::backControl, Leave::escape, Leave::altLeft},
               // The page behind the scrim is dimmed on purpose.
               [&t]() { return t.shown<QWidget>(QStringLiteral("drawerPanel")); });
  // The drawer's rows by the keys: their actions, and Return ticks a row
  // as a click does (and again unticks it).
  clickNamed(main, "openDrawer")();
  if (QWidget* panel = t.shown<QWidget>(QStringLiteral("drawerPanel"))) {
    groupRowByKeys(panel, QStringLiteral(" in the drawer"), QString());
    auto* drawer = panel->findChild<group_list::PasswordListDrawer*>();
    ASSERT_NE(drawer, nullptr);
    focusRow(groupRows(panel), 0);
    keys({{Qt::Key_Return, Qt::NoModifier}})();
    EXPECT_EQ(drawer->filterList()->filter()->selectedGroups().size(), 1u) << "Return ticked no group in the drawer";
    keys({{Qt::Key_Return, Qt::NoModifier}})();
    EXPECT_TRUE(drawer->filterList()->filter()->selectedGroups().empty()) << "Return again left the group ticked";
    keys({{Qt::Key_Escape, Qt::NoModifier}})();
  } else {
    ADD_FAILURE() << "the drawer did not open";
  }
  EXPECT_EQ(t.shown<QWidget>(QStringLiteral("drawerPanel")), nullptr) << "Escape left the drawer open";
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
    // The attachment's actions, by the keyboard: its row's menu key.
    t.visit(QStringLiteral("/dialog/attachment"), [&t, entry]() {
      auto* row = t.shown<QWidget>(QStringLiteral("attachment"), entry);
      ASSERT_NE(row, nullptr) << "no attachment row";
      row->setFocus(Qt::TabFocusReason);
      QTest::keyClick(row, Qt::Key_Menu);
      Tour::settle();
    });
    tourAttachmentQuestions(t, entry);
  });
  // The entry's row by the keys: Return, Enter and Space open it; its menu
  // opens by the Menu key and Shift+F10.
  const auto entryRow = [list]() {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
      if (list->model()->index(r, 0).data(Qt::DisplayRole).toString().contains(QLatin1String(kEntryTitle))) return r;
    }
    return -1;
  };
  ASSERT_GE(entryRow(), 0);
  for (const auto& [key, modifiers, how] :
       std::vector<std::tuple<Qt::Key, Qt::KeyboardModifiers, const char*>>{
           {Qt::Key_Return, Qt::NoModifier, "Return"}, {Qt::Key_Enter, Qt::KeypadModifier, "Enter"},
           {Qt::Key_Space, Qt::NoModifier, "Space"}}) {
    focusRow(list, entryRow());
    t.opensByKeys(QStringLiteral("/entry by ") + QString::fromLatin1(how), keys({{key, modifiers}}),
                  QStringLiteral("/entry"));
  }
  focusRow(list, entryRow());
  t.menuByKeys(QStringLiteral("/main row menu by the Menu key"), keys({{Qt::Key_Menu, Qt::NoModifier}}),
               QStringLiteral("entryContextMenu"));
  focusRow(list, entryRow());
  t.menuByKeys(QStringLiteral("/main row menu by Shift+F10"), keys({{Qt::Key_F10, Qt::ShiftModifier}}),
               QStringLiteral("entryContextMenu"));
}

// Widgets whose name is no text the user reads.
bool notText(const QString& failure) {
  // A colour swatch shows the colour it stands for.
  static const QRegularExpression swatch(QStringLiteral("^/dialog/colorPicker \\[\\d+\\]: swatch\\d+ "));
  return swatch.match(failure).hasMatch();
}

// The look's page check: every failure line, each naming the page, the
// widget and the two colours.
struct LookChecks {
  test::Look look;
  QStringList failures;
  int pages = 0;

  PageHook hook() {
    return [this](QWidget* page, const QString& route) {
      ++pages;
      for (const QString& f : test::checkPageLook(page, route, look)) {
        if (!notText(f)) failures << f;
      }
      if (look == test::Look::rightToLeft) {
        failures += test::checkFormLabelsLeadingEdge(page, route);
      }
    };
  }
  // Where the keyboard is when a page opens, and every Tab stop from there.
  PageHook openedHook() {
    return [this](QWidget* page, const QString& route) {
      failures += test::checkInitialFocus(page, route);
      failures += test::checkTabStops(page, route);
    };
  }
};

// The catalog's texts of one locale, as the look check compares them.
test::CatalogTexts catalogTexts(const AppLocale& locale) {
  test::CatalogTexts out;
  const std::unique_ptr<AppLocalizations> catalog = lookupAppLocalizations(locale);
  out.locale = catalog->localeName();
  for (int i = 0; i < kMessageCount; ++i) {
    const auto key = static_cast<MessageKey>(i);
    (messageHasParameters(key) ? out.patterns : out.fixed).insert(messageKeyName(key), catalog->pattern(key));
  }
  return out;
}

// With each page open the language is switched, as the preferences do it,
// to German, to Hebrew and back: every switch reaches all that the window
// shows, and right to left the texts that read left to right keep their
// order.
struct LanguageChecks {
  Tour* tour = nullptr;
  QStringList failures;
  // The cloud storage and mailbox screens show fixed English texts only;
  // each language is offered under its own name (not the system default).
  const QStringList fixedTextParts{QStringLiteral("cloudStorageSelector"), QStringLiteral("urlUsernamePasswordDialog"),
                                   QStringLiteral("cloudMailboxTabScreen"), QStringLiteral("emailReadScreen"),
                                   QStringLiteral("zentrelCloudAuthScreen"), QStringLiteral("locale_??"),
                                   QStringLiteral("locale_??_??")};
  // The names the tour gave: the database "Tour" (a German text as well)
  // and the group made with the name it is offered, "New Group".
  const QSet<QString> namesGiven{QStringLiteral("Tour"), QStringLiteral("New Group")};

  void check(QWidget* shown, const QString& route) {
    auto* host = LocalizationsHost::find(qApp);
    if (!tour || !host || !shown) return;
    const QPointer<QWidget> page(shown);
    const std::optional<QString> original = tour->h.appDataBloc().store().lastKnown()->localeOverride();
    const std::vector<std::optional<QString>> steps{QStringLiteral("de"), QStringLiteral("he"), original};
    const QSet<QString> userTexts = test::textsNotFrom(page, catalogTexts(host->locale())) + namesGiven;
    for (const std::optional<QString>& step : steps) {
      const test::CatalogTexts from = catalogTexts(host->locale());
      test::wait(tour->h.appDataBloc().update([step](AppDataBuilder& b, const AppData&) { b.localeOverride() = step; }));
      Tour::settle();
      if (!page || !page->isVisible()) {
        failures << route + QStringLiteral(": the page closed at the switch to ") + step.value_or(QStringLiteral("the system's language"));
        return;
      }
      const test::CatalogTexts to = catalogTexts(host->locale());
      const QString where = route + QStringLiteral(" in ") + to.locale;
      failures += test::checkLanguageChanged(page, where, from, to, userTexts, fixedTextParts);
      if (QGuiApplication::layoutDirection() == Qt::RightToLeft) failures += test::checkTextOrder(page, where);
    }
  }
};

// Puts the application back into the light English look after a tour.
struct LookReset {
  ~LookReset() {
    if (auto* host = LocalizationsHost::find(qApp)) host->setLocaleOverride(std::nullopt);
    applyTheme(*qApp, zentrelLightTheme());
    Tour::settle();
  }
};

void runTour(test::Look which) {
  LookReset reset;
  LookChecks checks{which, {}, 0};
  LanguageChecks languages;
  const Look look{test::lookName(which),
                  [which](AppDataBuilder& b) {
                    b.theme() = which == test::Look::dark ? AppDataTheme::dark : AppDataTheme::light;
                    if (which == test::Look::rightToLeft) b.localeOverride() = QStringLiteral("ar");
                  },
                  [&languages, hook = checks.hook()](QWidget* page, const QString& route) {
                    hook(page, route);
                    languages.check(page, route);
                  },
                  checks.openedHook()};
  Tour t(look);
  languages.tour = &t;
  fillMailbox(t.mailbox);
  t.start(QSize(1000, 700));
  if (which == test::Look::rightToLeft) {
    EXPECT_EQ(t.window()->layoutDirection(), Qt::RightToLeft);
  }
  t.setLayout(QStringLiteral("1000"));
  ASSERT_EQ(t.root().routeNames(), QStringList{"/onboarding"});
  QWidget* onboarding = t.root().currentRoute()->widget();
  t.grab(onboarding, QStringLiteral("/onboarding"), true);
  auto* startNew = t.shown<QAbstractButton>(QStringLiteral("onboardingNew"));
  ASSERT_NE(startNew, nullptr);
  t.visit(QStringLiteral("/createFile"), [&]() { t.click(t.shown<QAbstractButton>(QStringLiteral("onboardingNew"))); },
          [&](QWidget* create) {
            // Both fields empty: both messages.
            retype(within<QLineEdit>(create, "databaseName"), QString());
            t.click(within<QAbstractButton>(create, "createDatabase"));
            EXPECT_NE(within<QLabel>(create, "databaseNameError"), nullptr) << "no message for the empty name";
            t.grab(create, QStringLiteral("/createFile with its messages"));
          });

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

  // One entry, made from the empty detail pane with the keyboard: Return on
  // "Add new Password" and the title typed where the focus is.
  QWidget* main = t.root().currentRoute()->widget();
  auto* addNew = t.shown<QWidget>(QStringLiteral("addNewPassword"), main);
  ASSERT_NE(addNew, nullptr);
  addNew->setFocus(Qt::TabFocusReason);
  QTest::keyClick(addNew, Qt::Key_Return);
  Tour::settle();
  QWidget* entry = t.shown<QWidget>(QStringLiteral("entryDetailsScreen"), main);
  ASSERT_NE(entry, nullptr);
  t.grab(entry, QStringLiteral("/entry new"), true);
  QPlainTextEdit* title = fieldEditor(entry, QStringLiteral("Title"));
  ASSERT_NE(title, nullptr);
  QWidget* typing = QApplication::focusWidget();
  QTest::keyClicks(typing ? typing : entry, QString::fromLatin1(kEntryTitle));
  Tour::settle();
  EXPECT_EQ(title->toPlainText().toStdString(), kEntryTitle)
      << "typed with the focus on " << describe(typing).toStdString();
  if (title->toPlainText() != QLatin1String(kEntryTitle)) {
    title->setFocus();
    title->selectAll();
    QTest::keyClicks(title, QString::fromLatin1(kEntryTitle));
    Tour::settle();
  }
  // With an attachment, added with "Add Attachment" (its row is a Tab stop
  // of the entry page in every look).
  const QString attached = QDir(t.h.paths->root()).filePath(QStringLiteral("receipt.txt"));
  {
    QFile file(attached);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("paid in full\n");
  }
  t.h.dialogs->answerOpen(attached);
  t.click(t.shown<QWidget>(QStringLiteral("addAttachmentButton"), entry));
  ASSERT_TRUE(test::waitUntil([&]() { return t.shown<QWidget>(QStringLiteral("attachment"), entry) != nullptr; }));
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

  tourMain(t, true);
  t.setLayout(QStringLiteral("600"));
  t.resize(QSize(600, 700));
  tourMain(t, false);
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
  ::testing::Test::RecordProperty("byKeys", t.byKeys().join(QStringLiteral(", ")).toStdString());
  std::printf("[tour %s] %lld pages visited, %lld opened by the keys of a row, %lld grabs, %d pages checked\n",
              look.name.toLocal8Bit().constData(), static_cast<long long>(t.visited().size()),
              static_cast<long long>(t.byKeys().size()), static_cast<long long>(t.grabs().size()), checks.pages);
  EXPECT_TRUE(checks.failures.isEmpty()) << checks.failures.size() << " look faults:\n"
                                         << checks.failures.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(languages.failures.isEmpty()) << languages.failures.size() << " language faults:\n"
                                            << languages.failures.join(QLatin1Char('\n')).toStdString();
}

}  // namespace

TEST(ScreenTour, Light) { runTour(test::Look::light); }

TEST(ScreenTour, Dark) { runTour(test::Look::dark); }

// Arabic: the whole window right to left, in the light theme.
TEST(ScreenTour, RightToLeft) { runTour(test::Look::rightToLeft); }

}  // namespace zentrel::tour
