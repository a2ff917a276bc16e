#pragma once

// In-memory stand-ins for the native side of a channel, for tests of the
// platform clients (and of their callers): they record every call in order
// and answer from canned answers or a responder function.

#include <map>
#include <vector>

#include "plugins/method_channel.h"

namespace zentrel {

class FakeMethodChannel : public MethodChannel {
 public:
  // Answers an outgoing call; may throw (a PlatformException plays a native error).
  using Responder = std::function<ChannelValue(const MethodCall&)>;

  explicit FakeMethodChannel(QString name = QStringLiteral("fake_channel")) : _name(std::move(name)) {}

  QString name() const override { return _name; }
  QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr) override;
  void setMethodCallHandler(CallHandler handler) override { _handler = std::move(handler); }

  // The answer to every later call of `method` (replaces a previous one).
  void answer(const QString& method, ChannelValue value);
  // A native error for every later call of `method`.
  void fail(const QString& method, PlatformException error);
  // Used for calls that have no canned answer; without one such calls fail
  // with MissingPluginException.
  void setResponder(Responder responder) { _responder = std::move(responder); }

  const std::vector<MethodCall>& calls() const { return _calls; }
  QStringList methods() const;
  void clearCalls() { _calls.clear(); }

  // Plays a call from native code to the handler the client installed.
  bool hasCallHandler() const { return static_cast<bool>(_handler); }
  QCoro::Task<ChannelValue> callFromNative(QString method, ChannelValue arguments = nullptr);

 private:
  QString _name;
  std::vector<MethodCall> _calls;
  std::map<QString, ChannelValue> _answers;
  std::map<QString, PlatformException> _failures;
  Responder _responder;
  CallHandler _handler;
};

class FakeEventChannel : public EventChannel {
 public:
  explicit FakeEventChannel(QString name = QStringLiteral("fake_channel/events"))
      : _name(std::move(name)), _stream(std::make_shared<EventStream<ChannelValue>>()) {}
  QString name() const override { return _name; }
  Subscription listen(OnEvent onEvent) override { return _stream->listen(std::move(onEvent)); }

  void send(const ChannelValue& event) { _stream->add(event); }
  std::size_t listenerCount() const { return _stream->listenerCount(); }

 private:
  QString _name;
  std::shared_ptr<EventStream<ChannelValue>> _stream;
};

}  // namespace zentrel
