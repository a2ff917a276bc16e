#pragma once

// Screens reached through their route names that do not exist yet: each
// shows a plain page with the route's name.

#include <QString>
#include <QWidget>

#include <memory>

#include <QVariant>

#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"
// The start and unlock screens, reached through this header before they had
// their own.
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"

namespace zentrel {

class CloudStorageProvider;

// Browsing a cloud provider, route "/cloudStorage/selector/<provider id>".
// Until the browser exists it closes without a result (its "Close" button).
class CloudStorageSelector : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteNamePrefix = "/cloudStorage/selector/";
  CloudStorageSelector(std::shared_ptr<CloudStorageProvider> provider, QString routeName, QWidget* parent = nullptr);
  static RoutePtr route(std::shared_ptr<CloudStorageProvider> provider, QVariant config = {});
  const std::shared_ptr<CloudStorageProvider>& provider() const { return _provider; }

 private:
  std::shared_ptr<CloudStorageProvider> _provider;
};

}  // namespace zentrel
