/*
 * Builds the application's long-lived services and, shortly after start-up, reports an init event.
 * Services made earlier are handed to those made later, and a single-shot timer then starts a
 * coroutine that loads the settings, works out the installation's age in days and passes it to
 * analytics.
 */
#include "app/bloc/deps.h"

#include <cstdlib>

#include <QDateTime>
#include <QTimer>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/async.h"

namespace zentrel {

namespace {

// Weak pointers keep the pending timer from prolonging either service's life; if one is gone when
// needed, nothing is sent.
QCoro::Task<void> sendInitEvent(std::weak_ptr<AppDataBloc> weakBloc, std::weak_ptr<Analytics> weakAnalytics) {
  auto bloc = weakBloc.lock();
  if (!bloc) co_return;
  QCoro::Task<AppData> loading = bloc->store().load();
  const AppData appData = co_await std::move(loading);
  auto analytics = weakAnalytics.lock();
  if (!analytics) co_return;
  // A settings file written without a first launch counts as day 0.
  const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
  const qint64 days = appData.firstLaunchedAt()
                          ? Deps::daysSinceFirstLaunch(appData.firstLaunchedAt()->microsecondsSinceEpoch(), now)
                          : 0;
  const std::optional<QString> userType = appData.manualUserType();
  QCoro::Task<void> tracking = analytics->events().trackInit(userType, days);
  co_await std::move(tracking);
}

}  // namespace

qint64 Deps::daysSinceFirstLaunch(qint64 firstLaunchedAtMicros, qint64 nowMicros) {
  // The absolute value keeps the result non-negative when the clock was set back: 36 hours either
  // way is 129600000000 / 86400000000 = 1.
  const qint64 diff = std::llabs(nowMicros - firstLaunchedAtMicros);
  return diff / 86400000000LL;
}

Deps::Deps(std::shared_ptr<EnvAppBase> env, DepsOptions options) : _env(std::move(env)) {
  _appDataBloc = std::make_shared<AppDataBloc>(_env, std::move(options.appDataDirectory));
  _analytics = std::make_shared<Analytics>(_env, std::move(options.analytics));
  _cloudStorageBloc = std::make_shared<CloudStorageBloc>(_env, PathUtils::instance());
  // Must come after the three above, since their pointers are copied here.
  _kdbxBloc = std::make_shared<KdbxBloc>(_analytics, _appDataBloc, _cloudStorageBloc, _env);
  std::weak_ptr<AppDataBloc> bloc = _appDataBloc;
  std::weak_ptr<Analytics> analytics = _analytics;
  QTimer::singleShot(100, [bloc, analytics]() { fireAndForget(sendInitEvent(bloc, analytics)); });
}

Deps::~Deps() = default;

}  // namespace zentrel
