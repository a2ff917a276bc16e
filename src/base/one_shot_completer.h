#pragma once

// A value that is completed once and awaited by any number of coroutines.
// The first completion wins; later ones are refused (complete() answers
// false) and leave the outcome as it was. Awaiters resume from the event
// loop, never inside the completing call.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QObject>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace zentrel {

// The signal a completer's awaiters wait for.
class OneShotSignal : public QObject {
  Q_OBJECT
 public:
  // Emits fired() from the event loop.
  void fireLater();

 signals:
  void fired();
};

template <typename T>
class OneShotCompleter {
  struct State {
    bool completed = false;
    std::optional<T> value;
    std::exception_ptr error;
    OneShotSignal signal;
  };

 public:
  OneShotCompleter() : _state(std::make_shared<State>()) {}

  bool isCompleted() const { return _state->completed; }

  // False (and nothing changes) when already completed.
  bool complete(T value) {
    if (_state->completed) return false;
    _state->completed = true;
    _state->value.emplace(std::move(value));
    _state->signal.fireLater();
    return true;
  }
  bool completeError(std::exception_ptr error) {
    if (_state->completed) return false;
    _state->completed = true;
    _state->error = std::move(error);
    _state->signal.fireLater();
    return true;
  }

  // The value, or the error rethrown, once completed.
  QCoro::Task<T> future() const { return awaitState(_state); }

 private:
  static QCoro::Task<T> awaitState(std::shared_ptr<State> state) {
    if (!state->completed) {
      co_await qCoro(&state->signal, &OneShotSignal::fired);
    }
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

  std::shared_ptr<State> _state;
};

}  // namespace zentrel
