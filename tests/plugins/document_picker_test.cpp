/*
 * Checks the document picker from both sides, with fake channels and real files. A test cans the
 * native answer or plays a native call, runs the picker's coroutine to its end with runTask, then
 * looks at the recorded calls, the log and the disk. Files the native side hands over are deleted
 * once the reader has finished or thrown, while a file the caller wants written stays. Those
 * deletions may lag behind the task, so they are polled with waitUntil. The last tests cover the
 * text form of FileInfo alone.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugins/document_picker/document_picker.h"
#include "plugins/fake_method_channel.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;
using zentrel::testing::waitUntil;

namespace {

// Members are built in this order and destroyed in reverse, so the directories and channels exist
// before the picker that uses them and outlive it. Moving picker up would make it read members
// that are not constructed yet.
struct PickerTest : ::testing::Test {
  QTemporaryDir temp;  // the application's temporary directory
  QTemporaryDir native;  // where the native side puts its copies
  std::shared_ptr<FakeMethodChannel> channel = std::make_shared<FakeMethodChannel>(kDocumentPickerChannelName);
  std::shared_ptr<FakeEventChannel> events = std::make_shared<FakeEventChannel>();
  DocumentPicker picker{channel, events, [this] { return temp.path(); }};

  // Puts a real file where a native copy would be, because the tests check that it gets deleted.
  // The QFile closes when the function returns, so the content is on disk before a reader opens
  // the path.
  QString nativeCopy(const QString& name, const QByteArray& content = "bytes") {
    const QString path = native.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path;
  }
  // Builds a complete native answer. persistable is the text true or false and not a boolean,
  // because that is the form the picker reads.
  static ChannelValue result(const QString& id, const QString& path, const char* persistable = "true") {
    ChannelValue r = ChannelValue::object();
    r["identifier"] = toChannelText(id);
    r["persistable"] = persistable;
    r["uri"] = toChannelText("content://docs/" + id);
    r["fileName"] = "db.kdbx";
    r["path"] = toChannelText(path);
    return r;
  }
  QStringList tempEntries() const { return QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
};

// Gives a reader that notes the info before it opens the file, so seen shows the call even when
// the open fails. A copy deleted too early surfaces as the runtime_error. seen is held by
// reference and must outlive the reader.
std::function<QCoro::Task<QByteArray>(FileInfo, QString)> readAll(std::vector<FileInfo>& seen) {
  return [&seen](FileInfo info, QString file) -> QCoro::Task<QByteArray> {
    seen.push_back(info);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("copy missing");
    co_return f.readAll();
  };
}

}  // namespace

// No other test here calls init(), yet native calls and events reach the picker in them. So init()
// must not add a second listener: the count after it is 1.
TEST_F(PickerTest, InitSendsInitAndGivesTheState) {
  DocumentPickerState& state = picker.init();
  EXPECT_EQ(&state, &picker.state());
  EXPECT_EQ(channel->methods(), QStringList({"init"}));
  EXPECT_TRUE(channel->hasCallHandler());
  EXPECT_EQ(events->listenerCount(), 1u);
}

// With no handler registered, openFile and handleUri still answer true and handleError answers
// null; the handler's own result does not change the answer.
TEST_F(PickerTest, IncomingCallsAreAnsweredWhetherOrNotAHandlerConsumed) {
  const QString copy = nativeCopy("opened.kdbx");
  EXPECT_EQ(runTask(channel->callFromNative("openFile", result("id1", copy))), ChannelValue(true));
  EXPECT_EQ(runTask(channel->callFromNative("handleUri", "zentrel://open")), ChannelValue(true));
  EXPECT_EQ(runTask(channel->callFromNative("handleError", channelMap({{"message", "boom"}}))), ChannelValue());

  // With a consuming handler the answers stay the same.
  std::vector<FileInfo> opened;
  picker.state().registerFileOpenHandler([&opened](FileInfo info, QString) -> QCoro::Task<bool> {
    opened.push_back(info);
    co_return true;
  });
  EXPECT_EQ(runTask(channel->callFromNative("openFile", result("id2", nativeCopy("second.kdbx")))), ChannelValue(true));
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back().identifier, "id2");
}

TEST_F(PickerTest, UnknownIncomingMethodsAreNotImplemented) {
  LogCapture logs;
  try {
    runTask(channel->callFromNative("bogus", nullptr));
    FAIL();
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "MethodNotImplemented");
    EXPECT_EQ(e.message(), std::optional<QString>("method bogus not implemented."));
  }
  EXPECT_EQ(logs.withMessage("Got method call: {MethodCall(bogus, null)}").size(), 1u);
  EXPECT_EQ(logs.withMessage("Error while handling method call.").size(), 1u);
}

TEST_F(PickerTest, LinksAreLoggedByTheirSchemeAndHostOnly) {
  LogCapture logs;
  const QString link = "https://auth.example.org/app/oauth/code?code=SECRET-CODE-123&state=s";
  std::vector<QUrl> seen;
  picker.state().registerUriHandler([&seen](QUrl u) {
    seen.push_back(u);
    return false;
  });
  runTask(channel->callFromNative("handleUri", toChannelText(link)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], QUrl(link));  // the handler gets the whole link
  // anyContains also searches the text of attached errors, so neither a message nor an error may
  // carry the query or the path.
  EXPECT_FALSE(logs.anyContains("SECRET-CODE-123"));
  EXPECT_FALSE(logs.anyContains("/app/oauth"));
  EXPECT_EQ(logs.withMessage("Got method call: {MethodCall(handleUri, https://auth.example.org)}").size(), 1u);
}

TEST_F(PickerTest, ErrorEventsWithoutAMessage) {
  LogCapture logs;
  std::vector<QString> errors;
  picker.state().registerErrorEventHandler([&errors](ErrorEvent e) -> QCoro::Task<bool> {
    errors.push_back(e.toString());
    co_return true;
  });
  runTask(channel->callFromNative("handleError", ChannelValue::object()));
  EXPECT_EQ(errors, std::vector<QString>({"ErrorEvent{message: Invalid error event}"}));
  EXPECT_EQ(logs.withMessage("Firing error event for ErrorEvent{message: Invalid error event}").size(), 1u);
}

// init() is not called, so the picker must listen from its construction. An entry is logged only
// when its type is log, and an empty exception counts as none.
TEST_F(PickerTest, NativeLogLines) {
  LogCapture logs;
  ChannelValue plain = channelMap({{"type", "log"}, {"level", "info"}, {"message", "picked"}});
  events->send(plain);
  ChannelValue emptyException = plain;
  emptyException["exception"] = "";
  events->send(emptyException);
  ChannelValue withException = plain;
  withException["exception"] = "IOError";
  events->send(withException);
  events->send(channelMap({{"type", "other"}, {"message", "ignored"}}));
  QStringList lines;
  for (const auto& r : logs.records()) {
    if (r.message.startsWith("Native Log: ")) lines << r.message;
  }
  // The message is followed by a space, and the exception part brings a space of its own: picked,
  // two spaces, then Exception: IOError.
  EXPECT_EQ(lines, QStringList({"Native Log: info: picked ", "Native Log: info: picked ",
                                "Native Log: info: picked  Exception: IOError"}));
}

TEST_F(PickerTest, OpenFileHandsTheReaderACopyAndDeletesItAfterwards) {
  std::vector<FileInfo> seen;
  {  // cancelled
    // A null answer means the user cancelled: the result is nullopt and the reader is not called.
    channel->answer("openFilePicker", nullptr);
    LogCapture logs;
    EXPECT_EQ(runTask(picker.openFile<QByteArray>(readAll(seen))), std::nullopt);
    EXPECT_EQ(logs.withMessage("User cancelled file picker.").size(), 1u);
    EXPECT_TRUE(seen.empty());
  }
  {  // picked
    const QString copy = nativeCopy("picked.kdbx", "KDBX");
    channel->answer("openFilePicker", result("doc-1", copy, "false"));
    EXPECT_EQ(runTask(picker.openFile<QByteArray>(readAll(seen))), std::optional<QByteArray>("KDBX"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (FileInfo{"doc-1", false, "content://docs/doc-1", QString("db.kdbx")}));
    // The copy may go after the task has ended, so its absence is awaited and not checked at once.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(copy); }));
  }
  {  // the reader fails: the error passes, the copy still goes
    const QString copy = nativeCopy("failing.kdbx");
    channel->answer("openFilePicker", result("doc-2", copy));
    std::function<QCoro::Task<int>(FileInfo, QString)> failing = [](FileInfo, QString) -> QCoro::Task<int> {
      throw std::runtime_error("reader failed");
      // The unreachable co_return is what makes the lambda a coroutine. Without it the throw would
      // leave the call itself, before there is a task that could carry the error.
      co_return 0;
    };
    EXPECT_THROW(runTask(picker.openFile<int>(failing)), std::runtime_error);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(copy); }));
  }
}

TEST_F(PickerTest, ReadFileByIdentifier) {
  std::vector<FileInfo> seen;
  // Unlike openFile, where null is a cancel, a null answer is an error here: the caller named a
  // file and there is nothing to read.
  channel->answer("readFileWithIdentifier", nullptr);
  try {
    runTask(picker.readFile<QByteArray>("id-9", readAll(seen)));
    FAIL();
  } catch (const PluginStateError& e) {
    EXPECT_STREQ(e.what(), "Error while reading file with identifier id-9");
  }
  EXPECT_EQ(channel->calls().back().arguments.dump(), R"({"identifier":"id-9"})");

  const QString copy = nativeCopy("fresh.kdbx", "fresh");
  channel->answer("readFileWithIdentifier", result("id-9", copy));
  EXPECT_EQ(runTask(picker.readFile<QByteArray>("id-9", readAll(seen))), QByteArray("fresh"));
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(copy); }));

  const QString second = nativeCopy("again.kdbx");
  channel->answer("readFileWithIdentifier", result("id-9", second));
  std::function<QCoro::Task<int>(FileInfo, QString)> failing = [](FileInfo, QString) -> QCoro::Task<int> {
    throw std::runtime_error("cannot parse");
    co_return 0;
  };
  LogCapture logs;
  EXPECT_THROW(runTask(picker.readFile<int>("id-9", failing)), std::runtime_error);
  EXPECT_EQ(logs.withMessage("Error while calling reader method.").size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(second); }));
}

TEST_F(PickerTest, AnswersWithoutRequiredEntriesFail) {
  const QString copy = nativeCopy("x.kdbx");
  // Each round builds a full answer and takes out one entry, so the error can be blamed on that
  // entry. fileName and persistable are not in the list, as a FileInfo without them is valid.
  for (const char* missing : {"identifier", "uri", "path"}) {
    ChannelValue r = result("id", copy);
    r.erase(missing);
    channel->answer("readFileWithIdentifier", r);
    std::vector<FileInfo> seen;
    EXPECT_THROW(runTask(picker.readFile<QByteArray>("id", readAll(seen))), PluginMissingValueError) << missing;
  }
}

TEST_F(PickerTest, WriteFileWithIdentifier) {
  const QString local = nativeCopy("new-content.kdbx");
  channel->answer("writeFileWithIdentifier", result("id-3", "/unused"));
  const FileInfo info = runTask(picker.writeFileWithIdentifier("id-3", local));
  EXPECT_EQ(info.identifier, "id-3");
  EXPECT_EQ(channel->calls().back().arguments.dump(),
            "{\"identifier\":\"id-3\",\"path\":\"" + QFileInfo(local).absoluteFilePath().toStdString() + "\"}");
  EXPECT_TRUE(QFile::exists(local));  // the caller's file

  channel->answer("writeFileWithIdentifier", nullptr);
  try {
    runTask(picker.writeFileWithIdentifier("id-3", local));
    FAIL();
  } catch (const PluginStateError& e) {
    EXPECT_STREQ(e.what(), "Got null response for writeFileWithIdentifier");
  }
}

// The limit is 30 characters with the extension counted in: .kdbx takes 5, so the stem of the
// second case is cut to its first 25, "A very long database name".
TEST_F(PickerTest, OpenFileForCreatePreparesACutNameInAFreshDirectoryAndRemovesIt) {
  struct Case {
    QString given;
    QString prepared;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz0123"},  // 40 -> first 30
      {"A very long database name for work.kdbx", "A very long database name.kdbx"},    // keeps the extension
      {"../../etc/passwd", "passwd"},                                                   // last component only
      {"C:\\Users\\me\\db.kdbx", "db.kdbx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.toStdString());
    // Makes calls()[0] below the call of this case and not of the one before.
    channel->clearCalls();
    QString written;
    std::function<QCoro::Task<void>(QString)> writer = [&written](QString file) -> QCoro::Task<void> {
      written = file;
      QFile f(file);
      if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write");
      f.write("<placeholder>");
      co_return;
    };
    channel->answer("openFilePickerForCreate", result("created", "/unused"));
    const auto created = runTask(picker.openFileForCreate(c.given, writer));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->identifier, "created");
    EXPECT_EQ(QFileInfo(written).fileName(), c.prepared);
    // The file lies in a directory of its own below temp, so that directory has to go as well
    // before the listing at the end is empty.
    EXPECT_TRUE(QFileInfo(written).absolutePath().startsWith(temp.path() + "/zentrel_picker_"));
    ASSERT_EQ(channel->methods(), QStringList({"openFilePickerForCreate"}));
    EXPECT_EQ(channel->calls()[0].arguments.dump(), "{\"path\":\"" + written.toStdString() + "\"}");
    EXPECT_TRUE(waitUntil([&] { return tempEntries().isEmpty(); })) << tempEntries().join(",").toStdString();
  }
}

TEST_F(PickerTest, OpenFileForCreateCancelledOrFailingStillRemovesTheDirectory) {
  std::function<QCoro::Task<void>(QString)> writer = [](QString) -> QCoro::Task<void> { co_return; };
  channel->answer("openFilePickerForCreate", nullptr);
  EXPECT_EQ(runTask(picker.openFileForCreate("db.kdbx", writer)), std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return tempEntries().isEmpty(); }));

  std::function<QCoro::Task<void>(QString)> failing = [](QString) -> QCoro::Task<void> {
    throw std::runtime_error("disk full");
    co_return;
  };
  EXPECT_THROW(runTask(picker.openFileForCreate("db.kdbx", failing)), std::runtime_error);
  EXPECT_TRUE(waitUntil([&] { return tempEntries().isEmpty(); }));
}

// "dir/" has an empty last component and "a/.." ends in "..", so neither leaves a usable name. The
// empty call list and the empty directory show that the name is checked before anything is sent or
// created.
TEST_F(PickerTest, NamesThatAreNoFileNamesAreRefusedBeforeAnythingHappens) {
  std::function<QCoro::Task<void>(QString)> writer = [](QString) -> QCoro::Task<void> { co_return; };
  for (const char* name : {"", ".", "..", "dir/", "a/.."}) {
    EXPECT_THROW(runTask(picker.openFileForCreate(name, writer)), PluginArgumentError) << name;
  }
  EXPECT_TRUE(channel->calls().empty());
  EXPECT_TRUE(tempEntries().isEmpty());
}

// The texts are compared whole, so the key order, the quoted persistable and an explicit null for
// a missing fileName are all part of the form. Both samples must also survive the way back.
TEST(FileInfoJson, TheTextFormKeepsTheOrderAndPersistableAsText) {
  const FileInfo info{"id", true, "content://x", std::nullopt};
  EXPECT_EQ(info.toJsonString(), R"({"identifier":"id","persistable":"true","uri":"content://x","fileName":null})");
  EXPECT_EQ(info.toString(), "FileInfo{{identifier: id, persistable: true, uri: content://x, fileName: null}}");
  EXPECT_EQ(FileInfo::fromJsonString(info.toJsonString()), info);
  const FileInfo named{"id", false, "u", QString("n.kdbx")};
  EXPECT_EQ(named.toJsonString(), R"({"identifier":"id","persistable":"false","uri":"u","fileName":"n.kdbx"})");
  EXPECT_EQ(FileInfo::fromJsonString(named.toJsonString()), named);
}

// The comparison is exact: another case, another word, a JSON boolean and a missing entry all read
// as false without an error.
TEST(FileInfoJson, PersistableIsTrueOnlyForTheTextTrue) {
  struct Case {
    const char* json;
    bool persistable;
  } cases[] = {
      {R"({"identifier":"i","uri":"u","persistable":"true"})", true},
      {R"({"identifier":"i","uri":"u","persistable":"TRUE"})", false},
      {R"({"identifier":"i","uri":"u","persistable":"yes"})", false},
      {R"({"identifier":"i","uri":"u","persistable":true})", false},
      {R"({"identifier":"i","uri":"u"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileInfo::fromJsonString(c.json).persistable, c.persistable) << c.json;
  // The three failures keep types of their own: a missing identifier, a uri that is a number, and
  // text that is no JSON.
  EXPECT_THROW(FileInfo::fromJsonString(R"({"uri":"u"})"), PluginMissingValueError);
  EXPECT_THROW(FileInfo::fromJsonString(R"({"identifier":"i","uri":5})"), PluginTypeError);
  EXPECT_THROW(FileInfo::fromJsonString("{not json"), PluginFormatError);
}
