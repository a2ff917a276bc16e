#include "app/ui/navigation/tab_chain.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAbstractItemView>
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
};

Place placeOf(QWidget* w, QWidget* window, const QSet<const QWidget*>& stops) {
  std::vector<const QWidget*> things{w};
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (isBlock(p) || stops.contains(p)) things.push_back(p);
  }
  std::reverse(things.begin(), things.end());
  Place place{w, {}};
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

// The order of the rectangles of one level (indices into `rects`). First
// the rows, by one rule for every rectangle: taken from the top (the
// taller first where two tops are equal), the first rectangle of a row is
// its anchor; a rectangle joins the row while its vertical centre lies
// within the anchor's height or the anchor's centre within its own, and
// else starts the next row. Then within each row from the leading edge.
// The rows depend only on the places, never on the order the widgets were
// made in.
std::vector<std::size_t> readingOrder(const std::vector<QRect>& rects, Qt::LayoutDirection direction) {
  std::vector<std::size_t> byTop(rects.size());
  for (std::size_t i = 0; i < byTop.size(); ++i) byTop[i] = i;
  std::stable_sort(byTop.begin(), byTop.end(), [&rects](std::size_t a, std::size_t b) {
    if (rects[a].top() != rects[b].top()) return rects[a].top() < rects[b].top();
    return rects[a].height() > rects[b].height();
  });
  // Twice the centre against twice the edges: no rounding.
  const auto centreWithin = [](const QRect& r, const QRect& band) {
    const int centre = 2 * r.y() + r.height();
    return centre >= 2 * band.y() && centre <= 2 * (band.y() + band.height());
  };
  std::vector<int> rowOf(rects.size(), 0);
  int row = -1;
  std::size_t anchor = 0;
  for (std::size_t i : byTop) {
    if (row < 0 || !(centreWithin(rects[i], rects[anchor]) || centreWithin(rects[anchor], rects[i]))) {
      ++row;
      anchor = i;
    }
    rowOf[i] = row;
  }
  const auto lead = [direction](const QRect& r) { return direction == Qt::RightToLeft ? -r.right() : r.left(); };
  std::vector<std::size_t> order = byTop;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rowOf[a] != rowOf[b]) return rowOf[a] < rowOf[b];
    return lead(rects[a]) < lead(rects[b]);
  });
  return order;
}

// Appends the stops of `places` in reading order, from their level
// `depth` down: the things of that level in their order, each with the
// stops it holds. A stop that holds stops comes before them, but an item
// view with controls in its rows: it reads among them at its current row,
// where its focus shows.
void appendInReadingOrder(const std::vector<const Place*>& places, std::size_t depth, Qt::LayoutDirection direction,
                          std::vector<QWidget*>& out) {
  std::vector<const QWidget*> things;
  std::vector<QRect> rects;
  std::vector<std::vector<const Place*>> held;
  for (const Place* place : places) {
    const auto& [thing, rect] = place->levels[depth];
    const auto known = std::find(things.begin(), things.end(), thing);
    if (known != things.end()) {
      held[static_cast<std::size_t>(known - things.begin())].push_back(place);
      continue;
    }
    things.push_back(thing);
    rects.push_back(rect);
    held.push_back({place});
  }
  for (std::size_t i : readingOrder(rects, direction)) {
    const Place* self = nullptr;
    std::vector<const Place*> inside;
    for (const Place* place : held[i]) {
      if (place->levels.size() == depth + 1) {
        self = place;
      } else {
        inside.push_back(place);
      }
    }
    auto* view = self ? qobject_cast<const QAbstractItemView*>(self->widget) : nullptr;
    if (view && !inside.empty() && view->currentIndex().isValid()) {
      Place atRow = *self;
      atRow.levels.emplace_back(view, view->visualRect(view->currentIndex()));
      inside.push_back(&atRow);
      appendInReadingOrder(inside, depth + 1, direction, out);
      continue;
    }
    if (self) out.push_back(self->widget);
    if (!inside.empty()) appendInReadingOrder(inside, depth + 1, direction, out);
  }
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
    const std::vector<QWidget*> order = readingChain(target->window());
    if (focus || order.empty()) return false;
    // Nothing has the focus: Tab goes to the first stop in reading order,
    // Shift+Tab to the last (not to wherever the chain enters the window).
    const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
    QWidget* first = back ? order.back() : order.front();
    first->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
  }
};

}  // namespace

void orderTabChain(QWidget* window) { readingChain(window); }

std::vector<QWidget*> readingChain(QWidget* window) {
  if (!window) return {};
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
  if (chain.size() < 2) return chain;
  std::vector<Place> places;
  places.reserve(chain.size());
  for (QWidget* w : chain) places.push_back(placeOf(w, window, stops));
  std::vector<const Place*> all;
  for (const Place& place : places) all.push_back(&place);
  std::vector<QWidget*> order;
  order.reserve(chain.size());
  appendInReadingOrder(all, 0, window->layoutDirection(), order);
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  return order;
}

void installReadingTabOrder() {
  static QPointer<ReadingTabOrder> installed;
  if (installed || !qApp) return;
  installed = new ReadingTabOrder(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
