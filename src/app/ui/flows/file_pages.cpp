#include "app/ui/flows/file_pages.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/navigation/navigator.h"
#include "base/async.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("file_pages");
  return l;
}

// Whether `widget` was opened from `page`: the page is among its parents,
// across the windows of menus and dialogs.
bool opensFrom(const QWidget* widget, const QWidget* page) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == page) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<KdbxFilePages> FilePages::bind(QWidget* page, KdbxBloc* bloc, const kdbx::KdbxFile& file) {
  std::shared_ptr<KdbxFilePages> pages = bloc ? bloc->pagesOf(file) : nullptr;
  if (!pages) {
    // Without a registry (a page shown on its own) nothing tells it more.
    pages = std::make_shared<KdbxFilePages>(nullptr, QString());
    return pages;
  }
  QPointer<QWidget> self(page);
  if (!pages->isOpen()) {
    // Reached through something that still knew the database: the page
    // goes as soon as it is on its navigator, and says why.
    QTimer::singleShot(0, page, [self]() {
      if (!self) return;
      logger().info(QStringLiteral("A page of a closed database was opened; it goes."));
      QPointer<QWidget> context(Navigator::maybeOf(self) ? static_cast<QWidget*>(Navigator::maybeOf(self)) : nullptr);
      closePage(self);
      if (context) fireAndForget(tellClosed(context));
    });
    return pages;
  }
  QObject::connect(pages.get(), &KdbxFilePages::closed, page, [self]() {
    if (self) closePage(self);
  });
  return pages;
}

void FilePages::closePage(QWidget* page) {
  if (!page) return;
  // Its menus first (they are windows of their own).
  while (QWidget* popup = QApplication::activePopupWidget()) {
    if (!opensFrom(popup, page)) break;
    popup->close();
  }
  Navigator* nav = Navigator::maybeOf(page);
  Route* route = nav ? nav->routeOf(page) : nullptr;
  if (!route) {
    page->hide();
    return;
  }
  const auto& routes = nav->routes();
  bool found = false;
  for (const auto& r : routes) found = found || r.get() == route;
  if (!found) return;
  // Topmost first, down to the page itself.
  while (!nav->routes().empty()) {
    Route* top = nav->routes().back().get();
    const bool last = top == route;
    nav->removeRoute(top);
    if (last) break;
  }
}

QCoro::Task<void> FilePages::tellClosed(QWidget* context) {
  if (!context) co_return;
  auto telling = DialogUtils::showFailureDialog(context, KdbxFilePages::closedTitle(),
                                                KdbxFilePages::closedMessage(),
                                                QStringLiteral("databaseClosed"));
  co_await std::move(telling);
}

}  // namespace zentrel
