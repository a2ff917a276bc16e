#include "app/ui/widgets/dialog_frame.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QLayout>
#include <QList>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWheelEvent>

#include "app/theme.h"
#include "app/ui/widgets/dialog_keys.h"

namespace zentrel {

namespace {

const char* kScrimName = "dialogScrim";
const char* kStackName = "dialogStack";
const char* kPresentedProperty = "zentrelDialogCard";

// The window a dialog stands over: the first window up its chain of
// parents that belongs to no other.
QWidget* hostOf(const QWidget* dialog) {
  QWidget* parent = dialog->parentWidget();
  QWidget* host = parent ? parent->window() : nullptr;
  while (host && host->parentWidget()) host = host->parentWidget()->window();
  return host;
}

QPainterPath cardPath(const QRect& rect) {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), DialogFrame::kRadius, DialogFrame::kRadius);
  return path;
}

// The dialogs open over one window, in the order they opened: the scrim
// covers the window while there is one, and each dialog below the top one
// is dimmed by a scrim of its own.
class DialogStack : public QObject {
 public:
  explicit DialogStack(QWidget* host) : QObject(host), _host(host) {
    setObjectName(QString::fromLatin1(kStackName));
    host->installEventFilter(this);
  }

  static DialogStack* of(QWidget* host) {
    // Made here only, so the name tells it.
    auto* stack = host->findChild<QObject*>(QString::fromLatin1(kStackName), Qt::FindDirectChildrenOnly);
    return stack ? static_cast<DialogStack*>(stack) : new DialogStack(host);
  }

  void opened(QDialog* dialog) {
    // A dialog deleted while shown sends no hide: the stack looks again.
    connect(dialog, &QObject::destroyed, this, &DialogStack::updateSoon, Qt::UniqueConnection);
    _open.removeAll(dialog);
    _open.append(dialog);
    update();
  }
  void closed(QDialog* dialog) {
    _open.removeAll(dialog);
    update();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The window changed its size: every card finds its place anew.
    if (watched == _host && event->type() == QEvent::Resize) {
      for (const QPointer<QDialog>& d : _open) {
        if (d) QCoreApplication::postEvent(d, new QEvent(QEvent::LayoutRequest));
      }
    }
    // The window under an open dialog became active (a click on its scrim
    // that the platform or a window manager answers by activating it, the
    // window shown after its dialog, the user coming back from another
    // program): the keyboard goes back to the dialog, which blocks the
    // window's own controls anyway.
    if (watched == _host && event->type() == QEvent::WindowActivate) handBackSoon();
    return false;
  }

 private:
  // The dialog that has the say over the window: the topmost modal one
  // that stands over it (the toolkit's file dialog opened from one of ours
  // too), else the last of ours.
  QWidget* topDialog() const {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible() && modal != _host && hostOf(modal) == _host) return modal;
    for (auto it = _open.crbegin(); it != _open.crend(); ++it) {
      if (*it && (*it)->isVisible()) return it->data();
    }
    return nullptr;
  }

  void handBackSoon() {
    if (_open.isEmpty()) return;
    QTimer::singleShot(0, this, [this]() {
      if (!_host->isActiveWindow() || QApplication::activePopupWidget()) return;
      QWidget* top = topDialog();
      if (top && top->isEnabled() && !top->isActiveWindow()) top->activateWindow();
    });
  }

  void updateSoon() {
    QTimer::singleShot(0, this, [this]() { update(); });
  }

  void update() {
    _open.removeAll(nullptr);
    QWidget* scrim = DialogFrame::scrimOver(_host);
    if (!_open.isEmpty() && !scrim) scrim = new DialogScrim(_host, false);
    if (scrim) {
      scrim->setVisible(!_open.isEmpty());
      if (!_open.isEmpty()) scrim->raise();
    }
    for (int i = 0; i < _open.size(); ++i) {
      QDialog* d = _open[i];
      const bool below = i + 1 < _open.size();
      QWidget* own = DialogFrame::scrimOver(d);
      if (below && !own) own = new DialogScrim(d, true);
      if (own) {
        own->setVisible(below);
        if (below) own->raise();
      }
    }
  }

  QWidget* _host;
  QList<QPointer<QDialog>> _open;
};

// The card of one dialog: its frame, its place and its painting.
class DialogCard : public QObject {
 public:
  DialogCard(QDialog* dialog, QWidget* host, bool centred)
      : QObject(dialog), _dialog(dialog), _host(host), _place(centred) {
    // What the dialog asked for before it was shown stays the least it gets
    // (as far as the window has room).
    if (dialog->testAttribute(Qt::WA_Resized)) _requested = dialog->size();
    dialog->installEventFilter(this);
    // A scroll area that fits its content tells the dialog when the content
    // grows (a message under a field), so that the card grows with it.
    for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
      if (scroll->sizeAdjustPolicy() == QAbstractScrollArea::AdjustToContents && scroll->widget()) {
        scroll->widget()->installEventFilter(this);
      }
    }
    // In place before it shows, so that it opens where it stays.
    if (_place) place();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _dialog) {
      if (event->type() == QEvent::LayoutRequest && _dialog) {
        for (QScrollArea* scroll : _dialog->findChildren<QScrollArea*>()) {
          if (scroll->widget() == watched) scroll->updateGeometry();
        }
      }
      return false;
    }
    switch (event->type()) {
      case QEvent::Show:
        DialogStack::of(_host)->opened(_dialog);
        if (_place) place();
        refreshBackdropSoon();
        break;
      case QEvent::Hide: DialogStack::of(_host)->closed(_dialog); break;
      case QEvent::LayoutRequest:
        // The content changed (a message appeared): size and centre it anew
        // once the layout has taken the change.
        if (_place && !_placing) {
          _placing = true;
          QTimer::singleShot(0, this, [this]() {
            _placing = false;
            place();
          });
        }
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::PaletteChange: refreshBackdropSoon(); break;
      case QEvent::Paint: paint(); break;
      default: break;
    }
    return false;
  }

 private:
  void place() {
    if (!_dialog) return;
    const QSize room = (_host->size() - QSize(2 * DialogFrame::kMargin, 2 * DialogFrame::kMargin))
                           .expandedTo(QSize(160, 120));
    // A minimum of the content's own gives way to the window's room (what
    // cannot fit then scrolls where the dialog has a scroll area).
    if (_dialog->minimumWidth() > room.width() || _dialog->minimumHeight() > room.height()) {
      _dialog->setMinimumSize(_dialog->minimumSize().boundedTo(room));
    }
    if (QLayout* layout = _dialog->layout()) layout->activate();
    QSize size = _dialog->sizeHint().expandedTo(_dialog->minimumSizeHint());
    if (_requested.isValid()) size = size.expandedTo(_requested);
    // A scroll area keeps the size its content had when it was first laid
    // out: the card grows by what its content now lacks, and keeps what it
    // grew by while the content needs it (a later placing alike).
    if (_dialog->isVisible()) {
      std::optional<int> lacking;
      for (QScrollArea* scroll : _dialog->findChildren<QScrollArea*>()) {
        QWidget* content = scroll->widget();
        if (!content || !scroll->isVisible() || !scroll->widgetResizable()) continue;
        const int width = scroll->viewport()->width();
        const int needed = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        lacking = std::max(lacking.value_or(needed - scroll->viewport()->height()), needed - scroll->viewport()->height());
      }
      if (lacking) size.setHeight(std::max(size.height(), _dialog->height() + *lacking));
    }
    size = size.boundedTo(room);
    if (QLayout* layout = _dialog->layout(); layout && layout->hasHeightForWidth()) {
      size.setHeight(std::min(room.height(), std::max(size.height(), layout->totalHeightForWidth(size.width()))));
    }
    size = size.expandedTo(_dialog->minimumSize()).boundedTo(_dialog->maximumSize());
    const QPoint origin =
        _host->mapToGlobal(QPoint((_host->width() - size.width()) / 2, (_host->height() - size.height()) / 2));
    const QRect geometry(origin, size);
    if (_dialog->geometry() != geometry) _dialog->setGeometry(geometry);
  }

  // The corners show the window behind the card: taken from the window's
  // own painting (with its scrim) once the card stands still.
  void refreshBackdropSoon() {
    _backdrop = QPixmap();
    if (_refreshing) return;
    _refreshing = true;
    QTimer::singleShot(0, this, [this]() {
      _refreshing = false;
      if (!_dialog || !_dialog->isVisible() || !_host->isVisible()) return;
      const QRect under(_host->mapFromGlobal(_dialog->mapToGlobal(QPoint(0, 0))), _dialog->size());
      _backdrop = _host->grab(under);
      _dialog->update();
    });
  }

  void paint() {
    QPainter painter(_dialog);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect rect = _dialog->rect();
    if (!_backdrop.isNull() && _backdrop.size() == rect.size() * _backdrop.devicePixelRatio()) {
      painter.drawPixmap(0, 0, _backdrop);
    } else {
      // Until the window's painting is at hand: its background, dimmed.
      painter.fillRect(rect, colorOver(themeColor(ThemeColor::scrim), _host->palette().color(QPalette::Window)));
    }
    const QPainterPath path = cardPath(rect);
    painter.fillPath(path, _dialog->palette().color(QPalette::Window));
    painter.setPen(QPen(themeColor(ThemeColor::dialogOutline), 1));
    painter.drawPath(path);
  }

  QPointer<QDialog> _dialog;
  QWidget* _host;
  bool _place;
  QSize _requested;
  QPixmap _backdrop;
  bool _placing = false;
  bool _refreshing = false;
};

}  // namespace

DialogScrim::DialogScrim(QWidget* over, bool rounded) : QWidget(over), _rounded(rounded) {
  setObjectName(QString::fromLatin1(kScrimName));
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(over->rect());
  over->installEventFilter(this);
}

bool DialogScrim::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void DialogScrim::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor scrim = themeColor(ThemeColor::scrim);
  if (_rounded) {
    // Over the whole card, its outline included (the card's path is drawn
    // half a pixel inside).
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), DialogFrame::kRadius, DialogFrame::kRadius);
    painter.fillPath(path, scrim);
  } else {
    painter.fillRect(rect(), scrim);
  }
}

// What the scrim covers takes no pointer input while a dialog is open.
void DialogScrim::mousePressEvent(QMouseEvent* event) { event->accept(); }
void DialogScrim::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void DialogScrim::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void DialogScrim::wheelEvent(QWheelEvent* event) { event->accept(); }

QWidget* DialogFrame::scrimOver(QWidget* window) {
  if (!window) return nullptr;
  return window->findChild<QWidget*>(QString::fromLatin1(kScrimName), Qt::FindDirectChildrenOnly);
}

void DialogFrame::present(QDialog* dialog) {
  DialogKeys::prepare(dialog);
  if (!dialog || dialog->property(kPresentedProperty).toBool()) return;
  QWidget* host = hostOf(dialog);
  if (!host || dialog->testAttribute(Qt::WA_TranslucentBackground)) return;
  dialog->setProperty(kPresentedProperty, true);
  const bool sheet = dialog->windowFlags().testFlag(Qt::FramelessWindowHint);
  if (!sheet) dialog->setWindowFlag(Qt::FramelessWindowHint, true);
  // The card's own surface, behind every part of the dialog that fills its
  // background (scroll areas, panels); its layout keeps off the outline.
  setThemeColor(dialog, ThemeColor::card, {QPalette::Window});
  const QMargins margins = dialog->contentsMargins();
  dialog->setContentsMargins(std::max(margins.left(), 1), std::max(margins.top(), 1), std::max(margins.right(), 1),
                             std::max(margins.bottom(), 1));
  new DialogCard(dialog, host, !sheet);
}

}  // namespace zentrel
