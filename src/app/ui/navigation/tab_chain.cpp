#include "app/ui/navigation/tab_chain.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QRect>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

#include "app/ui/navigation/navigator.h"

namespace zentrel {

namespace {

bool isStop(const QWidget* w) {
  return !w->isWindow() && w->isVisible() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy();
}

// A block of the reading order: a page stack or a scroll area.
bool isBlock(const QWidget* w) {
  return qobject_cast<const Navigator*>(w) != nullptr || qobject_cast<const QAbstractScrollArea*>(w) != nullptr;
}

// Where the stops inside a block are placed: a scroll area's content (the
// same wherever it is scrolled to), else the block itself.
const QWidget* contentOf(const QWidget* block) {
  if (auto* area = qobject_cast<const QScrollArea*>(block); area && area->widget()) return area->widget();
  if (auto* area = qobject_cast<const QAbstractScrollArea*>(block)) return area->viewport();
  return block;
}

// A stop's place: from the window down, each block around it (and each stop
// it lies in), then the stop, with its rectangle within the one above.
struct Place {
  QWidget* widget;
  std::vector<std::pair<const QWidget*, QRect>> levels;
  Qt::LayoutDirection direction;
};

Place placeOf(QWidget* w, QWidget* window, const QSet<const QWidget*>& stops) {
  std::vector<const QWidget*> things{w};
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (isBlock(p) || stops.contains(p)) things.push_back(p);
  }
  std::reverse(things.begin(), things.end());
  Place place{w, {}, window->layoutDirection()};
  const QWidget* holder = window;
  const QWidget* base = window;
  for (const QWidget* thing : things) {
    // A widget outside the content of its block (a scroll area's corner
    // widget) is placed within the block itself.
    const QWidget* within = base->isAncestorOf(thing) ? base : holder;
    place.levels.emplace_back(thing, QRect(thing->mapTo(within, QPoint(0, 0)), thing->size()));
    holder = thing;
    base = contentOf(thing);
  }
  return place;
}

// Rows from the top (a rectangle whose top lies within half the smaller
// height of the other's shares its row), in a row from the leading edge.
int compareRects(const QRect& a, const QRect& b, Qt::LayoutDirection direction) {
  const int tolerance = std::min(a.height(), b.height()) / 2;
  if (std::abs(a.top() - b.top()) > tolerance) return a.top() < b.top() ? -1 : 1;
  if (direction == Qt::RightToLeft) {
    if (a.right() != b.right()) return a.right() > b.right() ? -1 : 1;
  } else if (a.left() != b.left()) {
    return a.left() < b.left() ? -1 : 1;
  }
  return 0;
}

// Two stops part at the first level where they lie in different things;
// their rectangles there decide. A stop holding the other comes first.
bool readBefore(const Place& a, const Place& b) {
  const std::size_t n = std::min(a.levels.size(), b.levels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.levels[i].first != b.levels[i].first) {
      return compareRects(a.levels[i].second, b.levels[i].second, a.direction) < 0;
    }
  }
  return a.levels.size() < b.levels.size();
}

class ReadingTabOrder : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    // Once per key: at the widget with the focus (the window without one),
    // not again as the key goes up to its parents.
    auto* target = static_cast<QWidget*>(watched);
    QWidget* focus = QApplication::focusWidget();
    if (focus ? target != focus : !target->isWindow()) return false;
    orderTabChain(target->window());
    return false;
  }
};

}  // namespace

void orderTabChain(QWidget* window) {
  if (!window) return;
  // The stops in the chain's present order (kept among stops that read
  // alike). Every widget of the window is in its chain.
  std::vector<QWidget*> chain;
  QSet<const QWidget*> stops;
  int guard = 0;
  for (QWidget* w = window->nextInFocusChain(); w && w != window && guard < 100000;
       w = w->nextInFocusChain(), ++guard) {
    if (w->window() == window && isStop(w) && !stops.contains(w)) {
      chain.push_back(w);
      stops.insert(w);
    }
  }
  if (chain.size() < 2) return;
  std::vector<Place> places;
  places.reserve(chain.size());
  for (QWidget* w : chain) places.push_back(placeOf(w, window, stops));
  std::stable_sort(places.begin(), places.end(), readBefore);
  for (std::size_t i = 1; i < places.size(); ++i) QWidget::setTabOrder(places[i - 1].widget, places[i].widget);
}

void installReadingTabOrder() {
  static QPointer<ReadingTabOrder> installed;
  if (installed || !qApp) return;
  installed = new ReadingTabOrder(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
