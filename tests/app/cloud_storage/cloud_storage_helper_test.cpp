/*
 * Checks how CloudStorageHelper keeps the credentials of several providers in one secure store
 * entry: a JSON object that maps each provider id to a string. A save or removal reads the whole
 * object, changes one member and stores the result, so the tests concentrate on unreadable text,
 * failing reads and writes, and two helpers working at once. The fake store can be told to delay
 * or fail, and the raw entry text is compared to see what was really kept.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cloud_storage_test_support.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel::test {
namespace {

using HelperTest = CloudStoreFixture;

TEST_F(HelperTest, EntryNameFollowsTheStorageNamespace) {
  struct Case {
    QHash<QString, QString> environment;
    QString name;
  };
  // The namespace is put in front of the name with no separator: "test" gives
  // "testCloudProviderCreds", and an unset variable gives the bare name.
  const Case cases[] = {
      {{}, "CloudProviderCreds"},
      {{{"ZENTREL_STORAGE_NAMESPACE", "test"}}, "testCloudProviderCreds"},
  };
  for (const Case& c : cases) {
    ZentrelPlatform::Override os(linuxWith(c.environment));
    // The store outlives each pass and collects names, so the exact comparison below needs an
    // empty list.
    store->requestedNames.clear();
    auto helper = newHelper();
    wait(helper->saveCredentials("P", "x"));
    EXPECT_EQ(store->requestedNames, QStringList({c.name}));
    EXPECT_TRUE(store->entries.contains(c.name));
    ASSERT_TRUE(store->lastOptions);
    EXPECT_EQ(store->lastOptions->authenticationValidityDurationSeconds, 10);
    EXPECT_FALSE(store->lastOptions->authenticationRequired);
  }
}

TEST_F(HelperTest, ProvidersShareOneCompactObject) {
  auto helper = newHelper();
  EXPECT_EQ(wait(helper->loadCredentials("DropboxProvider")), std::nullopt);
  // The value is itself JSON with an escaped quote, so storing it as a string escapes it a second
  // time: a\"b becomes a\\\"b in the entry.
  const QString dropbox = R"({"access_token":"a\"b","expires":1})";
  const QString webDav = R"({"url":"http://127.0.0.1/dav/","user":"ü"})";
  wait(helper->saveCredentials("DropboxProvider", dropbox));
  EXPECT_EQ(entry(), std::optional<QString>(QStringLiteral("{\"DropboxProvider\":") +
                                            QString::fromStdString(nlohmann::json(dropbox.toStdString()).dump()) +
                                            "}"));
  wait(helper->saveCredentials("WebDavProvider", webDav));

  // The ordered parser keeps members as they stand in the text, where the plain one would sort
  // them by key, so begin() is the provider saved first.
  const auto object = nlohmann::ordered_json::parse(entry()->toStdString());
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin().key(), "DropboxProvider");
  for (const auto& [key, value] : object.items()) {
    ASSERT_TRUE(value.is_string()) << key;
    // With exceptions turned off, a parse failure gives a discarded value, and the message can
    // name the provider.
    EXPECT_FALSE(nlohmann::json::parse(value.get<std::string>(), nullptr, false).is_discarded()) << key;
  }
  // Neither sample value contains a line break or a colon followed by a space, so finding one
  // would mean the object was written with formatting.
  EXPECT_FALSE(entry()->contains('\n'));
  EXPECT_FALSE(entry()->contains(": "));

  // A new helper (another registry) reads both back.
  auto other = newHelper();
  EXPECT_EQ(wait(other->loadCredentials("DropboxProvider")), std::optional<QString>(dropbox));
  EXPECT_EQ(wait(other->loadCredentials("WebDavProvider")), std::optional<QString>(webDav));
}

TEST_F(HelperTest, AnEntryThatIsNoObjectFailsToLoadAndTheNextSignInReplacesIt) {
  // An array, text that is not JSON, and a bare JSON string: the last is valid JSON but still not
  // an object.
  for (const QString bad : {"[]", "garbage", "\"text\""}) {
    ScopedLogCapture logs;
    setEntry(bad);
    auto helper = newHelper();
    EXPECT_THROW(wait(helper->loadCredentials("WebDavProvider")), kdbx::FormatException) << bad.toStdString();
    EXPECT_EQ(entry(), std::optional<QString>(bad));
    wait(helper->removeCredentials("WebDavProvider"));
    EXPECT_EQ(entry(), std::optional<QString>(bad)) << "a sign-out leaves what it cannot read";

    // Only a save may overwrite unreadable text, and it starts from an empty object.
    wait(helper->saveCredentials("WebDavProvider", "{}"));
    EXPECT_EQ(entry(), std::optional<QString>(R"({"WebDavProvider":"{}"})"));
    const auto records = logs.capture().recordsOf("zentrel.cloud_storage_helper");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
      EXPECT_EQ(r.level, LogLevel::WARNING);
      EXPECT_FALSE(r.message.contains(bad)) << "the stored text is never quoted";
    }
  }
}

// The damage stays with one member: the other provider still loads, and a save replaces the bad
// value in its old position without touching its neighbour.
TEST_F(HelperTest, AMemberOfTheWrongKindIsATypeErrorUntilReplaced) {
  setEntry(R"({"WebDavProvider":{"url":"x"},"DropboxProvider":"kept"})");
  auto helper = newHelper();
  EXPECT_THROW(wait(helper->loadCredentials("WebDavProvider")), kdbx::TypeError);
  EXPECT_EQ(wait(helper->loadCredentials("DropboxProvider")), std::optional<QString>("kept"));
  wait(helper->saveCredentials("WebDavProvider", "new"));
  EXPECT_EQ(entry(), std::optional<QString>(R"({"WebDavProvider":"new","DropboxProvider":"kept"})"));
}

TEST_F(HelperTest, OverlappingSavesOfTwoRegistriesKeepBothMembers) {
  // Unless the saves wait for each other, both read an empty store at about 20 ms and the later
  // write erases the other member. The helpers are separate objects, so the waiting has to work
  // across them.
  store->readDelayMs = 20;
  store->writeDelayMs = 40;
  auto first = newHelper();
  auto second = newHelper();
  bool firstDone = false;
  bool secondDone = false;
  // The id and helper are copied into the coroutine, but the flags belong to the test, which has
  // to wait for both before it returns.
  auto save = [](std::shared_ptr<CloudStorageHelper> h, QString id, bool* done) -> QCoro::Task<void> {
    QCoro::Task<void> saving = h->saveCredentials(id, id + "-secret");
    co_await std::move(saving);
    *done = true;
  };
  auto a = save(first, "DropboxProvider", &firstDone);
  auto b = save(second, "GoogleDriveProvider", &secondDone);
  ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }));

  const auto object = nlohmann::ordered_json::parse(entry()->toStdString());
  // A lost member reads as an empty string here, which fails the comparison instead of throwing.
  EXPECT_EQ(object.value("DropboxProvider", ""), "DropboxProvider-secret");
  EXPECT_EQ(object.value("GoogleDriveProvider", ""), "GoogleDriveProvider-secret");
}

// A read that fails says nothing about what is stored, unlike text that was read and is malformed.
// Treating it as empty would let a save wipe the "kept" member, so saving and removing both give
// up before they write.
TEST_F(HelperTest, AFailedReadNeverLeadsToAWrite) {
  setEntry(R"({"DropboxProvider":"kept"})");
  auto helper = newHelper();
  store->failReads = true;
  EXPECT_THROW(wait(helper->loadCredentials("DropboxProvider")), SecureStoreException);
  EXPECT_THROW(wait(helper->saveCredentials("WebDavProvider", "x")), SecureStoreException);
  EXPECT_THROW(wait(helper->removeCredentials("DropboxProvider")), SecureStoreException);
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(store->removes, 0);
  EXPECT_EQ(entry(), std::optional<QString>(R"({"DropboxProvider":"kept"})"));
}

// On this platform a failed read looks like being signed out when loading, but a save still sees
// the error, so the stored member survives.
TEST_F(HelperTest, OnWindowsAFailedReadLoadsAsNothingButStillBlocksWrites) {
  ZentrelPlatform::Override windows(ZentrelPlatform::withOperatingSystem("windows"));
  setEntry(R"({"DropboxProvider":"kept"})");
  auto helper = newHelper();
  store->failReads = true;
  EXPECT_EQ(wait(helper->loadCredentials("DropboxProvider")), std::nullopt);
  EXPECT_THROW(wait(helper->saveCredentials("WebDavProvider", "x")), SecureStoreException);
  EXPECT_EQ(entry(), std::optional<QString>(R"({"DropboxProvider":"kept"})"));
}

// The old entry may not be cleared ahead of the write, or a failure would lose every provider's
// sign-in.
TEST_F(HelperTest, AFailedWriteKeepsThePreviousEntry) {
  setEntry(R"({"DropboxProvider":"kept"})");
  auto helper = newHelper();
  store->failWrites = true;
  EXPECT_THROW(wait(helper->saveCredentials("WebDavProvider", "x")), SecureStoreException);
  EXPECT_EQ(entry(), std::optional<QString>(R"({"DropboxProvider":"kept"})"));
}

TEST_F(HelperTest, RemovingAMemberKeepsTheOthersAndTheLastRemovesTheEntry) {
  auto helper = newHelper();
  wait(helper->saveCredentials("A", "1"));
  wait(helper->saveCredentials("B", "2"));
  // Removing an id that is not there is no error and changes nothing.
  wait(helper->removeCredentials("Missing"));
  EXPECT_EQ(entry(), std::optional<QString>(R"({"A":"1","B":"2"})"));
  wait(helper->removeCredentials("A"));
  EXPECT_EQ(entry(), std::optional<QString>(R"({"B":"2"})"));
  wait(helper->removeCredentials("B"));
  EXPECT_EQ(entry(), std::nullopt);
  // Removing "A" rewrote the object; just the last member's removal deletes the entry, rather than
  // leaving an empty object behind.
  EXPECT_EQ(store->removes, 1);
}

}  // namespace
}  // namespace zentrel::test
