#pragma once

// The dependency container: the services that live as long as the process,
// created once at start-up in this order: settings, analytics, cloud
// storage registry, open-database registry.

#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics.h"

namespace zentrel {

class AppDataBloc;
class CloudStorageBloc;
class EnvAppBase;
class KdbxBloc;

struct DepsOptions {
  // Tests: where hits go and where state lives.
  AnalyticsSettings analytics;
  // Tests: the folder of the settings file (default: the application data
  // directory).
  std::function<QCoro::Task<QString>()> appDataDirectory;
};

class Deps {
 public:
  // Creates the services; 100 ms later sends the analytics init event
  // (days since the first launch) without being waited for.
  explicit Deps(std::shared_ptr<EnvAppBase> env, DepsOptions options = {});
  ~Deps();
  Deps(const Deps&) = delete;
  Deps& operator=(const Deps&) = delete;

  const std::shared_ptr<EnvAppBase>& env() const { return _env; }
  const std::shared_ptr<AppDataBloc>& appDataBloc() const { return _appDataBloc; }
  const std::shared_ptr<KdbxBloc>& kdbxBloc() const { return _kdbxBloc; }
  const std::shared_ptr<Analytics>& analytics() const { return _analytics; }
  const std::shared_ptr<CloudStorageBloc>& cloudStorageBloc() const { return _cloudStorageBloc; }

  // Whole days between the first launch and now, either direction
  // (fractions dropped).
  static qint64 daysSinceFirstLaunch(qint64 firstLaunchedAtMicros, qint64 nowMicros);

 private:
  std::shared_ptr<EnvAppBase> _env;
  std::shared_ptr<AppDataBloc> _appDataBloc;
  std::shared_ptr<KdbxBloc> _kdbxBloc;
  std::shared_ptr<Analytics> _analytics;
  std::shared_ptr<CloudStorageBloc> _cloudStorageBloc;
};

}  // namespace zentrel
