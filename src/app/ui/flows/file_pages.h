#pragma once

// A page of an open database lives no longer than the database: `bind` ties
// the page (the widget of a route) to the owner of its database's pages, and
// when the database closes, the page's route goes with every route opened
// above it on the same navigator (what the page opened: the presentation of
// a value, the attachment sheet, the generator, the icon chooser, the group
// chooser, its questions) and every menu of it that is open. In two panes
// the detail pane then shows what lies below (the empty state); in one pane
// the list comes back (the scaffold goes on to the file selection when no
// database is open any more).
//
//   _pages = FilePages::bind(this, bloc, *_file);

#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class KdbxBloc;
class KdbxFilePages;

class FilePages {
 public:
  // Ties `page` to the database; gives the database's owner (a closed one
  // without a registry, or for a database that is not open: the page then
  // goes at once, and says why).
  static std::shared_ptr<KdbxFilePages> bind(QWidget* page, KdbxBloc* bloc, const kdbx::KdbxFile& file);

  // Removes the route of `page` and every route above it on its navigator,
  // and closes the menus open on it.
  static void closePage(QWidget* page);

  // Words with OK only: what the user reached belongs to a database that
  // is closed, so it can no longer be shown, copied or changed.
  static QCoro::Task<void> tellClosed(QWidget* context);
};

}  // namespace zentrel
