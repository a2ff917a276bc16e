// Message selection and button actions of the in-app message service, with
// the fake message service on 127.0.0.1, a stepped clock and a recording
// URL launcher.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "log_capture.h"
#include "qt_printers.h"
#include "tavro_bloc_fixture.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using expression::Map;
using expression::Value;
using zentrel::LogLevel;
using zentrel::test::ScopedLogCapture;
using zentrel::test::TavroBlocFixture;
using zentrel::test::wait;
using zentrel::test::waitUntil;

// Runs what is queued on the event loop (to see that nothing more happens).
void drain() {
  // Repeats the pass because a handled event may post another one. No pass blocks, so a timer due
  // later or a slow socket is not waited for; tests that expect something to arrive use waitUntil
  // instead.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Matches level and whole text exactly, among the records of one logger, so a message that merely
// starts with the expected words does not count.
bool logged(const ScopedLogCapture& logs, LogLevel level, const QString& message) {
  for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.tavro_bloc"))) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

TavroMessage withStart(TavroMessage m, kdbx::IsoDateTime start) {
  m.dateStart = start;
  return m;
}

// Each row gets its own fixture: it stores a first-launch time and a history, serves the messages,
// starts the service and compares the message that was selected. The order of the served list
// matters, because the first eligible message wins.
TEST(TavroBlocSelectionTest, DatesConditionsAndHistoryChooseTheMessage) {
  struct Case {
    const char* name;
    // Functions rather than ready lists, because start and closing times depend on the clock of a
    // fixture that the loop below has yet to build.
    std::function<QList<TavroMessage>(const TavroBlocFixture&)> messages;
    std::function<QList<TavroHistory>(const TavroBlocFixture&)> seen;
    // Subtracted from the fixture's current time to give the stored first launch, which drives
    // user.days.
    std::chrono::microseconds sinceFirstLaunch;
    QString buildNumber;
    // Extra context from the application; nullopt starts the service without a context builder.
    std::optional<Map> builder;
    // Uuid of the selected message, or "none" when no message is eligible.
    QString expected;
    // An empty text means the log is not checked, not that it must be empty.
    QString warning;
  };
  using F = const TavroBlocFixture&;
  auto none = [](F) { return QList<TavroHistory>{}; };
  // Thirty days, far from the 24-hour edge that the user.days rows test.
  const std::chrono::microseconds month = 24h * 30;
  const std::vector<Case> cases = {
      {"the walk passes dismissed, future, false and failing messages",
       [](F f) {
         // m1 is in the history, m2 starts in an hour, m3 is false and m4 fails because it
         // compares a string with a number. That leaves m5, which also shows that a condition
         // yielding null does not hide a message.
         return QList<TavroMessage>{f.message("m1"), withStart(f.message("m2"), f.nowPlus(1h)),
                                    f.message("m3", "false"), f.message("m4", "'a' < 1"), f.message("m5", "null")};
       },
       [](F f) { return QList<TavroHistory>{f.dismissal("m1", "key-m1", "a")}; }, month, "45", std::nullopt, "m5",
       "Error while evaluating expression 'a' < 1. Skipping."},
      {"a condition that does not parse is skipped",
       [](F f) { return QList<TavroMessage>{f.message("m0", "1 +"), f.message("m5", "null")}; }, none, month, "45",
       std::nullopt, "m5", "Error while evaluating expression 1 +. Skipping."},
      {"blanks around a condition do not count",
       [](F f) { return QList<TavroMessage>{f.message("m1", " true\n")}; }, none, month, "45", std::nullopt, "m1", ""},
      {"a message starting now is not shown yet",
       [](F f) { return QList<TavroMessage>{withStart(f.message("m1"), f.now())}; }, none, month, "45", std::nullopt,
       "none", ""},
      {"user.days is 0 during the first 24 hours",
       [](F f) { return QList<TavroMessage>{f.message("m1", "user.days == 0")}; }, none, 24h - 1us, "45",
       std::nullopt, "m1", ""},
      {"user.days is 1 after 24 hours",
       [](F f) { return QList<TavroMessage>{f.message("m1", "user.days == 0"), f.message("m2", "user.days == 1")}; },
       none, 24h, "45", std::nullopt, "m2", ""},
      {"a whole build number is a number",
       [](F f) { return QList<TavroMessage>{f.message("m1", "packageInfo.buildNumber == 45")}; }, none, month, "45",
       std::nullopt, "m1", ""},
      {"a build number that is not whole is none",
       [](F f) {
         // With "45a" the first condition must not select m1. The second sees null, so m2 is
         // chosen; reading the leading 45 as a number would give m1.
         return QList<TavroMessage>{f.message("m1", "packageInfo.buildNumber > 1"),
                                    f.message("m2", "packageInfo.buildNumber == null")};
       },
       none, month, "45a", std::nullopt, "m2", ""},
      {"the application's user replaces the built-in one, label always wins",
       [](F f) { return QList<TavroMessage>{f.message("m1", "user.days == 99 && label == 'banner'")}; }, none, month,
       "45",
       Map{{Value("user"), Value(Map{{Value("days"), Value(99)}})}, {Value("label"), Value("other")}}, "m1", ""},
      {"action() gives the last entry that has an action",
       [](F f) { return QList<TavroMessage>{f.message("m1", "action('k') == 'b1'")}; },
       [](F f) {
         // The newer entry x2 shares the key but has no action, so the lookup goes back to x1 and
         // finds b1. The uuids play no part: neither is m1.
         return QList<TavroHistory>{f.dismissal("x1", "k", "b1"), f.dismissal("x2", "k", std::nullopt)};
       },
       month, "45", std::nullopt, "m1", ""},
      {"an entry without closedAt does not hide its message",
       [](F f) { return QList<TavroMessage>{f.message("m1")}; },
       [](F f) { return QList<TavroHistory>{f.dismissal("m1", "key-m1", "a", false)}; }, month, "45", std::nullopt,
       "m1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per row, so that a warning logged by an earlier row cannot satisfy this one.
    ScopedLogCapture logs;
    TavroBlocFixture f;
    f.packageInfo.buildNumber = c.buildNumber;
    // State and messages are in place before start, so that the selection made during start
    // already sees both.
    f.writeState(f.nowPlus(-c.sinceFirstLaunch), c.seen(f));
    f.serve(c.messages(f));
    TavroBloc::ContextBuilder builder;
    if (c.builder) {
      // The map is copied into the closure. A coroutine lambda reads its captures through the
      // closure object, so that object has to live as long as the task runs.
      builder = [map = *c.builder]() -> QCoro::Task<std::optional<Map>> { co_return map; };
    }
    ASSERT_TRUE(f.start(builder));
    // A condition that fails to parse or evaluate is a warning and a skipped message, not an error
    // on the stream.
    EXPECT_EQ(f.errors, 0);
    EXPECT_EQ(f.selected(), c.expected);
    if (!c.warning.isEmpty()) {
      EXPECT_TRUE(logged(logs, LogLevel::WARNING, c.warning));
    }
  }
}

TEST(TavroBlocSelectionTest, OneStreamPerLabelAndTheSelectionKeepsItsContext) {
  TavroBlocFixture f;
  f.writeState();
  f.serve({f.message("m1", "label == 'banner'")});
  ASSERT_TRUE(f.start());
  // Compares addresses: asking twice for a label gives the same stream object, while another label
  // has its own.
  EXPECT_EQ(&f.bloc->messageForLabel(QStringLiteral("banner")), &f.bloc->messageForLabel(QStringLiteral("banner")));
  EXPECT_NE(&f.bloc->messageForLabel(QStringLiteral("banner")), &f.bloc->messageForLabel(QStringLiteral("other")));
  ASSERT_EQ(f.selected(), "m1");
  // Refers into the last received value, so it is read here before the event loop runs again and
  // could deliver a new one.
  const Map& context = f.values.back()->context;
  EXPECT_EQ(findEntry(context, Value("label")), Value("banner"));
  EXPECT_EQ(findEntry(context, Value("packageInfo"))->get(Value("version")), Value("1.8.3"));
  // Another label selects with its own name.
  std::vector<std::optional<TavroMessageDisplay>> other;
  // The condition of m1 demands 'banner', so under the label 'other' it is false. The listener
  // still receives a value, an empty optional, rather than silence.
  auto sub = f.bloc->messageForLabel(QStringLiteral("other")).listen([&](const auto& d) { other.push_back(d); });
  ASSERT_TRUE(waitUntil([&]() { return !other.empty(); }));
  EXPECT_FALSE(other.back().has_value());
}

TEST(TavroBlocSelectionTest, DismissingTheLastEligibleMessagePublishesNoMessage) {
  TavroBlocFixture f;
  f.writeState();
  // Pressing "no" dismisses m1 and makes action('key-m1') equal 'no'. m2 asks for 'yes', so no
  // message is left.
  f.serve({f.message("m1"), f.message("m2", "action('key-m1') == 'yes'")});
  ASSERT_TRUE(f.start());
  ASSERT_EQ(f.selected(), "m1");
  wait(f.bloc->triggerMessageAction(f.action("no", "No"), *f.values.back()));
  ASSERT_TRUE(waitUntil([&]() { return f.selected() == "none"; }));
  ASSERT_EQ(f.history().size(), 1);
  EXPECT_EQ(f.history()[0].action, QStringLiteral("no"));
}

// A throwing context builder must not end the stream: the failure is counted as an error, and the
// next store value starts a new selection.
TEST(TavroBlocSelectionTest, AFailedSelectionIsAnErrorAndTheNextStateSelectsAgain) {
  ScopedLogCapture logs;
  TavroBlocFixture f;
  f.writeState();
  f.serve({f.message("m1")});
  bool failing = true;
  TavroBloc::ContextBuilder builder = [&failing]() -> QCoro::Task<std::optional<Map>> {
    // The co_return further down makes this lambda a coroutine, so the exception is kept in the
    // task and appears when it is awaited, not at the call.
    if (failing) throw std::runtime_error("no context today");
    co_return std::nullopt;
  };
  ASSERT_TRUE(f.start(builder));
  EXPECT_EQ(f.errors, 2);
  EXPECT_TRUE(logged(logs, LogLevel::SEVERE, QStringLiteral("Error while finding next message")));
  // The builder holds this flag by reference, so the change reaches the copy already given to the
  // service.
  failing = false;
  // The entry belongs to an unrelated message and leaves m1 eligible. It is added just to make the
  // store publish another state.
  wait(f.bloc->client()->store()->update([&](TavroData d) {
    d.seen.push_back(f.dismissal("other", "other", "a"));
    return d;
  }));
  ASSERT_TRUE(waitUntil([&]() { return f.selected() == "m1"; }));
}

// --- actions -----------------------------------------------------------------------

class TavroBlocActionTest : public ::testing::Test {
 protected:
  // Serves one message with the action, starts and presses it.
  void startWith(TavroMessageAction action, TavroBloc::CustomActions handlers = {}) {
    // Kept so that press() uses the same action that the served message carries.
    _action = action;
    f.writeState();
    f.serve({f.message("m1", std::nullopt, {action}, QStringLiteral("promo"))});
    ASSERT_TRUE(f.start(nullptr, handlers));
    // Subscribed after the start and before the press, so the list holds what the press causes.
    _sub = f.bloc->events().listen([this](const TavroEventPtr& e) { events.push_back(e); });
    ASSERT_EQ(f.selected(), "m1");
  }
  // Hands back the task unawaited. Needs a completed startWith(), since it reads the last selected
  // value.
  QCoro::Task<void> press() { return f.bloc->triggerMessageAction(_action, *f.values.back()); }
  // Polls, as the entry may reach the store after the press has finished. It stops at the first
  // entry, so a test that must rule out a second one drains the loop and counts again.
  bool recorded() {
    return waitUntil([&]() { return f.history().size() == 1; });
  }

  ScopedLogCapture logs;
  TavroBlocFixture f;
  TavroMessageAction _action;
  std::vector<TavroEventPtr> events;
  // Declared last and therefore destroyed first, while the list its callback writes to still
  // exists.
  zentrel::Subscription _sub;
};

TEST_F(TavroBlocActionTest, UrlExpressionOpensTheLinkWithItsParametersAndRecordsTheButton) {
  startWith(f.action("go", "Go", std::nullopt, "url('https://x.example/?a=1', {'b': [1,2], 'c': null})"));
  wait(press());
  ASSERT_EQ(f.launched.size(), 1);
  // The existing a=1 stays, the list gives one b per element, and null gives a bare c without an
  // equals sign.
  EXPECT_EQ(f.launched[0].toString(QUrl::FullyEncoded), "https://x.example/?a=1&b=1&b=2&c");
  ASSERT_TRUE(recorded());
  drain();
  const auto history = f.history();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].messageUuid, "m1");
  EXPECT_EQ(history[0].messageKey, "promo");
  EXPECT_EQ(history[0].action, QStringLiteral("go"));
  ASSERT_TRUE(history[0].closedAt.has_value());
  // The closing time is stored as local time. The next check therefore compares instants in
  // microseconds, not text.
  EXPECT_FALSE(history[0].closedAt->isUtc());
  EXPECT_EQ(history[0].closedAt->microsecondsSinceEpoch(), f.now().microsecondsSinceEpoch());
}

TEST_F(TavroBlocActionTest, CustomActionRunsItsHandlerBeforeTheDismissal) {
  QList<QUrl> handled;
  startWith(f.action("yes", "Yes", "tavro:tavroOptIn"),
            {{QStringLiteral("tavroOptIn"), [&](const TavroEventTriggerCustom& e) -> QCoro::Task<bool> {
                handled.push_back(e.uri());
                co_return true;
              }}});
  wait(press());
  ASSERT_EQ(handled.size(), 1);
  EXPECT_EQ(handled[0].toString(), "tavro:tavroOptIn");
  // One press gives two events: the custom trigger, then the dismissal.
  ASSERT_TRUE(waitUntil([&]() { return events.size() == 2; }));
  EXPECT_NE(dynamic_cast<const TavroEventTriggerCustom*>(events[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const TavroEventDismissed*>(events[1].get()), nullptr);
  for (const auto& e : events) {
    // Both events report the type dismissed, so a listener can tell them apart by their class but
    // not by type(). The reference cast below throws if an event carries no action.
    EXPECT_EQ(e->type(), TavroEventType::dismissed);
    EXPECT_EQ(dynamic_cast<const TavroEventWithAction&>(*e).action().key, "yes");
  }
  ASSERT_TRUE(recorded());
  drain();
  // Two events of type dismissed, yet a single history entry.
  EXPECT_EQ(f.history().size(), 1);
  EXPECT_TRUE(f.launched.isEmpty());
}

// A target that is refused, has no handler or cannot be launched is logged, but the press succeeds
// and the message counts as dismissed. The mailto row is the contrast: it does reach the launcher.
TEST_F(TavroBlocActionTest, TargetsThatOpenNothingStillRecordTheDismissal) {
  struct Case {
    const char* url;
    const char* expression;
    bool launchResult;
    const char* launched;  // what reached the launcher, "" for nothing
    const char* warning;
  };
  const Case cases[] = {
      {"tavro:nothing", nullptr, true, "", "No action handler for nothing"},
      {"tavro:///falsy/more", nullptr, true, "", "action did not return true for falsy (false)"},
      {"file:///bin/sh", nullptr, true, "", "Refusing to launch url with scheme file"},
      {"smb://h/x", nullptr, true, "", "Refusing to launch url with scheme smb"},
      {"steam://run/1", nullptr, true, "", "Refusing to launch url with scheme steam"},
      {nullptr, "'steam://' + 'run/1'", true, "", "Refusing to launch url with scheme steam"},
      {"https://x.example/", nullptr, false, "https://x.example/", "Unable to launch url https://x.example/"},
      {"mailto:help@x.example", nullptr, true, "mailto:help@x.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : c.expression);
    // Used in place of the inherited f, so each row starts with an empty history and launcher
    // list.
    TavroBlocFixture fresh;
    ScopedLogCapture caseLogs;
    fresh.launchResult = c.launchResult;
    fresh.writeState();
    // A null pointer has to become nullopt; turned into a QString it would be a present but empty
    // value.
    const auto action = fresh.action("b", "B", c.url ? std::optional<QString>(c.url) : std::nullopt,
                                     c.expression ? std::optional<QString>(c.expression) : std::nullopt);
    fresh.serve({fresh.message("m1", std::nullopt, {action})});
    ASSERT_TRUE(fresh.start(nullptr, {{QStringLiteral("falsy"), [](const TavroEventTriggerCustom&) -> QCoro::Task<bool> {
                                         co_return false;
                                       }}}));
    wait(fresh.bloc->triggerMessageAction(action, *fresh.values.back()));
    ASSERT_TRUE(waitUntil([&]() { return fresh.history().size() == 1; }));
    EXPECT_EQ(fresh.history()[0].action, QStringLiteral("b"));
    if (QString::fromUtf8(c.launched).isEmpty()) {
      EXPECT_TRUE(fresh.launched.isEmpty());
    } else {
      ASSERT_EQ(fresh.launched.size(), 1);
      EXPECT_EQ(fresh.launched[0].toString(), QString::fromUtf8(c.launched));
    }
    // Tests the first character, so "" skips the log check.
    if (*c.warning) {
      EXPECT_TRUE(logged(caseLogs, LogLevel::WARNING, QString::fromUtf8(c.warning)));
    }
  }
}

TEST_F(TavroBlocActionTest, AFailingExpressionIsLoggedAndFallsBackToTheUrl) {
  // "nope(" does not parse, so the url given next to it is used. The press itself still completes
  // without an exception.
  startWith(f.action("b", "B", "https://fallback.example/", "nope("));
  wait(press());
  EXPECT_TRUE(logged(logs, LogLevel::SEVERE, QStringLiteral("Error while evaluating message action. {nope(}")));
  ASSERT_EQ(f.launched.size(), 1);
  EXPECT_EQ(f.launched[0].toString(), "https://fallback.example/");
}

// Unlike a refused scheme, these actions make the press throw, and the message must stay selected
// with no history entry.
TEST_F(TavroBlocActionTest, FailuresOfTheActionFailThePressAndRecordNothing) {
  struct Case {
    const char* url;
    bool handlerThrows;
  };
  // An address with an unclosed bracket, a tavro link that names no action, and a handler that
  // throws.
  const Case cases[] = {{"http://[::1", false}, {"tavro:", false}, {"tavro:boom", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TavroBlocFixture fresh;
    fresh.writeState();
    const auto action = fresh.action("b", "B", QString::fromUtf8(c.url));
    fresh.serve({fresh.message("m1", std::nullopt, {action})});
    ASSERT_TRUE(fresh.start(nullptr, {{QStringLiteral("boom"), [](const TavroEventTriggerCustom&) -> QCoro::Task<bool> {
                                         throw std::runtime_error("handler failed");
                                         co_return true;
                                       }}}));
    EXPECT_ANY_THROW(wait(fresh.bloc->triggerMessageAction(action, *fresh.values.back())));
    // Absence cannot be waited for, so queued work gets its chance to run before the checks.
    drain();
    EXPECT_TRUE(fresh.history().isEmpty());
    EXPECT_EQ(fresh.selected(), "m1");
    EXPECT_TRUE(fresh.launched.isEmpty());
  }
}

TEST(TavroBlocEventsTest, EventsArriveFromTheEventLoopInOrderAtEveryListener) {
  TavroBlocFixture f;
  f.writeState();
  // No messages are served: the events below are published by hand.
  f.serve({});
  ASSERT_TRUE(f.start());
  QStringList first, second;
  auto a = f.bloc->events().listen([&](const TavroEventPtr& e) { first << e->message().uuid; });
  auto b = f.bloc->events().listen([&](const TavroEventPtr& e) { second << e->message().uuid; });
  f.bloc->publishEvent(std::make_shared<TavroEvent>(TavroEventType::shown, f.message("e1")));
  f.bloc->publishEvent(std::make_shared<TavroEvent>(TavroEventType::shown, f.message("e2")));
  // publishEvent only queues the event. A listener may therefore publish or unsubscribe without
  // being re-entered from within the call.
  EXPECT_TRUE(first.isEmpty()) << "not from inside the call";
  ASSERT_TRUE(waitUntil([&]() { return first.size() == 2 && second.size() == 2; }));
  EXPECT_EQ(first, (QStringList{"e1", "e2"}));
  EXPECT_EQ(second, first);
  drain();
  EXPECT_TRUE(f.history().isEmpty()) << "a shown event records nothing";
}

TEST(TavroEventTest, TextFormsAndBareTypeNames) {
  const TavroMessage m = TavroBlocFixture::message("m1");
  const TavroMessageAction a = TavroBlocFixture::action("k", "L");
  EXPECT_EQ(TavroEventTypeToString::toStringBare(TavroEventType::shown), "shown");
  EXPECT_EQ(TavroEventTypeToString::toStringBare(TavroEventType::dismissed), "dismissed");
  const TavroEvent shown(TavroEventType::shown, m);
  EXPECT_EQ(shown.toString(), "TavroEvent{type: TavroEventType.shown, message: " + m.toString() + "}");
  const TavroEventDismissed dismissed(m, a);
  // The dismissed form puts its action first and nests the complete base text after it.
  EXPECT_EQ(dismissed.toString(), "TavroEventDismissed{action: " + a.toString() +
                                      ", TavroEvent{type: TavroEventType.dismissed, message: " + m.toString() + "}}");
  const TavroEventTriggerCustom custom(m, a, QUrl("tavro:x"));
  // The custom trigger keeps the base form: neither its action nor its uri appears in the text.
  EXPECT_EQ(custom.toString(), "TavroEvent{type: TavroEventType.dismissed, message: " + m.toString() + "}");
}

}  // namespace
}  // namespace tavro
