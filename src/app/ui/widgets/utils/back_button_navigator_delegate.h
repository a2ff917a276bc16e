#pragma once

// A nested navigator that takes the system back action first: while it lies
// in the outer navigator's topmost route, a back request pops its own top
// route when it has one to pop, and only otherwise reaches the outer
// navigator. Its routes live as long as this view.

#include <functional>
#include <memory>
#include <vector>

#include <QWidget>

#include "app/ui/navigation/navigator.h"

namespace zentrel {

class BackButtonNavigatorDelegate : public QWidget {
  Q_OBJECT
 public:
  using InitialRoutes = std::function<std::vector<RoutePtr>()>;

  // scope: what the nested routes' screens see (usually the outer scope).
  BackButtonNavigatorDelegate(std::shared_ptr<const Scope> scope, InitialRoutes initialRoutes,
                              std::vector<std::shared_ptr<NavigatorObserver>> observers = {},
                              QWidget* parent = nullptr);

  Navigator* navigator() const { return _navigator; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void attachToOuter();
  Navigator* _navigator;
  QPointer<Navigator> _outer;
};

}  // namespace zentrel
