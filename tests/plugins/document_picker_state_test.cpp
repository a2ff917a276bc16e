/*
 * Tests how file, link and error events are offered to registered handlers, and what happens to
 * the event and its local file copy afterwards. Firing an event gives a task whose result says
 * whether a handler consumed it; if none did, the event stays pending and is offered again when a
 * handler registers. That later delivery is awaited with waitUntil, while fired events are run to
 * their end with runTask. Handlers write what they get into a Received, which the checks then
 * read. A copy is deleted once its event is consumed or replaced, but stays while the event is
 * pending or when a handler took just the file record.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "plugins/document_picker/document_picker_state.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::drainEvents;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;
using zentrel::testing::waitUntil;

namespace {

// The members are destroyed in reverse order, so the state goes first, while the directory with
// its file copies still exists.
struct PickerStateTest : ::testing::Test {
  QTemporaryDir dir;
  DocumentPickerState state;

  // Writes a real file, so that its deletion can be observed on disk. The checks use EXPECT
  // because ASSERT cannot be used in a function that returns a value. The file is closed when f
  // goes out of scope.
  QString copy(const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("content");
    return path;
  }
  static FileInfo info(const QString& id) { return FileInfo{id, true, "content://doc/" + id, id + ".kdbx"}; }
};

// Handlers hold this by reference, so it must live for as long as the state may still dispatch to
// them.
struct Received {
  std::vector<std::pair<FileInfo, QString>> files;
  std::vector<QUrl> links;
  std::vector<QString> errors;
};

// The lambda is a coroutine and reaches its captures through the lambda object, so the function
// must outlive the task it returned. With consume set to false the event is recorded but declined.
FileOpenFunction openHandler(Received& r, bool consume = true) {
  return [&r, consume](FileInfo info, QString file) -> QCoro::Task<bool> {
    r.files.emplace_back(info, file);
    co_return consume;
  };
}

ErrorEventFunction errorHandler(Received& r, bool consume) {
  return [&r, consume](ErrorEvent e) -> QCoro::Task<bool> {
    r.errors.push_back(e.message);
    co_return consume;
  };
}

}  // namespace

TEST_F(PickerStateTest, AFileOpenedBeforeAnyHandlerReachesTheFirstHandlerRegisteredLater) {
  const QString file = copy("a.kdbx");
  // False means that nobody consumed the event, which here is because no handler exists yet.
  EXPECT_FALSE(runTask(state.fireFileOpen(info("a"), file)));
  ASSERT_NE(state.pendingEvent(), nullptr);
  EXPECT_TRUE(QFile::exists(file));  // kept while pending

  Received r;
  state.registerFileOpenHandler(openHandler(r));
  ASSERT_TRUE(waitUntil([&] { return !r.files.empty(); }));
  EXPECT_EQ(r.files[0].first, info("a"));
  EXPECT_EQ(r.files[0].second, file);
  EXPECT_EQ(state.pendingEvent(), nullptr);
  // Consumed: the local copy goes.
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(file); }));
}

TEST_F(PickerStateTest, ASecondUnconsumedEventReplacesTheFirstAndDeletesItsCopy) {
  const QString first = copy("first.kdbx");
  const QString second = copy("second.kdbx");
  // There is room for one pending event. The second takes the place of the first, whose copy is
  // then of no use to anyone and is deleted.
  EXPECT_FALSE(runTask(state.fireFileOpen(info("1"), first)));
  EXPECT_FALSE(runTask(state.fireFileOpen(info("2"), second)));
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(first); }));
  EXPECT_TRUE(QFile::exists(second));

  Received r;
  state.registerFileOpenHandler(openHandler(r));
  ASSERT_TRUE(waitUntil([&] { return !r.files.empty(); }));
  // Lets any delivery still queued run, so the count of one below shows that the replaced event
  // was dropped and not merely late.
  drainEvents();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].first.identifier, "2");
}

TEST_F(PickerStateTest, ALinkStaysPendingUntilALinkHandlerRegisters) {
  Received r;
  // Handlers for the other two kinds are present, to show that they neither consume a link nor are
  // called with it.
  state.registerFileOpenHandler(openHandler(r));
  state.registerErrorEventHandler(errorHandler(r, true));
  EXPECT_FALSE(runTask(state.fireUri(QUrl("https://example.org/app/oauth/code?code=abc"))));
  ASSERT_NE(state.pendingEvent(), nullptr);
  // The debug text stops after the host, so the code in the query does not appear in it. The
  // pending event itself keeps the full link, which the handler receives below.
  EXPECT_EQ(state.pendingEvent()->debugMessage(), "handleUri(https://example.org)");

  state.registerUriHandler([&r](QUrl link) {
    r.links.push_back(link);
    return true;
  });
  ASSERT_TRUE(waitUntil([&] { return !r.links.empty(); }));
  EXPECT_EQ(r.links[0], QUrl("https://example.org/app/oauth/code?code=abc"));
  EXPECT_EQ(state.pendingEvent(), nullptr);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.errors.empty());
}

TEST_F(PickerStateTest, AnErrorHandlerThatAnswersFalseLeavesTheEventForALaterOne) {
  Received early, late;
  // Answering false means seen but not consumed: the message is recorded, yet the event stays
  // pending for the handler registered next.
  state.registerErrorEventHandler(errorHandler(early, false));
  EXPECT_FALSE(runTask(state.fireErrorEvent(ErrorEvent{"disk gone"})));
  EXPECT_EQ(early.errors, std::vector<QString>({"disk gone"}));
  state.registerErrorEventHandler(errorHandler(late, true));
  ASSERT_TRUE(waitUntil([&] { return !late.errors.empty(); }));
  EXPECT_EQ(late.errors[0], "disk gone");
  EXPECT_EQ(state.pendingEvent(), nullptr);
}

TEST_F(PickerStateTest, TheFirstHandlerThatConsumesEndsTheOffer) {
  Received a, b, c;
  // Handlers are asked in the order of registration. The first declines, the second consumes, and
  // the third is not asked any more.
  state.registerFileOpenHandler(openHandler(a, false));
  state.registerFileOpenHandler(openHandler(b, true));
  state.registerFileOpenHandler(openHandler(c, true));
  EXPECT_TRUE(runTask(state.fireFileOpen(info("x"), copy("x.kdbx"))));
  EXPECT_EQ(a.files.size(), 1u);
  EXPECT_EQ(b.files.size(), 1u);
  EXPECT_TRUE(c.files.empty());
  EXPECT_EQ(state.pendingEvent(), nullptr);
}

TEST_F(PickerStateTest, RemoveUriHandlerRemovesExactlyTheRegisteredFunction) {
  int calls = 0;
  const UriFunction handler = [&calls](QUrl) {
    ++calls;
    return true;
  };
  // The body is the same, but each lambda expression makes a function of its own. Removing this
  // one must leave the registered handler in place, so the count stays at 1.
  const UriFunction lookalike = [&calls](QUrl) {
    ++calls;
    return true;
  };
  state.registerUriHandler(handler);
  state.removeUriHandler(lookalike);
  EXPECT_EQ(state.handlerCount(), 1u);
  state.removeUriHandler(handler);
  EXPECT_EQ(state.handlerCount(), 0u);
  // With the handler removed the link finds no taker, and the counter stays at 0.
  EXPECT_FALSE(runTask(state.fireUri(QUrl("zentrel://x"))));
  EXPECT_EQ(calls, 0);
}

TEST_F(PickerStateTest, ChangingTheHandlersDuringAnOfferFailsTheDispatch) {
  Received r;
  state.registerFileOpenHandler([this](FileInfo, QString) -> QCoro::Task<bool> {
    // Registering from inside a handler changes the set of handlers while the state is going
    // through it.
    state.registerUriHandler([](QUrl) { return false; });
    co_return false;
  });
  // This second handler gives the dispatch somewhere to go on to. It must not be reached, because
  // the change is detected first.
  state.registerFileOpenHandler(openHandler(r));
  LogCapture logs;
  // The error is thrown to the caller and also logged once at level SEVERE.
  EXPECT_THROW(runTask(state.fireFileOpen(info("x"), copy("x.kdbx"))), PluginStateError);
  const auto severe = logs.withMessage("Error while dispatching fileOpen event.");
  ASSERT_EQ(severe.size(), 1u);
  EXPECT_EQ(severe[0].level, LogLevel::SEVERE);
  EXPECT_TRUE(r.files.empty());
}

TEST_F(PickerStateTest, AHandlerThatKeepsOnlyTheRecordKeepsTheCopy) {
  // Declines the file but accepts the record, so dispatch succeeds through handleFileInfo after
  // handleFileOpen has answered false.
  struct RecordOnly : DocumentPickerEventHandler {
    QCoro::Task<bool> handleFileOpen(FileInfo, QString) override { co_return false; }
    QCoro::Task<bool> handleFileInfo(FileInfo) override { co_return true; }
    QCoro::Task<bool> handleUri(QUrl) override { co_return false; }
    QCoro::Task<bool> handleErrorEvent(ErrorEvent) override { co_return false; }
  } handler;
  const QString file = copy("kept.kdbx");
  DocumentPickerEventOpen event(info("k"), file);
  EXPECT_TRUE(runTask(event.dispatch(handler)));
  EXPECT_TRUE(event.keep());
  // Disposing an event marked as keep leaves its file alone. The event below is declined by all
  // handlers, so keep is not set and the same call deletes the copy.
  runTask(event.dispose());
  EXPECT_TRUE(QFile::exists(file));

  DocumentPickerEventOpen other(info("o"), copy("other.kdbx"));
  DocumentPickerEventHandlerLambda nobody({}, {}, {});
  EXPECT_FALSE(runTask(other.dispatch(nobody)));  // missing functions answer false
  runTask(other.dispose());
  // No waiting is needed here, since runTask returns after the disposal has finished.
  EXPECT_FALSE(QFile::exists(other.file()));
}

// One handler of each kind is registered and the count still stays at 0, so code can register with
// this state without checking which kind it was given.
TEST(DocumentPickerStateNoop, RegistrationsDoNothing) {
  DocumentPickerStateNoop state;
  state.registerFileOpenHandler([](FileInfo, QString) -> QCoro::Task<bool> { co_return true; });
  state.registerUriHandler([](QUrl) { return true; });
  state.registerErrorEventHandler([](ErrorEvent) -> QCoro::Task<bool> { co_return true; });
  EXPECT_EQ(state.handlerCount(), 0u);
}
