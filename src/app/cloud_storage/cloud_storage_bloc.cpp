#include "app/cloud_storage/cloud_storage_bloc.h"

namespace zentrel {

CloudStorageBloc::CloudStorageBloc(std::shared_ptr<Env> env, PathUtils& pathUtils,
                                   std::vector<CloudStorageProviderPtr> providers)
    : _env(std::move(env)), _pathUtils(pathUtils) {
  for (auto& provider : providers) {
    if (provider) {
      _providers.push_back(std::move(provider));
    }
  }
}

CloudStorageProviderPtr CloudStorageBloc::providerById(const std::optional<QString>& id) const {
  if (!id) {
    return nullptr;
  }
  for (const auto& provider : _providers) {
    if (provider->id() == *id) {
      return provider;
    }
  }
  return nullptr;
}

}  // namespace zentrel
