/*
 * Sends plain Qt network requests to a FakeMailboxService over HTTP and checks the status codes
 * and bodies it gives back. Each test makes its own service, has it listen before asking for its
 * address, and registers the bearer tokens it will use. Most requests go through one blocking
 * helper that returns a finished answer; the test of held answers keeps its own reply object
 * instead, because the helper would wait for an answer that is being withheld. State set on the
 * service, such as mails, faults and tokens, carries over from request to request within a test.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <qcoro/qcoronetworkreply.h>

#include "fake_mailbox_service.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel::test {
namespace {

struct Answer {
  // Stays 0 when no HTTP answer arrived, since the reply then has no status attribute to convert.
  int status = 0;
  QByteArray body;
};

// A plain request to the fake, without the client under test.
Answer call(FakeMailboxService& service, const QByteArray& method, const QString& pathAndQuery,
            const QByteArray& token = {}, const QByteArray& body = {}) {
  QNetworkAccessManager manager;
  QUrl url = service.baseUri();
  // Path and query are split at the "?" and set separately; given to setPath, the "?" would become
  // part of the path. With the prefix "/api", "/mailbox/list?page_token=x" gives the path
  // "/api/mailbox/list" and the query "page_token=x". The query is passed already encoded, so
  // callers decide between "+" and "%2B".
  url.setPath(url.path() + pathAndQuery.section(QLatin1Char('?'), 0, 0), QUrl::StrictMode);
  if (pathAndQuery.contains(QLatin1Char('?'))) url.setQuery(pathAndQuery.section(QLatin1Char('?'), 1), QUrl::StrictMode);
  QNetworkRequest request(url);
  // An empty token sends no Authorization header at all, which is how the tests ask without
  // credentials.
  if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token);
  if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // Declared after the manager and so destroyed before it, which keeps the manager from deleting
  // the reply first.
  std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
  EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

TEST(FakeMailboxServiceTest, ChecksTheBearerToken) {
  FakeMailboxService service;
  ASSERT_TRUE(service.listen());
  service.addToken(QStringLiteral("ok"), true);
  service.addToken(QStringLiteral("new"), false);
  // No token and an unknown token both give 401, while a known but unconfirmed one gives 403. The
  // email status below is the route that an unconfirmed token may still read.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status")).status, 401);
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "other").status, 401);
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "new").status, 403);
  const Answer pending = call(service, "GET", QStringLiteral("/email/status"), "new");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, R"({"status":"created"})");
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "ok").body, R"({"mail":{"messagesUnread":0}})");
  // Registration needs no token; the answered token is known but unconfirmed.
  service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("fresh"));
  const Answer reg = call(service, "POST", QStringLiteral("/user/register"), {}, R"({"email":"a@b.example"})");
  EXPECT_EQ(reg.body, R"({"userUuid":"u1","authToken":"fresh","status":"created"})");
  // The token from the registration is refused with 403, not 401, which shows that the service
  // already knows it. Confirming it is enough to open the route.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox"), "fresh").status, 403);
  service.setConfirmed(QStringLiteral("fresh"), true);
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox"), "fresh").body, R"({"data":[]})");
  EXPECT_EQ(service.registeredEmails(), QStringList{QStringLiteral("a@b.example")});
  // Outside the prefix, or an unknown route: 404.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/nothing"), "ok").status, 404);
  // The path exists, but not with this method; that too is answered with 404.
  EXPECT_EQ(call(service, "PATCH", QStringLiteral("/status"), "ok").status, 404);
}

TEST(FakeMailboxServiceTest, PagesWithOpaqueTokens) {
  // An empty prefix puts the routes at the root of the address instead of under "/api".
  FakeMailboxService service(QString{});
  ASSERT_TRUE(service.listen());
  service.addToken(QStringLiteral("ok"), true);
  for (int i = 0; i < 5; ++i) {
    FakeMail mail;
    mail.id = QString::number(i);
    service.addMail(mail);
  }
  // Five mails with the ids 0 to 4 in pages of two give the pages 0-1, 2-3 and 4, with the second
  // starting at 2 and the third at 4.
  service.setPageSize(2);
  const QString token = FakeMailboxService::pageTokenFor(2);
  // The token deliberately holds characters that need encoding in a query, so a client that passes
  // it on unencoded is found out.
  EXPECT_TRUE(token.contains(QLatin1Char(' ')) && token.contains(QLatin1Char('+')));
  const Answer first = call(service, "GET", QStringLiteral("/mailbox/list"), "ok");
  EXPECT_TRUE(first.body.contains(R"("nextPageToken":"from 2+/=")")) << first.body.toStdString();
  // The token travels form-encoded; its raw "+" would read as a blank.
  const Answer second = call(service, "GET", QStringLiteral("/mailbox/list?page_token=from+2%2B%2F%3D"), "ok");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.body.contains(R"("id":"2")"));
  EXPECT_TRUE(second.body.contains(R"("nextPageToken":"from 4+/=")"));
  // The unencoded "+" is read as a blank, which makes the token "from 2 /=". The service does not
  // know it and answers 400 instead of starting again at the first page.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox/list?page_token=from+2+%2F%3D"), "ok").status, 400);
  const Answer last = call(service, "GET", QStringLiteral("/mailbox/list?page_token=from+4%2B%2F%3D"), "ok");
  // The third page holds the one remaining mail, and null marks the end of the list.
  EXPECT_TRUE(last.body.contains(R"("nextPageToken":null)"));
}

TEST(FakeMailboxServiceTest, FaultsReplaceAnswersForTheirRoute) {
  FakeMailboxService service;
  ASSERT_TRUE(service.listen());
  service.addToken(QStringLiteral("ok"), true);
  // The last argument limits the fault to one answer. Without it, as for the mailbox route below,
  // the fault stays until it is cleared.
  service.setFault(FakeMailboxService::Route::status, HttpResponse::json(200, "nope"), 1);
  service.setFault(FakeMailboxService::Route::mailbox, HttpResponse::json(503, "{}"));
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status")).status, 401);  // the bearer check comes first
  // The refused request before this one did not use up the single fault, so it still applies here
  // and is gone for the next request.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "ok").body, "nope");
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "ok").body, R"({"mail":{"messagesUnread":0}})");
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox"), "ok").status, 503);
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox"), "ok").status, 503);
  service.clearFault(FakeMailboxService::Route::mailbox);
  EXPECT_EQ(call(service, "GET", QStringLiteral("/mailbox"), "ok").status, 200);
  // Three requests to each of the two routes: those refused for the token or answered by a fault
  // are recorded as well. The recorded target includes the prefix.
  EXPECT_EQ(service.requests().size(), 6);
  EXPECT_EQ(service.requests()[1].target, "/api/status");
}

TEST(FakeMailboxServiceTest, HeldAnswersGoOutWhenReleased) {
  FakeMailboxService service;
  ASSERT_TRUE(service.listen());
  service.addToken(QStringLiteral("ok"), true);
  service.addMailbox(FakeMailbox{QStringLiteral("b1"), QStringLiteral("a@b.example"), {}, {}});
  service.holdAnswers(FakeMailboxService::Route::mailbox);
  QNetworkAccessManager manager;
  QUrl url = service.baseUri();
  url.setPath(url.path() + QStringLiteral("/mailbox"));
  QNetworkRequest request(url);
  request.setRawHeader("Authorization", "Bearer ok");
  std::unique_ptr<QNetworkReply> held(manager.get(request));
  // The test must not go on before the request has reached the service, because the answer is made
  // at that moment and should contain only the first mailbox.
  ASSERT_TRUE(waitUntil([&] { return service.requests().size() == 1; }));
  // Another route is not held; the held answer still waits.
  EXPECT_EQ(call(service, "GET", QStringLiteral("/status"), "ok").status, 200);
  EXPECT_FALSE(held->isFinished());
  // The answer was made when the request came: a later change is not in it.
  service.addMailbox(FakeMailbox{QStringLiteral("b2"), QStringLiteral("c@d.example"), {}, {}});
  service.releaseAnswers(FakeMailboxService::Route::mailbox);
  ASSERT_TRUE(waitUntil([&] { return held->isFinished(); }));
  EXPECT_EQ(held->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  const QByteArray body = held->readAll();
  EXPECT_TRUE(body.contains("a@b.example"));
  EXPECT_FALSE(body.contains("c@d.example"));
  // Released: later requests are answered at once.
  EXPECT_TRUE(call(service, "GET", QStringLiteral("/mailbox"), "ok").body.contains("c@d.example"));
}

}  // namespace
}  // namespace zentrel::test
