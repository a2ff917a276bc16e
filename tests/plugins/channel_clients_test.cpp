// The bookmarks and autofill clients against a fake channel.

#include <gtest/gtest.h>

#include <QDir>

#include "base/zentrel_platform.h"
#include "plugins/autofill/autofill_bridge.h"
#include "plugins/fake_method_channel.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;

namespace {
PlatformInfo platform(const char* os) { return ZentrelPlatform::withOperatingSystem(QLatin1String(os)); }
}  // namespace

TEST(ScopedBookmarks, MessagesAndAnswers) {
  // The fake channel is given an answer for each method name first, then records the calls it
  // receives, so both directions of the exchange can be checked.
  auto channel = std::make_shared<FakeMethodChannel>(kScopedBookmarksChannelName);
  ScopedBookmarks bookmarks(channel);
  channel->answer("bookmarkData", "opaque==");
  channel->answer("URLByResolvingBookmarkData", "/Volumes/Other/db.kdbx");
  channel->answer("startAccessingSecurityScopedResource", true);
  channel->answer("stopAccessingSecurityScopedResource", false);

  EXPECT_EQ(runTask(bookmarks.bookmark("relative/db.kdbx")), "opaque==");
  // Resolving answers exactly the path the native side gave, even a different one.
  EXPECT_EQ(runTask(bookmarks.resolveBookmark("opaque==")), "/Volumes/Other/db.kdbx");
  // The two access calls get opposite answers, so a client that returned a constant or mixed up
  // the two methods would fail.
  EXPECT_TRUE(runTask(bookmarks.startAccessingSecurityScopedResource("/abs/db.kdbx")));
  EXPECT_FALSE(runTask(bookmarks.stopAccessingSecurityScopedResource("/abs/db.kdbx")));

  ASSERT_EQ(channel->methods(), QStringList({"bookmarkData", "URLByResolvingBookmarkData",
                                             "startAccessingSecurityScopedResource",
                                             "stopAccessingSecurityScopedResource"}));
  // A relative path is made absolute against the current directory before it is sent. The expected
  // value is built from the same directory, so the test does not depend on where it is started.
  const std::string absolute = QDir::current().absoluteFilePath("relative/db.kdbx").toStdString();
  EXPECT_EQ(channel->calls()[0].arguments.dump(), "{\"file\":\"" + absolute + "\"}");
  EXPECT_EQ(channel->calls()[1].arguments.dump(), R"({"bookmark":"opaque=="})");
  EXPECT_EQ(channel->calls()[2].arguments.dump(), R"({"file":"/abs/db.kdbx"})");
}

// These methods promise a string or a bool, so null is a type error for them and is not turned
// into an empty string or false.
TEST(ScopedBookmarks, ANullAnswerFailsEveryOperation) {
  auto channel = std::make_shared<FakeMethodChannel>();
  ScopedBookmarks bookmarks(channel);
  for (const char* m : {"bookmarkData", "URLByResolvingBookmarkData", "startAccessingSecurityScopedResource",
                        "stopAccessingSecurityScopedResource"}) {
    channel->answer(m, nullptr);
  }
  EXPECT_THROW(runTask(bookmarks.bookmark("/a")), PluginTypeError);
  EXPECT_THROW(runTask(bookmarks.resolveBookmark("b")), PluginTypeError);
  EXPECT_THROW(runTask(bookmarks.startAccessingSecurityScopedResource("/a")), PluginTypeError);
  EXPECT_THROW(runTask(bookmarks.stopAccessingSecurityScopedResource("/a")), PluginTypeError);
  // The failure takes the place of the null answer set above for the same method. It must reach
  // the caller as a PlatformException, distinct from the type error of a malformed answer.
  channel->fail("bookmarkData", PlatformException("BookmarkFailed", QStringLiteral("stale")));
  EXPECT_THROW(runTask(bookmarks.bookmark("/a")), PlatformException);
}

TEST(AutofillBridge, StatusIsUnsupportedOffAndroidWithoutAMessage) {
  auto channel = std::make_shared<FakeMethodChannel>(kAutofillChannelName);
  AutofillBridge bridge(channel);
  for (const char* os : {"windows", "linux", "macos", "ios"}) {
    // The override is local to the loop body, so each pass sees just its own operating system.
    ZentrelPlatform::Override o(platform(os));
    EXPECT_EQ(runTask(bridge.status()), AutofillBridgeStatus::unsupported) << os;
  }
  // After four status queries the channel has seen no call: the platform is checked before a
  // message is sent.
  EXPECT_TRUE(channel->calls().empty());
}

TEST(AutofillBridge, StatusOnAndroid) {
  ZentrelPlatform::Override o(platform("android"));
  auto channel = std::make_shared<FakeMethodChannel>();
  AutofillBridge bridge(channel);
  // The native answer is a bool that may be null, and the three values map to three states. Null
  // means unsupported here and is not an error, unlike for the other bool answers of this client.
  struct Case {
    ChannelValue answer;
    AutofillBridgeStatus status;
  } cases[] = {{nullptr, AutofillBridgeStatus::unsupported},
               {true, AutofillBridgeStatus::enabled},
               {false, AutofillBridgeStatus::disabled}};
  for (const auto& c : cases) {
    // A new answer for the same method replaces the previous one, so one bridge serves the three
    // cases.
    channel->answer("hasEnabledAutofillServices", c.answer);
    EXPECT_EQ(runTask(bridge.status()), c.status) << c.answer.dump();
  }
  // Three queries give three messages, so the status is asked for afresh and not cached.
  EXPECT_EQ(channel->methods(), QStringList(3, "hasEnabledAutofillServices"));
  EXPECT_EQ(toString(AutofillBridgeStatus::enabled), "AutofillBridgeStatus.enabled");
}

TEST(AutofillBridge, MessagesAndAnswers) {
  auto channel = std::make_shared<FakeMethodChannel>();
  AutofillBridge bridge(channel);
  channel->answer("requestSetAutofillService", true);
  // Null is a valid answer for disabling and for setting preferences, since neither call hands a
  // result back to its caller.
  channel->answer("disableAutofillServices", nullptr);
  channel->answer("setPreferences", nullptr);
  channel->answer("resultWithDataset", true);
  channel->answer("getPreferences", channelMap({{"enableDebug", true}}));

  EXPECT_TRUE(runTask(bridge.requestSetAutofillService()));
  runTask(bridge.disableAutofillServices());
  // Capturing starts here, so the log checks below cover the preference and dataset calls but not
  // the two calls above.
  LogCapture logs;
  EXPECT_EQ(runTask(bridge.getPreferences()), AutofillPreferences{true});
  runTask(bridge.setPreferences(AutofillPreferences{false}));
  EXPECT_TRUE(runTask(bridge.resultWithDataset(QString("GMail"), std::nullopt, QString("pw"))));
  EXPECT_EQ(logs.withMessage("Got preferences {enableDebug: true}").size(), 1u);
  EXPECT_EQ(logs.withMessage("set prefs to {enableDebug: false}").size(), 1u);
  // The password must not reach the log. The two patterns match it as a quoted JSON value and as a
  // value after a key and colon, the form the preference messages use.
  EXPECT_FALSE(logs.anyContains("\"pw\"") || logs.anyContains(": pw"));

  const auto& calls = channel->calls();
  ASSERT_EQ(calls.size(), 5u);
  // Calls are recorded in the order made: request, disable, get, set, dataset. Index 3 is
  // therefore setPreferences.
  EXPECT_EQ(calls[3].arguments.dump(), R"({"preferences":{"enableDebug":false}})");
  EXPECT_EQ(calls[4].method, "resultWithDataset");
  // A missing username is sent as an explicit null, so the receiver finds the same three keys
  // whichever values are given.
  EXPECT_EQ(calls[4].arguments.dump(), R"({"label":"GMail","username":null,"password":"pw"})");
}

TEST(AutofillBridge, WrongAnswersFail) {
  auto channel = std::make_shared<FakeMethodChannel>();
  AutofillBridge bridge(channel);
  channel->answer("getPreferences", nullptr);
  // EXPECT_THROW would check just the type, so the exception is caught by hand to compare its
  // text. FAIL is reached when nothing is thrown.
  try {
    runTask(bridge.getPreferences());
    FAIL();
  } catch (const PluginStateError& e) {
    EXPECT_STREQ(e.what(), "Got null response from `getPreferences`.");
  }
  // An object without enableDebug is a type error, whereas the null answer above is a state error.
  // There is no default for the missing key.
  channel->answer("getPreferences", ChannelValue::object());
  EXPECT_THROW(runTask(bridge.getPreferences()), PluginTypeError);
  // A string is not converted to a bool, even one that reads like yes.
  channel->answer("getPreferences", channelMap({{"enableDebug", "yes"}}));
  EXPECT_THROW(runTask(bridge.getPreferences()), PluginTypeError);
  channel->answer("requestSetAutofillService", nullptr);
  EXPECT_THROW(runTask(bridge.requestSetAutofillService()), PluginTypeError);
  channel->answer("resultWithDataset", nullptr);
  EXPECT_THROW(runTask(bridge.resultWithDataset(std::nullopt, std::nullopt, std::nullopt)), PluginTypeError);
}

TEST(AutofillBridge, Metadata) {
  auto channel = std::make_shared<FakeMethodChannel>();
  AutofillBridge bridge(channel);
  // No metadata is a normal result: null gives an empty optional, where getPreferences would
  // throw.
  channel->answer("getAutofillMetadata", nullptr);
  {
    LogCapture logs;
    EXPECT_EQ(runTask(bridge.getAutofillMetadata()), std::nullopt);
    EXPECT_EQ(logs.withMessage("Got result for getAutofillMetadata null (null)").size(), 1u);
  }
  // The answer repeats a package name and a web domain on purpose and leaves out one scheme, to
  // show how each is treated.
  const ChannelValue answer = ChannelValue::parse(
      R"({"packageNames":["com.bank","com.bank","org.other"],)"
      R"("webDomains":[{"scheme":"https","domain":"bank.example"},{"scheme":"https","domain":"bank.example"},)"
      R"({"domain":"plain.example"}]})");
  channel->answer("getAutofillMetadata", answer);
  const auto metadata = runTask(bridge.getAutofillMetadata());
  ASSERT_TRUE(metadata.has_value());
  // Package names are reduced to distinct ones in order of first appearance, so the three sent
  // become two.
  EXPECT_EQ(metadata->packageNames, QStringList({"com.bank", "org.other"}));
  ASSERT_EQ(metadata->webDomains.size(), 3u);  // equal maps give their own elements
  EXPECT_EQ(metadata->webDomains[2].scheme, std::nullopt);
  EXPECT_EQ(metadata->webDomains[0].toString(), "{scheme: https, domain: bank.example}");
  // Writing the metadata back keeps the repeated domain but not the repeated package. The scheme
  // that was absent comes out as null, so the text is not identical to what was received.
  EXPECT_EQ(metadata->toJson().dump(),
            R"({"packageNames":["com.bank","org.other"],"webDomains":[{"scheme":"https","domain":"bank.example"},)"
            R"({"scheme":"https","domain":"bank.example"},{"scheme":null,"domain":"plain.example"}]})");

  // The three bad answers are a package name that is a number, a web domain without its domain,
  // and an object without packageNames. Only the scheme may be left out, as the third domain above
  // shows.
  for (const char* bad : {R"({"packageNames":[5],"webDomains":[]})", R"({"packageNames":[],"webDomains":[{"scheme":"x"}]})",
                          R"({"webDomains":[]})"}) {
    channel->answer("getAutofillMetadata", ChannelValue::parse(bad));
    EXPECT_THROW(runTask(bridge.getAutofillMetadata()), PluginTypeError) << bad;
  }
}
