/*
 * Lays out a screen's top bar as one row and keeps its back arrow in step with the navigator
 * around it. The constructor and each show look up that navigator, subscribe to its route changes
 * and work out anew whether the arrow is visible; a click goes back through whichever navigator
 * holds the bar at that moment. Leading and overflow buttons are created on first use and reused
 * afterwards. The arrow's icon is handled apart, by an event filter that lives as long as its
 * button.
 */
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/back_arrow.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/popup_menu.h"

namespace zentrel {
namespace {

// Keeps the back arrow pointing against the reading direction: left, and
// right in right-to-left languages where it stands at the right.
class BackArrowDirection : public QObject {
 public:
  // The button is both parent and watched object, so the filter is deleted with it and nobody has
  // to keep or remove it.
  explicit BackArrowDirection(QToolButton* button) : QObject(button), _button(button) {
    apply();
    button->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _button && event->type() == QEvent::LayoutDirectionChange) apply();
    return false;
  }

 private:
  void apply() {
    constexpr IconGlyph kArrowRight{IconGlyph::Style::solid, 0xF061};
    _button->setIcon(_button->isRightToLeft() ? IconFont::icon(kArrowRight) : IconFont::icon(AppIcon::back));
  }
  QToolButton* _button;
};

}  // namespace

void showBackArrow(QToolButton* button) {
  if (button) new BackArrowDirection(button);
}

AppBar::AppBar(const QString& title, QWidget* parent) : QWidget(parent), _layout(new QHBoxLayout(this)) {
  setObjectName(QStringLiteral("appBar"));
  _layout->setContentsMargins(4, 4, 4, 4);
  _back = new QToolButton(this);
  _back->setObjectName(QStringLiteral("appBarBack"));
  showBackArrow(_back);
  _back->setAutoRaise(true);
  _back->setToolTip(QStringLiteral("Back"));
  _back->setAccessibleName(QStringLiteral("Back"));
  connect(_back, &QToolButton::clicked, this, [this]() {
    if (Navigator* own = Navigator::maybeOf(this)) own->back();
  });
  // Long titles end in "…" with the whole title as tool tip.
  _title = new ElidedLabel(title, this);
  _title->setObjectName(QStringLiteral("appBarTitle"));
  QFont f = _title->font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  f.setWeight(QFont::DemiBold);
  _title->setFont(f);
  // Ignored lets the row shrink the title below its size hint, so a long title is elided instead
  // of widening the bar.
  _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _actions = new QWidget(this);
  auto* actionsLayout = new QHBoxLayout(_actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  _layout->addWidget(_back);
  _layout->addWidget(_title, 1);
  _layout->addWidget(_actions);
  _back->setVisible(false);
  watchNavigators();
  updateBackButton();
}

void AppBar::setTitle(const QString& title) { _title->setFullText(title); }

QString AppBar::title() const { return _title->fullText(); }

QToolButton* AppBar::addAction(QAction* action) {
  auto* button = new QToolButton(_actions);
  button->setDefaultAction(action);
  button->setAutoRaise(true);
  // The style is chosen once, from the icon the action has now: an icon set on the action later
  // does not change it.
  button->setToolButtonStyle(action->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
  if (!action->objectName().isEmpty()) button->setObjectName(action->objectName());
  _actions->layout()->addWidget(button);
  return button;
}

QToolButton* AppBar::setOverflowMenu(QMenu* menu) {
  if (!_overflow) {
    _overflow = new QToolButton(this);
    _overflow->setObjectName(QStringLiteral("appBarOverflowMenu"));
    _overflow->setIcon(IconFont::icon(AppIcon::overflowMenu));
    _overflow->setAutoRaise(true);
    _overflow->setPopupMode(QToolButton::InstantPopup);
    _overflow->setToolTip(QStringLiteral("More"));
    _layout->addWidget(_overflow);
  }
  _overflow->setMenu(menu);
  placeMenuOf(_overflow);
  return _overflow;
}

QToolButton* AppBar::setLeadingAction(QAction* action) {
  if (!_leading) {
    _leading = new QToolButton(this);
    _leading->setAutoRaise(true);
    // Index 0 puts it before the back arrow, which updateBackButton then hides for as long as a
    // leading button exists.
    _layout->insertWidget(0, _leading);
  }
  _leading->setDefaultAction(action);
  _leading->setToolButtonStyle(Qt::ToolButtonIconOnly);
  if (!action->objectName().isEmpty()) _leading->setObjectName(action->objectName());
  updateBackButton();
  return _leading;
}

void AppBar::watchNavigators() {
  Navigator* n = Navigator::maybeOf(this);
  if (!n) return;
  // This runs on every show, and a second connection to the same navigator would run the update
  // twice for each change. Entries of deleted navigators have become null and match nothing.
  for (const auto& w : _watched) {
    if (w == n) return;
  }
  _watched.emplace_back(n);
  connect(n, &Navigator::routesChanged, this, &AppBar::updateBackButton);
}

void AppBar::updateBackButton() {
  Navigator* own = Navigator::maybeOf(this);
  Route* route = own ? own->routeOf(this) : nullptr;
  // A non-null route implies a non-null navigator, so the order of the conditions guards the call
  // to canLeave.
  _back->setVisible(!_leading && route && own->canLeave(route));
}

void AppBar::showEvent(QShowEvent* event) {
  // The constructor may run before the bar has its place under a navigator, so the lookup is
  // repeated here.
  watchNavigators();
  updateBackButton();
  QWidget::showEvent(event);
}

}  // namespace zentrel
