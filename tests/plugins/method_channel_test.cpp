/*
 * Pins the exact text in which channel values, calls, errors and links are shown, the error of a
 * channel without a native side, and the rules that turn a proposed name into a file name.
 */
#include <gtest/gtest.h>

#include "plugins/file_names.h"
#include "plugins/method_channel.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::runTask;

// Keys keep the order in which they were parsed, b before a, and texts appear without quotes, so
// the text t reads like a bare word.
TEST(MethodChannel, ValuesReadAsLogLinesShowThem) {
  const ChannelValue v = ChannelValue::parse(R"({"b":1,"a":[true,null,"t"],"m":{"x":1.5}})");
  EXPECT_EQ(channelValueToString(v), "{b: 1, a: [true, null, t], m: {x: 1.5}}");
  EXPECT_EQ(channelValueToString(ChannelValue()), "null");
  EXPECT_EQ(MethodCall({"read", channelMap({{"name", "n"}})}).toString(), "MethodCall(read, {name: n})");
  EXPECT_EQ(PlatformException("E", QString("m"), channelMap({{"k", "v"}})).toString(),
            "PlatformException(E, m, {k: v}, null)");
}

TEST(MethodChannel, ASystemWithoutNativeSideFailsEveryCall) {
  UnavailableMethodChannel channel("app.zentrel/none");
  try {
    runTask(channel.invokeMethod("read"));
    FAIL();
  } catch (const MissingPluginException& e) {
    EXPECT_STREQ(e.what(), "No implementation found for method read on channel app.zentrel/none");
  }
}

// The path, the query and the mail address are dropped. mailto has no host, so the scheme alone
// remains, and text without a scheme becomes a fixed mark.
TEST(MethodChannel, LinksKeepOnlySchemeAndHost) {
  struct Case {
    const char* link;
    const char* shown;
  } cases[] = {
      {"https://example.org/app/oauth/code?code=SECRET&state=1", "https://example.org"},
      {"zentrel://open?file=/home/me/db.kdbx", "zentrel://open"},
      {"mailto:me@example.org", "mailto:"},
      {"not a link", "<link>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedLink(c.link), c.shown) << c.link;
}

TEST(FileNames, SafeFileNames) {
  struct Case {
    QString name;
    int max;
    QString expected;
  } cases[] = {
      {"db.kdbx", 30, "db.kdbx"},
      {"../../etc/passwd", 30, "passwd"},
      {"..\\..\\windows\\win.ini", 30, "win.ini"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", 30, "abcdefghijklmnopqrstuvwxyz0123"},
      {"A very long database name for work.kdbx", 30, "A very long database name.kdbx"},
      // A cut never splits a surrogate pair: 29 letters and an emoji (2 units) -> the emoji goes.
      {QString(29, 'a') + QString::fromUtf8("\xF0\x9F\x94\x91") + "zz", 30, QString(29, 'a')},
      {QString(28, 'a') + QString::fromUtf8("\xF0\x9F\x94\x91") + "zz", 30,
       QString(28, 'a') + QString::fromUtf8("\xF0\x9F\x94\x91")},
      // An extension too long to keep is cut like the rest.
      {"x." + QString(40, 'e'), 30, "x." + QString(28, 'e')},
      {".hidden-file-with-a-long-name-here", 10, ".hidden-fi"},
  };
  // The limit counts UTF-16 units: 28 letters and a 2-unit emoji fill 30 and stay. A leading dot
  // starts no extension, so the hidden name is cut to its first 10 characters.
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.name, c.max), c.expected) << c.name.toStdString();
  for (const char* bad : {"", ".", "..", "a/", "a/..", "a\\."}) {
    EXPECT_THROW(safeFileName(bad, 30), PluginArgumentError) << bad;
  }
  // The parent step is stripped before joining, so the result stays inside the directory.
  EXPECT_EQ(joinSafeFileName("/tmp/dir", "../x.txt"), "/tmp/dir/x.txt");
}
