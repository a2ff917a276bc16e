#pragma once

// The state holder of the cloud mailbox service, as far as the root view
// needs it: made with the environment and the feature flags, compared by its
// flags, disposed when replaced. The mailbox client itself comes with the
// mailbox service; until then this holder does nothing else.

#include <memory>
#include <stdexcept>

#include <QObject>

#include "app/env/env.h"

namespace zentrel {

// What the placeholder answers to every use.
class ZentrelCloudBlocUnavailableError : public std::logic_error {
 public:
  ZentrelCloudBlocUnavailableError()
      : std::logic_error("The cloud mailbox service is not ready before the feature flags are known.") {}
};

class ZentrelCloudBloc : public QObject {
  Q_OBJECT
 public:
  // Logs the flags; starts loading the stored token when the service is on.
  ZentrelCloudBloc(std::shared_ptr<const EnvAppBase> env, FeatureFlags featureFlags);
  ~ZentrelCloudBloc() override;

  virtual const FeatureFlags& featureFlags() const { return _featureFlags; }
  // Closes the HTTP request sender if one was made.
  virtual void dispose();
  virtual bool isPlaceholder() const { return false; }
  bool isDisposed() const { return _disposed; }

 signals:
  // Observers rebuild on every change of the service's state.
  void changed();

 protected:
  ZentrelCloudBloc() = default;

 private:
  std::shared_ptr<const EnvAppBase> _env;
  FeatureFlags _featureFlags;
  bool _disposed = false;
};

// Stands in before the feature flags are known; every member fails.
class ZentrelCloudBlocDummy : public ZentrelCloudBloc {
  Q_OBJECT
 public:
  ZentrelCloudBlocDummy() = default;
  const FeatureFlags& featureFlags() const override { throw ZentrelCloudBlocUnavailableError(); }
  void dispose() override { throw ZentrelCloudBlocUnavailableError(); }
  bool isPlaceholder() const override { return true; }
};

}  // namespace zentrel
