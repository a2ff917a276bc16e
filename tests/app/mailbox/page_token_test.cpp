// Paging through a mail list whose service repeats itself: a next-page token
// that comes again, a page of mails the list holds already, or more than ten
// empty pages in a row end the list; the list holds every mail once.

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "mailbox_test_support.h"
#include "qt_printers.h"

namespace zentrel::page_token_test {

using test::BlocRig;
using test::HttpRequest;
using test::HttpResponse;
using test::wait;

// One page of the service's list: mails [first, first + count) and the next
// token, if any.
struct Page {
  int first = 0;
  int count = 0;
  std::optional<QString> next;
};

QByteArray pageJson(const Page& page) {
  QByteArray data;
  for (int i = page.first; i < page.first + page.count; ++i) {
    if (!data.isEmpty()) data += ',';
    data += QStringLiteral(R"({"id":"m%1","subject":"s","sender":"x@y.example","mailboxEntryUuid":"b1",)"
                           R"("createdAt":"2024-01-02T03:04:05Z","size":1,"isRead":false})")
                .arg(i)
                .toUtf8();
  }
  const QByteArray next = page.next ? "\"" + page.next->toUtf8() + "\"" : QByteArray("null");
  return R"({"page":{"nextPageToken":)" + next + R"(},"data":[)" + data + "]}";
}

struct PagingCase {
  const char* name;
  // The page the service answers for a page token (none: the first page)
  // and the number of the request (from 0).
  std::function<Page(const std::optional<QString>& token, int request)> page;
  int requests;  // sent until the list ends
  int mails;     // in the list at its end
  friend void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.name; }
};

class PageTokenTest : public ::testing::TestWithParam<PagingCase> {};

TEST_P(PageTokenTest, RepeatingServiceEndsTheList) {
  const PagingCase& c = GetParam();
  BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  int served = 0;
  rig.service.http().on("GET", QStringLiteral("/api/mailbox/list"), [&](const HttpRequest& r) {
    std::optional<QString> token;
    if (r.query().hasQueryItem(QStringLiteral("page_token"))) {
      token = r.query().queryItemValue(QStringLiteral("page_token"), QUrl::FullyDecoded);
    }
    return HttpResponse::json(200, pageJson(c.page(token, served++)));
  });
  auto bloc = rig.bloc();
  BlocRig::settle();
  EmailMessageList list = EmailMessageList::empty();
  // As the mail list screen does: ask for more while there is more (a
  // service followed for ever would take every round).
  for (int round = 0; round < 50 && list.hasMore; ++round) list = wait(bloc->loadMessageListMore());
  EXPECT_FALSE(list.hasMore);
  EXPECT_FALSE(list.nextPageToken.has_value());
  EXPECT_EQ(served, c.requests);
  EXPECT_EQ(list.messages.size(), c.mails);
  QSet<QString> ids;
  for (const auto& m : list.messages) ids.insert(m.id);
  EXPECT_EQ(ids.size(), list.messages.size()) << "a mail is in the list twice";
  // Ended: asking again sends nothing; a reload starts from the first page.
  wait(bloc->loadMessageListMore());
  EXPECT_EQ(served, c.requests);
  EXPECT_EQ(wait(bloc->loadMessageListMore(true)).messages.size(), c.page(std::nullopt, served).count);
}

// The services of the table, by the page they answer for a token.
Page sameTokenForever(const std::optional<QString>&, int) { return Page{0, 1000, QStringLiteral("same")}; }
Page newTokenSameMails(const std::optional<QString>&, int n) { return Page{0, 1000, QStringLiteral("t%1").arg(n)}; }
Page tokensInACircle(const std::optional<QString>& token, int) {
  if (!token) return Page{0, 10, QStringLiteral("A")};
  if (*token == QLatin1String("A")) return Page{10, 10, QStringLiteral("B")};
  return Page{20, 10, QStringLiteral("A")};
}
Page emptyPagesForever(const std::optional<QString>&, int n) { return Page{0, 0, QStringLiteral("e%1").arg(n)}; }
Page emptyPageThenMails(const std::optional<QString>& token, int) {
  return token ? Page{0, 5, std::nullopt} : Page{0, 0, QStringLiteral("A")};
}
Page overlappingPages(const std::optional<QString>& token, int) {
  if (!token) return Page{0, 10, QStringLiteral("A")};
  if (*token == QLatin1String("A")) return Page{5, 10, QStringLiteral("B")};
  return Page{14, 2, std::nullopt};
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageTokenTest,
    ::testing::Values(
        // The same 1,000 mails and the same token, page after page.
        PagingCase{"SameTokenForever", sameTokenForever, 2, 1000},
        // A new token each time, the same mails.
        PagingCase{"NewTokenSameMails", newTokenSameMails, 2, 1000},
        // Tokens that come round again: A, B, then A.
        PagingCase{"TokensInACircle", tokensInACircle, 3, 30},
        // Empty pages with ever new tokens: ten are followed, the eleventh ends the list.
        PagingCase{"EmptyPagesForever", emptyPagesForever, 11, 0},
        // An empty page with more to come is followed to the mails.
        PagingCase{"EmptyPageThenMails", emptyPageThenMails, 2, 5},
        // Pages that overlap: each mail once, and the list goes on while a
        // page brings new ones.
        PagingCase{"OverlappingPages", overlappingPages, 3, 16}),
    [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

}  // namespace zentrel::page_token_test
