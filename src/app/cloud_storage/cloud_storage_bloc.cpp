/*
 * Fills the provider list once, during construction, and later only searches it by id. The default
 * constructor delegates to the one taking factory slots, which hands each factory it calls the
 * same credential helper; the third constructor takes finished providers instead.
 */
#include "app/cloud_storage/cloud_storage_bloc.h"

#include "app/env/env.h"
#include "base/zentrel_platform.h"

namespace zentrel {

CloudStorageBloc::CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils)
    : CloudStorageBloc(std::move(env), pathUtils, CloudStorageProviderFactories::defaults()) {}

// The helper is built from _env because the parameter has been moved from by then, so _env must
// stay declared before _helper.
CloudStorageBloc::CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils,
                                   const CloudStorageProviderFactories& factories)
    : _env(std::move(env)), _pathUtils(pathUtils), _helper(std::make_shared<CloudStorageHelper>(_env, pathUtils)) {
  auto add = [this](CloudStorageProviderPtr provider) {
    // Keeps null out of the list; providerById dereferences each entry unchecked.
    if (provider) _providers.push_back(std::move(provider));
  };
  // Dropbox, Google Drive and OneDrive are made in this order; OneDrive only
  // where the platform can hand the OAuth redirect back to the application.
  if (factories.dropbox) add(factories.dropbox(_helper, _env));
  if (factories.googleDrive) add(factories.googleDrive(_helper, _env));
  // Elsewhere, such as on Windows, the factory is not even called.
  if (factories.oneDrive && oauthRedirectUriSupported()) add(factories.oneDrive(_helper, _env));
  if (factories.webDav) add(factories.webDav(_helper));
}

// No platform check applies here, and nulls are dropped: {a, null, b} becomes {a, b}.
CloudStorageBloc::CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils,
                                   std::vector<CloudStorageProviderPtr> providers)
    : _env(std::move(env)), _pathUtils(pathUtils), _helper(std::make_shared<CloudStorageHelper>(_env, pathUtils)) {
  for (auto& provider : providers) {
    if (provider) {
      _providers.push_back(std::move(provider));
    }
  }
}

bool CloudStorageBloc::oauthRedirectUriSupported() {
  return ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid() || ZentrelPlatform::isMacOS();
}

CloudStorageProviderPtr CloudStorageBloc::providerById(const std::optional<QString>& id) const {
  if (!id) {
    return nullptr;
  }
  for (const auto& provider : _providers) {
    // Case-sensitive; an empty id is compared like any other.
    if (provider->id() == *id) {
      return provider;
    }
  }
  return nullptr;
}

}  // namespace zentrel
