#pragma once

// Shared helpers of the analytics tests: a recording sender, a platform with
// fixed answers, a wait helper and a body parser.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <QUrl>

#include "app/bloc/analytics.h"
#include "base/zentrel_platform.h"
#include "task_wait.h"

namespace zentrel::testing_support {

inline QString q(const char* s) { return QString::fromUtf8(s); }

// Records every hit; optionally fails each request (after recording it),
// either inside the task or by throwing before a task exists.
class FakeSender : public AnalyticsSender {
 public:
  enum class Mode { succeed, failAsync, throwSync };
  explicit FakeSender(Mode mode = Mode::succeed) : mode(mode) {}

  QCoro::Task<void> send(AnalyticsHit hit) override {
    hits.push_back(hit);
    if (mode == Mode::throwSync) throw std::runtime_error("sender unavailable");
    return run();
  }

  Mode mode;
  std::vector<AnalyticsHit> hits;

 private:
  QCoro::Task<void> run() {
    if (mode == Mode::failAsync) throw std::runtime_error("connection refused");
    co_return;
  }
};

inline PlatformInfo fixedPlatform(const QString& os = QStringLiteral("linux")) {
  PlatformInfo p = ZentrelPlatform::info();
  p.operatingSystem = os;
  p.operatingSystemVersion = QStringLiteral("Debian 12");
  p.localeName = QStringLiteral("en_US.UTF-8");
  p.version = QStringLiteral("Qt 6.4.2");
  return p;
}

using zentrel::test::waitUntil;

using BodyPairs = std::vector<std::pair<QString, QString>>;

// Splits a body into its keys and decoded values, in order.
inline BodyPairs parseBody(const QByteArray& body) {
  BodyPairs out;
  for (const QByteArray& part : body.split('&')) {
    const auto eq = part.indexOf('=');
    out.emplace_back(QString::fromUtf8(part.left(eq)), QUrl::fromPercentEncoding(part.mid(eq + 1)));
  }
  return out;
}

inline QStringList keysOf(const BodyPairs& pairs) {
  QStringList keys;
  for (const auto& p : pairs) keys << p.first;
  return keys;
}

inline QString valueOf(const BodyPairs& pairs, const QString& key) {
  for (const auto& p : pairs) {
    if (p.first == key) return p.second;
  }
  return QStringLiteral("<missing>");
}

inline bool hasKey(const BodyPairs& pairs, const QString& key) {
  for (const auto& p : pairs) {
    if (p.first == key) return true;
  }
  return false;
}

}  // namespace zentrel::testing_support
