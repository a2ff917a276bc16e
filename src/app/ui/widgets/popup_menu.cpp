#include "app/ui/widgets/popup_menu.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

namespace zentrel {

namespace {

// Places its menu inside the anchor's window each time the menu shows, and
// again when it grows while shown.
class MenuPlacement : public QObject {
 public:
  // The anchor of this moment; none once it is gone.
  using Anchor = std::function<std::optional<MenuAnchor>()>;

  static MenuPlacement* of(QMenu* menu) {
    for (QObject* child : menu->children()) {
      if (auto* placement = dynamic_cast<MenuPlacement*>(child)) return placement;
    }
    return new MenuPlacement(menu);
  }

  void set(const QWidget* context, Anchor anchor) {
    _context = context;
    _anchor = std::move(anchor);
  }

  // The place for the menu at `size`; none without an anchor.
  std::optional<QPoint> position(const QSize& size) const {
    if (!_context || !_anchor) return std::nullopt;
    const std::optional<MenuAnchor> anchor = _anchor();
    const QWidget* window = _context->window();
    if (!anchor || !window) return std::nullopt;
    return menuPosition(size, *anchor, window->geometry(), _context->isRightToLeft());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _menu && !_placing &&
        (event->type() == QEvent::Show || (event->type() == QEvent::Resize && _menu->isVisible()))) {
      place();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  explicit MenuPlacement(QMenu* menu) : QObject(menu), _menu(menu) { menu->installEventFilter(this); }

  void place() {
    const QSize size = _menu->size().isEmpty() ? _menu->sizeHint() : _menu->size();
    const std::optional<QPoint> at = position(size);
    if (!at || *at == _menu->pos()) return;
    _placing = true;
    _menu->move(*at);
    _placing = false;
  }

  QMenu* _menu;
  QPointer<const QWidget> _context;
  Anchor _anchor;
  bool _placing = false;
};

QRect globalRect(const QWidget* widget, int height) {
  return QRect(widget->mapToGlobal(QPoint(0, 0)), QSize(widget->width(), height));
}

// Opens the menu where its placement puts it (first guessed from its size
// hint; corrected once it shows at its real size).
void popupPlaced(QMenu* menu, const QWidget* context, MenuPlacement::Anchor anchor, QAction* active) {
  MenuPlacement* placement = MenuPlacement::of(menu);
  placement->set(context, std::move(anchor));
  const std::optional<QPoint> at = placement->position(menu->sizeHint());
  menu->popup(at.value_or(context->mapToGlobal(QPoint(0, 0))), active);
}

}  // namespace

QPoint menuPosition(const QSize& size, const MenuAnchor& anchor, const QRect& window, bool rightToLeft) {
  const int left = anchor.rect.x();
  const int right = anchor.rect.x() + anchor.rect.width();
  const int top = anchor.rect.y();
  const int bottom = anchor.rect.y() + anchor.rect.height();
  const int windowLeft = window.x();
  const int windowRight = window.x() + window.width();
  const int windowTop = window.y();
  const int windowBottom = window.y() + window.height();

  // Across: from the chosen edge of the anchor on; from its other edge back
  // where that runs past the window.
  const bool fromLeft = (anchor.edge == MenuEdge::leading) != rightToLeft;
  int x = fromLeft ? left : right - size.width();
  if (fromLeft && x + size.width() > windowRight) x = right - size.width();
  if (!fromLeft && x < windowLeft) x = left;
  x = std::max(windowLeft, std::min(x, windowRight - size.width()));

  // Down or up: the chosen side where the menu fits there, else the other
  // one where it fits, else the side with more room.
  const int belowY = bottom + anchor.gap;
  const int aboveY = top - anchor.gap - size.height();
  const bool fitsBelow = belowY + size.height() <= windowBottom;
  const bool fitsAbove = aboveY >= windowTop;
  bool below = anchor.side == MenuSide::below;
  if (below ? !fitsBelow : !fitsAbove) {
    if (below ? fitsAbove : fitsBelow) {
      below = !below;
    } else {
      below = windowBottom - bottom >= top - windowTop;
    }
  }
  int y = below ? belowY : aboveY;
  y = std::max(windowTop, std::min(y, windowBottom - size.height()));
  return {x, y};
}

void popupBelow(QMenu* menu, const QWidget* anchor, int below, QAction* active) {
  if (!menu || !anchor) return;
  QPointer<const QWidget> at(anchor);
  popupPlaced(
      menu, anchor,
      [at, below]() -> std::optional<MenuAnchor> {
        if (!at) return std::nullopt;
        return MenuAnchor{globalRect(at, below)};
      },
      active);
}

void popupAbove(QMenu* menu, const QWidget* anchor, int gap) {
  if (!menu || !anchor) return;
  QPointer<const QWidget> at(anchor);
  popupPlaced(
      menu, anchor,
      [at, gap]() -> std::optional<MenuAnchor> {
        if (!at) return std::nullopt;
        return MenuAnchor{globalRect(at, at->height()), MenuSide::above, MenuEdge::trailing, gap};
      },
      nullptr);
}

void popupMenuAt(QMenu* menu, const QWidget* context, const QPoint& globalPos) {
  if (!menu || !context) return;
  popupPlaced(
      menu, context, [globalPos]() -> std::optional<MenuAnchor> { return MenuAnchor{QRect(globalPos, QSize(0, 0))}; },
      nullptr);
}

void placeMenuOf(QToolButton* button) {
  if (!button || !button->menu()) return;
  QPointer<const QToolButton> at(button);
  MenuPlacement::of(button->menu())->set(button, [at]() -> std::optional<MenuAnchor> {
    if (!at) return std::nullopt;
    return MenuAnchor{globalRect(at, at->height())};
  });
}

void MenuItemWidget::mousePressEvent(QMouseEvent* event) {
  _pressed = event->button() == Qt::LeftButton;
  event->accept();
}

void MenuItemWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (!_pressed) {
    // A release without a press here: that of the press that opened the
    // menu. The menu itself tells whether it slid onto this item (and then
    // chooses it) or was let go where the menu opened (nothing).
    if (event->button() == Qt::LeftButton) {
      event->ignore();
    } else {
      event->accept();
    }
    return;
  }
  const bool chosen = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  _pressed = false;
  event->accept();
  if (!chosen) return;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      menu->close();
      break;
    }
  }
  _action->trigger();
}

}  // namespace zentrel
