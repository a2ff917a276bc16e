// The provider kinds of this build, one slot each. A slot left empty adds no
// provider to the registries.

#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/cloud_storage/google_drive/google_drive_provider.h"
#include "app/cloud_storage/webdav/webdav_provider.h"

namespace zentrel {

CloudStorageProviderFactories CloudStorageProviderFactories::defaults() {
  CloudStorageProviderFactories f;
  // f.dropbox: the Dropbox provider.
  f.googleDrive = [](std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env>) -> CloudStorageProviderPtr {
    return std::make_shared<GoogleDriveProvider>(std::move(helper));
  };
  // f.oneDrive: the OneDrive provider.
  f.webDav = [](std::shared_ptr<CloudStorageHelper> helper) -> CloudStorageProviderPtr {
    return std::make_shared<WebDavProvider>(std::move(helper));
  };
  return f;
}

}  // namespace zentrel
