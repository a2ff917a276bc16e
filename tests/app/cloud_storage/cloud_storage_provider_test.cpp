/*
 * Checks the cloud storage value types first, then the sign-in life cycle of a provider, against
 * an in-memory secure store. A prompt callback answers startAuth, the provider takes a client from
 * the answer and its credentials go into one stored entry shared by all provider ids. Remote
 * operations on a provider that holds no client restore one from that entry or fail with
 * LoadFileException. Tests on restoring therefore seed, clear or overwrite the entry directly and
 * then look at the client, the recorded calls and the store's write and remove counters.
 */
#include <gtest/gtest.h>

#include "cloud_storage_test_support.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel::test {
namespace {

// A null id leaves the key out altogether, while name and path are inserted even when null. The
// round trip below compares whole maps, so toSimpleFileInfo has to give the same keys with the
// same null values.
CloudStorageFileInfo info(std::optional<QString> id, std::optional<QString> name = std::nullopt,
                          std::optional<QString> path = std::nullopt) {
  CloudStorageFileInfo i;
  if (id) i.insert(QStringLiteral("id"), id);
  i.insert(QStringLiteral("name"), name);
  i.insert(QStringLiteral("path"), path);
  return i;
}

// Exposes the OAuth prompt of the base.
class OAuthProbe : public FakeCloudProvider {
 public:
  using FakeCloudProvider::FakeCloudProvider;
  QCoro::Task<std::optional<QString>> askCode(PromptUserCallback prompt) {
    return oAuthTokenPrompt(std::move(prompt), QStringLiteral("http://127.0.0.1/authorize?x=1"));
  }
};

TEST(CloudStorageEntityTest, DisplayPathNameAndEntityFromFileInfo) {
  struct Case {
    CloudStorageFileInfo fileInfo;
    QString displayPath;
    QString displayName;
  };
  // The display path falls back from path to name to id. The display name prefers the name, then
  // the last segment of the path, then the id: with no name, "/a/b/db.kdbx" shows as "db.kdbx".
  const Case cases[] = {
      {info("id-1"), "id-1", "id-1"},
      {info("id-1", "Name.kdbx"), "Name.kdbx", "Name.kdbx"},
      {info("id-1", "Name.kdbx", "/x/Name.kdbx"), "/x/Name.kdbx", "Name.kdbx"},
      {info("id-1", std::nullopt, "/a/b/db.kdbx"), "/a/b/db.kdbx", "db.kdbx"},
  };
  FakeCloudProvider provider(PathUtils::instance());
  for (const Case& c : cases) {
    EXPECT_EQ(provider.displayPath(c.fileInfo), c.displayPath);
    EXPECT_EQ(provider.displayNameFromPath(c.fileInfo), c.displayName);
    const CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(c.fileInfo);
    EXPECT_EQ(entity.type(), CloudStorageEntityType::file) << "the type is not stored";
    EXPECT_EQ(entity.toSimpleFileInfo(), c.fileInfo);
  }
  // The id is the one required field. displayPath fails with the same text as the conversion, so a
  // map without an id is refused there too instead of showing its name or path.
  const CloudStorageFileInfo noId = info(std::nullopt, "n", "/p");
  const QString expected = "Tried to construct CloudStorageEntity with a null for field id.";
  EXPECT_EQ(errorOf<kdbx::ArgumentError>([&] { CloudStorageEntity::fromSimpleFileInfo(noId); }), expected);
  EXPECT_EQ(errorOf<kdbx::ArgumentError>([&] { provider.displayPath(noId); }), expected);
}

TEST(CloudStorageEntityTest, ValuesCompareByAllFields) {
  const CloudStorageEntity a("1", CloudStorageEntityType::file, "a", "/a");
  EXPECT_EQ(a, CloudStorageEntity("1", CloudStorageEntityType::file, "a", "/a"));
  EXPECT_NE(a, CloudStorageEntity("1", CloudStorageEntityType::directory, "a", "/a"));
  // A null path differs from a set one; it does not act as a wildcard.
  EXPECT_NE(a, CloudStorageEntity("1", CloudStorageEntityType::file, "a", std::nullopt));
  EXPECT_EQ(a.toString(), "CloudStorageEntity{id: 1, type: CloudStorageEntityType.file, name: a, path: /a}");

  SearchResponse left{{a, CloudStorageEntity("2")}, true};
  SearchResponse right{{a, CloudStorageEntity("2")}, true};
  EXPECT_EQ(left, right);
  right.hasMore = false;
  EXPECT_NE(left, right);
  // The extra parentheses keep the macro from splitting the braced initialiser at its comma.
  EXPECT_NE(left, (SearchResponse{{a}, true}));
  EXPECT_TRUE(SearchResponse().results.isEmpty());
}

TEST(CloudStorageEntityTest, LoadErrorsTextForms) {
  const LoadFileException e("Unable to load cloud storage credentials.");
  EXPECT_EQ(e.toString(), "LoadFileException{message: Unable to load cloud storage credentials.}");
  EXPECT_STREQ(e.what(), "LoadFileException{message: Unable to load cloud storage credentials.}");
  const LoadFileNotFoundException n("gone");
  // Read through a base reference, the text still names the derived type, so a handler for
  // LoadFileException reports which of the two it caught.
  const LoadFileException& asBase = n;
  EXPECT_EQ(asBase.toString(), "LoadFileNotFoundException{message: gone}");
  EXPECT_EQ(n.message(), "gone");
}

using ProviderTest = CloudStoreFixture;

TEST_F(ProviderTest, StoredSignInListsWithoutPrompt) {
  // The entry is a JSON object from provider id to a string, and that string is itself JSON. This
  // is why the inner quotes are escaped.
  setEntry(R"({"FakeProvider":"{\"account\":\"alice\"}"})");
  auto provider = newProvider("FakeProvider");
  provider->folders[QString()] = {CloudStorageEntity("/db.kdbx", CloudStorageEntityType::file, "db.kdbx")};
  // Constructing a provider does not restore anything; the first list() below does, and the client
  // appears with it.
  EXPECT_FALSE(provider->isAuthenticated());

  const SearchResponse listed = wait(provider->list());
  ASSERT_EQ(listed.results.size(), 1);
  EXPECT_EQ(listed.results.first().id(), "/db.kdbx");
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_EQ(provider->client()->account, "alice");
  EXPECT_EQ(provider->calls, QStringList({"list:"})) << "no sign-in was run";
}

TEST_F(ProviderTest, NothingStoredFailsEveryRemoteOperation) {
  auto provider = newProvider("FakeProvider");
  const QString expected = "LoadFileException{message: Unable to load cloud storage credentials.}";
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(provider->list()); }), expected);
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(provider->loadFile(info("x"))); }), expected);
  // The missing credentials are noticed before the remote call, so the fake records none, and the
  // failed restore writes nothing back.
  EXPECT_TRUE(provider->calls.isEmpty());
  EXPECT_EQ(store->writes, 0);
}

TEST_F(ProviderTest, RestoreWithNothingStoredDropsTheClientHeld) {
  auto provider = newProvider("FakeProvider");
  ASSERT_TRUE(wait(provider->startAuth(answerLogin("bob"))));
  ASSERT_TRUE(provider->isAuthenticated());
  store->entries.clear();  // the entry went away behind the provider's back

  // An absent entry is a normal outcome: the result is false, not an error, and the client from
  // the earlier sign-in is given up with it.
  EXPECT_FALSE(wait(provider->loadSavedAuth()));
  EXPECT_FALSE(provider->isAuthenticated());
}

TEST_F(ProviderTest, RestoreOfUndecodableCredentialsFailsAndKeepsTheClient) {
  auto provider = newProvider("FakeProvider");
  ASSERT_TRUE(wait(provider->startAuth(answerLogin("bob"))));
  const auto before = provider->client();
  // The outer object is valid here and just the member's text is not, so the failure comes from
  // decoding this provider's credentials. Unlike an absent entry, it throws and leaves the client
  // in place.
  setEntry(R"({"FakeProvider":"not json"})");
  EXPECT_THROW(wait(provider->loadSavedAuth()), std::exception);
  EXPECT_EQ(provider->client(), before);
}

TEST_F(ProviderTest, CancelledSignInLeavesTheProviderSignedOut) {
  auto provider = newProvider("FakeProvider");
  ASSERT_TRUE(wait(provider->startAuth(answerLogin("bob"))));
  // A null answer counts as a cancel: startAuth returns false without throwing, and bob's client
  // from the sign-in before is dropped too.
  EXPECT_FALSE(wait(provider->startAuth(answerNull())));
  EXPECT_FALSE(provider->isAuthenticated());
}

TEST_F(ProviderTest, FailingCallbackPropagatesAndKeepsTheClient) {
  auto provider = newProvider("FakeProvider");
  ASSERT_TRUE(wait(provider->startAuth(answerLogin("bob"))));
  const auto before = provider->client();
  // The callback throws after a short timer, so the error has to travel through a suspended
  // coroutine to reach the caller of startAuth.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { wait(provider->startAuth(failWith("dialog broke"))); }), "dialog broke");
  EXPECT_EQ(provider->client(), before);

  // Now the prompt is answered and the sign-in itself fails. The client must be replaced after
  // success, not before the attempt, or bob would be lost here.
  provider->signInFails = true;
  EXPECT_THROW(wait(provider->startAuth(answerLogin("eve"))), AuthenticationException);
  EXPECT_EQ(provider->client(), before);
}

TEST_F(ProviderTest, SecondAnswerIsDropped) {
  ScopedLogCapture logs;
  auto provider = newProvider("FakeProvider");
  EXPECT_TRUE(wait(provider->startAuth(answerTwice("first", "second"))));
  EXPECT_EQ(provider->client()->account, "first");
  // The message may arrive after startAuth has returned, so the test polls for it before comparing
  // the exact list.
  ASSERT_TRUE(waitUntil([&] { return !logs.capture().messagesOf("zentrel.cloud_storage_provider").isEmpty(); }));
  EXPECT_EQ(logs.capture().messagesOf("zentrel.cloud_storage_provider"),
            QStringList({"prompt answered more than once; the later answer is dropped."}));
  // The stored credentials must agree with the client: both come from the first answer.
  EXPECT_EQ(wait(provider->loadCredentials()), FakeCloudProvider::credentialsFor("first"));
}

TEST_F(ProviderTest, CallbackThatNeverAnswersFailsTheSignIn) {
  ScopedLogCapture logs;
  auto provider = newProvider("FakeProvider");
  // A callback that finishes without a result must end in an error; otherwise the sign-in would
  // wait for an answer that cannot come.
  EXPECT_THROW(wait(provider->startAuth(neverAnswer())), kdbx::StateError);
  EXPECT_FALSE(provider->isAuthenticated());
  const auto records = logs.capture().recordsOf("zentrel.cloud_storage_provider");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::SEVERE);
  EXPECT_EQ(records[0].message, "prompt callback completed, without calling result code.");
  EXPECT_EQ(store->writes, 0);
}

TEST_F(ProviderTest, OAuthPromptGivesTheCodeOrNull) {
  // Built directly because newProvider makes a plain FakeCloudProvider, which has no askCode.
  auto provider = std::make_shared<OAuthProbe>(newHelper(), "FakeProvider");
  QString seenUrl;
  auto answer = [&seenUrl](std::shared_ptr<OAuthTokenResult> result) -> PromptUserCallback {
    return [&seenUrl, result](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
      // With prompt data of another kind seenUrl would stay empty, and the URL check below would
      // fail.
      const auto data = prompt.dataAs<OAuthTokenFlowPromptData>();
      if (data) seenUrl = data->authorizationUrl;
      prompt.result(result);
      co_return;
    };
  };
  EXPECT_EQ(wait(provider->askCode(answer(std::make_shared<OAuthTokenResult>("c0de")))), std::optional<QString>("c0de"));
  EXPECT_EQ(seenUrl, "http://127.0.0.1/authorize?x=1");
  // A result without a code and a null result both come back as nullopt, so the caller cannot tell
  // them apart.
  EXPECT_EQ(wait(provider->askCode(answer(std::make_shared<OAuthTokenResult>()))), std::nullopt);
  EXPECT_EQ(wait(provider->askCode(answer(nullptr))), std::nullopt);
}

TEST_F(ProviderTest, SearchUnsupportedByDefault) {
  auto provider = newProvider("FakeProvider");
  provider->searchSupported = false;
  EXPECT_EQ(errorOf<kdbx::UnsupportedError>([&] { wait(provider->search("db")); }), "Search not supported");
}

TEST_F(ProviderTest, SignOutForgetsTheAccountAndKeepsOthers) {
  // Each provider gets its own helper, and the two meet only in the shared store. Saving or
  // removing one account must therefore keep the other's member of the entry.
  auto one = newProvider("OneProvider");
  auto two = newProvider("TwoProvider");
  ASSERT_TRUE(wait(one->startAuth(answerLogin("a"))));
  ASSERT_TRUE(wait(two->startAuth(answerLogin("b"))));
  // Held here so that its closed flag can still be read after logout has let go of it.
  const auto closedClient = one->client();

  wait(one->logout());
  EXPECT_FALSE(one->isAuthenticated());
  EXPECT_TRUE(closedClient->closed);
  EXPECT_EQ(entry(), std::optional<QString>(R"({"TwoProvider":"{\"account\":\"b\"}"})"));
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(one->requireAuthenticatedClient()); }),
            "LoadFileException{message: Unable to load cloud storage credentials.}");

  // A late token renewal of the closed client stores nothing.
  wait(one->renewCredentials(closedClient, "a2"));
  EXPECT_EQ(entry(), std::optional<QString>(R"({"TwoProvider":"{\"account\":\"b\"}"})"));
  // A renewal of a live client is kept.
  wait(two->renewCredentials(two->client(), "b2"));
  EXPECT_EQ(wait(two->loadCredentials()), FakeCloudProvider::credentialsFor("b2"));

  wait(two->logout());
  EXPECT_EQ(entry(), std::nullopt) << "the last sign-out removes the entry";
  // The first logout rewrote the entry without its member; just the second one, which left no
  // members, removed it.
  EXPECT_EQ(store->removes, 1);
}

TEST_F(ProviderTest, LogoutOfARestoredProviderAlsoForgets) {
  setEntry(R"({"FakeProvider":"{\"account\":\"alice\"}"})");
  auto provider = newProvider("FakeProvider");
  // No client was restored before this call, so logout has to clear the stored member even when
  // the provider holds no client.
  wait(provider->logout());
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_FALSE(wait(provider->loadSavedAuth()));
}

}  // namespace
}  // namespace zentrel::test
