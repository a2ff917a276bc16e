// The provider kinds of this build, one slot each. A slot left empty adds no
// provider to the registries.

#include "app/cloud_storage/cloud_storage_bloc.h"

namespace zentrel {

CloudStorageProviderFactories CloudStorageProviderFactories::defaults() {
  CloudStorageProviderFactories f;
  // f.dropbox: the Dropbox provider.
  // f.googleDrive: the Google Drive provider.
  // f.oneDrive: the OneDrive provider.
  // f.webDav: the WebDAV provider.
  return f;
}

}  // namespace zentrel
