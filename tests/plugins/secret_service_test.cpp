// Runs only through run_with_secret_service.sh (ctest entries
// plugins_secret_service and plugins_secret_service_no_bus); run any other
// way, every test fails.

#include <gtest/gtest.h>

#include <cstdlib>

#include <QUuid>

#include <qcoro/qcorotask.h>

#include "base/zentrel_platform.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::runTask;

namespace {

// Returns void because ASSERT_TRUE can only be used in such a function. The null test comes first,
// since a std::string must not be built from a null pointer.
void requireMode(const char* mode) {
  const char* actual = std::getenv("ZENTREL_SECRET_SERVICE_TEST");
  ASSERT_TRUE(actual != nullptr && std::string(actual) == mode)
      << "run through tests/plugins/run_with_secret_service.sh (mode " << mode << ")";
}

// A fresh name per call keeps the tests from meeting each other's entries, or leftovers of an
// earlier run in the same keyring.
QString uniqueName() { return QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The override is declared first, so it is in force before the store is built and until after it
// is gone. The store depends on it: off Linux the AppArmor probe would answer false without a
// call.
struct SecretServiceStore {
  ZentrelPlatform::Override linuxOs{ZentrelPlatform::withOperatingSystem("linux")};
  ChannelSecureStore store{std::make_shared<SecretServiceChannel>()};
};

}  // namespace

TEST(SecretService, WriteThenReadGivesTheTextBack) {
  requireMode("keyring");
  SecretServiceStore s;
  const SecureStoreFile file = runTask(s.store.getStorage(uniqueName()));
  runTask(file.write(QStringLiteral("ü€ text")));
  EXPECT_EQ(runTask(file.read()), std::optional<QString>(QStringLiteral("ü€ text")));

  // A write replaces the whole content; a new handle of the same name sees it.
  runTask(file.write(QStringLiteral("{\"a\":1}")));
  const SecureStoreFile again = runTask(s.store.getStorage(file.name()));
  EXPECT_EQ(runTask(again.read()), std::optional<QString>(QStringLiteral("{\"a\":1}")));
  // remove() answers true because there was an entry. The older handle then reads none as well, so
  // a handle does not keep the content it wrote.
  EXPECT_EQ(runTask(again.remove()), std::optional<bool>(true));
  EXPECT_EQ(runTask(file.read()), std::nullopt);
}

TEST(SecretService, EntriesAreKeptApartByName) {
  requireMode("keyring");
  SecretServiceStore s;
  const SecureStoreFile a = runTask(s.store.getStorage(uniqueName()));
  const SecureStoreFile b = runTask(s.store.getStorage(uniqueName()));
  runTask(a.write("first"));
  runTask(b.write("second"));
  EXPECT_EQ(runTask(a.read()), std::optional<QString>("first"));
  EXPECT_EQ(runTask(b.read()), std::optional<QString>("second"));
  runTask(a.remove());
  // Deleting a must leave b alone; b is removed at the end so that the keyring keeps nothing of
  // this test.
  EXPECT_EQ(runTask(b.read()), std::optional<QString>("second"));
  runTask(b.remove());
}

TEST(SecretService, AMissingEntryReadsAsNoneAndDeletesWithoutError) {
  requireMode("keyring");
  SecretServiceStore s;
  const SecureStoreFile file = runTask(s.store.getStorage(uniqueName()));
  EXPECT_EQ(runTask(file.read()), std::nullopt);
  // false says there was nothing to delete, which is not an error.
  EXPECT_EQ(runTask(file.remove()), std::optional<bool>(false));
}

TEST(SecretService, NoAuthenticationAndNoSandboxRefusal) {
  requireMode("keyring");
  SecretServiceStore s;
  EXPECT_EQ(runTask(s.store.canAuthenticate()), CanAuthenticateResponse::errorHwUnavailable);
  EXPECT_FALSE(runTask(s.store.linuxCheckAppArmorError()));
}

TEST(SecretServiceNoBus, EveryEntryOperationRaisesAClearError) {
  requireMode("no-bus");
  SecretServiceStore s;
  // Opening needs no bus; the entry operations do.
  const SecureStoreFile file = runTask(s.store.getStorage(uniqueName()));
  // Takes any callable, so the same checks serve read, write, delete and the probe. The base class
  // is caught and the subclass tested apart, so a PlatformException of the wrong kind is reported
  // with its text. Errors of other types escape and fail the test.
  auto expectServiceError = [](auto&& run) {
    try {
      run();
      ADD_FAILURE() << "no error without a session bus";
    } catch (const PlatformException& e) {
      // Told apart from a refusal or a locked keyring: there is no store.
      EXPECT_NE(dynamic_cast<const SecureStoreUnavailableException*>(&e), nullptr) << e.what();
      EXPECT_EQ(e.code(), "SecretServiceError");
      ASSERT_TRUE(e.message().has_value());
      EXPECT_FALSE(e.message()->isEmpty());
      EXPECT_TRUE(e.details().is_object());
      std::cout << "  error: " << e.what() << "\n";
    }
  };
  expectServiceError([&] { runTask(file.read()); });
  expectServiceError([&] { runTask(file.write("secret")); });
  expectServiceError([&] { runTask(file.remove()); });
  // The probe does not mistake a missing bus for "everything okay".
  expectServiceError([&] { runTask(s.store.linuxCheckAppArmorError()); });
}
