/*
 * Runs the cloud mailbox bloc against a fake mail service and an in-memory secure store, and
 * judges it by the stored entry, the requests the service logged, the notifications counted and
 * the values on its streams. A test fills the store and the service through its BlocRig first,
 * because building the bloc with rig.bloc() normally starts loading the stored token; settle()
 * then lets that load finish. wait() runs one operation to its end and passes its exception on to
 * the test. Reloads that follow a change are not part of the awaited operation, so tests poll for
 * them with waitUntil, and they clear the request log before a step whose requests they compare.
 */
#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "mailbox_test_support.h"
#include "qt_printers.h"

namespace zentrel::test {
namespace {

using Route = FakeMailboxService::Route;

QStringList filtered(const QStringList& lines, const QString& needle) { return lines.filter(needle); }

// The namespace is put directly in front of the fixed entry name: "ns_" gives "ns_ZentrelCloud",
// and no namespace gives plain "ZentrelCloud". A change to this scheme would leave tokens already
// stored under a name that is no longer read.
struct NamespaceCase {
  std::optional<QString> storageNamespace;
  const char* entry;
};

class TokenEntryTest : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(TokenEntryTest, AuthenticateStoresTheUnconfirmedToken) {
  BlocRig rig(GetParam().storageNamespace);
  // The registration is set up with the text "confirmed", yet the entry checked below says
  // isConfirmed false: authenticate stores a new token as unconfirmed, and it is checkConfirmed
  // that turns it into a confirmed one.
  rig.service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("T1"), QStringLiteral("confirmed"));
  auto bloc = rig.bloc();
  BlocRig::settle();
  EXPECT_EQ(rig.notifications, 0);  // empty store: no notification
  wait(bloc->authenticate(QStringLiteral("a@b.example")));
  EXPECT_EQ(rig.store->entries.value(QString::fromLatin1(GetParam().entry)),
            QStringLiteral(R"({"authToken":"T1","isConfirmed":false})"));
  // One entry in total, so the namespaced case does not also write a copy under the bare name.
  EXPECT_EQ(rig.store->entries.size(), 1);
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::created);
  EXPECT_EQ(rig.notifications, 1);
  EXPECT_EQ(rig.service.requests().last().body, R"({"email":"a@b.example"})");
  // An assertion that ends the test, since last() must not be called on an empty list.
  ASSERT_FALSE(rig.store->requestedOptions.isEmpty());
  EXPECT_EQ(rig.store->requestedOptions.last(), (StorageFileInitOptions{10, false}));
}

INSTANTIATE_TEST_SUITE_P(Table, TokenEntryTest,
                         ::testing::Values(NamespaceCase{QStringLiteral("ns_"), "ns_ZentrelCloud"},
                                           NamespaceCase{std::nullopt, "ZentrelCloud"}));

TEST(ZentrelCloudBlocTest, CheckConfirmedStoresAndReloadsOnlyWhenConfirmed) {
  BlocRig rig;
  rig.service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("T1"));
  auto bloc = rig.bloc();
  // Without a token nothing is sent.
  EXPECT_EQ(errorText<kdbx::ArgumentError>([&] { wait(bloc->checkConfirmed()); }), QStringLiteral("Must not be null"));
  // The missing token is found before a request is built, so the service has seen nothing at this
  // point.
  EXPECT_TRUE(rig.service.requests().isEmpty());

  wait(bloc->authenticate(QStringLiteral("a@b.example")));
  const QString unconfirmed = rig.store->entries.value(kEntry);
  EXPECT_EQ(unconfirmed, QStringLiteral(R"({"authToken":"T1","isConfirmed":false})"));
  // The service does not know the token as confirmed yet. That is a plain false and no error, and
  // the stored entry keeps its exact text while the status stays at created.
  EXPECT_FALSE(wait(bloc->checkConfirmed()));
  EXPECT_EQ(rig.store->entries.value(kEntry), unconfirmed);
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::created);

  rig.service.setConfirmed(QStringLiteral("T1"), true);
  // Drops the registration and the first confirmation query from the log, so the three requests
  // counted below belong to the confirming call: its own query and the two reloads it sets off.
  rig.service.clearRequests();
  EXPECT_TRUE(wait(bloc->checkConfirmed()));
  EXPECT_EQ(rig.store->entries.value(kEntry), QStringLiteral(R"({"authToken":"T1","isConfirmed":true})"));
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::confirmed);
  // The reload-all: mailboxes, then the status.
  ASSERT_TRUE(waitUntil([&] { return rig.service.requests().size() == 3; }));
  EXPECT_EQ(rig.requestLines(),
            (QStringList{QStringLiteral("GET /api/email/status"), QStringLiteral("GET /api/mailbox"),
                         QStringLiteral("GET /api/status")}));
  // The reloads must carry the token too, which shows that the client in use after the
  // confirmation still sends it.
  for (const HttpRequest& r : rig.service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer T1");
}

// One state of the store at start-up and what the load makes of it. A case with notifications 1
// also expects the "loaded." log line, and one with 0 expects that line to be missing. When raised
// is set, one error must arrive as unhandled and a later getClient() must fail as well.
struct StoredCase {
  const char* name;
  const char* content;  // nullptr: empty store
  MemorySecureStore::ReadError error;
  int notifications;
  bool raised;
  const char* warning;  // expected log line, empty for none
};

class StoredTokenTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredTokenTest, LoadsOrIgnoresTheEntry) {
  const StoredCase& c = GetParam();
  BlocRig rig;
  // A null content inserts nothing, which keeps "no entry" apart from "an entry that cannot be
  // read": the first gives no notification, the second gives one.
  if (c.content) rig.store->entries.insert(kEntry, QString::fromUtf8(c.content));
  rig.store->readError = c.error;
  // Both collectors have to exist before the bloc, because its start-up load may log or fail as
  // soon as it is built.
  ScopedLogCapture logs;
  UnhandledErrors unhandled;
  auto bloc = rig.bloc();
  // The start-up load has read the store and sent what it sends, however
  // busy the machine is; then a little longer for anything it should not send.
  ASSERT_TRUE(waitUntil([&] { return rig.store->reads > 0 && rig.notifications >= c.notifications; }));
  BlocRig::settle();
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::none);
  EXPECT_EQ(rig.notifications, c.notifications);
  EXPECT_EQ(unhandled.errors.size(), c.raised ? 1u : 0u);
  // The entry stays as it was.
  if (c.content) {
    EXPECT_EQ(rig.store->entries.value(kEntry), QString::fromUtf8(c.content));
  }
  const QStringList messages = logs.capture().messagesOf(QStringLiteral("zentrel_cloud_bloc"));
  // Looks at the first character, so the empty string of the EmptyStore case skips the check.
  // Passing nullptr as a warning would crash here.
  if (*c.warning) {
    EXPECT_TRUE(messages.contains(QString::fromUtf8(c.warning))) << messages.join('|').toStdString();
  }
  const bool loadedLine = !filtered(messages, QStringLiteral("loaded. ")).isEmpty();
  // The log line and the notification go together: the bloc reports a finished load, even one that
  // ended without a token, while an empty store and a channel error give neither.
  EXPECT_EQ(loadedLine, c.notifications == 1);
  // The next operation that needs the token raises a channel error again.
  if (c.raised) {
    EXPECT_THROW(wait(bloc->getClient()), PlatformException);
  }
}

// Four entries cannot be used as a token: an array, a text where a boolean belongs, text that is
// not JSON, and an object without authToken. They and two of the store errors end as "no token"
// with a warning. The platform channel error differs: it is raised, and the token counts as not
// loaded rather than absent. In the three store error cases the entry itself is good, so the error
// alone decides the result.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredTokenTest,
    ::testing::Values(
        StoredCase{"JsonArray", "[1]", MemorySecureStore::ReadError::none, 1, false,
                   "Error while loading token. Ignoring stored token."},
        StoredCase{"ConfirmedAsText", R"({"authToken":"T","isConfirmed":"yes"})", MemorySecureStore::ReadError::none, 1,
                   false, "Error while loading token. Ignoring stored token."},
        StoredCase{"NotJson", "nope", MemorySecureStore::ReadError::none, 1, false,
                   "Error while loading token. Ignoring stored token."},
        StoredCase{"TokenMissing", R"({"isConfirmed":true})", MemorySecureStore::ReadError::none, 1, false,
                   "Error while loading token. Ignoring stored token."},
        StoredCase{"EmptyStore", nullptr, MemorySecureStore::ReadError::none, 0, false, ""},
        StoredCase{"KnownStoreError", R"({"authToken":"T","isConfirmed":true})", MemorySecureStore::ReadError::auth,
                   1, false, "Unable to load token, due to (known) error from secure storage. ignoring."},
        StoredCase{"OtherStoreError", R"({"authToken":"T","isConfirmed":true})", MemorySecureStore::ReadError::other,
                   1, false, "Error while loading token. Ignoring stored token."},
        StoredCase{"ChannelError", R"({"authToken":"T","isConfirmed":true})",
                   MemorySecureStore::ReadError::platform, 0, true, "Unable to load cloud storage token"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZentrelCloudBlocTest, StoredTokenLoadsOnceAndIsNeverLogged) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("secret-token-1"), true);
  rig.service.addToken(QStringLiteral("secret-token-1"), true);
  // Keeps the read under way for 30 ms, so the second getClient() comes while the first is still
  // waiting for the store.
  rig.store->readDelayMs = 30;
  ScopedLogCapture logs;
  auto bloc = rig.bloc(/*on=*/false);  // no start-up load: the two below race
  auto first = bloc->getClient();
  auto second = bloc->getClient();
  wait(std::move(first));
  wait(std::move(second));
  // Both callers share one read, and the single notification checked below shows that the result
  // is also announced once and not once per caller.
  EXPECT_EQ(rig.store->reads, 1);
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::confirmed);
  BlocRig::settle();
  EXPECT_EQ(rig.notifications, 1);
  wait(bloc->cloudStatus().load());
  EXPECT_EQ(rig.service.requests().last().header("Authorization"), "Bearer secret-token-1");
  // Goes through the records of every logger captured and not just the bloc's, since the token
  // could also slip out through request logging.
  for (const auto& r : logs.capture().records()) {
    EXPECT_FALSE(r.message.contains(QStringLiteral("secret-token-1"))) << r.message.toStdString();
  }
  // The status of the loaded token may be logged, and this makes sure the loop above had a load
  // message to look at.
  EXPECT_FALSE(filtered(logs.capture().messagesOf(QStringLiteral("zentrel_cloud_bloc")), QStringLiteral("loaded. TokenStatus.confirmed --- ")).isEmpty());
}

TEST(ZentrelCloudBlocTest, ClearTokenDropsTheClient) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  auto bloc = rig.bloc();
  BlocRig::settle();
  wait(bloc->mailboxList().load());
  EXPECT_EQ(rig.service.requests().last().header("Authorization"), "Bearer T");
  // The start-up load has already notified, so the clearing is measured against this count.
  const int before = rig.notifications;
  wait(bloc->clearToken());
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::none);
  EXPECT_FALSE(rig.store->entries.contains(kEntry));
  EXPECT_EQ(rig.notifications, before + 1);
  // The request is still sent after the clearing, but without a token; the service answers 401 and
  // the caller gets a StateError. If the old client were kept, this reload would succeed with the
  // old token.
  EXPECT_THROW(wait(bloc->mailboxList().reload()), kdbx::StateError);  // 401 from the service
  EXPECT_FALSE(rig.service.requests().last().hasHeader("Authorization"));
}

// The placeholder stands in until the feature flags are known. Its plain getters throw on the
// spot, so they are called without wait(), and the message names the type that was asked for.
// Loading more messages is the exception: it gives an empty page, so a list that asks for its next
// page early does not fail.
TEST(ZentrelCloudBlocTest, PlaceholderFailsButPagingAndDisposeWork) {
  auto dummy = std::make_shared<ZentrelCloudBlocDummy>();
  EXPECT_EQ(wait(dummy->loadMessageListMore()).messages.size(), 0);
  EXPECT_EQ(errorText<kdbx::TypeError>([&] { (void)dummy->tokenStatus(); }),
            QStringLiteral("No value of type TokenStatus before the feature flags are known."));
  EXPECT_THROW((void)dummy->featureFlags(), kdbx::TypeError);
  EXPECT_THROW((void)dummy->mailboxList(), kdbx::TypeError);
  EXPECT_THROW(wait(dummy->authenticate(QStringLiteral("a@b.example"))), kdbx::TypeError);
  EXPECT_THROW(wait(dummy->loadMail(emailMessage(QStringLiteral("m")))), kdbx::TypeError);
  dummy->dispose();
  EXPECT_TRUE(dummy->isDisposed());
}

// Memory and store must not drift apart. If the bloc took over the new token, or dropped the old
// one, before the store had accepted the change, the running program would act on a token that
// differs from the one read at the next start.
TEST(ZentrelCloudBlocTest, FailedSaveLeavesTheTokenAsStored) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  auto bloc = rig.bloc();
  BlocRig::settle();
  const QString stored = rig.store->entries.value(kEntry);
  const int notified = rig.notifications;

  // The registration with the service goes through here and just the saving fails, so the bloc
  // holds a new token that it must not take over.
  rig.store->failWrite = true;
  EXPECT_THROW(wait(bloc->authenticate(QStringLiteral("a@b.example"))), SecureStoreException);
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::confirmed);
  EXPECT_EQ(rig.store->entries.value(kEntry), stored);

  // Clearing follows the same rule: as long as the entry cannot be removed, the token stays in use
  // and its status stays confirmed.
  rig.store->failRemove = true;
  EXPECT_THROW(wait(bloc->clearToken()), SecureStoreException);
  EXPECT_EQ(bloc->tokenStatus(), TokenStatus::confirmed);
  EXPECT_EQ(rig.store->entries.value(kEntry), stored);
  // Neither failure changed anything, so listeners are not told of a change.
  EXPECT_EQ(rig.notifications, notified);
  // The next request still carries the stored token.
  rig.service.clearRequests();
  wait(bloc->mailboxList().reload());
  EXPECT_EQ(rig.service.requests().last().header("Authorization"), "Bearer T");
}

TEST(ZentrelCloudBlocTest, UnreadCountReadDuringTheTokenLoadIsNotLost) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMail(fakeMail(QStringLiteral("m1")));
  // Slow enough that the stream below is asked for while the token is still unknown.
  rig.store->readDelayMs = 100;
  auto bloc = rig.bloc();
  const auto status = bloc->cloudStatus();  // before the token is known
  ASSERT_TRUE(waitUntil([&] { return status.hasValue(); }));
  // The first value is an empty optional, meaning "not known yet". The stream must not end or stay
  // there.
  EXPECT_FALSE(status.value().has_value());
  // Polls the same stream object as before. A caller that subscribed too early gets the count once
  // the token has arrived, without asking for the stream again.
  ASSERT_TRUE(waitUntil([&] { return status.hasValue() && status.value().has_value(); }));
  EXPECT_EQ(status.value()->messagesUnread, 1);
}

TEST(ZentrelCloudBlocTest, PagesUntilTheLastAndRestartsOnReload) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  for (int i = 0; i < 5; ++i) rig.service.addMail(fakeMail(QStringLiteral("m%1").arg(i)));
  // Five mails at two a page make pages of 2, 2 and 1, so the growing list has 2, 4 and then 5
  // mails. The third page brings no next token, and hasMore turns false.
  rig.service.setPageSize(2);
  auto bloc = rig.bloc();
  BlocRig::settle();
  int published = 0;
  const Subscription sub = bloc->messageList().listen([&](const EmailMessageList&) { ++published; });
  EXPECT_EQ(published, 1);  // the seed, replayed

  EXPECT_EQ(wait(bloc->loadMessageListMore()).messages.size(), 2);
  EXPECT_EQ(wait(bloc->loadMessageListMore()).messages.size(), 4);
  const EmailMessageList last = wait(bloc->loadMessageListMore());
  EXPECT_EQ(last.messages.size(), 5);
  EXPECT_FALSE(last.hasMore);
  EXPECT_FALSE(last.nextPageToken.has_value());
  EXPECT_EQ(last.messages[4].id, QStringLiteral("m4"));
  const QString t1 = zentrel::test::FakeMailboxService::pageTokenFor(2);
  // The first request has no token, and the next ones hand back the token of the page before. The
  // tokens contain a space, a plus, a slash and an equals sign, so this also checks the query
  // encoding: the space becomes +, the others %2B, %2F and %3D. An unescaped plus would be read as
  // a space by the service.
  EXPECT_EQ(rig.requestLines(),
            (QStringList{QStringLiteral("GET /api/mailbox/list"),
                         QStringLiteral("GET /api/mailbox/list?page_token=from+2%2B%2F%3D"),
                         QStringLiteral("GET /api/mailbox/list?page_token=from+4%2B%2F%3D")}));
  // The seed and one publication for each of the three pages.
  EXPECT_EQ(published, 4);

  // The end: nothing sent, nothing published.
  EXPECT_EQ(wait(bloc->loadMessageListMore()).messages.size(), 5);
  EXPECT_EQ(rig.service.requests().size(), 3);
  EXPECT_EQ(published, 4);

  // Reload starts again; a second call during the answer joins it.
  HttpResponse late = HttpResponse::json(200, R"({"page":{"nextPageToken":"n"},"data":[]})");
  // Holds the answer back long enough for the second call to come while the reload is under way.
  late.delayMs = 100;
  rig.service.setFault(Route::mailboxList, late, 1);
  auto reloading = bloc->loadMessageListMore(true);
  auto joining = bloc->loadMessageListMore(false);
  const EmailMessageList a = wait(std::move(reloading));
  const EmailMessageList b = wait(std::move(joining));
  // One request more than the three before, for two calls. It carries no page token, so the reload
  // really began at the first page.
  EXPECT_EQ(rig.service.requests().size(), 4);
  EXPECT_EQ(rig.service.requests().last().target, "/api/mailbox/list");
  EXPECT_TRUE(a.messages.isEmpty());
  // The joining call passed false for reload and still gets the reloaded list, not the five mails
  // known before. The empty page replaces them, and its token "n" is where the next call would go
  // on.
  EXPECT_EQ(a.nextPageToken, b.nextPageToken);
  EXPECT_EQ(bloc->messageList().value().nextPageToken, std::optional<QString>(QStringLiteral("n")));
}

TEST(ZentrelCloudBlocTest, DelayedPageDoesNotReviveADeletedMail) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMail(fakeMail(QStringLiteral("m1")));
  rig.service.addMail(fakeMail(QStringLiteral("m2")));
  auto bloc = rig.bloc();
  BlocRig::settle();
  // The page answer is sent as it was before the delete, late.
  HttpResponse late = HttpResponse::json(
      200, R"({"page":{},"data":[{"id":"m1","subject":"s","sender":"x","mailboxEntryUuid":"b1",)"
           R"("createdAt":"2024-01-02T03:04:05Z","size":1,"isRead":false}]})");
  late.delayMs = 300;
  rig.service.setFault(Route::mailboxList, late, 1);
  auto paging = bloc->loadMessageListMore();
  // The page request must have reached the service before the delete starts; otherwise the page
  // would be asked for after the delete and the race would not take place.
  ASSERT_TRUE(waitUntil([&] { return rig.service.requests().size() == 1; }));
  wait(bloc->deleteMail(emailMessage(QStringLiteral("m1"))));
  const EmailMessageList after = wait(std::move(paging));
  EXPECT_TRUE(after.messages.isEmpty());
  EXPECT_TRUE(bloc->messageList().value().messages.isEmpty());
  // The late page has no next token, so applying it would have set hasMore to false. It is still
  // true, which shows that the whole page was dropped and that the list can be loaded again.
  EXPECT_TRUE(bloc->messageList().value().hasMore);
}

// A change that resets the mail list while its first page is under way,
// and the mail tab asking for the new list's first page right after.
struct ResetCase {
  const char* name;
  // Runs the change and waits for it; the reset of the list may still come a moment later, so the
  // test polls for that.
  std::function<void(ZentrelCloudBloc&)> change;
  // Found by GoogleTest through the argument's type. It makes a failing case print its name
  // instead of the bytes of the struct.
  friend void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }
};

class PageAcrossResetTest : public ::testing::TestWithParam<ResetCase> {};

// Keeps the order of the list, so comparing two results checks the order of the mails as well as
// which ones are there.
QStringList mailIds(const EmailMessageList& list) {
  QStringList out;
  for (const zentrel_cloud::EmailMessage& m : list.messages) out << m.id;
  return out;
}

TEST_P(PageAcrossResetTest, APageAskedForAfterTheResetArrives) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMail(fakeMail(QStringLiteral("m1")));
  rig.service.addMail(fakeMail(QStringLiteral("m2"), true));
  auto bloc = rig.bloc();
  BlocRig::settle();
  // Counts publications of an empty list. The seed is replayed on listening and gives 1, so a
  // count of 2 later means that the change has reset the list.
  int emptyLists = 0;
  const Subscription sub = bloc->messageList().listen([&](const EmailMessageList& list) {
    if (list.messages.isEmpty()) ++emptyLists;
  });
  ASSERT_EQ(emptyLists, 1);  // the seed
  // Counts page requests alone, because the changes send requests of their own to other paths.
  const auto listRequests = [&] { return rig.service.http().requestsFor("GET", QStringLiteral("/api/mailbox/list")).size(); };

  // Holding the answers on this one route keeps the first page under way for as long as the test
  // needs, while the requests of the change are answered as usual.
  rig.service.holdAnswers(Route::mailboxList);
  auto first = bloc->loadMessageListMore();
  ASSERT_TRUE(waitUntil([&] { return listRequests() == 1; }));
  GetParam().change(*bloc);
  ASSERT_TRUE(waitUntil([&] { return emptyLists == 2; })) << "the change did not reset the list";
  // Asked for after the reset, with the request from before it still open. The call has to wait
  // for that one to end and must not be satisfied with its outdated answer.
  auto second = bloc->loadMessageListMore();
  BlocRig::settle();
  EXPECT_EQ(listRequests(), 1) << "a second page request while one is under way";
  rig.service.releaseAnswers(Route::mailboxList);

  const EmailMessageList joined = wait(std::move(second));
  EXPECT_EQ(mailIds(joined), (QStringList{QStringLiteral("m1"), QStringLiteral("m2")}));
  EXPECT_FALSE(joined.hasMore);
  // The caller from before the change gets the new page too and not the outdated one, so no holder
  // of an old result shows other mails than the stream.
  EXPECT_EQ(mailIds(wait(std::move(first))), mailIds(joined));
  const EmailMessageList shown = bloc->messageList().value();
  EXPECT_EQ(mailIds(shown), mailIds(joined));
  // The page is the one asked for after the change: read states as the service has them now.
  for (const zentrel_cloud::EmailMessage& m : shown.messages) {
    EXPECT_EQ(m.isRead, rig.service.mail(m.id)->isRead) << m.id.toStdString();
  }
  // Two requests in total: the one from before the change, whose page is dropped, and the one sent
  // after its answer was released.
  EXPECT_EQ(listRequests(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageAcrossResetTest,
    ::testing::Values(ResetCase{"NewMailbox", [](ZentrelCloudBloc& b) { wait(b.createMailbox(QStringLiteral("new"))); }},
                      ResetCase{"MailRead",
                                [](ZentrelCloudBloc& b) { wait(b.loadMail(emailMessage(QStringLiteral("m1"), false))); }}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST(ZentrelCloudBlocTest, FindMailboxByUuid) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMailbox(FakeMailbox{QStringLiteral("B1"), QStringLiteral("a@b.example"), QStringLiteral("Shop"), {}});
  auto bloc = rig.bloc();
  BlocRig::settle();
  EXPECT_EQ(wait(bloc->findMailboxByUuid(QStringLiteral("B1")))->address, QStringLiteral("a@b.example"));
  EXPECT_FALSE(wait(bloc->findMailboxByUuid(QStringLiteral("b1"))).has_value());  // ids compare as text
  // With data null the answer is a success without a list. After the reload it must read as "no
  // mailboxes", so the lookup finds nothing instead of failing.
  rig.service.setFault(Route::mailbox, HttpResponse::json(200, R"({"data":null})"));
  wait(bloc->mailboxList().reload());
  EXPECT_FALSE(wait(bloc->findMailboxByUuid(QStringLiteral("B1"))).has_value());
}

TEST(ZentrelCloudBlocTest, MailboxChangesSendTheirBodiesAndReload) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  auto bloc = rig.bloc();
  BlocRig::settle();
  wait(bloc->loadMessageListMore());
  ScopedLogCapture logs;
  rig.service.clearRequests();
  const std::optional<QString> address = wait(bloc->createMailbox());
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, QStringLiteral("box1@mail.example"));
  // Creating without arguments sends empty texts, whereas the updates further down send null for
  // each field they leave alone. The two forms are not interchangeable in these bodies.
  EXPECT_EQ(rig.service.requests().first().body, R"({"label":"","entryUuid":""})");
  EXPECT_TRUE(logs.capture().messagesOf(QStringLiteral("zentrel_cloud_bloc"))
                  .contains(QStringLiteral("Created mail box with box1@mail.example")));
  // createMailbox returns once the service has answered; the two reloads follow on their own and
  // have to be waited for.
  ASSERT_TRUE(waitUntil([&] { return rig.service.requests().size() == 3; }));
  EXPECT_EQ(rig.requestLines(), (QStringList{QStringLiteral("POST /api/mailbox/create"), QStringLiteral("GET /api/mailbox"),
                                             QStringLiteral("GET /api/status")}));
  EXPECT_EQ(bloc->messageList().value().messages.size(), 0);

  const zentrel_cloud::Mailbox box = wait(bloc->findMailboxByUuid(rig.service.mailboxes().first().id)).value();
  rig.service.clearRequests();
  wait(bloc->updateMailbox(box, true));
  EXPECT_EQ(rig.service.requests().first().body,
            R"({"label":null,"entryUuid":null,"isDeleted":null,"isDisabled":true,"isHidden":null})");
  // Waits for the reloads of this update before the log is cleared again. A late one would
  // otherwise be counted among the requests of the deletion.
  ASSERT_TRUE(waitUntil([&] { return rig.service.requests().size() == 3; }));
  rig.service.clearRequests();
  wait(bloc->deleteMailbox(box));
  // Deleting is an update with isDeleted set, and the mailbox is named by its address and not its
  // id. The address is one path segment, so its @ is sent as %40.
  EXPECT_EQ(rig.requestLines().first(), QStringLiteral("PUT /api/mailbox/update/box1%40mail.example"));
  EXPECT_EQ(rig.service.requests().first().body,
            R"({"label":null,"entryUuid":null,"isDeleted":true,"isDisabled":null,"isHidden":null})");
  ASSERT_TRUE(waitUntil([&] { return rig.service.requests().size() == 3; }));
  EXPECT_TRUE(rig.service.mailboxes().isEmpty());

  rig.service.addMail(fakeMail(QStringLiteral("m1")));
  rig.service.clearRequests();
  wait(bloc->forwardMail(emailMessage(QStringLiteral("m1"))));
  // Forwarding changes neither mailboxes nor counts. The pause gives an unwanted reload time to
  // show up in the log before the single request is checked.
  BlocRig::settle(100);
  EXPECT_EQ(rig.requestLines(), QStringList{QStringLiteral("POST /api/mailbox/message/m1/forward")});
  EXPECT_EQ(rig.service.requests().first().body, R"({"email":null})");
}

TEST(ZentrelCloudBlocTest, LoadMailMarksAnUnreadMailRead) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMail(fakeMail(QStringLiteral("m1"), false));
  rig.service.addMail(fakeMail(QStringLiteral("m2"), true));
  auto bloc = rig.bloc();
  BlocRig::settle();
  ScopedLogCapture logs;
  // The message is passed as unread. The mail comes back to the caller first and is marked as read
  // afterwards, so the test waits for the log line before it compares the requests.
  const MimeMessage mail = wait(bloc->loadMail(emailMessage(QStringLiteral("m1"), false)));
  EXPECT_EQ(mail.subject(), QStringLiteral("Hello m1"));
  ASSERT_TRUE(waitUntil([&] {
    return logs.capture().messagesOf(QStringLiteral("zentrel_cloud_bloc")).contains(QStringLiteral("Marked mail as read."));
  }));
  EXPECT_EQ(rig.requestLines(),
            (QStringList{QStringLiteral("GET /api/mailbox/message/m1"), QStringLiteral("PUT /api/mailbox/message/m1/read"),
                         QStringLiteral("GET /api/mailbox"), QStringLiteral("GET /api/status")}));
  EXPECT_TRUE(rig.service.mail(QStringLiteral("m1"))->isRead);

  rig.service.clearRequests();
  // A mail passed as already read is just fetched: no marking, and no reloads of mailboxes and
  // status.
  wait(bloc->loadMail(emailMessage(QStringLiteral("m2"), true)));
  BlocRig::settle(100);
  EXPECT_EQ(rig.requestLines(), QStringList{QStringLiteral("GET /api/mailbox/message/m2")});
}

TEST(ZentrelCloudBlocTest, FailuresReachTheirCallers) {
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  rig.service.addMail(fakeMail(QStringLiteral("m1")));
  // Created before the bloc, so that an error nobody handles is caught from the first load on.
  UnhandledErrors unhandled;
  auto bloc = rig.bloc();
  BlocRig::settle();
  rig.service.setFault(Route::mailbox, HttpResponse::json(500, "{}"));
  std::exception_ptr shown;
  const auto stream = bloc->mailboxList();
  const Subscription sub = stream.listen([](const MailboxList&) {}, [&](std::exception_ptr e) { shown = e; });
  ASSERT_TRUE(waitUntil([&] { return shown != nullptr; }));
  // Nobody awaited the first load: the service's failure is on the stream
  // and in the log, not taken for a fault of the program.
  EXPECT_TRUE(unhandled.errors.empty());
  (void)bloc->mailboxList();
  // Asking for the stream again after a failure must not start another load; a screen that redraws
  // would otherwise repeat the failing request each time.
  BlocRig::settle();
  EXPECT_EQ(rig.service.http().requestsFor("GET", QStringLiteral("/api/mailbox")).size(), 1);  // no retry

  rig.service.clearRequests();
  rig.service.setFault(Route::messageDelete, HttpResponse::json(500, "{}"));
  EXPECT_EQ(errorText<kdbx::StateError>([&] { wait(bloc->deleteMail(emailMessage(QStringLiteral("m1")))); }),
            QStringLiteral("Unexpected response from server 500"));
  // Time for a reload that must not come: after a failed delete the log holds the DELETE alone.
  BlocRig::settle(100);
  EXPECT_EQ(rig.requestLines(), QStringList{QStringLiteral("DELETE /api/mailbox/message/m1")});

  // A mail the parser rejects fails the caller.
  rig.service.setFault(Route::messageGet, HttpResponse::text(200, ""));
  // Passed as read, so no marking gets in the way. The service answers 200 with an empty body, and
  // the failure is therefore a FormatException from reading the mail and not the StateError of a
  // bad status.
  EXPECT_EQ(errorText<kdbx::FormatException>([&] { wait(bloc->loadMail(emailMessage(QStringLiteral("m1"), true))); }),
            QStringLiteral("Unable to parse mail."));
}

TEST(ZentrelCloudBlocTest, ServiceWithoutBaseUriFailsBeforeSending) {
  BlocRig rig;
  // Built by hand instead of through the rig, with the feature switched on but an environment that
  // has no address for the service. The call must fail with an ArgumentError before anything is
  // sent.
  auto bloc = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(),
                                                 FeatureFlags([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true); }));
  EXPECT_THROW(wait(bloc->createMailbox()), kdbx::ArgumentError);
  EXPECT_TRUE(rig.service.requests().isEmpty());
}

}  // namespace
}  // namespace zentrel::test
