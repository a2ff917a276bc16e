#pragma once

// Value streams: a broadcast of values (and errors) to listeners. A
// ValueStream remembers its latest event and replays it to each new listener;
// an EventStream does not. Listeners are removed when their Subscription is
// dropped; a Subscription may outlive its stream.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zentrel {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : _cancel(std::exchange(o._cancel, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      _cancel = std::exchange(o._cancel, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }
  void cancel() {
    if (auto c = std::exchange(_cancel, nullptr)) c();
  }
  bool active() const { return static_cast<bool>(_cancel); }

 private:
  std::function<void()> _cancel;
};

class NoValueError : public std::logic_error {
 public:
  NoValueError() : std::logic_error("Stream has no value yet.") {}
};

namespace detail {

template <typename T>
class StreamCore {
 public:
  using OnValue = std::function<void(const T&)>;
  using OnError = std::function<void(std::exception_ptr)>;

  explicit StreamCore(bool replay) : _state(std::make_shared<State>()) { _state->replay = replay; }

  void add(T value) {
    _state->value = std::move(value);
    _state->lastWasError = false;
    // Copy first: listeners may subscribe or cancel while being called.
    auto listeners = _state->listeners;
    for (auto& [id, l] : listeners) {
      if (_state->listeners.count(id) && l.onValue) l.onValue(*_state->value);
    }
  }

  void addError(std::exception_ptr error) {
    _state->error = error;
    _state->lastWasError = true;
    auto listeners = _state->listeners;
    for (auto& [id, l] : listeners) {
      if (_state->listeners.count(id) && l.onError) l.onError(error);
    }
  }

  [[nodiscard]] Subscription listen(OnValue onValue, OnError onError = nullptr) {
    const auto id = _state->nextId++;
    _state->listeners.emplace(id, Listener{std::move(onValue), std::move(onError)});
    std::weak_ptr<State> weak = _state;
    Subscription sub([weak, id]() {
      if (auto s = weak.lock()) s->listeners.erase(id);
    });
    if (_state->replay) {
      auto& l = _state->listeners.at(id);
      if (_state->lastWasError && _state->error) {
        if (l.onError) l.onError(_state->error);
      } else if (_state->value && l.onValue) {
        l.onValue(*_state->value);
      }
    }
    return sub;
  }

  bool hasValue() const { return _state->value.has_value(); }
  const T& value() const {
    if (!_state->value) throw NoValueError();
    return *_state->value;
  }
  std::optional<T> valueOrNull() const { return _state->value; }
  std::size_t listenerCount() const { return _state->listeners.size(); }

 private:
  struct Listener {
    OnValue onValue;
    OnError onError;
  };
  struct State {
    bool replay = true;
    std::optional<T> value;
    std::exception_ptr error;
    bool lastWasError = false;
    std::map<unsigned long, Listener> listeners;
    unsigned long nextId = 0;
  };
  std::shared_ptr<State> _state;
};

}  // namespace detail

// Holds the latest value (and latest error); replays the latest event to a new
// listener at once, then every later one.
template <typename T>
class ValueStream : public detail::StreamCore<T> {
 public:
  ValueStream() : detail::StreamCore<T>(true) {}
  explicit ValueStream(T seed) : detail::StreamCore<T>(true) { this->add(std::move(seed)); }
};

// A plain broadcast: listeners see only what comes after they subscribed.
template <typename T>
class EventStream : public detail::StreamCore<T> {
 public:
  EventStream() : detail::StreamCore<T>(false) {}
};

}  // namespace zentrel
