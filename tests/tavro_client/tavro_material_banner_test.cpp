// The message banner in a real window (offscreen), driven by clicks, over a
// real TavroBloc with the fake message service.

#include <gtest/gtest.h>

#include <coroutine>
#include <utility>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "log_capture.h"
#include "qt_printers.h"
#include "tavro_bloc_fixture.h"
#include "tavro_client/tavro_material_banner.h"

namespace tavro {
namespace {

using expression::Map;
using zentrel::LogLevel;
using zentrel::test::ScopedLogCapture;
using zentrel::test::TavroBlocFixture;
using zentrel::test::wait;
using zentrel::test::waitUntil;

// Runs the events that are pending now, without waiting for new ones. It makes many passes because
// handling one event can post others. Tests also call it before checking that something did not
// happen, to give it the chance to happen.
void drainEvents() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Holds an action until the test lets it go on.
struct Gate {
  // Room for one suspended coroutine only: a second one waiting on the same gate would overwrite
  // the first handle, which would then not be resumed.
  std::coroutine_handle<> waiting;
  bool open = false;
  auto wait() {
    struct Awaiter {
      Gate& gate;
      // Once the gate is open, waiting does not suspend at all.
      bool await_ready() const { return gate.open; }
      void await_suspend(std::coroutine_handle<> h) { gate.waiting = h; }
      void await_resume() const {}
    };
    // The awaiter refers to the gate itself, so the gate must outlive the coroutine's wait.
    return Awaiter{*this};
  }
  void release() {
    open = true;
    // The handle is taken out before resuming, so releasing twice cannot resume the same coroutine
    // twice. The coroutine runs on inside this call, up to its next suspension or its end.
    if (auto h = std::exchange(waiting, {})) h.resume();
  }
};

class TavroBannerTest : public ::testing::Test {
 protected:
  // The window is shown before a banner is added because isVisible() on a child widget is true
  // only while its ancestors are visible too; in a hidden window every visibility check would
  // fail.
  void SetUp() override {
    window.resize(480, 300);
    layout = new QVBoxLayout(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Starts the bloc over `messages` and records its events.
  void start(QList<TavroMessage> messages, TavroBloc::ContextBuilder builder = nullptr,
             TavroBloc::CustomActions actions = {}) {
    // The stored state and the served messages have to be in place before the bloc starts.
    // Listening begins before any banner exists, so the event caused by a banner's first showing
    // is recorded.
    f.writeState();
    f.serve(std::move(messages));
    ASSERT_TRUE(f.start(std::move(builder), std::move(actions)));
    sub = f.bloc->events().listen([this](const TavroEventPtr& e) {
      if (e->type() == TavroEventType::shown) shown << e->message().uuid;
    });
  }
  TavroMaterialBanner* addBanner() {
    auto* banner = new TavroMaterialBanner(f.bloc, QStringLiteral("banner"), &window);
    layout->addWidget(banner);
    // Lets the banner take up the bloc's current message, so that tests can look at it as soon as
    // they get it.
    drainEvents();
    return banner;
  }
  static QStringList texts(const QList<QPushButton*>& buttons) {
    QStringList out;
    for (auto* b : buttons) out << b->text();
    return out;
  }
  // Another state from the store (a dismissal of an unrelated message).
  void anotherState() {
    // The message id matches none that the tests serve, so the choice of message stays as it was
    // while the bloc still has a new state to publish.
    wait(f.bloc->client()->store()->update([this](TavroData d) {
      d.seen.push_back(f.dismissal(QStringLiteral("unrelated"), QStringLiteral("u"), QStringLiteral("a")));
      return d;
    }));
  }

  // Members are destroyed in reverse order, and that matters here: the subscription goes before
  // the list its callback writes to, the window with its banners before the bloc they use, and the
  // log capture last.
  ScopedLogCapture logs;
  TavroBlocFixture f;
  QWidget window;
  QVBoxLayout* layout = nullptr;
  QStringList shown;
  zentrel::Subscription sub;
};

TEST_F(TavroBannerTest, AMessageWithoutActionsShowsDismissWhichRecordsAndHidesTheBanner) {
  start({f.message("m1", std::nullopt, {}, QStringLiteral("promo"), QStringLiteral("Hello there"))});
  auto* banner = addBanner();
  ASSERT_TRUE(banner->isVisible());
  EXPECT_GT(banner->height(), 0);
  EXPECT_EQ(banner->bodyLabel()->text(), "Hello there");
  // The message has an empty action list, so this button comes from the banner itself.
  ASSERT_EQ(texts(banner->buttons()), QStringList{"Dismiss"});
  EXPECT_EQ(shown, QStringList{"m1"});

  QTest::mouseClick(banner->buttons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible(); }));
  const auto history = f.history();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].messageUuid, "m1");
  // The built-in Dismiss is recorded under the action key "a", and having no url it launches
  // nothing.
  EXPECT_EQ(history[0].action, QStringLiteral("a"));
  EXPECT_TRUE(f.launched.isEmpty());
  drainEvents();
  // Checked again after the remaining events have run, to catch a second record that arrives late.
  EXPECT_EQ(f.history().size(), 1);
}

TEST_F(TavroBannerTest, ThreeActionsGiveThreeButtonsInOrderAndTheBodyIsPlainText) {
  start({f.message("m1", std::nullopt,
                   {f.action("x", "First", "https://x.example/1"), f.action("y", "Second", "https://x.example/2"),
                    f.action("z", "Third", "https://x.example/3")},
                   QStringLiteral("k"), QStringLiteral("<b>x</b>"))});
  auto* banner = addBanner();
  ASSERT_TRUE(banner->isVisible());
  const auto buttons = banner->buttons();
  ASSERT_EQ(texts(buttons), (QStringList{"First", "Second", "Third"}));
  // Positions are mapped to the window so that they can be compared whichever parent widget the
  // buttons sit in.
  EXPECT_LT(buttons[0]->mapTo(&window, QPoint()).x(), buttons[1]->mapTo(&window, QPoint()).x());
  EXPECT_LT(buttons[1]->mapTo(&window, QPoint()).x(), buttons[2]->mapTo(&window, QPoint()).x());
  EXPECT_EQ(banner->bodyLabel()->text(), "<b>x</b>");
  EXPECT_EQ(banner->bodyLabel()->textFormat(), Qt::PlainText);
  // The tags are drawn as characters: the label is as wide as the literal text.
  const QFontMetrics metrics(banner->bodyLabel()->font());
  EXPECT_GE(banner->bodyLabel()->sizeHint().width(), metrics.horizontalAdvance("<b>x</b>"));

  // The middle button is used because a mix-up of first and last would go unnoticed there least:
  // its url and its key "y" differ from those of both neighbours.
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible(); }));
  ASSERT_EQ(f.launched.size(), 1);
  EXPECT_EQ(f.launched[0].toString(), "https://x.example/2");
  EXPECT_EQ(f.history()[0].action, QStringLiteral("y"));
}

TEST_F(TavroBannerTest, AStreamErrorHidesTheBannerUntilTheNextState) {
  bool failing = false;
  TavroBloc::ContextBuilder builder = [&failing]() -> QCoro::Task<std::optional<Map>> {
    // This is a coroutine, so the exception is stored in the task and reaches whoever awaits it;
    // it does not leave the call that creates the task. The flag is read anew each time the
    // builder runs.
    if (failing) throw std::runtime_error("context unavailable");
    co_return std::nullopt;
  };
  start({f.message("m1")}, builder);
  auto* banner = addBanner();
  ASSERT_TRUE(banner->isVisible());

  failing = true;
  // Setting the flag changes nothing by itself. A new state makes the bloc ask for the context
  // again, and that is when the failure occurs.
  anotherState();
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible(); }));
  bool warned = false;
  for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.tavro_material_banner"))) {
    if (r.level == LogLevel::WARNING && r.message == QStringLiteral("error showing tavro message.")) warned = true;
  }
  EXPECT_TRUE(warned);

  failing = false;
  anotherState();
  ASSERT_TRUE(waitUntil([&]() { return banner->isVisible(); }));
  EXPECT_EQ(banner->bodyLabel()->text(), "Body of m1");
  drainEvents();
  // The message is the same, but hiding the banner ended its first showing, so its return counts
  // as a second one.
  EXPECT_EQ(shown, (QStringList{"m1", "m1"})) << "shown again after the hide";
}

TEST_F(TavroBannerTest, ASecondClickDuringASlowActionDoesNothing) {
  Gate gate;
  int runs = 0;
  // The part of the url after "tavro:" picks the custom action registered under that name, here
  // "slow".
  start({f.message("m1", std::nullopt, {f.action("ok", "OK", "tavro:slow")})}, nullptr,
        {{QStringLiteral("slow"), [&](const TavroEventTriggerCustom&) -> QCoro::Task<bool> {
            ++runs;
            co_await gate.wait();
            co_return true;
          }}});
  auto* banner = addBanner();
  // value(0) gives a null pointer for an empty list, so a missing button fails the next check
  // instead of reading past the end.
  QPushButton* ok = banner->buttons().value(0);
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  drainEvents();
  // The action has started and is now suspended at the gate, which is the state in which the
  // second click has to be ignored.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ok->isEnabled());
  QTest::mouseClick(ok, Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(runs, 1);
  // Nothing goes into the history until the action has finished; the single record appears only
  // after the release.
  EXPECT_TRUE(f.history().isEmpty());

  gate.release();
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible(); }));
  drainEvents();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f.history().size(), 1);
}

TEST_F(TavroBannerTest, EachStartOfShowingAMessagePublishesShown) {
  // The first message's condition holds while no action is recorded for "key-m1". Clicking its
  // button at the end records one, which makes room for "m2".
  start({f.message("m1", "action('key-m1') == null"), f.message("m2")});
  auto* first = addBanner();
  ASSERT_TRUE(first->isVisible());
  drainEvents();
  EXPECT_EQ(shown, QStringList{"m1"});

  // The same message again: still one.
  anotherState();
  drainEvents();
  EXPECT_EQ(shown, QStringList{"m1"});

  // A banner made anew while the message is current shows it at once.
  delete first;
  auto* second = addBanner();
  EXPECT_TRUE(second->isVisible());
  drainEvents();
  EXPECT_EQ(shown, (QStringList{"m1", "m1"}));

  // Another message arriving.
  QTest::mouseClick(second->buttons()[0], Qt::LeftButton);
  // Waits for the message on display and not for visibility, since the banner can pass from one
  // message to the next while staying visible. display() is tested first because it can be empty.
  ASSERT_TRUE(waitUntil([&]() { return second->display() && second->display()->message.uuid == "m2"; }));
  drainEvents();
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(shown, (QStringList{"m1", "m1", "m2"}));
}

}  // namespace
}  // namespace tavro
