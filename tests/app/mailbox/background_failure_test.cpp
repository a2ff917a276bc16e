#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "mailbox_test_support.h"
#include "qt_printers.h"
#include "service_failures.h"

namespace zentrel::test {
namespace {

using Route = FakeMailboxService::Route;

// Work of the bloc that nobody waits for, failing where the service fails
// one route. `run` starts it and waits until it has failed: it returns the
// error the stream of the list or the status shows, none where nothing
// shows it.
struct BackgroundCase {
  const char* name;
  Route route;
  bool readsAnswer;      // the route's answer is a record the client reads
  bool needsEarlierCall;  // an earlier request of the same work must succeed
  const char* logged;     // the warning of the bloc
  // Before the failure is made.
  std::function<void(BlocRig&, ZentrelCloudBloc&)> prepare;
  std::function<std::exception_ptr(BlocRig&, ZentrelCloudBloc&)> run;
  friend void PrintTo(const BackgroundCase& c, std::ostream* out) { *out << c.name; }
};

// The first error the stream shows, waiting for it.
template <typename Stream>
std::exception_ptr firstError(const Stream& stream) {
  std::exception_ptr shown;
  using Value = std::decay_t<decltype(stream.value())>;
  const Subscription sub = stream.listen([](const Value&) {}, [&](std::exception_ptr e) { shown = e; });
  waitUntil([&] { return shown != nullptr; });
  return shown;
}

std::vector<BackgroundCase> backgroundCases() {
  const auto nothing = [](BlocRig&, ZentrelCloudBloc&) {};
  return {
      {"FirstLoadOfTheMailboxList", Route::mailbox, true, false, "Loading the mailbox list failed.", nothing,
       [](BlocRig&, ZentrelCloudBloc& bloc) { return firstError(bloc.mailboxList()); }},
      {"FirstLoadOfTheStatus", Route::status, true, false, "Loading the status failed.", nothing,
       [](BlocRig&, ZentrelCloudBloc& bloc) { return firstError(bloc.cloudStatus()); }},
      {"ReloadAllAfterACreate", Route::mailbox, true, true,
       "Reloading the mailboxes, the mails and the status failed.",
       [](BlocRig&, ZentrelCloudBloc& bloc) { wait(bloc.mailboxList().load()); },
       [](BlocRig&, ZentrelCloudBloc& bloc) {
         const auto stream = bloc.mailboxList();
         std::exception_ptr shown;
         const Subscription sub =
             stream.listen([](const MailboxList&) {}, [&](std::exception_ptr e) { shown = e; });
         wait(bloc.createMailbox(QStringLiteral("new")));
         waitUntil([&] { return shown != nullptr; });
         return shown;
       }},
      {"MarkingAMailRead", Route::messageMarkRead, false, true, "Marking the mail as read failed.", nothing,
       [](BlocRig& rig, ZentrelCloudBloc& bloc) -> std::exception_ptr {
         const MimeMessage mime = wait(bloc.loadMail(emailMessage(QStringLiteral("m1"), false)));
         EXPECT_EQ(mime.subject(), QStringLiteral("Hello m1"));
         waitUntil([&] { return !rig.service.http().requestsFor("PUT").isEmpty(); });
         BlocRig::settle(100);
         return nullptr;
       }},
  };
}

class BackgroundFailureTest : public ::testing::TestWithParam<BackgroundCase> {};

// A failure of the service is shown where the screens show the list or the
// status (or, for the marking as read, nowhere), logged, and never taken
// for a fault of the program: nothing reaches the unhandled-error sink.
TEST_P(BackgroundFailureTest, ServiceFailuresAreLoggedAndShownOnTheirStream) {
  const BackgroundCase& c = GetParam();
  for (const ServiceFailure& failure : serviceFailures()) {
    if (failure.needsReadAnswer && !c.readsAnswer) continue;
    if (failure.everyRoute && c.needsEarlierCall) continue;
    SCOPED_TRACE(failure.name);
    RestoreHttpLimits limits;
    BlocRig rig;
    rig.storeToken(QStringLiteral("T"), true);
    rig.service.addMail(fakeMail(QStringLiteral("m1")));
    UnhandledErrors unhandled;
    auto bloc = rig.bloc();
    BlocRig::settle();
    c.prepare(rig, *bloc);
    ScopedLogCapture logs;
    failure.make(rig.service, c.route);
    const std::exception_ptr shown = c.run(rig, *bloc);
    EXPECT_TRUE(waitUntil([&] {
      return !logs.capture().messagesOf(QStringLiteral("zentrel_cloud_bloc")).filter(QString::fromUtf8(c.logged)).isEmpty();
    }));
    BlocRig::settle();
    EXPECT_TRUE(unhandled.errors.empty()) << LogError::fromExceptionPtr(unhandled.errors.front()).text.toStdString();
    if (c.route != Route::messageMarkRead) {
      ASSERT_NE(shown, nullptr);
      EXPECT_TRUE(zentrel_cloud::isServiceFailure(shown)) << LogError::fromExceptionPtr(shown).text.toStdString();
    }
    failure.heal(rig.service, c.route);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BackgroundFailureTest, ::testing::ValuesIn(backgroundCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault of the program in the same work (a service without a base URI)
// still reaches the unhandled-error sink, and the list shows it.
TEST(BackgroundFailureTest, AFaultOfTheProgramStillReachesTheSink) {
  BlocRig rig;
  UnhandledErrors unhandled;
  auto bloc = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(),
                                                 FeatureFlags([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true); }));
  BlocRig::settle();
  const std::exception_ptr shown = firstError(bloc->mailboxList());
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(zentrel_cloud::isServiceFailure(shown));
  ASSERT_TRUE(waitUntil([&] { return unhandled.errors.size() == 1; }));
  EXPECT_THROW(std::rethrow_exception(unhandled.errors.front()), kdbx::ArgumentError);
  bloc->dispose();
}

// What the client raises for each failure is the service's failure, in the
// kind it has always had.
TEST(BackgroundFailureTest, TheClientMarksTheServicesFailures) {
  for (const ServiceFailure& failure : serviceFailures()) {
    SCOPED_TRACE(failure.name);
    RestoreHttpLimits limits;
    BlocRig rig;
    rig.storeToken(QStringLiteral("T"), true);
    auto bloc = rig.bloc();
    BlocRig::settle();
    failure.make(rig.service, Route::mailbox);
    std::exception_ptr error;
    try {
      auto client = wait(bloc->getClient());
      wait(zentrel_cloud::requireSuccess(client->mailboxGet()));
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(zentrel_cloud::isServiceFailure(error)) << LogError::fromExceptionPtr(error).text.toStdString();
    const QString name = QString::fromUtf8(failure.name);
    if (name.startsWith(QLatin1String("Refused")) || name.startsWith(QLatin1String("ServerError"))) {
      try {
        std::rethrow_exception(error);
      } catch (const zentrel_cloud::UnexpectedResponseException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unexpected response from server %1").arg(e.status()));
      } catch (...) {
        ADD_FAILURE() << "not a refusal";
      }
    }
    failure.heal(rig.service, Route::mailbox);
  }
}

}  // namespace
}  // namespace zentrel::test
