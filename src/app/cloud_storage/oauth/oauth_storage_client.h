#pragma once

// The OAuth client as the authenticated client a storage provider holds:
// closing it releases the client's connections and keeps a renewal that is
// still running from handing out its new tokens.

#include <memory>
#include <utility>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/oauth/oauth_client.h"

namespace zentrel {

class OAuthStorageClient : public CloudStorageClient {
 public:
  explicit OAuthStorageClient(std::shared_ptr<OAuthClient> client) : _client(std::move(client)) {}

  const std::shared_ptr<OAuthClient>& oauth() const { return _client; }
  void close() override {
    if (_client) _client->close();
  }

 private:
  std::shared_ptr<OAuthClient> _client;
};

}  // namespace zentrel
