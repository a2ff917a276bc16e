// Runs only through tests/plugins/run_with_secret_service.sh (ctest entry
// app_mailbox_secret_service); run any other way, the test fails.

#include <cstdlib>

#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/env/env.h"
#include "base/zentrel_platform.h"
#include "fake_mailbox_service.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "task_wait.h"

namespace zentrel::test {
namespace {

// Takes a token through the Secret Service and back: one bloc registers and saves it, a second
// loads it, and a raw read of the entry shows the stored JSON before and after clearing.
TEST(MailboxTokenSecretService, TokenSavedByOneBlocIsLoadedByANewOne) {
  const char* mode = std::getenv("ZENTREL_SECRET_SERVICE_TEST");
  ASSERT_TRUE(mode != nullptr && std::string(mode) == "keyring")
      << "run through tests/plugins/run_with_secret_service.sh";

  // A namespace of its own keeps the entry apart from anything else in the keyring.
  const QString ns = QStringLiteral("t") + QUuid::createUuid().toString(QUuid::Id128);
  PlatformInfo info = ZentrelPlatform::withOperatingSystem(QStringLiteral("linux"));
  info.environment.insert(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), ns);
  // Both overrides are declared before the blocs and so outlive them.
  ZentrelPlatform::Override os(info);
  auto store = std::make_shared<ChannelSecureStore>(std::make_shared<SecretServiceChannel>());
  SecureStore::Override storeOverride(store);

  FakeMailboxService service;
  ASSERT_TRUE(service.listen());
  // Fixes the token the service hands out next; the raw entry below is compared with this T1.
  service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("T1"));
  const QString uri = service.baseUri().toString();
  const FeatureFlags flags([&](FeatureFlagsBuilder& b) {
    b.setZentrelCloud(true);
    b.setZentrelCloudUri(uri);
  });

  auto first = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(), flags);
  wait(first->authenticate(QStringLiteral("a@b.example")));
  EXPECT_EQ(first->tokenStatus(), TokenStatus::created);
  first->dispose();

  // Shares only the flags with the first bloc, which is disposed by now, so its token has to come
  // from the store.
  auto second = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(), flags);
  // The load runs from the event loop, so the status is polled.
  EXPECT_TRUE(waitUntil([&] { return second->tokenStatus() == TokenStatus::created; }));

  // The entry's name is the namespace followed directly by ZentrelCloud.
  const SecureStoreFile raw = wait(store->getStorage(ns + QStringLiteral("ZentrelCloud")));
  EXPECT_EQ(wait(raw.read()), std::optional<QString>(QStringLiteral(R"({"authToken":"T1","isConfirmed":false})")));
  // Clearing has to remove the entry itself: nullopt means gone, not blank. It also leaves nothing
  // of this run in the keyring.
  wait(second->clearToken());
  EXPECT_EQ(wait(raw.read()), std::nullopt);
  second->dispose();
}

}  // namespace
}  // namespace zentrel::test
