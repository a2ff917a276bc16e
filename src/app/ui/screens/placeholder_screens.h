#pragma once

// The first screens the root view opens, reached through their route
// names. Until their own screens exist they show a plain page with the
// route's name (and, for the unlock screen, the file it is for).

#include <QString>
#include <QWidget>

#include <memory>

#include <QVariant>

#include "app/bloc/kdbx/file_source.h"
#include "app/ui/navigation/navigator.h"

namespace zentrel {

// Unlock screen of one file source, route "/credentials".
class CredentialsScreen : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/credentials";
  CredentialsScreen(FileSourcePtr fileSource, QWidget* parent = nullptr);
  static RoutePtr route(FileSourcePtr fileSource);
  const FileSourcePtr& fileSource() const { return _fileSource; }

 private:
  FileSourcePtr _fileSource;
};

// File selection, route "/selectFile" (the named route "/open" shows it too).
class SelectFileScreen : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/selectFile";
  explicit SelectFileScreen(QWidget* parent = nullptr);
  static RoutePtr route();
  // Replaces the whole stack of the context's navigator with this screen.
  static void navigate(const QWidget* context);
};

class CloudStorageProvider;

// The main scaffold of the open databases, route "/main".
class MainAppScaffold : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/main";
  explicit MainAppScaffold(QWidget* parent = nullptr);
  static RoutePtr route();
};

// Managing one open database, route "/manageFile"; no result.
class ManageFileScreen : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/manageFile";
  ManageFileScreen(FileSourcePtr fileSource, QWidget* parent = nullptr);
  static RoutePtr route(FileSourcePtr fileSource);
  const FileSourcePtr& fileSource() const { return _fileSource; }

 private:
  FileSourcePtr _fileSource;
};

// The preferences, route "/preferences"; no result.
class PreferencesScreen : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/preferences";
  explicit PreferencesScreen(QWidget* parent = nullptr);
  static RoutePtr route();
};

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
