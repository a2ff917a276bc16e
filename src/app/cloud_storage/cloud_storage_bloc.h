#pragma once

// The registry of the cloud storage providers of the running platform.

#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "app/cloud_storage/cloud_storage_provider.h"

namespace zentrel {

class Env;
class PathUtils;

class CloudStorageBloc {
 public:
  // Does no input or output. The providers are kept in the order given; screens
  // show them in that order.
  CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils,
                   std::vector<CloudStorageProviderPtr> providers = {});

  const std::shared_ptr<Env>& env() const { return _env; }
  PathUtils& pathUtils() const { return _pathUtils; }
  const std::vector<CloudStorageProviderPtr>& providers() const { return _providers; }

  // The first provider whose id equals the given one; none for none or an
  // unknown id. Never fails.
  CloudStorageProviderPtr providerById(const std::optional<QString>& id) const;

 private:
  std::shared_ptr<Env> _env;
  PathUtils& _pathUtils;
  std::vector<CloudStorageProviderPtr> _providers;
};

}  // namespace zentrel
