/*
 * Fills itself with a navigator of its own and registers that as a back handler with the navigator
 * around it. The constructor sets up the nested navigator and then tries to attach. Each show
 * tries again, since the view may have been built before it was placed under an outer navigator.
 */
#include "app/ui/widgets/utils/back_button_navigator_delegate.h"

#include <QVBoxLayout>

namespace zentrel {

BackButtonNavigatorDelegate::BackButtonNavigatorDelegate(std::shared_ptr<const Scope> scope,
                                                         InitialRoutes initialRoutes,
                                                         std::vector<std::shared_ptr<NavigatorObserver>> observers,
                                                         QWidget* parent)
    : QWidget(parent), _navigator(new Navigator(std::move(scope), this)) {
  setObjectName(QStringLiteral("backButtonNavigatorDelegate"));
  _navigator->setHandlesSystemBack(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_navigator);
  // Observers go in before the initial routes, so they are already in place when those are set.
  for (auto& o : observers) _navigator->addObserver(std::move(o));
  if (initialRoutes) _navigator->setInitialRoutes(initialRoutes());
  attachToOuter();
}

void BackButtonNavigatorDelegate::attachToOuter() {
  Navigator* outer = Navigator::maybeOf(parentWidget());
  // Showing again under the same outer navigator ends here, so its handler is not added twice.
  if (!outer || outer == _outer) return;
  _outer = outer;
  // The handler may outlive the nested navigator; the QPointer is then null and both functions
  // answer false.
  QPointer<Navigator> nested = _navigator;
  outer->addBackHandler(this, Navigator::BackHandler{
                                  [nested]() { return nested && nested->canHandleBack(); },
                                  [nested]() {
                                    if (!nested || !nested->canHandleBack()) return false;
                                    return nested->maybePop();
                                  },
                              });
}

void BackButtonNavigatorDelegate::showEvent(QShowEvent* event) {
  attachToOuter();
  QWidget::showEvent(event);
}

}  // namespace zentrel
