#pragma once

// The overflow menu that the app bars of the start screen and of the database
// screens share: password generator, preferences, the management screen of
// each open database, the start screen, support, help and the about dialog.
// A screen may put entries of its own before the shared ones (`builder`) and
// in their middle (`secondaryBuilder`). The menu is built anew each time it
// opens, from the open databases and platform flags of that moment; every
// entry's QAction carries its key as objectName.
//
//   AppBarMenu::createOverflowMenuButton(appBar, this, [](QWidget* ctx) {
//     return std::vector<AppBarMenuEntry>{AppBarMenuEntry::action("myKey", "Title", {}, [] {...})};
//   });

#include <functional>
#include <vector>

#include <QString>

#include "app/ui/widgets/app_bar_menu_entry.h"

class QMenu;
class QToolButton;
class QWidget;

namespace zentrel {

class AppBar;
class OpenedKdbxFiles;

class AppBarMenu {
 public:
  using EntryBuilder = std::function<std::vector<AppBarMenuEntry>(QWidget* context)>;

  // The overflow button "appBarOverflowMenu" of the app bar. On opening, the
  // menu holds the entries of `builder`, then the shared entries for the
  // databases open at that moment (with `secondaryBuilder`'s in the middle).
  static QToolButton* createOverflowMenuButton(AppBar* appBar, QWidget* context, EntryBuilder builder = nullptr,
                                               EntryBuilder secondaryBuilder = nullptr);

  // The shared entries, in order: "openPasswordGenerator", "preferences", a
  // divider and one "manageFile" entry per open database (when any),
  // "openAnotherFile", the secondary entries, a divider, "checkForUpdates"
  // (Windows auto-updater only), "sendLogs" (where supported), "forum",
  // "help", "about".
  static std::vector<AppBarMenuEntry> createDefaultPopupMenuItems(QWidget* context, const OpenedKdbxFiles& files,
                                                                  EntryBuilder secondaryBuilder = nullptr);
  // The databases open now, as the context's scope knows them.
  static OpenedKdbxFiles currentOpenedFiles(QWidget* context);

  // Replaces the menu's actions by the entries.
  static void fillMenu(QMenu* menu, const std::vector<AppBarMenuEntry>& entries);

  // The documentation page the "help" entry opens.
  static QString helpUrl(QWidget* context);
  // The forum's new-topic address the "forum" entry opens, with the body
  // describing this system and application.
  static QString forumUrl(QWidget* context, const QString& appLongString, const QString& deviceInfo);
};

}  // namespace zentrel
