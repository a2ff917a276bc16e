#pragma once

// A view of a value stream: the item view while the stream has a value, a
// centred progress indicator while it has nothing yet, and on an error the
// text "Error during api call. <error>" with a "Retry" button. The stream
// comes from a factory that runs when the view is placed and again on
// `dependenciesChanged()`. "Retry" runs the retry action and keeps the
// stream; without one it asks the factory for a new stream.
//
//   auto* view = new RetryStreamBuilder<Mailbox>(
//       [bloc](QWidget*) { return bloc->mailboxes(); },
//       [](QWidget* parent, const Mailbox& m) { return new MailboxView(m, parent); });

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "base/value_stream.h"

class QVBoxLayout;

namespace zentrel {

// A stream that may replay its latest value (ValueStream) or not (EventStream).
template <typename T>
using StreamSource = detail::StreamCore<T>;

template <typename T>
struct StreamSnapshot {
  std::optional<T> value;
  std::exception_ptr error;
  bool hasValue() const { return value.has_value(); }
  bool hasError() const { return static_cast<bool>(error); }
};

// The non-generic part: showing a body, the progress and the error views.
class RetryStreamBuilderBase : public QWidget {
  Q_OBJECT
 public:
  explicit RetryStreamBuilderBase(QWidget* parent = nullptr);
  // The view shown now.
  QWidget* shownView() const { return _shown; }

 protected:
  void show(QWidget* view);
  QWidget* progressView();
  // Logs the error and builds the error text and the "Retry" button.
  QWidget* errorView(const std::exception_ptr& error, std::function<void()> onRetry);

 private:
  QVBoxLayout* _layout;
  QPointer<QWidget> _shown;
};

struct RetryFutureBuilder {
  // The body unchanged.
  template <typename T>
  static QWidget* defaultScaffoldBuilder(QWidget*, QWidget* body, const StreamSnapshot<T>&) {
    return body;
  }
};

template <typename T>
class RetryStreamBuilder : public RetryStreamBuilderBase {
 public:
  using StreamFactory = std::function<std::shared_ptr<StreamSource<T>>(QWidget* context)>;
  using ItemBuilder = std::function<QWidget*(QWidget* parent, const T& value)>;
  using ScaffoldBuilder = std::function<QWidget*(QWidget* parent, QWidget* body, const StreamSnapshot<T>& snapshot)>;
  struct Options {
    std::optional<T> initialValue;
    std::function<void()> retry;
    ScaffoldBuilder scaffoldBuilder;
  };

  RetryStreamBuilder(StreamFactory streamFactory, ItemBuilder itemBuilder, Options options = {},
                     QWidget* parent = nullptr)
      : RetryStreamBuilderBase(parent),
        _factory(std::move(streamFactory)),
        _itemBuilder(std::move(itemBuilder)),
        _options(std::move(options)) {
    if (!_options.scaffoldBuilder) _options.scaffoldBuilder = &RetryFutureBuilder::defaultScaffoldBuilder<T>;
    dependenciesChanged();
  }

  // Asks the factory for the stream again and listens to the new one.
  void dependenciesChanged() {
    _stream = _factory(this);
    listen();
  }

  const std::shared_ptr<StreamSource<T>>& stream() const { return _stream; }
  const StreamSnapshot<T>& snapshot() const { return _snapshot; }

 private:
  void listen() {
    _subscription.cancel();
    _snapshot = StreamSnapshot<T>{_options.initialValue, nullptr};
    _listening = true;
    if (_stream) {
      _subscription = _stream->listen(
          [this](const T& value) {
            _snapshot = StreamSnapshot<T>{value, nullptr};
            if (!_listening) rebuild();
          },
          [this](std::exception_ptr error) {
            _snapshot.error = error;
            _snapshot.value.reset();
            if (!_listening) rebuild();
          });
    }
    // A replayed value arrived above: the first view shows it.
    _listening = false;
    rebuild();
  }

  void retry() {
    if (_options.retry) {
      _options.retry();
      rebuild();
    } else {
      dependenciesChanged();
    }
  }

  void rebuild() {
    QWidget* body;
    if (_snapshot.hasValue()) {
      body = _itemBuilder(this, *_snapshot.value);
    } else if (_snapshot.hasError()) {
      body = errorView(_snapshot.error, [this]() { retry(); });
    } else {
      body = progressView();
    }
    show(_options.scaffoldBuilder(this, body, _snapshot));
  }

  StreamFactory _factory;
  ItemBuilder _itemBuilder;
  Options _options;
  std::shared_ptr<StreamSource<T>> _stream;
  StreamSnapshot<T> _snapshot;
  Subscription _subscription;
  bool _listening = false;
};

}  // namespace zentrel
