/*
 * Checks which providers a CloudStorageBloc builds on each platform, how it looks them up by id,
 * and how sign-ins carry over between registries. The fixture hands it factories that log their id
 * when called, so a test can compare the slots invoked with the providers that came out.
 * Registries built in one test have their own helpers but reach the same stored credentials, which
 * is how a sign-in made through one is found by another.
 */
#include <gtest/gtest.h>

#include "app/bloc/app_data.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "cloud_storage_test_support.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel::test {
namespace {

class RegistryTest : public CloudStoreFixture {
 protected:
  // Slots that make fake providers named after the slot and log each call.
  CloudStorageProviderFactories fakeSlots() {
    CloudStorageProviderFactories f;
    // Returns the factory for one id. The id is captured by value because this call has ended by
    // the time the registry runs the factory; the captured fixture has to outlive it.
    auto slot = [this](QString id) {
      return [this, id](std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env> slotEnv) {
        slotCalls << id;
        EXPECT_EQ(slotEnv, env);
        return std::make_shared<FakeCloudProvider>(std::move(helper), id);
      };
    };
    f.dropbox = slot("DropboxProvider");
    f.googleDrive = slot("GoogleDriveProvider");
    f.oneDrive = slot("OneDriveProvider");
    // This slot gets no Env, unlike the other three, so slot() cannot make it.
    f.webDav = [this](std::shared_ptr<CloudStorageHelper> helper) -> CloudStorageProviderPtr {
      slotCalls << "WebDavProvider";
      return std::make_shared<FakeCloudProvider>(std::move(helper), "WebDavProvider");
    };
    return f;
  }
  static QStringList ids(const CloudStorageBloc& bloc) {
    QStringList out;
    for (const auto& p : bloc.providers()) out << p->id();
    return out;
  }

  // Ids in call order. It grows with every registry built in a test.
  QStringList slotCalls;
};

TEST_F(RegistryTest, ProvidersOfThePlatformInOrder) {
  struct Case {
    const char* os;
    QStringList providers;
  };
  // All four slots are filled in each case, so a provider missing from a row was left out by the
  // platform: OneDrive on linux and windows.
  const Case cases[] = {
      {"linux", {"DropboxProvider", "GoogleDriveProvider", "WebDavProvider"}},
      {"windows", {"DropboxProvider", "GoogleDriveProvider", "WebDavProvider"}},
      {"macos", {"DropboxProvider", "GoogleDriveProvider", "OneDriveProvider", "WebDavProvider"}},
      {"android", {"DropboxProvider", "GoogleDriveProvider", "OneDriveProvider", "WebDavProvider"}},
  };
  for (const Case& c : cases) {
    ZentrelPlatform::Override os(ZentrelPlatform::withOperatingSystem(c.os));
    // Without this the windows pass would compare six logged ids, three of them from linux, with
    // its own three.
    slotCalls.clear();
    const CloudStorageBloc bloc(env, PathUtils::instance(), fakeSlots());
    EXPECT_EQ(ids(bloc), c.providers) << c.os;
    EXPECT_EQ(slotCalls, c.providers) << c.os << ": a slot left out is never called";
    for (const auto& p : bloc.providers()) {
      EXPECT_EQ(p->helper(), bloc.helper()) << "all providers share the registry's helper";
    }
  }
}

TEST_F(RegistryTest, EmptySlotsAddNothing) {
  CloudStorageProviderFactories f = fakeSlots();
  // An emptied slot has to be skipped, not called. OneDrive is absent from the expected list for
  // another reason: its slot is filled, but the platform the test runs as leaves it out.
  f.googleDrive = nullptr;
  const CloudStorageBloc bloc(env, PathUtils::instance(), f);
  EXPECT_EQ(ids(bloc), QStringList({"DropboxProvider", "WebDavProvider"}));
}

TEST_F(RegistryTest, ARecentFileOfAProviderMissingHereFails) {
  const CloudStorageBloc bloc(env, PathUtils::instance(), fakeSlots());
  EXPECT_EQ(bloc.providerById(QStringLiteral("OneDriveProvider")), nullptr);
  EXPECT_EQ(bloc.providerById(QStringLiteral("DropboxProvider"))->id(), "DropboxProvider");
  EXPECT_EQ(bloc.providerById(std::nullopt), nullptr);

  // Built outside the registry, this provider stands for the one that recorded the file on a
  // platform where OneDrive exists.
  auto elsewhere = std::make_shared<FakeCloudProvider>(PathUtils::instance(), "OneDriveProvider");
  CloudStorageFileInfo fileInfo;
  fileInfo.insert("id", QStringLiteral("item-1"));
  fileInfo.insert("name", QStringLiteral("db.kdbx"));
  fileInfo.insert("path", std::nullopt);
  const auto source = elsewhere->toFileSource(fileInfo, std::nullopt, QStringLiteral("u1"));
  const OpenedFile record = OpenedFile::fromFileSource(*source, QStringLiteral("db"));
  // The lookup by id answers null for an unknown provider; turning the record into a source has to
  // raise an error that names the id instead.
  EXPECT_EQ(errorOf<kdbx::StateError>([&] { record.toFileSource(bloc); }),
            "Invalid cloud storage provider id OneDriveProvider");
}

TEST_F(RegistryTest, ASignInThroughOneRegistryIsRestoredByAnother) {
  const CloudStorageBloc first(env, PathUtils::instance(), fakeSlots());
  auto webDav = std::dynamic_pointer_cast<FakeCloudProvider>(first.providerById(QStringLiteral("WebDavProvider")));
  ASSERT_TRUE(wait(webDav->startAuth(answerLogin("carol"))));

  const CloudStorageBloc second(env, PathUtils::instance(), fakeSlots());
  EXPECT_NE(second.helper(), first.helper());
  auto again = std::dynamic_pointer_cast<FakeCloudProvider>(second.providerById(QStringLiteral("WebDavProvider")));
  EXPECT_FALSE(again->isAuthenticated()) << "a new registry starts signed out";
  EXPECT_TRUE(wait(again->loadSavedAuth()));
  EXPECT_EQ(again->client()->account, "carol");
  // The account came from the stored credentials, without a new sign-in.
  EXPECT_FALSE(again->calls.contains("signIn"));
  auto dropbox = std::dynamic_pointer_cast<FakeCloudProvider>(second.providerById(QStringLiteral("DropboxProvider")));
  // The stored entry exists by now but has no member for Dropbox, so there is nothing to restore.
  EXPECT_FALSE(wait(dropbox->loadSavedAuth()));
}

TEST_F(RegistryTest, SavesStartedTogetherThroughTwoRegistriesKeepBoth) {
  // Slow writes make the two saves overlap. If each read the entry before the other had written
  // it, the later write would drop the earlier account.
  store->writeDelayMs = 30;
  const CloudStorageBloc first(env, PathUtils::instance(), fakeSlots());
  const CloudStorageBloc second(env, PathUtils::instance(), fakeSlots());
  auto a = first.providerById(QStringLiteral("DropboxProvider"));
  auto b = second.providerById(QStringLiteral("WebDavProvider"));
  int done = 0;
  // Provider and user are taken by value so that the coroutine owns them while suspended. The
  // counter is reached through the lambda object, which therefore has to live until both sign-ins
  // are done.
  auto signIn = [&done](CloudStorageProviderPtr p, QString user) -> QCoro::Task<void> {
    QCoro::Task<bool> signingIn = p->startAuth(answerLogin(user));
    co_await std::move(signingIn);
    ++done;
  };
  auto ta = signIn(a, "dan");
  auto tb = signIn(b, "erin");
  ASSERT_TRUE(waitUntil([&] { return done == 2; }));

  // A third registry has to read the store, so state held by the first two cannot hide a lost
  // member.
  const CloudStorageBloc third(env, PathUtils::instance(), fakeSlots());
  EXPECT_EQ(wait(third.providerById(QStringLiteral("DropboxProvider"))->loadCredentials()),
            FakeCloudProvider::credentialsFor("dan"));
  EXPECT_EQ(wait(third.providerById(QStringLiteral("WebDavProvider"))->loadCredentials()),
            FakeCloudProvider::credentialsFor("erin"));
}

}  // namespace
}  // namespace zentrel::test
