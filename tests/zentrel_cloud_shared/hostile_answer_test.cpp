// Answers of a hostile mailbox service on 127.0.0.1: values nested tens of
// thousands of levels deep and values megabytes long end in a typed error
// whose message quotes at most a short piece of what the service sent.

#include <functional>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "base/bounded_json.h"
#include "client_test_support.h"
#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/json_answer.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel_cloud::test {
namespace {

using zentrel::test::HttpResponse;
using zentrel::test::wait;
using Route = zentrel::test::FakeMailboxService::Route;

// A depth of 2 gives "[[]]".
QByteArray nestedArrays(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

QByteArray nestedObjects(int depth) {
  QByteArray out;
  // Each level takes five characters to open and one to close, hence six; the rest has room for
  // the innermost "1". A depth of 2 gives {"a":{"a":1}}.
  out.reserve(depth * 6 + 2);
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += QByteArray(depth, '}');
  return out;
}

// This and the similar functions below drop the answer and return nothing, so that calls with
// different result types fit into one table. What counts for the tests is the exception that comes
// out of the await.
QCoro::Task<void> emailStatus(ZentrelCloudClient& c) {
  auto asking = requireSuccess(c.emailStatusGet());
  co_await asking;
}
QCoro::Task<void> registerUser(ZentrelCloudClient& c) {
  auto registering = requireSuccess(c.userRegisterPost({QStringLiteral("me@x.example")}));
  co_await registering;
}
QCoro::Task<void> mailList(ZentrelCloudClient& c) {
  auto listing = requireSuccess(c.mailboxListGet());
  co_await listing;
}

// Says which exception is expected: kdbx::FormatException for an answer that cannot be read,
// kdbx::ArgumentError for a readable one with an unsupported value.
enum class Kind { format, argument };

struct HostileCase {
  const char* name;
  Route route;
  // A function and not the bytes themselves, so a large answer is built only when its own case
  // runs.
  std::function<QByteArray()> body;
  std::function<QCoro::Task<void>(ZentrelCloudClient&)> call;
  Kind kind;
  const char* says;  // part of the message
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<HostileCase> hostileCases() {
  // The lambdas capture this by value, but QByteArray shares its data between copies, so the two
  // megabytes exist once for all rows.
  const QByteArray longText(2 * 1024 * 1024, 'x');
  return {
      {"StatusArrays15000Deep", Route::emailStatus, [] { return "{\"status\": " + nestedArrays(15000) + "}"; },
       emailStatus, Kind::format, "nested deeper than 64 levels"},
      {"StatusObject300000Deep", Route::emailStatus, [] { return "{\"status\": " + nestedObjects(300000) + "}"; },
       emailStatus, Kind::format, "nested deeper than 64 levels"},
      {"RegisterObject300000Deep", Route::userRegister,
       [] { return "{\"userUuid\":\"u\",\"authToken\":\"t\",\"status\": " + nestedObjects(300000) + "}"; },
       registerUser, Kind::format, "nested deeper than 64 levels"},
      {"MailListArrays15000Deep", Route::mailboxList,
       [] { return "{\"page\":{},\"data\":" + nestedArrays(15000) + "}"; }, mailList, Kind::format,
       "nested deeper than 64 levels"},
      // Within the bound the value reaches the reader, whose message quotes a piece of it.
      {"StatusArrays60Deep", Route::emailStatus, [] { return "{\"status\": " + nestedArrays(60) + "}"; }, emailStatus,
       Kind::argument, "is not one of the supported values: created, confirmed"},
      {"StatusTextOf2MiB", Route::emailStatus, [longText] { return "{\"status\":\"" + longText + "\"}"; }, emailStatus,
       Kind::argument, "is not one of the supported values: created, confirmed"},
      {"StatusListOfAMillion", Route::emailStatus,
       [] {
         // Long but flat: a million elements at a single level pass the depth bound, so it is the
         // length of the quoted value that is put to the test.
         QByteArray items;
         for (int i = 0; i < 1000000; ++i) items += i ? ",1" : "1";
         return "{\"status\":[" + items + "]}";
       },
       emailStatus, Kind::argument, "is not one of the supported values: created, confirmed"},
      {"MailTimeOf2MiB", Route::mailboxList,
       [longText] {
         return R"({"page":{},"data":[{"id":"m","subject":"s","sender":"x","mailboxEntryUuid":"b","createdAt":")" +
                longText + R"(","size":1,"isRead":false}]})";
       },
       mailList, Kind::format, "EmailMessage.createdAt: "},
      {"UnterminatedTextOf2MiB", Route::emailStatus, [longText] { return "{\"status\":\"" + longText; }, emailStatus,
       Kind::format, "The answer is no JSON: "},
  };
}

class HostileAnswerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswerTest, EndsInATypedErrorQuotingAShortPiece) {
  const HostileCase& c = GetParam();
  ClientRig rig;
  auto client = rig.client();
  // Set without a count, so the answer stays in place for this route until it is cleared further
  // down.
  rig.service.setFault(c.route, HttpResponse::json(200, c.body()));
  QString message;
  try {
    wait(c.call(*client));
    ADD_FAILURE() << "the call succeeded";
  } catch (const kdbx::FormatException& e) {
    // Both kinds are caught and compared with the expected one, so a wrong kind is reported with
    // its text. An exception of another type leaves the test body and fails the test there.
    EXPECT_EQ(c.kind, Kind::format) << e.what();
    message = e.message();
  } catch (const kdbx::ArgumentError& e) {
    EXPECT_EQ(c.kind, Kind::argument) << e.what();
    message = e.message();
  }
  EXPECT_TRUE(message.contains(QString::fromUtf8(c.says))) << message.toStdString();
  // The service's value shows as a piece of at most 200 characters.
  EXPECT_LE(message.size(), zentrel::kMaxQuotedChars + 120) << message.left(400).toStdString();
  // These messages begin with the quoted value itself, so the opening backquote shows that the
  // value was cut at its end and not at its start.
  if (c.kind == Kind::argument) {
    EXPECT_TRUE(message.startsWith(QLatin1Char('`')));
  }

  // The client goes on working.
  rig.service.clearFault(c.route);
  // The same client object is used again, on the email status route whichever route the case was
  // about, and has to read a normal answer.
  rig.service.setFault(Route::emailStatus, HttpResponse::json(200, R"({"status":"confirmed"})"));
  const EmailStatusGetResponseBody200 answer = wait(requireSuccess(client->emailStatusGet()));
  EXPECT_EQ(answer.status, EmailStatusGetResponseBody200Status::confirmed);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileAnswerTest, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be distinct, which the names in the table
                           // have to observe.
                           return std::string(info.param.name);
                         });

QCoro::Task<void> mailboxRecords(ZentrelCloudClient& c) {
  auto listing = requireSuccess(c.mailboxGet());
  co_await listing;
}

// A number past what a double holds, anywhere in an answer (also under a key
// no reader looks at), is the typed error of any answer that cannot be read:
// the program's words, a short piece of the number, the client going on.
TEST(HostileNumberTest, ANumberPastADoubleAnywhereIsAnUnreadableAnswer) {
  // Ten thousand nines. The largest double is about 1.8e308, so a number with more than 309 digits
  // before the point is already out of range.
  const QByteArray tenThousand = "9" + QByteArray(9999, '9');
  struct Case {
    const char* name;
    Route route;
    QByteArray body;
    std::function<QCoro::Task<void>(ZentrelCloudClient&)> call;
  };
  // The numbers are too large by their digits or by their exponent, and one is negative. The
  // record in the mail list leaves out fields such as the subject, yet the number is the problem
  // that must be reported. The registration answer carries a token so that the test can check that
  // the error text does not repeat it.
  const Case cases[] = {
      {"status, unread key", Route::emailStatus, R"({"status":"confirmed","x":)" + tenThousand + "}", emailStatus},
      {"status, exponent", Route::emailStatus, R"({"status":"confirmed","x":1e400})", emailStatus},
      {"register, in a list", Route::userRegister,
       R"({"userUuid":"u","authToken":"tok-secret","status":"created","extra":[1,-1e400]})", registerUser},
      {"mail list, in a record", Route::mailboxList,
       R"({"page":{},"data":[{"id":"m","size":)" + tenThousand + "}]}", mailList},
      {"mailboxes, fraction", Route::mailbox, R"({"data":[],"n":)" + tenThousand + ".5}", mailboxRecords},
  };
  // One client serves all cases in turn, so a case that left it unusable would make the next one
  // fail.
  ClientRig rig;
  auto client = rig.client();
  for (const Case& c : cases) {
    rig.service.setFault(c.route, HttpResponse::json(200, c.body));
    try {
      wait(c.call(*client));
      ADD_FAILURE() << c.name << ": the call succeeded";
    } catch (const zentrel::JsonAnswerException& e) {
      EXPECT_EQ(e.problem(), zentrel::JsonAnswerException::Problem::numberTooLarge) << c.name;
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("The answer holds a number too large to read (at byte ")))
          << e.what();
      // A number of ten thousand digits must not make the message longer than 100 characters.
      EXPECT_LE(e.message().size(), 100) << c.name;
      EXPECT_FALSE(e.message().contains(QStringLiteral("tok-secret")));
    } catch (const std::exception& e) {
      // Another exception type is a failure but does not stop the loop. Its text is cut to 200
      // characters, as it might quote the whole answer.
      ADD_FAILURE() << c.name << ": " << typeid(e).name() << " " << std::string(e.what()).substr(0, 200);
    }
    rig.service.clearFault(c.route);
  }
  rig.service.setFault(Route::emailStatus, HttpResponse::json(200, R"({"status":"confirmed"})"));
  EXPECT_EQ(wait(requireSuccess(client->emailStatusGet())).status, EmailStatusGetResponseBody200Status::confirmed);
}

// A value built in the program (not parsed) far deeper than any answer may
// be still turns into text: its deep levels show as "…".
TEST(JsonToTextTest, DeepValueTurnsIntoBoundedText) {
  Json root = Json::array();
  Json* level = &root;
  for (int i = 0; i < 20000; ++i) {
    level->push_back(Json::array());
    // The pointer stays valid because each array receives a single element: the next push goes to
    // the child and does not move it within its parent.
    level = &level->back();
  }
  const QString text = jsonToText(root);
  // One opening bracket for each permitted level, a single "…" for everything below, and then the
  // matching closing brackets.
  EXPECT_EQ(text, QString(zentrel::kMaxJsonDepth, QLatin1Char('[')) + QChar(0x2026) +
                      QString(zentrel::kMaxJsonDepth, QLatin1Char(']')));
  const QString quoted = jsonToQuotedText(root, 50);
  // The limit of 50 includes the "…", which leaves 49 characters of the value.
  EXPECT_EQ(quoted, QString(49, QLatin1Char('[')) + QChar(0x2026));

  // Short values are quoted whole, long ones cut to the piece.
  EXPECT_EQ(jsonToQuotedText(Json::parse(R"({"a":[1,"b"]})")), QStringLiteral("{a: [1, b]}"));
  // Without a second argument the limit is kMaxQuotedChars, and here too the "…" counts towards
  // it.
  const QString cut = jsonToQuotedText(Json(std::string(1 << 20, 'y')));
  EXPECT_EQ(cut.size(), zentrel::kMaxQuotedChars);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
}

}  // namespace
}  // namespace zentrel_cloud::test
