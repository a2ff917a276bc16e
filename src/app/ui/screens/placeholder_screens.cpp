/*
 * Builds the cloud storage page, a placeholder with a Close button that pops its own route, and
 * the route that creates it.
 */
#include "app/ui/screens/placeholder_screens.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "app/cloud_storage/cloud_storage_provider.h"

namespace zentrel {

CloudStorageSelector::CloudStorageSelector(std::shared_ptr<CloudStorageProvider> provider, QString routeName,
                                           QWidget* parent)
    : PlaceholderPage(routeName, parent), _provider(std::move(provider)) {
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeSelector"));
  layout()->addWidget(close);
  connect(close, &QPushButton::clicked, this, [this]() {
    if (Navigator* nav = Navigator::maybeOf(this)) nav->popRouteOf(this, QVariant());
  });
}

RoutePtr CloudStorageSelector::route(std::shared_ptr<CloudStorageProvider> provider, QVariant config) {
  // The provider's id completes the route name; without a provider the name is the prefix alone.
  const QString name = QString::fromLatin1(kRouteNamePrefix) + (provider ? provider->id() : QString());
  // The builder holds a shared pointer, so the provider lives at least as long as the route can
  // still build its page.
  return Route::page(name, [provider, name](const Scope&, QWidget* parent) {
    return new CloudStorageSelector(provider, name, parent);
  }, std::move(config));
}

}  // namespace zentrel
