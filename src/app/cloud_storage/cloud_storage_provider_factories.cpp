// The provider kinds of this build, one slot each. A slot left empty adds no
// provider to the registries.

#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/cloud_storage/dropbox/dropbox_provider.h"
#include "app/cloud_storage/google_drive/google_drive_provider.h"
#include "app/cloud_storage/onedrive/onedrive_provider.h"
#include "app/cloud_storage/webdav/webdav_provider.h"

namespace zentrel {

// Each slot receives a function, so no provider exists until the slot is called, and each call
// makes a new one. The caller's reference to the helper is moved on into the provider.
CloudStorageProviderFactories CloudStorageProviderFactories::defaults() {
  CloudStorageProviderFactories f;
  f.dropbox = [](std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env> env) -> CloudStorageProviderPtr {
    return std::make_shared<DropboxProvider>(std::move(helper), std::move(env));
  };
  // The environment parameter is left unnamed because this provider is built from the helper
  // alone; it stays in the signature so that the function still fits the slot.
  f.googleDrive = [](std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env>) -> CloudStorageProviderPtr {
    return std::make_shared<GoogleDriveProvider>(std::move(helper));
  };
  f.oneDrive = [](std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env> env) -> CloudStorageProviderPtr {
    return std::make_shared<OneDriveProvider>(std::move(helper), std::move(env));
  };
  f.webDav = [](std::shared_ptr<CloudStorageHelper> helper) -> CloudStorageProviderPtr {
    return std::make_shared<WebDavProvider>(std::move(helper));
  };
  return f;
}

}  // namespace zentrel
