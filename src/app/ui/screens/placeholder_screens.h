#pragma once

// The first screens the root view opens, reached through their route
// names. Until their own screens exist they show a plain page with the
// route's name (and, for the unlock screen, the file it is for).

#include <QString>
#include <QWidget>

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
};

// First-run page, route "/onboarding".
class OnboardingScreen : public PlaceholderPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/onboarding";
  explicit OnboardingScreen(QWidget* parent = nullptr);
  static RoutePtr route();
};

}  // namespace zentrel
