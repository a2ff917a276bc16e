#pragma once

// One entry of an overflow menu: an action with its key (the QAction's
// objectName), title, optional subtitle and icon, or a divider. The shared
// menu (ui/flows/app_bar_menu) and the screens build their menus from them.

#include <functional>
#include <optional>

#include <QIcon>
#include <QString>

namespace zentrel {

struct AppBarMenuEntry {
  bool divider = false;
  QString key;  // the action's objectName
  QString title;
  std::optional<QString> subtitle;
  QIcon icon;
  std::function<void()> onSelected;

  static AppBarMenuEntry action(QString key, QString title, QIcon icon, std::function<void()> onSelected,
                                std::optional<QString> subtitle = std::nullopt) {
    AppBarMenuEntry e;
    e.key = std::move(key);
    e.title = std::move(title);
    e.icon = std::move(icon);
    e.onSelected = std::move(onSelected);
    e.subtitle = std::move(subtitle);
    return e;
  }
  static AppBarMenuEntry separator() {
    AppBarMenuEntry e;
    e.divider = true;
    return e;
  }
};

}  // namespace zentrel
