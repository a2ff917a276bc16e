// The HTTP limits are settings of the settings file: absent ones keep their
// defaults, values that are no positive whole number are left out without
// costing the rest of the file, and the application applies them to every
// request from its start on, and again when the settings change.

#include <gtest/gtest.h>

#include <QFile>

#include "../../support/task_wait.h"
#include "../frame/frame_test_support.h"
#include "app/bloc/app_data.h"
#include "app/storage/file_source_url.h"
#include "app/zentrel_app.h"
#include "silent_server.h"
#include "http/http_limits.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using silenttest::SilentServer;

constexpr qint64 kOneMiB = HttpLimits::kMiB;

struct Limits {
  qint64 downloadMiB;
  qint64 answerMiB;
  qint64 connectSeconds;
  qint64 stallSeconds;
  friend bool operator==(const Limits&, const Limits&) = default;
  friend void PrintTo(const Limits& l, std::ostream* os) {
    *os << l.downloadMiB << " MiB, " << l.answerMiB << " MiB, " << l.connectSeconds << " s, " << l.stallSeconds << " s";
  }
};

Limits of(const HttpLimits& l) {
  return {l.downloadMaxBytes / kOneMiB, l.answerMaxBytes / kOneMiB,
          std::chrono::duration_cast<std::chrono::seconds>(l.connectTimeout).count(),
          std::chrono::duration_cast<std::chrono::seconds>(l.stallTimeout).count()};
}

constexpr const char* kRecent =
    R"("previousFiles":[{"uuid":"u1","sourceType":"OpenedFilesSourceType.Local","sourcePath":"/data/a.kdbx","name":"A"}])";

TEST(HttpSettingsTest, TheSettingsFileGivesTheLimits) {
  struct Case {
    const char* name;
    const char* members;
    Limits expected;
  };
  const Case cases[] = {
      {"none", "", {512, 16, 30, 60}},
      {"all",
       R"("httpDownloadLimitMiB":64,"httpAnswerLimitMiB":2,"httpConnectTimeoutSeconds":5,"httpStallTimeoutSeconds":7)",
       {64, 2, 5, 7}},
      {"one", R"("httpStallTimeoutSeconds":120)", {512, 16, 30, 120}},
      {"unusable", R"("httpDownloadLimitMiB":0,"httpAnswerLimitMiB":-3,"httpConnectTimeoutSeconds":"5","httpStallTimeoutSeconds":1.5)",
       {512, 16, 30, 60}},
      {"a day at most", R"("httpStallTimeoutSeconds":2000000000)", {512, 16, 30, 24 * 3600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray text = QByteArray("{") + kRecent;
    if (*c.members) text += QByteArray(",") + c.members;
    text += "}";
    const AppData data = AppData::fromJsonText(text);
    // The rest of the file is read whatever the limits say.
    ASSERT_EQ(data.previousFiles().size(), 1u);
    EXPECT_EQ(of(data.httpLimits().bounded()), c.expected);
    // Written back as read.
    EXPECT_EQ(AppData::fromJsonText(data.toJsonText()), data);
  }
}

// What a load of the file at the address ends with.
QString loadFailure(const QUrl& url) {
  auto source = std::make_shared<FileSourceUrl>(url, QStringLiteral("u-1"));
  try {
    test::wait([](std::shared_ptr<FileSourceUrl> s) -> QCoro::Task<void> {
      auto copies = s->load();
      for (auto it = co_await copies.begin(); it != copies.end(); co_await ++it) {
      }
    }(source));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

TEST(HttpSettingsTest, TheApplicationAppliesThemFromItsStartAndOnEveryChange) {
  const HttpLimits saved = HttpLimits::current();
  frame_test::DepsHarness services;
  {
    QFile file(services.dir.filePath(QStringLiteral("AppData.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"$":"AppData","httpStallTimeoutSeconds":1})");
  }
  test::wait(services.deps->appDataBloc()->store().load());
  SilentServer server;
  {
    NavigatorKey key;
    ZentrelApp app(services.env, services.deps, key, false);
    EXPECT_EQ(loadFailure(server.url()), QStringLiteral("The server sent nothing for 1 s."));

    test::wait(services.deps->appDataBloc()->update(
        [](AppDataBuilder& b, const AppData&) { b.httpStallTimeoutSeconds() = 2; }));
    frame_test::processEvents();
    EXPECT_EQ(loadFailure(server.url()), QStringLiteral("The server sent nothing for 2 s."));
  }
  HttpLimits::setCurrent(saved);
}

}  // namespace
}  // namespace zentrel
