#pragma once

// Reports screen views to usage analytics: a push reports the pushed route, a
// replacement the new route, a pop the route that becomes visible; removals
// are not reported.

#include <memory>

#include <QString>

#include "app/ui/navigation/navigator.h"

namespace zentrel {

class Analytics;

class AnalyticsNavigatorObserver : public NavigatorObserver {
 public:
  explicit AnalyticsNavigatorObserver(std::shared_ptr<Analytics> analytics) : _analytics(std::move(analytics)) {}

  void didPush(Route* route, Route* previousRoute) override;
  void didPop(Route* route, Route* previousRoute) override;
  void didReplace(Route* newRoute, Route* oldRoute) override;

  // The route's name, else its type; "null" for none.
  static QString screenName(const Route* route);

 private:
  void report(const Route* route);
  std::shared_ptr<Analytics> _analytics;
};

}  // namespace zentrel
