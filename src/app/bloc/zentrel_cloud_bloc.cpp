#include "app/bloc/zentrel_cloud_bloc.h"

#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("zentrel_cloud_bloc");
  return l;
}
}  // namespace

ZentrelCloudBloc::ZentrelCloudBloc(std::shared_ptr<const EnvAppBase> env, FeatureFlags featureFlags)
    : _env(std::move(env)), _featureFlags(std::move(featureFlags)) {
  logger().fine(QStringLiteral("Creating ZentrelCloudBloc with ") + _featureFlags.toString());
  if (_featureFlags.zentrelCloud().value_or(false)) {
    // The token store arrives with the mailbox client.
    logger().finer(QStringLiteral("Cloud mailbox service enabled; no stored token to load yet."));
  }
}

ZentrelCloudBloc::~ZentrelCloudBloc() = default;

void ZentrelCloudBloc::dispose() {
  if (_disposed) return;
  logger().fine(QStringLiteral("Disposing ZentrelCloudBloc"));
  _disposed = true;
}

}  // namespace zentrel
