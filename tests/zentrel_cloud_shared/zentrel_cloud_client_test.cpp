/*
 * Runs the cloud client against a fake mailbox service over real HTTP and checks both sides: what
 * the service received and what the caller got back. A ClientRig holds the service and the request
 * sender, hands out clients and counts the network managers made. Tests first arrange the service,
 * often with a prepared answer for one route, then call an operation, wait for its task and look
 * at the recorded requests. Tables cover base addresses, query encoding, message charsets and
 * error kinds. The last tests follow the lifetime of the manager and of requests still running
 * when their sender is disposed.
 */
#include <QHostAddress>
#include <QNetworkReply>
#include <QPointer>

#include <gtest/gtest.h>

#include "client_test_support.h"
#include "kdbx/kdbx_exceptions.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "http/http_limits.h"

namespace zentrel_cloud::test {
namespace {

using zentrel::test::FakeMail;
using zentrel::test::FakeMailbox;
using zentrel::test::FakeMailboxService;
using zentrel::test::HttpRequest;
using zentrel::test::HttpResponse;
using zentrel::test::wait;
using Route = FakeMailboxService::Route;

// Uses the target as it was received, still percent-encoded, so the comparisons see the escapes
// and not the decoded path.
QByteArray requestLine(const HttpRequest& r) { return r.method + ' ' + r.target + ' ' + r.version; }

// The members left unset are sent as null, so the body names the five keys with isDisabled alone
// set.
MailboxUpdateSchema disableSchema() {
  MailboxUpdateSchema s;
  s.isDisabled = true;
  return s;
}

// The prefix and the base path are separate because the client may be given a spelling that
// differs from the service's own, such as "/api/" for a service at "/api".
struct BaseCase {
  const char* prefix;   // where the service lives
  const char* basePath; // the base URI's path given to the client
  const char* target;
};

class ClientBaseTest : public ::testing::TestWithParam<BaseCase> {};

// Fixes the request down to its octets: method, encoded target, body and headers. The update
// answer has no content type, and that must come out as an absent value.
TEST_P(ClientBaseTest, UpdateSendsTheExactRequest) {
  ClientRig rig(QString::fromLatin1(GetParam().prefix));
  rig.service.addMailbox(FakeMailbox{QStringLiteral("b1"), QStringLiteral("a@b.example"), QStringLiteral("Shop"),
                                     QStringLiteral("e1")});
  auto client = rig.client(rig.root(QString::fromLatin1(GetParam().basePath)));
  const MailboxUpdateResponse response = wait(client->mailboxUpdate(disableSchema(), QStringLiteral("a@b.example")));
  EXPECT_EQ(response.status(), 200);
  EXPECT_FALSE(response.contentType().has_value());

  // Stops the test here when the count is wrong, since first() on an empty list is not allowed.
  ASSERT_EQ(rig.service.requests().size(), 1);
  const HttpRequest& r = rig.service.requests().first();
  EXPECT_EQ(requestLine(r), QByteArray("PUT ") + GetParam().target + " HTTP/1.1");
  EXPECT_EQ(r.body, R"({"label":null,"entryUuid":null,"isDeleted":null,"isDisabled":true,"isHidden":null})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer T");
  EXPECT_EQ(r.header("user-agent"), kUserAgent);
  // Counts the headers one by one and ignores case, so a second Authorization header fails the
  // test even if its name is spelled differently.
  int authorizations = 0;
  for (const auto& [name, value] : r.headers) authorizations += name.compare("authorization", Qt::CaseInsensitive) == 0;
  EXPECT_EQ(authorizations, 1);
  EXPECT_TRUE(rig.service.mailboxes().first().isDisabled);
}

// A trailing slash in the base must not double the separator: "/api" and "/api/" give the same
// target, and so do "" and "/". The @ of the address is sent as %40.
INSTANTIATE_TEST_SUITE_P(Table, ClientBaseTest,
                         ::testing::Values(BaseCase{"/api", "/api", "/api/mailbox/update/a%40b.example"},
                                           BaseCase{"/api", "/api/", "/api/mailbox/update/a%40b.example"},
                                           BaseCase{"", "/", "/mailbox/update/a%40b.example"},
                                           BaseCase{"", "", "/mailbox/update/a%40b.example"},
                                           BaseCase{"/v1/api", "/v1/api", "/v1/api/mailbox/update/a%40b.example"}));

// An absent token leaves its parameter out, while an empty one is sent as "page_token=". The
// optional keeps these two apart.
struct QueryCase {
  std::optional<QString> pageToken;
  std::optional<QString> sinceToken;
  const char* target;
};

class ClientQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ClientQueryTest, EncodesTokensAsFormValues) {
  ClientRig rig;
  // A fixed empty page is the answer whatever the tokens are, so made-up tokens can be sent and
  // the test looks at the target alone.
  rig.service.setFault(Route::mailboxList, HttpResponse::json(200, R"({"page":{},"data":[]})"));
  auto client = rig.client();
  wait(client->mailboxListGet(GetParam().pageToken, GetParam().sinceToken));
  ASSERT_EQ(rig.service.requests().size(), 1);
  EXPECT_EQ(rig.service.requests().first().target, QByteArray(GetParam().target));
}

// Query values use form encoding: a space becomes "+", so a real plus must become %2B, and ü
// becomes its two UTF-8 octets %C3%BC. Path parameters differ, as a space there is %20.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientQueryTest,
    ::testing::Values(QueryCase{std::nullopt, std::nullopt, "/api/mailbox/list"},
                      QueryCase{QStringLiteral("a b&c"), std::nullopt, "/api/mailbox/list?page_token=a+b%26c"},
                      QueryCase{QString::fromUtf8("x+y/ü"), std::nullopt, "/api/mailbox/list?page_token=x%2By%2F%C3%BC"},
                      QueryCase{std::nullopt, QStringLiteral("s=1"), "/api/mailbox/list?since_token=s%3D1"},
                      QueryCase{QStringLiteral("p"), QStringLiteral("s"), "/api/mailbox/list?page_token=p&since_token=s"},
                      QueryCase{QString(), std::nullopt, "/api/mailbox/list?page_token="}));

TEST(ClientTest, PathParametersEncodeEveryOctetOutsideTheUnreservedSet) {
  ClientRig rig;
  // The ids are invented, so the answer just has to be a 200. A status such as 403 would make the
  // call throw before the targets are compared.
  rig.service.http().setFallback([](const HttpRequest&) { return HttpResponse::text(200, "x"); });
  auto client = rig.client();
  // Of the signs in this id, ~ - . and _ stay as they are, while ! * ' ( ) are escaped like the
  // space and the slash. An unescaped slash would split the id into two path segments. In the ids
  // below, a bare ? or # would end the path early.
  wait(client->mailboxMessageGet(QString::fromUtf8("a b/ü~!*'()-._")));
  wait(client->mailboxMessageMarkRead(QStringLiteral("m+1")));
  MailboxMessageForwardSchema forward;
  wait(client->mailboxMessageForward(forward, QStringLiteral("m?1")));
  wait(client->mailboxMessageDelete(QStringLiteral("m#1")));
  ASSERT_EQ(rig.service.requests().size(), 4);
  EXPECT_EQ(requestLine(rig.service.requests()[0]),
            "GET /api/mailbox/message/a%20b%2F%C3%BC~%21%2A%27%28%29-._ HTTP/1.1");
  EXPECT_EQ(requestLine(rig.service.requests()[1]), "PUT /api/mailbox/message/m%2B1/read HTTP/1.1");
  EXPECT_EQ(requestLine(rig.service.requests()[2]), "POST /api/mailbox/message/m%3F1/forward HTTP/1.1");
  EXPECT_EQ(rig.service.requests()[2].body, R"({"email":null})");
  EXPECT_EQ(requestLine(rig.service.requests()[3]), "DELETE /api/mailbox/message/m%231 HTTP/1.1");
  // Requests without a record carry no body and no content type.
  EXPECT_TRUE(rig.service.requests()[3].body.isEmpty());
  EXPECT_FALSE(rig.service.requests()[3].hasHeader("Content-Type"));
}

// The steps share one service and build on each other, so their order matters: the unread count is
// read before and after a mail is marked, and the deletions come last.
TEST(ClientTest, EveryOperationAgainstTheService) {
  ClientRig rig;
  rig.service.addMailbox(FakeMailbox{QStringLiteral("b1"), QStringLiteral("a@b.example"), QStringLiteral("Shop"),
                                     QStringLiteral("e1")});
  // Three mails with a page size of 2 make a full first page and a second page with one mail,
  // which exercises the page token. The number in subject and body tells the mails apart.
  for (int i = 1; i <= 3; ++i) {
    FakeMail mail;
    mail.id = QStringLiteral("m%1").arg(i);
    mail.subject = QString::fromUtf8("Grüße %1").arg(i);
    mail.sender = QStringLiteral("s@x.example");
    mail.mailboxEntryUuid = QStringLiteral("b1");
    mail.size = 100 * i;
    mail.mime = "Subject: x\r\n\r\nbody " + QByteArray::number(i);
    rig.service.addMail(mail);
  }
  rig.service.setPageSize(2);
  auto client = rig.client();

  // requireSuccess turns the task of a response into a task of its body and fails for anything but
  // success. The three mails are still unread here.
  EXPECT_EQ(wait(requireSuccess(client->statusGet())).mail.messagesUnread, 3);
  EXPECT_EQ(wait(requireSuccess(client->emailStatusGet())).status, EmailStatusGetResponseBody200Status::confirmed);

  const auto mailboxes = wait(requireSuccess(client->mailboxGet()));
  ASSERT_TRUE(mailboxes.data.has_value());
  ASSERT_EQ(mailboxes.data->size(), 1);
  EXPECT_EQ(mailboxes.data->first().address, QStringLiteral("a@b.example"));

  const auto created = wait(requireSuccess(client->mailboxCreatePost({QStringLiteral("New"), QStringLiteral("e2")})));
  ASSERT_TRUE(created.address.has_value());
  // The service chooses the address of a new mailbox, so the answer is compared with what the
  // service stored and not with a fixed text.
  EXPECT_EQ(rig.service.mailboxes().last().address, *created.address);
  EXPECT_EQ(rig.service.mailboxes().last().entryUuid, QStringLiteral("e2"));

  const auto first = wait(requireSuccess(client->mailboxListGet()));
  ASSERT_EQ(first.data.size(), 2);
  EXPECT_EQ(first.data[1].subject, QString::fromUtf8("Grüße 2"));
  // The token is dereferenced by the service on the next call, so its presence is asserted first.
  // It is passed on exactly as received, and the last page must come without one.
  ASSERT_TRUE(first.page.nextPageToken.has_value());
  const auto second = wait(requireSuccess(client->mailboxListGet(first.page.nextPageToken)));
  ASSERT_EQ(second.data.size(), 1);
  EXPECT_EQ(second.data[0].id, QStringLiteral("m3"));
  EXPECT_FALSE(second.page.nextPageToken.has_value());

  EXPECT_EQ(wait(requireSuccess(client->mailboxMessageGet(QStringLiteral("m2")))), "Subject: x\r\n\r\nbody 2");
  wait(requireSuccess(client->mailboxMessageMarkRead(QStringLiteral("m2"))));
  // Marking m2 as read takes the count from 3 to 2. This has to be checked before m1 is deleted,
  // which could change the count as well.
  EXPECT_EQ(wait(requireSuccess(client->statusGet())).mail.messagesUnread, 2);
  wait(requireSuccess(client->mailboxMessageForward({}, QStringLiteral("m1"))));
  ASSERT_EQ(rig.service.forwarded().size(), 1);
  EXPECT_EQ(rig.service.forwarded().first().second, R"({"email":null})");
  wait(requireSuccess(client->mailboxMessageDelete(QStringLiteral("m1"))));
  EXPECT_FALSE(rig.service.mail(QStringLiteral("m1")).has_value());
  // There are two mailboxes by now, the one set up at the start and the one created above.
  // Deleting the first leaves one.
  MailboxUpdateSchema remove;
  remove.isDeleted = true;
  wait(requireSuccess(client->mailboxUpdate(remove, QStringLiteral("a@b.example"))));
  EXPECT_EQ(rig.service.mailboxes().size(), 1);

  // One network access manager, made on the first request, for all of them.
  EXPECT_EQ(rig.clientsMade, 1);
}

TEST(ClientTest, BearerTokenRules) {
  ClientRig rig;
  // Created before the client, so the capture covers the log records of the whole test, which the
  // loop at the end goes through.
  zentrel::test::ScopedLogCapture logs;
  auto client = rig.client(std::nullopt, /*withToken=*/false);

  // Without data the request goes out bare, and a warning names scheme and path.
  EXPECT_THROW(wait(client->statusGet()), kdbx::StateError);  // the service answers 401
  ASSERT_EQ(rig.service.requests().size(), 1);
  EXPECT_FALSE(rig.service.requests()[0].hasHeader("Authorization"));
  // The requests are looked up by position below: 0 is the bare status call, 1 the registration, 2
  // the status call with "T" and 3 the call with the token from the registration. A call added in
  // between shifts these numbers.
  const QStringList warnings = logs.capture().messagesOf(QStringLiteral("zentrel_cloud_client"));
  ASSERT_FALSE(warnings.filter(QStringLiteral("authToken")).isEmpty());
  EXPECT_TRUE(warnings.filter(QStringLiteral("authToken")).first().contains(QStringLiteral("/api/status")));

  // Registration never carries the token.
  client->setSecuritySchemeData(SecuritySchemes::authToken, QStringLiteral("T"));
  const RegisterResponse registered = wait(requireSuccess(client->userRegisterPost({QStringLiteral("me@x.example")})));
  EXPECT_FALSE(rig.service.requests()[1].hasHeader("Authorization"));
  EXPECT_EQ(rig.service.requests()[1].body, R"({"email":"me@x.example"})");
  EXPECT_EQ(registered.status, RegisterResponseStatus::created);

  // A replaced token applies from the next request on.
  wait(client->statusGet());
  // The service accepts the token it issued itself, so the next call succeeds with it. The client
  // needs no new instance for the change.
  client->setSecuritySchemeData(SecuritySchemes::authToken, registered.authToken);
  wait(client->emailStatusGet());
  EXPECT_EQ(rig.service.requests()[2].header("Authorization"), "Bearer T");
  EXPECT_EQ(rig.service.requests()[3].header("Authorization"), "Bearer " + registered.authToken.toUtf8());

  // Nothing logged carries the token, the e-mail address or an answer body.
  for (const auto& record : logs.capture().records()) {
    EXPECT_FALSE(record.message.contains(registered.authToken)) << record.message.toStdString();
    EXPECT_FALSE(record.message.contains(QStringLiteral("Bearer"))) << record.message.toStdString();
    EXPECT_FALSE(record.message.contains(QStringLiteral("me@x.example"))) << record.message.toStdString();
  }
}

TEST(ClientTest, DecodesJsonByCharsetElseUtf8) {
  ClientRig rig;
  auto client = rig.client();
  // The letter ö is C3 B6 in UTF-8 and F6 in Latin-1. The first answer names no charset, the
  // second declares ISO-8859-1 and the third an unknown name, which must fall back to UTF-8 and
  // not fail. The three must give the same address.
  const QByteArray utf8 = R"({"address":"J)" + QByteArray("\xc3\xb6") + R"(rg@x.example"})";
  rig.service.setFault(Route::mailboxCreate, HttpResponse::json(200, utf8), 1);
  EXPECT_EQ(*wait(requireSuccess(client->mailboxCreatePost({}))).address, QString::fromUtf8("Jörg@x.example"));

  HttpResponse latin1;
  latin1.body = R"({"address":"J)" + QByteArray("\xf6") + R"(rg@x.example"})";
  latin1.withHeader("Content-Type", "application/json; charset=ISO-8859-1");
  rig.service.setFault(Route::mailboxCreate, latin1, 1);
  EXPECT_EQ(*wait(requireSuccess(client->mailboxCreatePost({}))).address, QString::fromUtf8("Jörg@x.example"));

  HttpResponse unknown;
  unknown.body = utf8;
  unknown.withHeader("Content-Type", "application/json; charset=x-no-such-set");
  rig.service.setFault(Route::mailboxCreate, unknown, 1);
  EXPECT_EQ(*wait(requireSuccess(client->mailboxCreatePost({}))).address, QString::fromUtf8("Jörg@x.example"));
}

struct MimeCase {
  const char* contentType;  // empty: no header
  const char* text;         // what text() gives, UTF-8
};

class ClientMessageTest : public ::testing::TestWithParam<MimeCase> {};

TEST_P(ClientMessageTest, KeepsTheOctetsUnchanged) {
  ClientRig rig;
  // Mixes octets that are valid in Latin-1 but not in UTF-8 with a valid UTF-8 pair and a NUL in
  // the middle. A conversion to text and back, or handling as a C string, would change or shorten
  // it.
  static const char kOctets[] = "Subject: \xe4\xf6\r\n\r\n\xc3\xbc\x80\xff\x00 end";
  // The length is given because the constructor would otherwise stop at the inner NUL. One is
  // subtracted to leave out the terminator that the literal adds.
  const QByteArray octets(kOctets, sizeof(kOctets) - 1);
  HttpResponse answer;
  answer.body = octets;
  if (*GetParam().contentType) answer.withHeader("Content-Type", GetParam().contentType);
  rig.service.setFault(Route::messageGet, answer);
  auto client = rig.client();
  const MailboxMessageGetResponse response = wait(client->mailboxMessageGet(QStringLiteral("m1")));
  EXPECT_EQ(response.body(), octets);
  EXPECT_EQ(response.requireSuccess(), octets);
  // Stays text/plain in each row, also when the header is missing or says message/rfc822, so it is
  // not a copy of the header.
  EXPECT_EQ(response.contentType(), QStringLiteral("text/plain"));
  // The expected text is a C string and ends before the NUL, so the NUL and the " end" behind it
  // are appended here.
  EXPECT_EQ(response.text(), QString::fromUtf8(GetParam().text, -1).append(QChar(0)).append(QStringLiteral(" end")));
}

// Without a charset the octets are read as Latin-1, one character each: C3 BC gives two
// characters, and 80 gives U+0080. With utf-8, C3 BC is the single letter ü, and the octets E4,
// F6, 80 and FF each become the replacement character EF BF BD. The charset value is quoted here,
// which the client must accept.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientMessageTest,
    ::testing::Values(MimeCase{"", "Subject: \xc3\xa4\xc3\xb6\r\n\r\n\xc3\x83\xc2\xbc\xc2\x80\xc3\xbf"},
                      MimeCase{"text/plain", "Subject: \xc3\xa4\xc3\xb6\r\n\r\n\xc3\x83\xc2\xbc\xc2\x80\xc3\xbf"},
                      MimeCase{"message/rfc822", "Subject: \xc3\xa4\xc3\xb6\r\n\r\n\xc3\x83\xc2\xbc\xc2\x80\xc3\xbf"},
                      MimeCase{"text/plain; charset=\"utf-8\"",
                               "Subject: \xef\xbf\xbd\xef\xbf\xbd\r\n\r\n\xc3\xbc\xef\xbf\xbd\xef\xbf\xbd"}));

enum class Failure { state, format, type, network, argument };

// A row prepares the service and then makes one call. The preparation runs after the client exists
// but before the request is sent.
struct ErrorCase {
  const char* name;
  std::function<void(ClientRig&)> arrange;
  std::function<QCoro::Task<void>(ZentrelCloudClient&)> call;
  Failure failure;
  // The rows that expect a format or network error leave this empty, as the test compares just the
  // kind for them.
  const char* message;  // checked when not empty
};

// Drops the typed response, so that operations with different results fit one signature. The
// client is held by reference and must outlive the task; the test waits for it at once.
QCoro::Task<void> deleteMail(ZentrelCloudClient& c) {
  auto t = c.mailboxMessageDelete(QStringLiteral("m1"));
  co_await t;
}
QCoro::Task<void> status(ZentrelCloudClient& c) {
  auto t = c.statusGet();
  co_await t;
}
QCoro::Task<void> mailboxes(ZentrelCloudClient& c) {
  auto t = c.mailboxGet();
  co_await t;
}

// The status is judged before the body: a 500 fails even with a well-formed record in it, and 204
// fails although it is in the 2xx range. An empty JSON array parses, so it is a type error,
// whereas "nope" and an empty body are format errors. Registering "T" again with false makes the
// service answer 403 for the token the client carries.
std::vector<ErrorCase> errorCases() {
  return {
      {"NoContentIsNotSuccess",
       [](ClientRig& rig) { rig.service.setFault(Route::messageDelete, HttpResponse::text(204, {})); }, deleteMail,
       Failure::state, "Unexpected response from server 204"},
      {"ServerErrorBodyIsNotRead",
       [](ClientRig& rig) { rig.service.setFault(Route::status, HttpResponse::json(500, R"({"mail":{"messagesUnread":1}})")); },
       status, Failure::state, "Unexpected response from server 500"},
      {"UnknownTokenIsRefused", [](ClientRig& rig) { rig.service.addToken(QStringLiteral("T"), false); }, status,
       Failure::state, "Unexpected response from server 403"},
      {"NotJson", [](ClientRig& rig) { rig.service.setFault(Route::status, HttpResponse::json(200, "nope")); }, status,
       Failure::format, ""},
      {"EmptyBody", [](ClientRig& rig) { rig.service.setFault(Route::status, HttpResponse::json(200, "")); }, status,
       Failure::format, ""},
      {"JsonArray", [](ClientRig& rig) { rig.service.setFault(Route::status, HttpResponse::json(200, "[]")); }, status,
       Failure::type, ""},
      {"WrongTypeInRecord",
       [](ClientRig& rig) { rig.service.setFault(Route::status, HttpResponse::json(200, R"({"mail":{"messagesUnread":"3"}})")); },
       status, Failure::type, "StatusGetResponseBody200Mail.messagesUnread: expected integer, got text"},
      {"ItemThatIsNoObject",
       [](ClientRig& rig) { rig.service.setFault(Route::mailbox, HttpResponse::json(200, R"({"data":[5]})")); },
       mailboxes, Failure::type, ""},
      {"DroppedConnection",
       [](ClientRig& rig) {
         HttpResponse drop;
         // The connection is closed without an answer, so there is no status to report and the
         // failure must come as a network error.
         drop.drop = true;
         rig.service.setFault(Route::status, drop);
       },
       status, Failure::network, ""},
  };
}

class ClientErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each branch compares its own kind with the row, so an error of the wrong class is reported with
// its text. An exception of a class not listed leaves the test body and also fails it.
TEST_P(ClientErrorTest, FailsWithItsKind) {
  ClientRig rig;
  auto client = rig.client();
  GetParam().arrange(rig);
  const QString expected = QString::fromUtf8(GetParam().message);
  try {
    wait(GetParam().call(*client));
    ADD_FAILURE() << "the call succeeded";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(GetParam().failure, Failure::state) << e.what();
    if (!expected.isEmpty()) {
      EXPECT_EQ(e.message(), expected);
    }
  } catch (const kdbx::FormatException& e) {
    EXPECT_EQ(GetParam().failure, Failure::format) << e.what();
  } catch (const kdbx::TypeError& e) {
    EXPECT_EQ(GetParam().failure, Failure::type) << e.what();
    if (!expected.isEmpty()) {
      EXPECT_EQ(e.message(), expected);
    }
  } catch (const HttpClientException& e) {
    EXPECT_EQ(GetParam().failure, Failure::network) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClientErrorTest, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, RedirectIsNotFollowed) {
  ClientRig rig;
  QUrl elsewhere = rig.root(QStringLiteral("/elsewhere"));
  HttpResponse redirect = HttpResponse::text(302, {});
  redirect.withHeader("Location", elsewhere.toEncoded());
  rig.service.setFault(Route::status, redirect);
  // The redirect target would give a valid status answer. If the client followed the redirect, the
  // call would succeed and the test would notice.
  rig.service.http().on("*", QStringLiteral("/elsewhere"),
                        [](const HttpRequest&) { return HttpResponse::json(200, R"({"mail":{"messagesUnread":1}})"); });
  auto client = rig.client();
  try {
    wait(client->statusGet());
    ADD_FAILURE() << "the redirect was followed";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Unexpected response from server 302"));
  }
  EXPECT_TRUE(rig.service.http().requestsFor("*", QStringLiteral("/elsewhere")).isEmpty());
  EXPECT_EQ(rig.service.requests().size(), 1);
}

TEST(ClientTest, SilentServerTimesOut) {
  ClientRig rig;
  // The limit is set before the client is made and is far below the 5000 ms delay of the answer,
  // so the time-out comes first even on a slow machine. The message gives method, path and limit.
  rig.transferTimeout = std::chrono::milliseconds(300);
  HttpResponse late = HttpResponse::json(200, R"({"mail":{"messagesUnread":1}})");
  late.delayMs = 5000;
  rig.service.setFault(Route::status, late);
  auto client = rig.client();
  try {
    wait(client->statusGet());
    ADD_FAILURE() << "no time-out";
  } catch (const HttpClientException& e) {
    EXPECT_EQ(e.error(), QNetworkReply::TimeoutError);
    EXPECT_EQ(e.message(), QStringLiteral("No answer from GET /api/status within 300 ms"));
  }
}

TEST(ClientTest, PlainHttpOnlyToLoopback) {
  ClientRig rig;
  // The first address is a plain host name, the second has a loopback host but the wrong scheme,
  // and the third is a private network address, which does not count as loopback. Each must be
  // refused with the base address quoted as given.
  for (const char* base : {"http://mail.example/api", "ftp://127.0.0.1/api", "http://10.0.0.1:8080/"}) {
    auto client = rig.client(QUrl(QString::fromLatin1(base)));
    try {
      wait(client->statusGet());
      ADD_FAILURE() << "sent to " << base;
    } catch (const kdbx::ArgumentError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("The mailbox service must be reached over https: ") + QLatin1String(base));
    }
  }
  // Refused before anything was made or sent.
  EXPECT_EQ(rig.clientsMade, 0);
  EXPECT_EQ(rig.service.http().connectionCount(), 0);

  // A loopback address is fine over http.
  auto loopback = rig.client();
  // No mail was added to this service, so zero is the count it really answers.
  EXPECT_EQ(wait(requireSuccess(loopback->statusGet())).mail.messagesUnread, 0);
}

// Needs no server, as the responses are built by hand. The JSON form and the content type follow
// from the typed body.
TEST(ClientTest, ResponsesTextFormAndRequireSuccess) {
  StatusGetResponseBody200 body;
  body.mail.messagesUnread = 4;
  const StatusGetResponse ok = StatusGetResponse::response200(body);
  EXPECT_EQ(ok.toString(), QStringLiteral("_StatusGetResponse200{status: 200, body: {mail: {messagesUnread: 4}}, "
                                          "bodyJson: {mail: {messagesUnread: 4}}, contentType: application/json}"));
  EXPECT_EQ(ok.bodyJson(), Json::parse(R"({"mail":{"messagesUnread":4}})"));
  EXPECT_EQ(ok.requireSuccess().mail.messagesUnread, 4);
  try {
    // A default response has status 0, which is not a success, so asking for its body must throw
    // and not hand out an empty record.
    StatusGetResponse{}.requireSuccess();
    ADD_FAILURE();
  } catch (const kdbx::StateError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Expected success response, but got _StatusGetResponse200{status: 0")));
  }
  // The text form may end up in logs or messages, so the token must not appear in it.
  RegisterResponse registered{QStringLiteral("u"), QStringLiteral("secret"), RegisterResponseStatus::confirmed};
  EXPECT_FALSE(UserRegisterPostResponse::response200(registered).toString().contains(QStringLiteral("secret")));
  EXPECT_EQ(MailboxUpdateResponse::response200().toString(),
            QStringLiteral("_MailboxUpdateResponse200{status: 200, contentType: null}"));
}

TEST(RequestSenderTest, DisposeForgetsTheManagerAndRequestsInFlightFinish) {
  ClientRig rig;
  rig.sender.dispose();  // nothing made yet: nothing happens
  EXPECT_EQ(rig.clientsMade, 0);
  HttpResponse late = HttpResponse::json(200, R"({"mail":{"messagesUnread":2}})");
  // The delay keeps the first request open while the sender is disposed; with an immediate answer
  // it could already be finished.
  late.delayMs = 200;
  rig.service.setFault(Route::status, late, 1);
  auto client = rig.client();
  // Calling the operation already starts the request; waiting is needed only for the result. That
  // is why both requests can reach the service before either task is waited for.
  auto pending = client->statusGet();
  auto second = client->emailStatusGet();
  // Both in flight over one manager; drop it while they run.
  ASSERT_TRUE(zentrel::test::waitUntil([&] { return rig.service.requests().size() == 2; }));
  EXPECT_EQ(rig.clientsMade, 1);
  rig.sender.dispose();
  EXPECT_FALSE(rig.sender.hasClient());
  // The tasks are waited for after the dispose, so their answers have to arrive over the manager
  // that the sender has already let go.
  EXPECT_EQ(wait(requireSuccess(std::move(pending))).mail.messagesUnread, 2);
  wait(std::move(second));
  wait(client->statusGet());
  // The call above came after the dispose and so had to make a second manager. The earlier two
  // requests shared the first.
  EXPECT_EQ(rig.clientsMade, 2);
}

// The end of the application: a request whose owner has let go of its
// manager (the disposed service state) still holds that manager until its
// waiting code resumes. Ending the running requests resumes it with a
// cancellation, and the manager, with its network thread, goes at once.
TEST(RequestSenderTest, EndingTheRunningRequestsCancelsThemAndTheirManagerGoes) {
  ClientRig rig;
  // This client is not made through the rig, so the token is registered with the service and set
  // on the client by hand.
  rig.service.addToken(QStringLiteral("T"), true);
  rig.service.holdAnswers(Route::status);
  // A QPointer does not own the object and becomes null when it is destroyed, so it shows the
  // moment the manager goes without keeping it alive.
  QPointer<QNetworkAccessManager> manager;
  // A sender of its own lets the factory record the manager. The only shared pointer goes into the
  // returned client; another copy kept here would hold the manager and break the check below.
  RequestSender sender([&manager] {
    auto made = std::make_shared<QNetworkAccessManager>();
    manager = made.get();
    return HttpClient{made, kUserAgent};
  });
  auto client = ZentrelCloudClient::create(rig.service.baseUri(), &sender);
  client->setSecuritySchemeData(SecuritySchemes::authToken, QStringLiteral("T"));
  auto pending = client->statusGet();
  // Waits until the service has the request. Its answer is held back, so the request is certain to
  // be running when the sender is disposed.
  ASSERT_TRUE(zentrel::test::waitUntil([&] { return rig.service.requests().size() == 1; }));
  EXPECT_EQ(zentrel::runningRequests(), 1);
  sender.dispose();
  EXPECT_FALSE(manager.isNull()) << "the request keeps its manager";

  EXPECT_TRUE(zentrel::endRunningRequests());
  EXPECT_EQ(zentrel::runningRequests(), 0);
  // Checked before the pending task is waited for, since the manager must be gone as soon as the
  // requests have ended.
  EXPECT_TRUE(manager.isNull()) << "the manager outlived its last request";
  // The cancellation is kept in the task and reaches the caller here, when the result is asked
  // for.
  EXPECT_THROW(wait(std::move(pending)), zentrel::OperationCancelledException);
  // Nothing left: the next end has nothing to wait for.
  EXPECT_TRUE(zentrel::endRunningRequests(std::chrono::milliseconds(1)));
}

// A reply that its manager deleted unfinished never wakes its waiting code:
// it does not count as running, so the end of the application does not wait
// for it.
TEST(RequestSenderTest, AReplyDeletedWithItsManagerIsNotWaitedFor) {
  ClientRig rig;
  rig.service.addToken(QStringLiteral("T"), true);
  rig.service.holdAnswers(Route::status);
  // Owned directly and not through a sender, so the test can destroy the manager while the reply
  // is unfinished.
  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(QUrl(rig.service.baseUri().toString() + QStringLiteral("/status")));
  request.setRawHeader("Authorization", "Bearer T");
  QNetworkReply* reply = manager->get(request);
  // The task is kept in a variable so that the suspended read stays alive, but it is not waited
  // for: its reply will not finish, and waiting would not return a result.
  auto reading = zentrel::readReplyWithin(reply, zentrel::HttpBodyKind::answer);
  ASSERT_TRUE(zentrel::test::waitUntil([&] { return rig.service.requests().size() == 1; }));
  EXPECT_EQ(zentrel::runningRequests(), 1);
  // Destroys the reply too, since a QNetworkAccessManager is the parent of the replies it makes.
  // The count must fall to zero with it, without any event being processed in between.
  manager.reset();
  EXPECT_EQ(zentrel::runningRequests(), 0);
  EXPECT_TRUE(zentrel::endRunningRequests());
}

}  // namespace
}  // namespace zentrel_cloud::test
