#pragma once

// The screens a benchmark of the application's window looks at: the main
// scaffold on top of the window's navigator, its password list and the entry
// page in its detail pane. `App` is the benchmark's own record of the
// application; it has a `navigator`.

#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/password_list/password_list.h"

namespace bench_screens {

template <class App>
zentrel::MainAppScaffold* scaffoldOf(App& app) {
  auto* route = app.navigator->currentRoute();
  return route ? qobject_cast<zentrel::MainAppScaffold*>(route->widget()) : nullptr;
}

template <class App>
zentrel::PasswordListContent* listOf(App& app) {
  auto* scaffold = scaffoldOf(app);
  auto* list = scaffold ? scaffold->template findChild<zentrel::PasswordList*>() : nullptr;
  return list ? list->content() : nullptr;
}

template <class App>
zentrel::EntryDetailsScreen* detailsOf(App& app) {
  auto* scaffold = scaffoldOf(app);
  auto* tablet = scaffold ? scaffold->tabletScaffold() : nullptr;
  auto* route = tablet ? tablet->detailNavigator()->currentRoute() : nullptr;
  return route ? qobject_cast<zentrel::EntryDetailsScreen*>(route->widget()) : nullptr;
}

}  // namespace bench_screens
