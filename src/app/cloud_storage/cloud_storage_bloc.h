#pragma once

// The registry of the cloud storage providers of the running platform, built
// in a fixed order from one factory slot per provider kind. Every registry
// makes its own credential helper; all of them share the one credential
// entry.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/cloud_storage/cloud_storage_provider.h"

namespace zentrel {

class Env;
class PathUtils;

// One slot per provider kind; an empty slot (or one that yields null) adds
// no provider.
struct CloudStorageProviderFactories {
  using WithEnv = std::function<CloudStorageProviderPtr(std::shared_ptr<CloudStorageHelper>, std::shared_ptr<Env>)>;
  using HelperOnly = std::function<CloudStorageProviderPtr(std::shared_ptr<CloudStorageHelper>)>;

  WithEnv dropbox;
  WithEnv googleDrive;
  WithEnv oneDrive;  // only where the platform supports the OAuth redirect
  HelperOnly webDav;

  // The providers this build has (cloud_storage_provider_factories.cpp).
  static CloudStorageProviderFactories defaults();
};

class CloudStorageBloc {
 public:
  // The providers of the running platform from the default slots: Dropbox,
  // Google Drive, OneDrive (iOS, Android and macOS only), WebDAV. Does no
  // input or output.
  CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils);
  CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils, const CloudStorageProviderFactories& factories);
  // Exactly the providers given, in order (tests).
  CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils, std::vector<CloudStorageProviderPtr> providers);

  const std::shared_ptr<Env>& env() const { return _env; }
  PathUtils& pathUtils() const { return _pathUtils; }
  const std::shared_ptr<CloudStorageHelper>& helper() const { return _helper; }
  const std::vector<CloudStorageProviderPtr>& providers() const { return _providers; }

  // The first provider whose id equals the given one; none for none or an
  // unknown id. Never fails.
  CloudStorageProviderPtr providerById(const std::optional<QString>& id) const;

  // Whether the platform supports the OAuth redirect (iOS, Android, macOS).
  static bool oauthRedirectUriSupported();

 private:
  std::shared_ptr<Env> _env;
  PathUtils& _pathUtils;
  std::shared_ptr<CloudStorageHelper> _helper;
  std::vector<CloudStorageProviderPtr> _providers;
};

}  // namespace zentrel
