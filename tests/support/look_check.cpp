#include "look_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QFormLayout>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSet>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QTransform>
#include <QWidget>

namespace zentrel::test {

namespace {

double channel(int v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// One grabbed window and the painted pixels of a part of it.
struct Shot {
  QWidget* window = nullptr;
  QImage image;
  double dpr = 1;

  explicit Shot(QWidget* top) : window(top) {
    const QPixmap pixmap = top->grab();
    dpr = pixmap.devicePixelRatio();
    image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The rectangle of the widget's own coordinates in image pixels.
  QRect toImage(const QWidget* w, const QRect& r) const {
    const QPoint origin = w->mapTo(window, r.topLeft());
    const QRect logical(origin, r.size());
    const QRect px(std::lround(logical.x() * dpr), std::lround(logical.y() * dpr),
                   std::lround(logical.width() * dpr), std::lround(logical.height() * dpr));
    return px & image.rect();
  }
};

// What one part shows: the background painted most and the painted colour
// furthest from it (at least two pixels of it, so a stray pixel does not
// count).
struct Measure {
  QColor background;
  std::optional<QColor> text;
  QRect ink;  // image pixels that differ clearly from the background
};

Measure measure(const QImage& image, const QRect& area, const std::vector<QRect>& skip) {
  Measure m;
  QHash<QRgb, int> counts;
  const auto skipped = [&](int x, int y) {
    for (const QRect& r : skip) {
      if (r.contains(x, y)) return true;
    }
    return false;
  };
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!skip.empty() && skipped(x, y)) continue;
      ++counts[line[x] | 0xFF000000u];
    }
  }
  if (counts.isEmpty()) return m;
  QRgb bg = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      bg = it.key();
    }
  }
  m.background = QColor::fromRgb(bg);
  double best = 1.0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.key() == bg || it.value() < 2) continue;
    const double ratio = contrastRatio(QColor::fromRgb(it.key()), m.background);
    if (ratio > best) {
      best = ratio;
      m.text = QColor::fromRgb(it.key());
    }
  }
  int left = area.right() + 1, right = area.left() - 1, top = area.bottom() + 1, bottom = area.top() - 1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!skip.empty() && skipped(x, y)) continue;
      if (contrastRatio(QColor::fromRgb(line[x]), m.background) < 1.5) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right >= left) m.ink = QRect(QPoint(left, top), QPoint(right, bottom));
  return m;
}

QString nameOf(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName();
  QString path;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (!p->objectName().isEmpty()) {
      path = p->objectName() + QLatin1Char('>');
      break;
    }
  }
  return path + QString::fromLatin1(w->metaObject()->className());
}

bool isLarge(const QWidget* w) {
  const QFontInfo info(w->font());
  const int px = info.pixelSize();
  return px >= 24 || (info.bold() && px >= 19);
}

QString plain(const QLabel* label) {
  const QString t = label->text();
  if (label->textFormat() == Qt::PlainText) return t.trimmed();
  if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(t)) {
    QTextDocument doc;
    doc.setHtml(t);
    return doc.toPlainText().trimmed();
  }
  return t.trimmed();
}

// A widget that the user sees: shown, enabled, not clipped away and in the
// page's window.
bool seen(const QWidget* w, const QWidget* top) {
  if (!(w->isVisible() && w->isEnabled() && w->window() == top && !w->visibleRegion().isEmpty())) return false;
  // A part that is fading in or out shows no steady colours.
  for (const QWidget* p = w; p && p != top; p = p->parentWidget()) {
    const auto* fade = qobject_cast<const QGraphicsOpacityEffect*>(p->graphicsEffect());
    if (fade && fade->isEnabled() && fade->opacity() < 0.99) return false;
  }
  return true;
}

struct Part {
  const QWidget* widget;
  QRect rect;  // widget coordinates
  QString what;
  bool icon;
  // What a button paints around child labels that carry its content: a
  // glyph of its own when there is one, else only its fill and frame.
  bool optional = false;
};

std::vector<Part> partsOf(QWidget* w) {
  std::vector<Part> parts;
  const QRect visible = w->visibleRegion().boundingRect();
  const auto add = [&](QRect r, const QString& what, bool icon, bool optional = false) {
    // A glyph cut by the edge of its scroll area may show none of its ink.
    if (icon && !visible.contains(r)) return;
    r &= visible;
    if (r.width() > 0 && r.height() > 0) parts.push_back(Part{w, r, what, icon, optional});
  };
  if (auto* label = qobject_cast<QLabel*>(w)) {
    const QString text = plain(label);
    if (!text.isEmpty()) {
      add(label->contentsRect(), text, false);
    } else if (!label->pixmap().isNull()) {
      add(label->contentsRect(), QStringLiteral("(image)"), true);
    }
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
    if (!text.trimmed().isEmpty()) {
      add(edit->rect().adjusted(5, 5, -5, -5),
          edit->text().isEmpty() ? QStringLiteral("placeholder ") + text
                                 : (edit->echoMode() == QLineEdit::Normal ? text : QStringLiteral("(hidden text)")),
          false);
    }
  } else if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
    const QString t = text->toPlainText().trimmed();
    QWidget* port = text->viewport();
    if (!t.isEmpty() && port->isVisible()) {
      const QRect r = port->rect() & port->visibleRegion().boundingRect();
      if (!r.isEmpty()) parts.push_back(Part{port, r, t, false});
    }
  } else if (auto* rich = qobject_cast<QTextEdit*>(w)) {
    const QString t = rich->toPlainText().trimmed();
    QWidget* port = rich->viewport();
    if (!t.isEmpty() && port->isVisible()) {
      const QRect r = port->rect() & port->visibleRegion().boundingRect();
      if (!r.isEmpty()) parts.push_back(Part{port, r, t, false});
    }
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton opt;
      opt.initFrom(button);
      opt.text = button->text();
      opt.icon = button->icon();
      const bool check = qobject_cast<QCheckBox*>(w) != nullptr;
      const QRect indicator =
          w->style()->subElementRect(check ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator, &opt, w);
      add(indicator, QStringLiteral("(indicator)"), true);
      if (!button->text().trimmed().isEmpty()) {
        const QRect contents =
            w->style()->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &opt, w);
        add(contents, button->text(), false);
      }
    } else if (!button->text().trimmed().isEmpty() &&
               !(qobject_cast<QToolButton*>(w) &&
                 static_cast<QToolButton*>(w)->toolButtonStyle() == Qt::ToolButtonIconOnly)) {
      add(button->rect().adjusted(4, 4, -4, -4), button->text(), false);
    } else if (!button->icon().isNull()) {
      add(button->rect().adjusted(2, 2, -2, -2), QStringLiteral("(icon)"), true);
    } else if (!button->accessibleName().isEmpty()) {
      // A button that paints its own content: text, unless its text is a
      // child label (then what is left is its glyph).
      bool childText = false;
      for (QLabel* l : button->findChildren<QLabel*>()) childText = childText || l->isVisible();
      add(button->rect().adjusted(2, 2, -2, -2), button->accessibleName(), childText, childText);
    }
  }
  return parts;
}

// Child widgets paint over their parent; their pixels are not the parent's.
std::vector<QRect> childAreas(const QWidget* w, const Shot& shot) {
  std::vector<QRect> out;
  for (QObject* o : w->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (!child || !child->isVisible() || child->isWindow()) continue;
    out.push_back(shot.toImage(child, child->rect()));
  }
  return out;
}

QString failure(const QString& route, const QString& name, const QString& what, const QString& detail) {
  QString shown = what;
  if (shown.size() > 40) shown = shown.left(39) + QChar(0x2026);
  return QStringLiteral("%1: %2 \"%3\": %4").arg(route, name, shown, detail);
}

void checkPart(const Shot& shot, const Part& part, const QString& route, const QString& name, bool large,
               QStringList& out) {
  const QRect area = shot.toImage(part.widget, part.rect);
  if (area.isEmpty()) return;
  const Measure m = measure(shot.image, area, childAreas(part.widget, shot));
  if (!m.background.isValid()) return;  // all of it is covered by child widgets, checked on their own
  const double needed = part.icon || large ? 3.0 : 4.5;
  // Shading and a frame (well below 1.5:1) are no glyph.
  if (part.optional && (!m.text || contrastRatio(*m.text, m.background) < 1.5)) return;
  if (!m.text) {
    out << failure(route, name, part.what, QStringLiteral("nothing painted on %1").arg(hex(m.background)));
    return;
  }
  const double ratio = contrastRatio(*m.text, m.background);
  if (ratio + 1e-6 < needed) {
    out << failure(route, name, part.what,
                   QStringLiteral("%1 on %2 = %3:1 (needs %4:1)")
                       .arg(hex(*m.text), hex(m.background))
                       .arg(ratio, 0, 'f', 2)
                       .arg(needed, 0, 'f', 1));
  }
}

void checkRows(const Shot& shot, QAbstractItemView* view, const QString& route, QStringList& out) {
  QWidget* port = view->viewport();
  if (!port->isVisible() || !view->model()) return;
  const QRect visible = port->visibleRegion().boundingRect();
  int y = visible.top();
  int checked = 0;
  while (y <= visible.bottom() && checked < 60) {
    const QModelIndex index = view->indexAt(QPoint(visible.center().x(), y));
    if (!index.isValid()) {
      y += 4;
      continue;
    }
    const QRect cell = view->visualRect(index);
    if (cell.bottom() < y) {
      y += 4;
      continue;
    }
    const QRect row = QRect(visible.left(), cell.top(), visible.width(), cell.height()) & visible;
    const QString text = index.data(Qt::DisplayRole).toString();
    const Part part{port, row, text.isEmpty() ? QStringLiteral("(row)") : text, text.isEmpty()};
    const QRect area = shot.toImage(port, row);
    // A row without text that paints nothing is a spacer.
    const bool spacer = text.isEmpty() && (area.isEmpty() || !measure(shot.image, area, {}).text);
    if (!spacer) {
      checkPart(shot, part, route, QStringLiteral("%1[row %2]").arg(nameOf(view)).arg(index.row()), false, out);
    }
    ++checked;
    y = cell.bottom() + 1;
  }
}

QList<QWidget*> widgetsOf(QWidget* page) {
  QList<QWidget*> all{page};
  all += page->findChildren<QWidget*>();
  return all;
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

PaintedColors paintedColors(QWidget* widget) {
  PaintedColors out;
  if (!widget || !widget->isVisible()) return out;
  const Shot shot(widget->window());
  QRect r = widget->rect() & widget->visibleRegion().boundingRect();
  if (auto* label = qobject_cast<QLabel*>(widget)) r &= label->contentsRect();
  const Measure m = measure(shot.image, shot.toImage(widget, r), {});
  out.background = m.background;
  out.text = m.text;
  return out;
}

QString lookName(Look look) {
  switch (look) {
    case Look::light: return QStringLiteral("light");
    case Look::dark: return QStringLiteral("dark");
    case Look::rightToLeft: return QStringLiteral("rtl");
  }
  return QString();
}

QStringList checkContrast(QWidget* page, const QString& route) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  const Shot shot(top);
  for (QWidget* w : widgetsOf(page)) {
    if (!seen(w, top)) continue;
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      checkRows(shot, view, route, out);
      continue;
    }
    const bool large = isLarge(w);
    for (const Part& part : partsOf(w)) checkPart(shot, part, route, nameOf(w), large, out);
  }
  return out;
}

QStringList checkLeadingEdge(QWidget* page, const QString& route) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  const Shot shot(top);
  // (label, the area whose right edge it starts from, allowed gap)
  struct Target {
    QLabel* label;
    QRect area;  // window coordinates
    int margin;
  };
  std::vector<Target> targets;
  for (QLabel* title : page->findChildren<QLabel*>(QStringLiteral("appBarTitle"))) {
    if (!title->parentWidget()) continue;
    QWidget* bar = title->parentWidget();
    targets.push_back(Target{title, QRect(bar->mapTo(top, QPoint(0, 0)), bar->size()), 56});
  }
  QList<QFormLayout*> forms = page->findChildren<QFormLayout*>();
  if (auto* own = qobject_cast<QFormLayout*>(page->layout())) forms.prepend(own);
  for (QFormLayout* form : forms) {
    QWidget* holder = form->parentWidget();
    if (!holder) continue;
    const QRect geometry = form->geometry();
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
      auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
      if (!label) continue;
      targets.push_back(Target{label, QRect(holder->mapTo(top, geometry.topLeft()), geometry.size()), 24});
    }
  }
  for (const Target& t : targets) {
    if (!seen(t.label, top) || plain(t.label).isEmpty()) continue;
    const QRect area = shot.toImage(t.label, t.label->contentsRect() & t.label->visibleRegion().boundingRect());
    if (area.isEmpty()) continue;
    const Measure m = measure(shot.image, area, {});
    if (m.ink.isNull()) continue;  // the contrast check reports it
    const int inkRight = static_cast<int>(std::lround(m.ink.right() / shot.dpr));
    const int edge = t.area.right();
    if (edge - inkRight > t.margin) {
      out << failure(route, nameOf(t.label), plain(t.label),
                     QStringLiteral("text ends at x=%1, %2 px from the leading edge at x=%3 (at most %4)")
                         .arg(inkRight)
                         .arg(edge - inkRight)
                         .arg(edge)
                         .arg(t.margin));
    }
  }
  return out;
}

namespace {

// A widget the user types into.
bool isField(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QComboBox*>(w);
}

// The visible widgets of a box layout in order (nested layouts flattened).
void collectWidgets(QLayout* layout, QList<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      if (w->isVisible()) out << w;
    } else if (QLayout* inner = item->layout()) {
      if (qobject_cast<QBoxLayout*>(inner) && static_cast<QBoxLayout*>(inner)->direction() != QBoxLayout::TopToBottom &&
          static_cast<QBoxLayout*>(inner)->direction() != QBoxLayout::BottomToTop) {
        continue;  // a row: its parts are side by side
      }
      collectWidgets(inner, out);
    }
  }
}

}  // namespace

QStringList checkFormLabelsLeadingEdge(QWidget* page, const QString& route) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  const Shot shot(top);
  // (label, the field it belongs to)
  std::vector<std::pair<QLabel*, QWidget*>> pairs;
  for (QLabel* label : page->findChildren<QLabel*>()) {
    if (label->buddy() && label->buddy()->isVisible()) pairs.emplace_back(label, label->buddy());
  }
  QList<QBoxLayout*> columns = page->findChildren<QBoxLayout*>();
  if (auto* own = qobject_cast<QBoxLayout*>(page->layout())) columns.prepend(own);
  for (QBoxLayout* column : columns) {
    if (column->direction() != QBoxLayout::TopToBottom) continue;
    QList<QWidget*> widgets;
    collectWidgets(column, widgets);
    for (int i = 0; i < widgets.size(); ++i) {
      auto* label = qobject_cast<QLabel*>(widgets[i]);
      if (!label || label->buddy()) continue;
      // The field's caption above it, or its helper or message below it.
      QWidget* field = nullptr;
      if (i + 1 < widgets.size() && isField(widgets[i + 1])) field = widgets[i + 1];
      if (!field && i > 0 && isField(widgets[i - 1])) field = widgets[i - 1];
      if (field) pairs.emplace_back(label, field);
    }
  }
  std::vector<const QLabel*> done;
  for (const auto& [label, field] : pairs) {
    if (std::find(done.begin(), done.end(), label) != done.end()) continue;
    done.push_back(label);
    if (!seen(label, top) || plain(label).isEmpty() || field->window() != top) continue;
    const QRect area = shot.toImage(label, label->contentsRect() & label->visibleRegion().boundingRect());
    if (area.isEmpty()) continue;
    const Measure m = measure(shot.image, area, {});
    if (m.ink.isNull()) continue;  // the contrast check reports it
    const int inkRight = static_cast<int>(std::lround(m.ink.right() / shot.dpr));
    const int edge = field->mapTo(top, QPoint(field->width() - 1, 0)).x();
    constexpr int kMargin = 24;
    if (edge - inkRight > kMargin) {
      out << failure(route, nameOf(label), plain(label),
                     QStringLiteral("text ends at x=%1, %2 px from the right edge of its field %3 at x=%4 (at most %5)")
                         .arg(inkRight)
                         .arg(edge - inkRight)
                         .arg(nameOf(field))
                         .arg(edge)
                         .arg(kMargin));
    }
  }
  return out;
}

namespace {

// The most frequent colour of a set of pixels (invalid when there are none).
QColor mostFrequent(const QHash<QRgb, int>& counts) {
  QRgb best = 0;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return most > 0 ? QColor::fromRgb(best) : QColor();
}

// The colour painted most on the outline of `r` grown by `offset` pixels
// (shrunk when negative), leaving out `corner` pixels at both ends of each
// side (rounded corners). `sides` picks the sides: bit 0 top, 1 bottom,
// 2 left, 3 right.
QColor ringColor(const QImage& image, const QRect& r, int offset, int corner, int sides = 0xF) {
  const QRect ring = r.adjusted(-offset, -offset, offset, offset);
  QHash<QRgb, int> counts;
  const auto add = [&](int x, int y) {
    if (image.rect().contains(x, y)) ++counts[image.pixel(x, y) | 0xFF000000u];
  };
  for (int x = ring.left() + corner; x <= ring.right() - corner; ++x) {
    if (sides & 1) add(x, ring.top());
    if (sides & 2) add(x, ring.bottom());
  }
  for (int y = ring.top() + corner; y <= ring.bottom() - corner; ++y) {
    if (sides & 4) add(ring.left(), y);
    if (sides & 8) add(ring.right(), y);
  }
  return mostFrequent(counts);
}

// How a boundary stands out: the colour around it (2 pixels outside)
// against the strongest of the colours on its first three pixels inside
// (an outline, or the fill where there is none).
struct Boundary {
  QColor around;
  QColor edge;
  double ratio = 0;
};

Boundary boundaryOf(const QImage& image, const QRect& r, int corner, int sides = 0xF, int aroundOffset = 2) {
  Boundary b;
  b.around = ringColor(image, r, aroundOffset, corner + aroundOffset, sides);
  if (!b.around.isValid()) return b;
  for (int inset = 0; inset < 3; ++inset) {
    const QColor c = ringColor(image, r, -inset, std::max(0, corner - inset), sides);
    if (!c.isValid()) continue;
    const double ratio = contrastRatio(c, b.around);
    if (ratio > b.ratio) {
      b.ratio = ratio;
      b.edge = c;
    }
  }
  return b;
}

// A text field the user types into (the editor inside a spin or combo box
// is part of its box).
bool isTextField(const QWidget* w) {
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) {
    // A field whose frame is switched off lies in a bar that shows what it
    // is (the search bar with its glyph and back arrow).
    const QWidget* parent = w->parentWidget();
    return edit->hasFrame() && !edit->isReadOnly() && !qobject_cast<const QAbstractSpinBox*>(parent) &&
           !qobject_cast<const QComboBox*>(parent);
  }
  if (auto* text = qobject_cast<const QPlainTextEdit*>(w)) return !text->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
  return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w);
}

// A button that draws a boundary of its own (a flat or auto-raised button
// is known by its text or glyph alone).
bool isFramedButton(const QWidget* w) {
  if (auto* push = qobject_cast<const QPushButton*>(w)) return !push->isFlat();
  // The buttons of a field's actions (clear, reveal) are part of the field.
  if (auto* tool = qobject_cast<const QToolButton*>(w)) {
    return !tool->autoRaise() && !qobject_cast<const QLineEdit*>(w->parentWidget());
  }
  return false;
}

// The window a dialog belongs to: the first window up its chain of parents
// that has no parent itself.
QWidget* rootWindow(QWidget* w) {
  QWidget* top = w ? w->window() : nullptr;
  while (top && top->parentWidget()) top = top->parentWidget()->window();
  return top;
}

// The part of `w` that its ancestors leave uncut, in the coordinates of its
// window (siblings and overlays above it are not subtracted: what they do
// to its pixels is measured).
QRect uncutRect(const QWidget* w) {
  const QWidget* top = w->window();
  QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget()) {
    r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
  }
  return r & top->rect();
}

}  // namespace

QStringList checkNonTextContrast(QWidget* page, const QString& route) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  const Shot shot(top);
  for (QWidget* w : widgetsOf(page)) {
    if (!seen(w, top)) continue;
    QRect area;  // widget coordinates
    int corner = 4;
    QString what;
    if (isTextField(w)) {
      area = w->rect();
      what = QStringLiteral("(field)");
    } else if (isFramedButton(w)) {
      area = w->rect();
      what = static_cast<QAbstractButton*>(w)->text().isEmpty() ? QStringLiteral("(button)")
                                                                 : static_cast<QAbstractButton*>(w)->text();
    } else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton opt;
      opt.initFrom(w);
      const bool check = qobject_cast<QCheckBox*>(w) != nullptr;
      area = w->style()->subElementRect(check ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator, &opt, w);
      // A circle meets the sides of its square only near their middles.
      corner = check ? 3 : area.width() * 2 / 5;
      what = QStringLiteral("(indicator)");
    } else {
      continue;
    }
    // Only a boundary the user sees whole is measured.
    if (area.isEmpty() || !w->visibleRegion().boundingRect().contains(area)) continue;
    const QRect px = shot.toImage(w, area);
    // Around the control with the focus lies its focus ring: what is around
    // it lies beyond.
    const int around = w == QApplication::focusWidget() ? 5 : 2;
    Boundary b = boundaryOf(shot.image, px, corner, 0xF, around);
    // A round control (a circular button, a pill) meets the sides of its
    // rectangle only near their middles.
    const Boundary round = boundaryOf(shot.image, px, std::min(px.width(), px.height()) * 2 / 5, 0xF, around);
    if (round.ratio > b.ratio) b = round;
    if (!b.around.isValid() || !b.edge.isValid()) continue;
    if (b.ratio + 1e-6 < 3.0) {
      out << failure(route, nameOf(w), what,
                     QStringLiteral("boundary %1 around %2 = %3:1 (needs 3.0:1)")
                         .arg(hex(b.edge), hex(b.around))
                         .arg(b.ratio, 0, 'f', 2));
    }
  }
  return out;
}

QImage grabInPlace(QWidget* page) {
  if (!page) return QImage();
  QWidget* top = page->window();
  QWidget* host = rootWindow(top);
  if (host == top) return top->grab().toImage().convertToFormat(QImage::Format_RGB32);
  QImage image = host->grab().toImage().convertToFormat(QImage::Format_RGB32);
  QPainter painter(&image);
  const auto place = [&](QWidget* w) {
    painter.drawPixmap(host->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))), w->grab());
  };
  // The other dialogs over the window first: this one is the top one.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != top && w != host && w->isVisible() && qobject_cast<QDialog*>(w) && rootWindow(w) == host) place(w);
  }
  place(top);
  return image;
}

QStringList checkDialogInPlace(QWidget* dialog, const QString& route) {
  QStringList out;
  if (!dialog || !dialog->isVisible()) return {route + QStringLiteral(": the dialog is not shown")};
  QWidget* top = dialog->window();
  QWidget* host = rootWindow(top);
  if (host == top) return out;
  const QImage image = grabInPlace(top);
  const QRect card(host->mapFromGlobal(top->mapToGlobal(QPoint(0, 0))), top->size());
  const QString name = nameOf(top);
  if (!host->rect().contains(card)) {
    out << failure(route, name, QStringLiteral("(dialog)"),
                   QStringLiteral("%1x%2 at %3,%4 reaches past its %5x%6 window")
                       .arg(card.width())
                       .arg(card.height())
                       .arg(card.x())
                       .arg(card.y())
                       .arg(host->width())
                       .arg(host->height()));
  }
  // The edge, side by side: a side that lies on the window's edge (a sheet
  // at the bottom) has no scrim beyond it.
  static const char* const kSides[] = {"top", "bottom", "left", "right"};
  const QRect inner = host->rect().adjusted(4, 4, -4, -4);
  const bool beyond[] = {card.top() > inner.top(), card.bottom() < inner.bottom(), card.left() > inner.left(),
                         card.right() < inner.right()};
  for (int side = 0; side < 4; ++side) {
    if (!beyond[side]) continue;
    const Boundary b = boundaryOf(image, card, 12, 1 << side);
    if (!b.around.isValid() || !b.edge.isValid()) continue;
    if (b.ratio + 1e-6 < 3.0) {
      out << failure(route, name, QStringLiteral("(dialog)"),
                     QStringLiteral("%1 edge %2 on the scrim %3 = %4:1 (needs 3.0:1)")
                         .arg(QString::fromLatin1(kSides[side]), hex(b.edge), hex(b.around))
                         .arg(b.ratio, 0, 'f', 2));
    }
  }
  // The page behind (and any dialog under this one): what of its texts
  // shows beside the dialog is dimmed below 3:1.
  QList<QWidget*> behind{host};
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != top && w != host && w->isVisible() && qobject_cast<QDialog*>(w) && rootWindow(w) == host) behind << w;
  }
  for (QWidget* under : behind) {
    const QPoint offset = host->mapFromGlobal(under->mapToGlobal(QPoint(0, 0)));
    for (QWidget* w : under->findChildren<QWidget*>()) {
      if (!w->isVisible() || w->window() != under) continue;
      QString what;
      if (auto* label = qobject_cast<QLabel*>(w)) {
        what = plain(label);
      } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        what = button->text().trimmed();
      } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        what = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
      } else if (qobject_cast<QAbstractItemView*>(w)) {
        what = QStringLiteral("(rows)");
      }
      if (what.trimmed().isEmpty()) continue;
      const QRect r = uncutRect(w).translated(offset) & image.rect();
      if (r.isEmpty() || card.contains(r)) continue;
      const Measure m = measure(image, r, {card});
      if (!m.text) continue;
      const double ratio = contrastRatio(*m.text, m.background);
      if (ratio > 3.0 + 1e-6) {
        out << failure(route, nameOf(w), what,
                       QStringLiteral("page text %1 on %2 = %3:1 beside the dialog (at most 3.0:1 under the scrim)")
                           .arg(hex(*m.text), hex(m.background))
                           .arg(ratio, 0, 'f', 2));
      }
    }
  }
  return out;
}

namespace {

void settleEvents() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The widget with the keyboard focus in the page's window (the one that
// gets it back when the window is activated, while another is active).
QWidget* focusIn(QWidget* top) {
  if (top->isActiveWindow()) return QApplication::focusWidget();
  return top->focusWidget();
}

bool inAppBar(const QWidget* w, const QWidget* page) {
  for (const QWidget* p = w; p && p != page; p = p->parentWidget()) {
    if (p->objectName() == QLatin1String("appBar")) return true;
  }
  return false;
}

bool isTabStop(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy(); }

// A field the user types into (the editor of a spin box is its box).
bool isTypingField(const QWidget* w) {
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) {
    return !edit->isReadOnly() && !qobject_cast<const QAbstractSpinBox*>(w->parentWidget()) &&
           !qobject_cast<const QComboBox*>(w->parentWidget());
  }
  if (auto* text = qobject_cast<const QPlainTextEdit*>(w)) return !text->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
  return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

// The part of the window the widget shows (window coordinates): empty when
// it is hidden, cut away by its ancestors, outside the window or fading.
QRect shownArea(const QWidget* w, const QWidget* top) {
  if (!w->isVisible() || w->window() != top) return {};
  for (const QWidget* p = w; p && p != top; p = p->parentWidget()) {
    const auto* fade = qobject_cast<const QGraphicsOpacityEffect*>(p->graphicsEffect());
    if (fade && fade->isEnabled() && fade->opacity() < 0.05) return {};
  }
  return uncutRect(w);
}

// The check's own rule for rows, whatever the widgets' order: two
// rectangles lie in one row when the vertical centre of either lies within
// the other's top and bottom, and so does every rectangle joined to a row by
// such a pair (the rows are the connected parts of that relation). Rows are
// read from the one whose top is highest, a row from its leading edge. The
// indices of `rects` in that order.
std::vector<std::size_t> readingSequence(const std::vector<QRect>& rects, bool rightToLeft) {
  const std::size_t n = rects.size();
  std::vector<std::size_t> row(n);
  for (std::size_t i = 0; i < n; ++i) row[i] = i;
  const auto rootOf = [&row](std::size_t i) {
    while (row[i] != i) i = row[i] = row[row[i]];
    return i;
  };
  // Twice the centre against twice the edges: no rounding.
  const auto centreWithin = [](const QRect& a, const QRect& b) {
    const int centre = 2 * a.y() + a.height();
    return centre >= 2 * b.y() && centre <= 2 * (b.y() + b.height());
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (centreWithin(rects[i], rects[j]) || centreWithin(rects[j], rects[i])) row[rootOf(i)] = rootOf(j);
    }
  }
  std::vector<int> rowTop(n, INT_MAX);
  for (std::size_t i = 0; i < n; ++i) rowTop[rootOf(i)] = std::min(rowTop[rootOf(i)], rects[i].y());
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const QRect& ra = rects[a];
    const QRect& rb = rects[b];
    const int topA = rowTop[rootOf(a)];
    const int topB = rowTop[rootOf(b)];
    if (topA != topB) return topA < topB;
    if (rootOf(a) != rootOf(b)) return rootOf(a) < rootOf(b);
    const int leadA = rightToLeft ? -(ra.x() + ra.width()) : ra.x();
    const int leadB = rightToLeft ? -(rb.x() + rb.width()) : rb.x();
    if (leadA != leadB) return leadA < leadB;
    return ra.y() < rb.y();
  });
  return order;
}

// Widgets in reading order (the rule above, on their places in the window).
void sortInReadingOrder(QList<QWidget*>& widgets, const QWidget* top) {
  std::vector<QRect> rects;
  for (const QWidget* w : widgets) rects.emplace_back(w->mapTo(top, QPoint(0, 0)), w->size());
  QList<QWidget*> sorted;
  for (std::size_t i : readingSequence(rects, top->layoutDirection() == Qt::RightToLeft)) sorted << widgets[i];
  widgets = sorted;
}

// What a focus indicator marks (window coordinates): the current row of an
// item view while it is shown, else the widget.
QRect markedArea(QWidget* w, const QWidget* top) {
  const QRect shown = shownArea(w, top);
  if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->currentIndex().isValid()) {
    QWidget* port = view->viewport();
    const QRect row = view->visualRect(view->currentIndex()) & port->rect();
    if (!row.isEmpty()) return QRect(port->mapTo(top, row.topLeft()), row.size()) & shown;
  }
  return shown;
}

// The length of the marked area's sides that are not cut off by a scroll
// area or the window: where a focus ring can show.
int outlineLength(QWidget* w, const QWidget* top, const QRect& marked) {
  QRect whole(w->mapTo(top, QPoint(0, 0)), w->size());
  if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->currentIndex().isValid()) {
    QWidget* port = view->viewport();
    const QRect row = view->visualRect(view->currentIndex());
    whole = QRect(port->mapTo(top, row.topLeft()), row.size());
  }
  int length = 0;
  if (marked.top() == whole.top()) length += marked.width();
  if (marked.bottom() == whole.bottom()) length += marked.width();
  if (marked.left() == whole.left()) length += marked.height();
  if (marked.right() == whole.right()) length += marked.height();
  return length;
}

// The pixels within 4 px around a marked area, as the window paints them.
struct FocusShot {
  QPointer<QWidget> widget;
  QRect marked;  // window coordinates
  QRect area;    // the grabbed part of the window
  QImage image;
};

FocusShot focusShot(QWidget* w, QWidget* top) {
  FocusShot shot;
  shot.widget = w;
  shot.marked = markedArea(w, top);
  if (shot.marked.isEmpty()) return shot;
  shot.area = shot.marked.adjusted(-4, -4, 4, 4) & top->rect();
  shot.image = top->grab(shot.area).toImage().convertToFormat(QImage::Format_RGB32);
  // A high-density screen grabs more pixels: compare them at window scale.
  if (shot.image.size() != shot.area.size()) shot.image = shot.image.scaled(shot.area.size());
  return shot;
}

// The pixels around `focused.widget` that changed by 3:1 once the focus
// moved away (`after`, the same widget grabbed again).
int changedPixels(const FocusShot& focused, const FocusShot& after) {
  if (focused.image.isNull() || after.image.isNull()) return 0;
  // The widget may have moved (a scroll area scrolled to the next stop):
  // compare its own surroundings.
  const QPoint shift = after.marked.topLeft() - focused.marked.topLeft();
  int changed = 0;
  for (int y = 0; y < focused.image.height(); ++y) {
    for (int x = 0; x < focused.image.width(); ++x) {
      const QPoint at = focused.area.topLeft() + QPoint(x, y);
      const QPoint there = at + shift - after.area.topLeft();
      if (!after.image.rect().contains(there)) continue;
      const QColor a = QColor::fromRgb(focused.image.pixel(x, y));
      const QColor b = QColor::fromRgb(after.image.pixel(there));
      if (contrastRatio(a, b) + 1e-6 >= 3.0) ++changed;
    }
  }
  return changed;
}

void pressTab(QWidget* top) {
  QWidget* target = QApplication::focusWidget();
  if (!target || target->window() != top) target = top;
  QTest::keyClick(target, Qt::Key_Tab);
  settleEvents();
}


// --- Tab order ---------------------------------------------------------------

// The pane a stop lies in: the nearest page stack (navigator) around it in
// its window, a pane of the two-pane layout or the window's page, else its
// window (a dialog is a pane of its own).
const QWidget* paneOf(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (p->isWindow() || p->inherits("zentrel::Navigator")) return p;
  }
  return w->window();
}

// Where a stop lies for the reader of its pane: from the pane down, the
// scroll areas holding it (outermost first) and then the stop itself, each
// with its rectangle in the content of the level above (the pane, or the
// scroll area's content: the same wherever the area is scrolled to).
struct ReadingPlace {
  QPointer<QWidget> widget;
  const QWidget* pane = nullptr;
  std::vector<std::pair<const QWidget*, QRect>> levels;
};

ReadingPlace readingPlace(QWidget* w) {
  ReadingPlace out;
  out.widget = w;
  out.pane = paneOf(w);
  std::vector<const QWidget*> things{w};
  for (const QWidget* p = w->parentWidget(); p && p != out.pane; p = p->parentWidget()) {
    if (qobject_cast<const QAbstractScrollArea*>(p)) things.push_back(p);
  }
  std::reverse(things.begin(), things.end());
  const QWidget* base = out.pane;
  for (const QWidget* thing : things) {
    out.levels.emplace_back(thing, QRect(thing->mapTo(base, QPoint(0, 0)), thing->size()));
    const QWidget* content = nullptr;
    if (auto* area = qobject_cast<const QScrollArea*>(thing)) content = area->widget();
    if (!content) {
      if (auto* area = qobject_cast<const QAbstractScrollArea*>(thing)) content = area->viewport();
    }
    base = content ? content : thing;
  }
  // A widget that is no descendant of the content it is listed under (an
  // area's corner widget) is placed by the area itself.
  for (std::size_t i = 1; i < out.levels.size(); ++i) {
    const QWidget* holder = out.levels[i - 1].first;
    if (!holder->isAncestorOf(out.levels[i].first)) {
      out.levels.resize(i);
      break;
    }
  }
  return out;
}

// The stops of one pane in reading order, level by level: the things of
// a level (scroll areas, stops) in the order of their rectangles, each
// scroll area's stops in its place. A stop that holds stops (an item view
// with widgets in its rows) is placed among them where its focus shows: an
// item view at its current row, any other before them.
void orderWithin(const std::vector<const ReadingPlace*>& places, std::size_t depth, bool rightToLeft,
                 std::vector<QWidget*>& out) {
  std::vector<const QWidget*> things;
  std::vector<QRect> rects;
  std::vector<std::vector<const ReadingPlace*>> members;
  for (const ReadingPlace* p : places) {
    const QWidget* thing = p->levels[depth].first;
    const auto at = std::find(things.begin(), things.end(), thing);
    if (at == things.end()) {
      things.push_back(thing);
      rects.push_back(p->levels[depth].second);
      members.push_back({p});
    } else {
      members[static_cast<std::size_t>(at - things.begin())].push_back(p);
    }
  }
  for (std::size_t i : readingSequence(rects, rightToLeft)) {
    // The thing itself as a stop (and a corner widget placed by it), and
    // the stops it holds.
    std::vector<const ReadingPlace*> selves;
    std::vector<const ReadingPlace*> inner;
    for (const ReadingPlace* p : members[i]) {
      (p->levels.size() == depth + 1 ? selves : inner).push_back(p);
    }
    auto* view = selves.empty() ? nullptr : qobject_cast<const QAbstractItemView*>(selves.front()->widget.data());
    if (view && !inner.empty() && view->currentIndex().isValid()) {
      // The view joins its inner stops' level at its current row.
      ReadingPlace atRow = *selves.front();
      atRow.levels.emplace_back(view, view->visualRect(view->currentIndex()));
      std::vector<const ReadingPlace*> level = inner;
      level.push_back(&atRow);
      for (std::size_t k = 1; k < selves.size(); ++k) out.push_back(selves[k]->widget.data());
      orderWithin(level, depth + 1, rightToLeft, out);
      continue;
    }
    for (const ReadingPlace* p : selves) out.push_back(p->widget.data());
    if (!inner.empty()) orderWithin(inner, depth + 1, rightToLeft, out);
  }
}

// Every stop of the round once, in reading order: the panes in the order of
// their places in the window, each pane's stops in order within it.
std::vector<QWidget*> readingOrderOf(const std::vector<ReadingPlace>& round) {
  std::vector<const QWidget*> panes;
  std::vector<std::vector<const ReadingPlace*>> stops;
  for (const ReadingPlace& p : round) {
    if (!p.widget) continue;
    const auto at = std::find(panes.begin(), panes.end(), p.pane);
    std::size_t index = static_cast<std::size_t>(at - panes.begin());
    if (at == panes.end()) {
      panes.push_back(p.pane);
      stops.emplace_back();
    }
    bool known = false;
    for (const ReadingPlace* q : stops[index]) known = known || q->widget == p.widget;
    if (!known) stops[index].push_back(&p);
  }
  std::vector<QRect> paneRects;
  for (const QWidget* pane : panes) {
    paneRects.emplace_back(pane->isWindow() ? QPoint(0, 0) : pane->mapTo(pane->window(), QPoint(0, 0)), pane->size());
  }
  const bool windowRightToLeft = !panes.empty() && panes.front()->window()->layoutDirection() == Qt::RightToLeft;
  std::vector<QWidget*> out;
  for (std::size_t i : readingSequence(paneRects, windowRightToLeft)) {
    orderWithin(stops[i], 0, panes[i]->layoutDirection() == Qt::RightToLeft, out);
  }
  return out;
}

QString paneName(const QWidget* pane) {
  if (!pane) return QStringLiteral("(none)");
  // A navigator is named by the page it shows.
  if (pane->inherits("zentrel::Navigator")) {
    for (const QWidget* page : pane->findChildren<QWidget*>()) {
      if (page->isVisible() && page->parentWidget() && qobject_cast<const QStackedWidget*>(page->parentWidget()) &&
          page->parentWidget()->parentWidget() == pane) {
        return QStringLiteral("pane ") + nameOf(page);
      }
    }
  }
  return QStringLiteral("pane ") + nameOf(pane);
}

// The round of Tab stops against their reading order: the whole round is
// compared with the order of its stops by the rule above (the panes in
// order, each from its first stop to its last, and after the last stop of
// the window its first again): each step must go on to the stop read next.
// A round that leaves a pane before its last stop and comes back to it is
// told as well. `round` ends with the stop it started from when `complete`.
QStringList checkTabOrder(const std::vector<ReadingPlace>& round, bool complete, const QString& route) {
  QStringList out;
  const std::size_t n = round.size();
  if (n < 2) return out;
  const std::size_t pairs = complete ? n : n - 1;
  const auto stopName = [&](std::size_t i) {
    return QStringLiteral("%1 (stop %2)").arg(round[i].widget ? nameOf(round[i].widget) : QStringLiteral("(gone)")).arg(i + 1);
  };
  // Where the round comes back into a pane it left before its last stop
  // (the pane it started in may be finished at its end).
  QHash<const QWidget*, std::size_t> left;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const QWidget* from = round[i].pane;
    const QWidget* to = round[i + 1].pane;
    if (from == to) continue;
    if (left.contains(to)) {
      const bool finishingStart = to == round.front().pane &&
                                  std::all_of(round.begin() + static_cast<std::ptrdiff_t>(i) + 1, round.end(),
                                              [to](const ReadingPlace& p) { return p.pane == to; });
      if (!finishingStart) {
        const std::size_t at = left.value(to);
        out << failure(route, round[at].widget ? nameOf(round[at].widget) : QStringLiteral("(gone)"),
                       QStringLiteral("(Tab order)"),
                       QStringLiteral("Tab leaves %1 from %2 before its last stop for %3; the round comes back to it at %4")
                           .arg(paneName(to), stopName(at), paneName(round[at + 1].pane), stopName(i + 1)));
      }
    }
    left.insert(from, i);
  }
  // The whole round against the reading order, as a cycle: the stop after
  // each one is the one read next (after the last, the first).
  const std::vector<QWidget*> order = readingOrderOf(round);
  const auto nameOrGone = [](const QWidget* w) { return w ? nameOf(w) : QStringLiteral("(gone)"); };
  QStringList wrong;
  std::size_t firstWrong = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    QWidget* from = round[i].widget;
    QWidget* to = round[(i + 1) % n].widget;
    if (!from || !to) continue;
    const auto at = std::find(order.begin(), order.end(), from);
    if (at == order.end()) continue;
    QWidget* next = std::next(at) == order.end() ? order.front() : *std::next(at);
    if (next == to) continue;
    if (wrong.isEmpty()) firstWrong = (i + 1) % n;
    wrong << QStringLiteral("%1 to %2 (read next: %3)").arg(stopName(i), stopName((i + 1) % n), nameOrGone(next));
  }
  if (!wrong.isEmpty()) {
    QStringList tabbed;
    for (std::size_t i = 0; i < n; ++i) tabbed << nameOrGone(round[i].widget);
    QStringList read;
    for (const QWidget* w : order) read << nameOf(w);
    out << failure(route, nameOrGone(round[firstWrong].widget), QStringLiteral("(Tab order)"),
                   QStringLiteral("Tab goes %1; Tab: %2; reading order: %3")
                       .arg(wrong.join(QStringLiteral(", ")), tabbed.join(QStringLiteral(", ")),
                            read.join(QStringLiteral(", "))));
  }
  return out;
}

}  // namespace

QStringList checkInitialFocus(QWidget* page, const QString& route) {
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  QWidget* focus = focusIn(top);
  const QString where = QStringLiteral("(initial focus)");
  if (!focus || focus == top || focus == page || shownArea(focus, top).isEmpty()) {
    return {failure(route, focus ? nameOf(focus) : QStringLiteral("(nothing)"), where,
                    QStringLiteral("the page opened with the keyboard focus on no control it shows"))};
  }
  if (!page->isWindow() && !page->isAncestorOf(focus)) {
    // A page opened in one pane by a click in another leaves the keyboard
    // with the control that was used; the focus must not be lost, though.
    if (isTabStop(focus)) return {};
    return {failure(route, nameOf(focus), where, QStringLiteral("the focus stayed outside the page on no Tab stop"))};
  }
  QList<QWidget*> fields;
  QList<QWidget*> stops;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isEnabled() || !isTabStop(w) || shownArea(w, top).isEmpty()) continue;
    if (isTypingField(w)) fields << w;
    if (!inAppBar(w, page)) stops << w;
  }
  sortInReadingOrder(fields, top);
  if (!fields.isEmpty()) {
    if (focus == fields.first()) return {};
    return {failure(route, nameOf(focus), where,
                    QStringLiteral("the focus is not on the first field %1").arg(nameOf(fields.first())))};
  }
  if (!isTabStop(focus)) {
    return {failure(route, nameOf(focus), where, QStringLiteral("the focus is on a widget that is no Tab stop"))};
  }
  if (!stops.isEmpty() && inAppBar(focus, page)) {
    return {failure(route, nameOf(focus), where,
                    QStringLiteral("the focus is in the app bar, not on the page's control %1").arg(nameOf(stops.first())))};
  }
  return {};
}

QStringList checkTabStops(QWidget* page, const QString& route, int maxStops) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  if (!top->isActiveWindow()) {
    top->activateWindow();
    QApplication::setActiveWindow(top);
    settleEvents();
  }
  const QPointer<QWidget> start = QApplication::focusWidget();
  // A stop is measured once the focus has moved on to a control whose mark
  // lies away from it (a neighbour's ring would change the same pixels).
  struct Pending {
    FocusShot focused;
    int stop;
    // The same place without any focus, for a control that scrolls out of
    // its place once the next one takes the focus.
    FocusShot unfocused;
  };
  std::vector<Pending> pending;
  int failures = 0;
  // The stop's surroundings without any focus; the focus comes back without
  // anything scrolling.
  const auto withoutFocus = [&](QWidget* w) {
    w->clearFocus();
    settleEvents();
    FocusShot shot = focusShot(w, top);
    w->setFocus(Qt::TabFocusReason);
    settleEvents();
    return shot;
  };
  const auto pendingStop = [&](QWidget* w, int stop) {
    Pending p{focusShot(w, top), stop, {}};
    // A field leaves no focus without side effects (it ends an edit).
    bool scrolled = false;
    for (QWidget* up = w->parentWidget(); up && up != top; up = up->parentWidget()) {
      scrolled = scrolled || qobject_cast<QAbstractScrollArea*>(up);
    }
    if (scrolled && !isField(w)) p.unfocused = withoutFocus(w);
    return p;
  };
  const auto measureStop = [&](const Pending& p) {
    // The only stop keeps the focus: it is measured against no focus at all.
    FocusShot away = QApplication::focusWidget() == p.focused.widget ? withoutFocus(p.focused.widget)
                                                                      : focusShot(p.focused.widget, top);
    if ((away.image.isNull() || away.marked.size() != p.focused.marked.size()) && !p.unfocused.image.isNull()) {
      away = p.unfocused;
    }
    const int needed = outlineLength(p.focused.widget, top, p.focused.marked) * 3 / 2;
    const int changed = changedPixels(p.focused, away);
    if (changed < needed) {
      ++failures;
      out << failure(route, nameOf(p.focused.widget), QStringLiteral("(Tab stop %1)").arg(p.stop),
                     QStringLiteral("its focus changes %1 pixels within 4 px around its %2x%3 by 3:1 (needs %4)")
                         .arg(changed)
                         .arg(p.focused.marked.width())
                         .arg(p.focused.marked.height())
                         .arg(needed));
    }
  };
  const auto resolve = [&](bool all) {
    QWidget* now = QApplication::focusWidget();
    QRegion band;
    if (now && now->window() == top) {
      const QRect marked = markedArea(now, top);
      band = QRegion(marked.adjusted(-3, -3, 3, 3)) - QRegion(marked.adjusted(3, 3, -3, -3));
    }
    for (auto it = pending.begin(); it != pending.end();) {
      const bool away = it->focused.widget != now && !band.intersects(it->focused.area);
      if (it->focused.widget && !it->focused.image.isNull() && (all || away)) measureStop(*it);
      if (!it->focused.widget || it->focused.image.isNull() || all || away) {
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  };
  // Tabs on until the pending stops are measured (a few stops at most).
  const auto finish = [&]() {
    for (int i = 0; i < 3 && !pending.empty(); ++i) {
      pressTab(top);
      resolve(false);
    }
    resolve(true);
  };
  // The first Tab puts the window into keyboard mode (a focus that a click
  // or the page gave shows its mark from then on); the start is measured
  // when the round comes back to it.
  pressTab(top);
  bool startMeasured = false;
  // The stops in the order Tab reaches them, with their places then.
  std::vector<ReadingPlace> round;
  for (int stop = 1; stop <= maxStops && failures < 12; ++stop) {
    const QPointer<QWidget> current = QApplication::focusWidget();
    resolve(false);
    if (!current) {
      out << failure(route, QStringLiteral("(nothing)"), QStringLiteral("(Tab stop %1)").arg(stop),
                     QStringLiteral("Tab left the keyboard focus nowhere"));
      break;
    }
    if (current->window() != top) {
      out << failure(route, nameOf(current), QStringLiteral("(Tab stop %1)").arg(stop),
                     QStringLiteral("Tab moved the focus out of the window"));
      break;
    }
    if (shownArea(current, top).isEmpty()) {
      out << failure(route, nameOf(current), QStringLiteral("(Tab stop %1)").arg(stop),
                     QStringLiteral("the focus is on a widget that is not shown within the window"));
      ++failures;
    } else {
      pending.push_back(pendingStop(current, stop));
    }
    round.push_back(readingPlace(current));
    if (current == start) {
      startMeasured = true;
      break;
    }
    pressTab(top);
    if (QApplication::focusWidget() == current) {
      // The only stop: measured against no focus at all.
      current->clearFocus();
      settleEvents();
      resolve(true);
      current->setFocus(Qt::TabFocusReason);
      settleEvents();
      return out;
    }
  }
  {
    // A start that is no stop of the chain: the round is the cycle Tab
    // runs in, from the first stop it reached twice.
    bool complete = startMeasured;
    for (std::size_t j = 1; j < round.size() && !complete; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (round[i].widget && round[i].widget == round[j].widget) {
          round = std::vector<ReadingPlace>(round.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                            round.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          complete = true;
          break;
        }
      }
    }
    out += checkTabOrder(round, complete, route);
  }
  if (!startMeasured && start && start->isVisible()) {
    start->setFocus(Qt::TabFocusReason);
    settleEvents();
    resolve(false);
    pending.push_back(pendingStop(start, 0));
  }
  finish();
  if (start && start->isVisible()) {
    start->setFocus(Qt::TabFocusReason);
    settleEvents();
  }
  return out;
}

QStringList checkPageLook(QWidget* page, const QString& route, Look look) {
  // One line per check; a check that applies to some looks only says so.
  QStringList out = checkContrast(page, route);
  out += checkNonTextContrast(page, route);
  if (page && page->isWindow()) out += checkDialogInPlace(page, route);
  if (look == Look::rightToLeft) out += checkLeadingEdge(page, route);
  return out;
}

QString writePageGrab(QWidget* page, const QString& root, Look look, const QString& layout, const QString& route) {
  if (!page) return QString();
  QString file = route;
  while (file.startsWith(QLatin1Char('/'))) file.remove(0, 1);
  file.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (file.isEmpty()) file = QStringLiteral("root");
  const QString dir = QDir(root).filePath(lookName(look) + QLatin1Char('/') + layout);
  if (!QDir().mkpath(dir)) return QString();
  const QString path = QDir(dir).filePath(file + QStringLiteral(".png"));
  return grabInPlace(page).save(path) ? path : QString();
}

}  // namespace zentrel::test

// --- Languages -----------------------------------------------------------------

namespace zentrel::test {

namespace {

// The marks that set or isolate a direction: not what the user reads.
bool isDirectionMark(char16_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString withoutMarks(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (!isDirectionMark(c.unicode())) out += c;
  }
  return out.trimmed();
}

// A button's text as shown: "&&" is a "&", a single "&" marks the mnemonic.
QString withoutMnemonic(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The item views' rows that are in sight.
QList<QModelIndex> visibleRows(QAbstractItemView* view) {
  QList<QModelIndex> rows;
  QWidget* port = view->viewport();
  if (!view->model() || !port->isVisible()) return rows;
  const QRect visible = port->visibleRegion().boundingRect();
  int y = visible.top();
  while (y <= visible.bottom() && rows.size() < 80) {
    const QModelIndex index = view->indexAt(QPoint(visible.center().x(), y));
    if (!index.isValid()) {
      y += 4;
      continue;
    }
    const QRect cell = view->visualRect(index);
    rows << index;
    y = std::max(y + 1, cell.bottom() + 1);
  }
  return rows;
}

// The texts of the rows: every role that holds a text.
QStringList rowTexts(const QModelIndex& index) {
  QStringList out;
  QList<int> roles{Qt::DisplayRole, Qt::ToolTipRole, Qt::StatusTipRole, Qt::AccessibleTextRole};
  for (int role = Qt::UserRole; role < Qt::UserRole + 64; ++role) roles << role;
  for (int role : roles) {
    const QVariant value = index.data(role);
    if (value.typeId() == QMetaType::QString) out << value.toString();
  }
  return out;
}

// Every text one widget shows, as it stands (marks removed later).
QStringList textsOf(QWidget* w) {
  QStringList out;
  if (auto* label = qobject_cast<QLabel*>(w)) out << plain(label);
  if (auto* button = qobject_cast<QAbstractButton*>(w)) out << withoutMnemonic(button->text());
  if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->text().isEmpty()) out << edit->placeholderText();
  if (auto* text = qobject_cast<QPlainTextEdit*>(w); text && text->toPlainText().isEmpty()) out << text->placeholderText();
  if (auto* rich = qobject_cast<QTextEdit*>(w); rich && rich->toPlainText().isEmpty()) out << rich->placeholderText();
  if (auto* tabs = qobject_cast<QTabBar*>(w)) {
    for (int i = 0; i < tabs->count(); ++i) out << withoutMnemonic(tabs->tabText(i)) << tabs->tabToolTip(i);
  }
  if (auto* combo = qobject_cast<QComboBox*>(w)) out << combo->currentText();
  if (auto* box = qobject_cast<QGroupBox*>(w)) out << withoutMnemonic(box->title());
  if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
    for (const QModelIndex& index : visibleRows(view)) out += rowTexts(index);
  }
  out << w->toolTip();
  if (w->isWindow()) out << w->windowTitle();
  // The actions a shown widget offers: a shown menu's items, a tool
  // button's action, the actions placed on a widget. A hidden menu is made
  // anew when it opens.
  const auto* menu = qobject_cast<QMenu*>(w);
  if (!menu || menu->isVisible()) {
    for (QAction* action : w->actions()) {
      if (!action->isVisible() || action->isSeparator()) continue;
      out << withoutMnemonic(action->text()) << action->toolTip();
    }
  }
  if (auto* tool = qobject_cast<QToolButton*>(w); tool && tool->defaultAction()) {
    out << withoutMnemonic(tool->defaultAction()->text()) << tool->defaultAction()->toolTip();
  }
  return out;
}

// Shown in the page's window (or a dialog of it), not clipped away.
bool inSight(const QWidget* w) {
  return w->isVisible() && !w->visibleRegion().isEmpty();
}

// The literal pieces of a message pattern with "{name}" arguments, as an
// anchored expression that takes any text for each argument.
std::optional<QRegularExpression> patternExpression(const QString& pattern) {
  static const QRegularExpression argument(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
  if (pattern.contains(QLatin1String(", plural,"))) return std::nullopt;
  QString expression = QStringLiteral("^");
  qsizetype at = 0;
  qsizetype literal = 0;
  auto it = argument.globalMatch(pattern);
  while (it.hasNext()) {
    const auto match = it.next();
    const QString piece = pattern.mid(at, match.capturedStart() - at);
    literal += piece.trimmed().size();
    expression += QRegularExpression::escape(piece) + QStringLiteral("(.+)");
    at = match.capturedEnd();
  }
  const QString tail = pattern.mid(at);
  literal += tail.trimmed().size();
  expression += QRegularExpression::escape(tail) + QStringLiteral("$");
  // A pattern that is mostly its arguments matches too much.
  if (literal < 4) return std::nullopt;
  return QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption);
}

struct CatalogIndex {
  // Old text -> the key whose text changes.
  QHash<QString, QString> stale;
  QList<std::pair<QRegularExpression, QString>> stalePatterns;
  // What the new catalog says: every fixed text and pattern.
  QSet<QString> current;
  QList<QRegularExpression> currentPatterns;

  CatalogIndex(const CatalogTexts& from, const CatalogTexts& to) {
    for (auto it = to.fixed.cbegin(); it != to.fixed.cend(); ++it) current.insert(withoutMarks(it.value()));
    for (auto it = to.patterns.cbegin(); it != to.patterns.cend(); ++it) {
      if (auto e = patternExpression(it.value())) currentPatterns << *e;
    }
    for (auto it = from.fixed.cbegin(); it != from.fixed.cend(); ++it) {
      const QString old = withoutMarks(it.value());
      if (old.isEmpty() || old == withoutMarks(to.fixed.value(it.key()))) continue;
      stale.insert(old, it.key());
    }
    for (auto it = from.patterns.cbegin(); it != from.patterns.cend(); ++it) {
      if (it.value() == to.patterns.value(it.key())) continue;
      if (auto e = patternExpression(it.value())) stalePatterns.emplace_back(*e, it.key());
    }
  }

  // A text of the new catalog (fixed, or a message with its arguments).
  bool isCurrent(const QString& text) const {
    if (current.contains(text)) return true;
    for (const QRegularExpression& now : currentPatterns) {
      if (now.match(text).hasMatch()) return true;
    }
    return false;
  }

  // The key of the old text the text still is, or an empty text.
  QString staleKey(const QString& text) const {
    if (current.contains(text)) return QString();
    if (auto it = stale.constFind(text); it != stale.cend()) return it.value();
    for (const auto& [expression, key] : stalePatterns) {
      if (!expression.match(text).hasMatch()) continue;
      for (const QRegularExpression& now : currentPatterns) {
        if (now.match(text).hasMatch()) return QString();
      }
      return key;
    }
    return QString();
  }
};

// Records the text runs a painter draws; draws nothing else.
class TextRunRecorder : public QPaintEngine {
 public:
  struct Run {
    QPointF at;  // baseline start, device coordinates
    qreal width;
    QString text;
  };

  TextRunRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    if (state.state() & QPaintEngine::DirtyTransform) _transform = state.transform();
  }
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    const QPointF start = _transform.map(p);
    const qreal end = _transform.map(QPointF(p.x() + item.width(), p.y())).x();
    runs.push_back(Run{start, end - start.x(), item.text()});
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawRects(const QRect*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawLines(const QLine*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawEllipse(const QRect&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawPoints(const QPoint*, int) override {}
  Type type() const override { return QPaintEngine::User; }

  std::vector<Run> runs;

 private:
  QTransform _transform;
};

// A paint device of the widget's size and resolution that only records text.
class TextRunDevice : public QPaintDevice {
 public:
  explicit TextRunDevice(const QWidget* like) : _size(like->size()), _dpiX(like->logicalDpiX()), _dpiY(like->logicalDpiY()) {}
  QPaintEngine* paintEngine() const override { return &_engine; }
  std::vector<TextRunRecorder::Run>& runs() { return _engine.runs; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return _size.width();
      case PdmHeight: return _size.height();
      case PdmWidthMM: return _size.width() * 254 / (10 * _dpiX);
      case PdmHeightMM: return _size.height() * 254 / (10 * _dpiY);
      case PdmNumColors: return INT_MAX;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmPhysicalDpiX: return _dpiX;
      case PdmDpiY:
      case PdmPhysicalDpiY: return _dpiY;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  QSize _size;
  int _dpiX;
  int _dpiY;
  mutable TextRunRecorder _engine;
};

// The lines a widget paints, each its runs read from left to right.
QStringList paintedLines(QWidget* w) {
  TextRunDevice device(w);
  {
    // As on the screen: the painter takes the widget's direction (a painter
    // on another device would start without one and read every text left
    // to right).
    QPainter painter(&device);
    painter.setLayoutDirection(w->layoutDirection());
    painter.setFont(w->font());
    w->render(&painter, QPoint(), QRegion(), QWidget::RenderFlags());
  }
  std::vector<TextRunRecorder::Run> runs = device.runs();
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    const int ay = static_cast<int>(std::lround(a.at.y())), by = static_cast<int>(std::lround(b.at.y()));
    return ay != by ? ay < by : a.at.x() < b.at.x();
  });
  QStringList lines;
  QString line;
  qreal lineY = 0;
  qreal lineEnd = 0;
  for (const auto& run : runs) {
    const bool joins = !line.isEmpty() && std::abs(run.at.y() - lineY) < 1.0 && run.at.x() <= lineEnd + 1.5 &&
                       run.at.x() >= lineEnd - 1.5;
    if (!joins && !line.isEmpty()) {
      lines << line;
      line.clear();
    }
    line += run.text;
    lineY = run.at.y();
    lineEnd = run.at.x() + run.width;
  }
  if (!line.isEmpty()) lines << line;
  return lines;
}

// What a painted line reads: no marks and no icon-font glyphs.
QString readable(const QString& text) {
  QString out;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (isDirectionMark(u) || (u >= 0xE000 && u <= 0xF8FF) || c.isSurrogate()) continue;
    out += c;
  }
  return out.trimmed();
}

// The same characters as a part of `text`, in any order.
bool sameCharactersAsPartOf(const QString& line, const QString& text) {
  const qsizetype n = line.size();
  if (n == 0 || n > text.size()) return false;
  QHash<char16_t, int> need;
  for (QChar c : line) ++need[c.unicode()];
  QHash<char16_t, int> window;
  for (qsizetype i = 0; i < text.size(); ++i) {
    ++window[text[i].unicode()];
    if (i >= n) {
      const char16_t out = text[i - n].unicode();
      if (--window[out] == 0) window.remove(out);
    }
    if (i >= n - 1 && window == need) return true;
  }
  return false;
}

}  // namespace

bool readsLeftToRight(const QString& text) {
  const QString t = withoutMarks(text);
  static const QRegularExpression address(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
  if (t.startsWith(u'/') || t.startsWith(QLatin1String("~/")) || address.match(t).hasMatch()) return true;
  bool leftToRight = false;
  for (QChar c : t) {
    switch (c.direction()) {
      case QChar::DirL: leftToRight = true; break;
      case QChar::DirR:
      case QChar::DirAL:
      // Arabic-Indic digits order themselves by their own rules.
      case QChar::DirAN: return false;
      default: break;
    }
  }
  return leftToRight;
}

QList<std::pair<QString, QString>> shownTexts(QWidget* page, const QStringList& fixedTextParts) {
  QList<std::pair<QString, QString>> out;
  if (!page) return out;
  QWidget* top = page->window();
  QList<QWidget*> widgets{top};
  widgets += top->findChildren<QWidget*>();
  const auto fixed = [&](const QWidget* w) {
    for (; w; w = w->parentWidget()) {
      for (const QString& part : fixedTextParts) {
        if (QRegularExpression::fromWildcard(part, Qt::CaseSensitive).match(w->objectName()).hasMatch()) return true;
      }
    }
    return false;
  };
  for (QWidget* w : widgets) {
    if (!inSight(w) || (w->window() != top && !qobject_cast<QMenu*>(w))) continue;
    if (!fixedTextParts.isEmpty() && fixed(w)) continue;
    for (const QString& text : textsOf(w)) {
      const QString shown = withoutMarks(text);
      if (!shown.isEmpty()) out.emplace_back(nameOf(w), shown);
    }
  }
  return out;
}

QSet<QString> textsNotFrom(QWidget* page, const CatalogTexts& catalog) {
  QSet<QString> out;
  const CatalogIndex index(catalog, catalog);
  for (const auto& [name, text] : shownTexts(page)) {
    if (!index.isCurrent(text)) out.insert(text);
  }
  return out;
}

QStringList checkLanguageChanged(QWidget* page, const QString& route, const CatalogTexts& from, const CatalogTexts& to,
                                 const QSet<QString>& userTexts, const QStringList& fixedTextParts) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  const CatalogIndex index(from, to);
  QSet<QString> reported;
  for (const auto& [name, text] : shownTexts(page, fixedTextParts)) {
    if (userTexts.contains(text)) continue;
    const QString key = index.staleKey(text);
    if (key.isEmpty() || reported.contains(name + text)) continue;
    reported.insert(name + text);
    const QString now = to.fixed.contains(key) ? to.fixed.value(key) : to.patterns.value(key);
    out << failure(route, name, text,
                   QStringLiteral("still the %1 text of %2 after the switch to %3 (\"%4\")")
                       .arg(from.locale, key, to.locale, now));
  }
  return out;
}

QStringList checkTextOrder(QWidget* page, const QString& route) {
  QStringList out;
  if (!page || !page->isVisible()) return {route + QStringLiteral(": the page is not shown")};
  QWidget* top = page->window();
  QList<QWidget*> widgets{top};
  widgets += top->findChildren<QWidget*>();
  for (QWidget* w : widgets) {
    if (!inSight(w) || w->window() != top) continue;
    QStringList texts;
    for (const QString& t : textsOf(w)) {
      const QString shown = readable(t);
      if (!shown.isEmpty()) texts << shown;
    }
    // An item view paints its rows on its viewport.
    QWidget* painted = w;
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) painted = view->viewport();
    if (texts.isEmpty()) continue;
    for (const QString& line : paintedLines(painted)) {
      const QString read = readable(line);
      if (read.size() < 2) continue;
      bool inOrder = false;
      for (const QString& t : texts) inOrder = inOrder || t.contains(read);
      if (inOrder) continue;
      for (const QString& t : texts) {
        if (!readsLeftToRight(t) || !sameCharactersAsPartOf(read, t)) continue;
        out << failure(route, nameOf(w), t, QStringLiteral("painted as \"%1\"").arg(read));
        break;
      }
    }
  }
  return out;
}

}  // namespace zentrel::test

// --- a dialog's default button -------------------------------------------------

namespace zentrel::test {

QStringList checkDialogDefault(QWidget* page, const QString& route) {
  auto* dialog = qobject_cast<QDialog*>(page);
  if (!dialog || !dialog->isVisible()) return {};
  QStringList out;
  const QString where = QStringLiteral("(default button)");
  QList<QPushButton*> buttons;
  QList<QPushButton*> defaults;
  for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
    if (b->window() != dialog || shownArea(b, dialog).isEmpty()) continue;
    buttons << b;
    if (b->isDefault()) defaults << b;
  }
  QPushButton* defaultButton = defaults.size() == 1 ? defaults.first() : nullptr;
  // A sheet of actions (flat rows, none of them an answer) has no default:
  // the keyboard is on an action, and Return presses that one.
  const bool actions = defaults.isEmpty() && !buttons.isEmpty() &&
                       std::all_of(buttons.begin(), buttons.end(), [](const QPushButton* b) { return b->isFlat(); });
  if (!buttons.isEmpty() && defaults.size() != 1 && !actions) {
    out << failure(route, nameOf(dialog), where, QStringLiteral("%1 of its %2 buttons are the default").arg(defaults.size()).arg(buttons.size()));
  }
  if (defaultButton) {
    // Drawn as the default: the same button as none looks different along
    // its edge.
    const QImage asDefault = defaultButton->grab().toImage().convertToFormat(QImage::Format_RGB32);
    defaultButton->setDefault(false);
    const QImage asOther = defaultButton->grab().toImage().convertToFormat(QImage::Format_RGB32);
    defaultButton->setDefault(true);
    int changed = 0;
    if (asDefault.size() == asOther.size()) {
      for (int y = 0; y < asDefault.height(); ++y) {
        for (int x = 0; x < asDefault.width(); ++x) {
          if (contrastRatio(QColor::fromRgb(asDefault.pixel(x, y)), QColor::fromRgb(asOther.pixel(x, y))) + 1e-6 >= 3.0) {
            ++changed;
          }
        }
      }
    }
    const int needed = defaultButton->width() + defaultButton->height();
    if (changed < needed) {
      out << failure(route, nameOf(defaultButton), where,
                     QStringLiteral("drawn as the default it changes %1 pixels by 3:1 (needs %2)").arg(changed).arg(needed));
    }
  }
  QWidget* focus = focusIn(dialog);
  if (!focus || focus == dialog || focus->window() != dialog || shownArea(focus, dialog).isEmpty()) {
    out << failure(route, focus ? nameOf(focus) : QStringLiteral("(nothing)"), where,
                   QStringLiteral("the dialog opened with the keyboard on no control it shows"));
    return out;
  }
  if (defaultButton && focus != defaultButton && !isTypingField(focus)) {
    out << failure(route, nameOf(focus), where,
                   QStringLiteral("the keyboard is there, not on the default button %1").arg(nameOf(defaultButton)));
  }
  if (!defaultButton && !qobject_cast<QAbstractButton*>(focus) && !isTypingField(focus)) {
    out << failure(route, nameOf(focus), where, QStringLiteral("the keyboard is on no option of the dialog"));
  }
  // The ring shows at once: the pixels around the control with the focus
  // and without it.
  const FocusShot focused = focusShot(focus, dialog);
  focus->clearFocus();
  settleEvents();
  const FocusShot away = focusShot(focus, dialog);
  focus->setFocus(Qt::OtherFocusReason);
  settleEvents();
  const int needed = outlineLength(focus, dialog, focused.marked) * 3 / 2;
  const int changed = changedPixels(focused, away);
  if (changed < needed) {
    out << failure(route, nameOf(focus), where,
                   QStringLiteral("its focus changes %1 pixels within 4 px around it by 3:1 (needs %2): no ring shows")
                       .arg(changed)
                       .arg(needed));
  }
  return out;
}

}  // namespace zentrel::test
