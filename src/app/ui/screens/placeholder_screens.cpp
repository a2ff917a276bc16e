#include "app/ui/screens/placeholder_screens.h"

#include <QLabel>
#include <QLayout>

namespace zentrel {

CredentialsScreen::CredentialsScreen(FileSourcePtr fileSource, QWidget* parent)
    : PlaceholderPage(QString::fromLatin1(kRouteName), parent), _fileSource(std::move(fileSource)) {
  if (_fileSource) {
    auto* label = new QLabel(_fileSource->displayPath(), this);
    label->setObjectName(QStringLiteral("filePath"));
    label->setAlignment(Qt::AlignCenter);
    layout()->addWidget(label);
  }
}

RoutePtr CredentialsScreen::route(FileSourcePtr fileSource) {
  return Route::page(QString::fromLatin1(kRouteName), [fileSource](const Scope&, QWidget* parent) {
    return new CredentialsScreen(fileSource, parent);
  });
}

SelectFileScreen::SelectFileScreen(QWidget* parent) : PlaceholderPage(QString::fromLatin1(kRouteName), parent) {}

RoutePtr SelectFileScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope&, QWidget* parent) { return new SelectFileScreen(parent); });
}

OnboardingScreen::OnboardingScreen(QWidget* parent) : PlaceholderPage(QString::fromLatin1(kRouteName), parent) {}

RoutePtr OnboardingScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope&, QWidget* parent) { return new OnboardingScreen(parent); });
}

}  // namespace zentrel
