#pragma once

// Popup menus open inside their window. A menu goes below its anchor (or
// above it, where the anchor asks for that), lined up with the anchor's
// leading edge (left, right to left: right) or its trailing edge; where the
// window has no room for it on that side it opens on the other one, upward
// or toward the leading edge, and it never runs past the window's edges.
// The place is taken each time the menu shows, from its size then (menus
// filled when they open included).
//
//   popupBelow(menu, fieldMenuButton, 32);           // a field's ⋮
//   popupMenuAt(menu, row, event->globalPos());      // a context menu
//   placeMenuOf(appBarOverflowButton);               // a tool button's own menu

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QAction;
class QMenu;
class QMouseEvent;
class QToolButton;

namespace zentrel {

enum class MenuSide { below, above };
enum class MenuEdge { leading, trailing };

struct MenuAnchor {
  QRect rect;  // global; may be empty (a point)
  MenuSide side = MenuSide::below;
  MenuEdge edge = MenuEdge::leading;
  int gap = 0;  // between the anchor and the menu
};

// Where a menu of `size` goes (its top left corner, global) for the anchor,
// inside `window` (global).
QPoint menuPosition(const QSize& size, const MenuAnchor& anchor, const QRect& window, bool rightToLeft);

// Opens the menu below the first `below` px of the anchor.
void popupBelow(QMenu* menu, const QWidget* anchor, int below, QAction* active = nullptr);
// Opens the menu above the anchor, `gap` px away, lined up with its trailing edge.
void popupAbove(QMenu* menu, const QWidget* anchor, int gap);
// Opens the menu at the pointer (`globalPos`), inside the window of `context`.
void popupMenuAt(QMenu* menu, const QWidget* context, const QPoint& globalPos);
// The menu that the tool button opens itself (its popup mode) opens below
// the button, inside the button's window.
void placeMenuOf(QToolButton* button);

// The widget of a menu item drawn by us (a QWidgetAction's): a click on it
// chooses it, closing its menu and triggering the action. The release of the
// press that opened the menu lands here without a press of its own and goes
// to the menu: where a press on the menu's button slid onto this item, the
// menu chooses it; let go where the menu opened (a press on the button that
// the menu now covers), it chooses nothing, and the release of a right click
// or a long press that opened the menu chooses nothing either.
class MenuItemWidget : public QWidget {
 public:
  MenuItemWidget(QAction* action, QWidget* parent) : QWidget(parent), _action(action) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QAction* _action;
  bool _pressed = false;
};

}  // namespace zentrel
