#pragma once

// The message service of tests behind a real TavroBloc: a state file written
// beforehand (first launch, dismissal history), a configuration served by
// the fake message service on 127.0.0.1, a clock the test steps and a URL
// launcher that records what it was asked to open.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "fake_tavro_service.h"
#include "kdbx/utils/clock.h"
#include "task_wait.h"
#include "tavro_client/tavro_bloc.h"

namespace zentrel::test {

class TavroBlocFixture {
 public:
  using Display = tavro::TavroMessageDisplay;

  TavroBlocFixture() {
    service.listen();
    clock->set(kdbx::KdbxDateTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4}});
  }
  ~TavroBlocFixture() {
    subscription.cancel();
    if (bloc) bloc->dispose();
  }

  kdbx::IsoDateTime now() const {
    return kdbx::IsoDateTime::fromMicroseconds(clock->now().time_since_epoch().count(), true);
  }
  kdbx::IsoDateTime nowPlus(std::chrono::microseconds offset) const {
    return kdbx::IsoDateTime::fromMicroseconds(now().microsecondsSinceEpoch() + offset.count(), true);
  }

  static tavro::TavroMessage message(const QString& uuid, std::optional<QString> expression = std::nullopt,
                                     QList<tavro::TavroMessageAction> actions = {}, const QString& key = {},
                                     const QString& body = {}) {
    tavro::TavroMessage m;
    m.uuid = uuid;
    m.key = key.isEmpty() ? QStringLiteral("key-") + uuid : key;
    m.body = body.isEmpty() ? QStringLiteral("Body of ") + uuid : body;
    m.expression = std::move(expression);
    m.actions = std::move(actions);
    return m;
  }
  static tavro::TavroMessageAction action(const QString& key, const QString& label,
                                          std::optional<QString> url = std::nullopt,
                                          std::optional<QString> expression = std::nullopt) {
    return tavro::TavroMessageAction{key, label, std::move(url), std::move(expression)};
  }
  // A dismissal (closedAt set unless told otherwise).
  tavro::TavroHistory dismissal(const QString& uuid, const QString& key, std::optional<QString> action,
                                bool closed = true) const {
    return tavro::TavroHistory{uuid, key,
                               closed ? std::optional<kdbx::IsoDateTime>(kdbx::IsoDateTime::fromMicroseconds(
                                            now().microsecondsSinceEpoch() - 1000000, false))
                                      : std::nullopt,
                               std::move(action)};
  }

  // The state the client finds at its start: never fetched (so it fetches
  // once), with the given first launch and history.
  void writeState(std::optional<kdbx::IsoDateTime> firstLaunch = std::nullopt,
                  QList<tavro::TavroHistory> seen = {}) {
    tavro::TavroData data;
    data.deviceId = QUuid::createUuid();
    data.firstLaunch = firstLaunch ? *firstLaunch : nowPlus(-std::chrono::hours(24 * 30));
    data.seen = std::move(seen);
    data.lastConfigFetchedAt = kdbx::IsoDateTime::fromMicroseconds(0, true);
    data.lastConfig = tavro::TavroOpts::defaultInitialConfig();
    QFile f(QDir(dir.path()).filePath(QStringLiteral("TavroData.json")));
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(data.toJson().dump()));
  }

  // The configuration the service answers with.
  void serve(QList<tavro::TavroMessage> messages) {
    tavro::TavroConfig config{kdbx::IsoDateTime::parse(u"2025-03-01T00:00:00.000Z"), std::move(messages)};
    service.answerConfig(QByteArray::fromStdString(config.toJson().dump()));
  }

  tavro::TavroOpts opts() {
    const QString path = dir.path();
    auto info = [this]() -> QCoro::Task<tavro::TavroPackageInfo> {
      // A copy: a returned member would be moved from.
      tavro::TavroPackageInfo current = packageInfo;
      co_return current;
    };
    tavro::TavroOpts o(info, [path]() -> QCoro::Task<QString> { co_return path; }, service.endpointUrl());
    o.clock = clock;
    return o;
  }

  tavro::TavroBloc::UrlLauncher recordingLauncher() {
    return [this](QUrl url) -> QCoro::Task<bool> {
      launched.push_back(url);
      co_return launchResult;
    };
  }

  // Creates the bloc, follows the "banner" label and waits for the
  // selection over the fetched configuration.
  bool start(tavro::TavroBloc::ContextBuilder contextBuilder = nullptr,
             tavro::TavroBloc::CustomActions customActions = {}) {
    bloc = tavro::TavroBloc::create(std::move(contextBuilder), std::move(customActions), opts(), recordingLauncher());
    subscription = bloc->messageForLabel(QStringLiteral("banner"))
                       .listen([this](const std::optional<Display>& d) { values.push_back(d); },
                               [this](std::exception_ptr) { ++errors; });
    return waitUntil([this]() { return service.requestCount() == 1 && events() >= 2; });
  }

  int events() const { return static_cast<int>(values.size()) + errors; }
  // The uuid of the latest selection, "none" when nothing was selected.
  QString selected() const {
    if (values.empty() || !values.back()) return QStringLiteral("none");
    return values.back()->message.uuid;
  }
  QList<tavro::TavroHistory> history() const { return wait(bloc->client()->store()->load()).seen; }

  QTemporaryDir dir;
  FakeTavroService service;
  std::shared_ptr<kdbx::FakeClock> clock = std::make_shared<kdbx::FakeClock>();
  tavro::TavroPackageInfo packageInfo{QStringLiteral("app.zentrel"), QStringLiteral("1.8.3"), QStringLiteral("45")};
  QList<QUrl> launched;
  bool launchResult = true;
  std::shared_ptr<tavro::TavroBloc> bloc;
  std::vector<std::optional<Display>> values;
  int errors = 0;
  Subscription subscription;
};

}  // namespace zentrel::test
