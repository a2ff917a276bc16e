#pragma once

// A value produced on demand by a loader: loaded on first demand, published
// (values and errors) on a value stream, loaded again only after it was
// marked dirty, with concurrent loads joined into one run.
//
// A reload that arrives while a load is running waits for that run and then
// loads once more, so its caller gets data fetched after it asked. Several
// such reloads share that one extra run.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/async.h"
#include "base/join_run.h"
#include "base/value_stream.h"

namespace zentrel {

template <typename T>
class ReloadableValueStream;

template <typename T>
class LazyBehaviorSubject {
 public:
  using Loader = std::function<QCoro::Task<T>()>;

  explicit LazyBehaviorSubject(Loader loader) : _core(std::make_shared<Core>(std::move(loader))) {}
  LazyBehaviorSubject(const LazyBehaviorSubject&) = delete;
  LazyBehaviorSubject& operator=(const LazyBehaviorSubject&) = delete;

  // The value: the latest one when clean, else a new load (joined with a
  // running one).
  QCoro::Task<T> load() { return Core::load(_core); }
  // Marks dirty and loads.
  QCoro::Task<T> reload() { return Core::reload(_core); }
  // Marks dirty; nothing is loaded until the next load.
  void dirty() { _core->dirty = true; }
  bool isDirty() const { return _core->dirty; }

  // A read-only view for listeners; starts a load (not awaited) when dirty.
  ReloadableValueStream<T> streamReloadable();
  // The same view, starting nothing: for an owner that starts (and watches)
  // the first load itself.
  ReloadableValueStream<T> view();

  ValueStream<T>& stream() { return _core->stream; }
  const JoinRun<T>& joinRun() const { return _core->join; }

 private:
  friend class ReloadableValueStream<T>;

  struct Core {
    explicit Core(Loader l) : loader(std::move(l)) {}
    ValueStream<T> stream;
    JoinRun<T> join;
    Loader loader;
    bool dirty = true;

    static QCoro::Task<T> load(std::shared_ptr<Core> core) {
      typename JoinRun<T>::TaskFn task = loadTask(core);
      auto joined = core->join.joinRun(std::move(task));
      T value = co_await std::move(joined);
      co_return value;
    }

    static QCoro::Task<T> reload(std::shared_ptr<Core> core) {
      core->dirty = true;
      if (core->join.isRunning()) {
        // The running load may have fetched its data before this reload was
        // asked for: let it end, then load again.
        try {
          typename JoinRun<T>::TaskFn task = loadTask(core);
          auto running = core->join.joinRun(std::move(task));
          T ignored = co_await std::move(running);
          (void)ignored;
        } catch (...) {
        }
      }
      auto again = load(core);
      T value = co_await std::move(again);
      co_return value;
    }

    static typename JoinRun<T>::TaskFn loadTask(const std::shared_ptr<Core>& core) {
      return [core]() { return runLoad(core); };
    }

    static QCoro::Task<T> runLoad(std::shared_ptr<Core> core) {
      if (!core->dirty) {
        T latest = core->stream.value();  // NoValueError when there is none
        co_return latest;
      }
      // Cleared before the loader runs, so that a reload during the run
      // leaves the subject dirty for the run after it.
      core->dirty = false;
      std::optional<T> value;
      std::exception_ptr error;
      try {
        auto loading = core->loader();
        T loaded = co_await std::move(loading);
        value.emplace(std::move(loaded));
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        core->stream.addError(error);
        std::rethrow_exception(error);
      }
      core->stream.add(*value);
      T result = *value;
      co_return result;
    }
  };

  std::shared_ptr<Core> _core;
};

// The face of a LazyBehaviorSubject that screens listen to.
template <typename T>
class ReloadableValueStream {
  using Core = typename LazyBehaviorSubject<T>::Core;

 public:
  // The latest event first (value or error), then every later one.
  [[nodiscard]] Subscription listen(std::function<void(const T&)> onValue,
                                    std::function<void(std::exception_ptr)> onError = nullptr) const {
    return _core->stream.listen(std::move(onValue), std::move(onError));
  }
  // Fails with NoValueError when there is no value yet.
  const T& value() const { return _core->stream.value(); }
  std::optional<T> valueOrNull() const { return _core->stream.valueOrNull(); }
  bool hasValue() const { return _core->stream.hasValue(); }
  QCoro::Task<T> load() const { return Core::load(_core); }
  QCoro::Task<T> reload() const { return Core::reload(_core); }

 private:
  friend class LazyBehaviorSubject<T>;
  explicit ReloadableValueStream(std::shared_ptr<Core> core) : _core(std::move(core)) {}
  std::shared_ptr<Core> _core;
};

template <typename T>
ReloadableValueStream<T> LazyBehaviorSubject<T>::streamReloadable() {
  if (_core->dirty) fireAndForget(Core::load(_core));
  return ReloadableValueStream<T>(_core);
}

template <typename T>
ReloadableValueStream<T> LazyBehaviorSubject<T>::view() {
  return ReloadableValueStream<T>(_core);
}

}  // namespace zentrel
