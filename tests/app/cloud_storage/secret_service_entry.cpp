// Runs only through tests/plugins/run_with_secret_service.sh (ctest entry
// app_cloud_storage_secret_service); run any other way, the test fails.

#include <cstdlib>

#include <QUuid>

#include <gtest/gtest.h>

#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/zentrel_platform.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "task_wait.h"

namespace zentrel::test {
namespace {

// Takes one entry through a real keyring: two members are saved, read, then removed one at a time.
// Each stage uses a new helper, so the values it reads must come from the keyring and not from
// state kept by the helper that wrote them.
TEST(CloudCredentialsSecretService, MembersStoredReadByANewHelperAndRemovedOneByOne) {
  // The null check comes first because building a std::string from a null pointer is undefined.
  const char* mode = std::getenv("ZENTREL_SECRET_SERVICE_TEST");
  ASSERT_TRUE(mode != nullptr && std::string(mode) == "keyring")
      << "run through tests/plugins/run_with_secret_service.sh";

  // A namespace of its own keeps the entry apart from anything else in the keyring.
  const QString ns = QStringLiteral("t") + QUuid::createUuid().toString(QUuid::Id128);
  PlatformInfo info = ZentrelPlatform::withOperatingSystem(QStringLiteral("linux"));
  info.environment.insert(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), ns);
  // Installed before the first helper is made, since the entry name takes its prefix from this
  // environment.
  ZentrelPlatform::Override os(info);
  auto store = std::make_shared<ChannelSecureStore>(std::make_shared<SecretServiceChannel>());
  SecureStore::Override storeOverride(store);
  const std::shared_ptr<Env> env = std::make_shared<Production>();

  auto first = std::make_shared<CloudStorageHelper>(env, PathUtils::instance());
  EXPECT_EQ(first->entryName(), ns + QStringLiteral("CloudProviderCreds"));
  EXPECT_EQ(wait(first->loadCredentials(QStringLiteral("WebDavProvider"))), std::nullopt);
  // The non-ASCII letter and the escaped quote must survive being stored as a JSON string inside
  // another JSON object.
  const QString webDav = QStringLiteral(R"({"baseUrl":"http://127.0.0.1:1/dav/","username":"ü","password":"p\"w"})");
  const QString dropbox = QStringLiteral(R"({"accessToken":"t","refreshToken":"r"})");
  wait(first->saveCredentials(QStringLiteral("WebDavProvider"), webDav));
  wait(first->saveCredentials(QStringLiteral("DropboxProvider"), dropbox));

  auto second = std::make_shared<CloudStorageHelper>(env, PathUtils::instance());
  EXPECT_EQ(wait(second->loadCredentials(QStringLiteral("WebDavProvider"))), std::optional<QString>(webDav));
  EXPECT_EQ(wait(second->loadCredentials(QStringLiteral("DropboxProvider"))), std::optional<QString>(dropbox));

  wait(second->removeCredentials(QStringLiteral("WebDavProvider")));
  auto third = std::make_shared<CloudStorageHelper>(env, PathUtils::instance());
  // The removed member reads as null while the other one is still there, so the removal rewrote
  // the entry instead of deleting it.
  EXPECT_EQ(wait(third->loadCredentials(QStringLiteral("WebDavProvider"))), std::nullopt);
  EXPECT_EQ(wait(third->loadCredentials(QStringLiteral("DropboxProvider"))), std::optional<QString>(dropbox));

  wait(third->removeCredentials(QStringLiteral("DropboxProvider")));
  // Read past the helper, because loadCredentials gives null both for a missing member and for a
  // missing entry.
  const SecureStoreFile raw = wait(store->getStorage(ns + QStringLiteral("CloudProviderCreds")));
  EXPECT_EQ(wait(raw.read()), std::nullopt) << "the last removal removes the entry";
}

}  // namespace
}  // namespace zentrel::test
