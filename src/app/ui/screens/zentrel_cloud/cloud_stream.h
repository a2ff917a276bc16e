#pragma once

// A reloadable stream of the mailbox service seen as a plain value stream
// for the stream views: values and errors are passed on while the returned
// subscription lives.

#include <memory>

#include "app/ui/widgets/async/retry_future_builder.h"
#include "base/lazy_behavior_subject.h"
#include "base/value_stream.h"

namespace zentrel::cloud_mail {

template <typename T>
std::shared_ptr<StreamSource<T>> forwardStream(const ReloadableValueStream<T>& source, Subscription& subscription) {
  auto out = std::make_shared<ValueStream<T>>();
  std::weak_ptr<ValueStream<T>> weak = out;
  subscription = source.listen(
      [weak](const T& value) {
        if (auto o = weak.lock()) o->add(value);
      },
      [weak](std::exception_ptr error) {
        if (auto o = weak.lock()) o->addError(error);
      });
  return out;
}

}  // namespace zentrel::cloud_mail
