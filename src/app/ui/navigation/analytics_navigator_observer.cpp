/*
 * Each navigator callback picks one route and passes it to report, which does nothing without an
 * analytics object. A null route is not skipped: it is sent as a screen view named "null".
 */
#include "app/ui/navigation/analytics_navigator_observer.h"

#include "app/bloc/analytics.h"

namespace zentrel {

QString AnalyticsNavigatorObserver::screenName(const Route* route) {
  if (!route) return QStringLiteral("null");
  if (!route->name().isEmpty()) return route->name();
  return route->typeName();
}

void AnalyticsNavigatorObserver::report(const Route* route) {
  if (_analytics) _analytics->trackScreen(screenName(route));
}

void AnalyticsNavigatorObserver::didPush(Route* route, Route*) { report(route); }
void AnalyticsNavigatorObserver::didPop(Route*, Route* previousRoute) { report(previousRoute); }
void AnalyticsNavigatorObserver::didReplace(Route* newRoute, Route*) { report(newRoute); }

}  // namespace zentrel
