#include "plugins/fake_method_channel.h"

#include <QStringList>

namespace zentrel {

QCoro::Task<ChannelValue> FakeMethodChannel::invokeMethod(QString method, ChannelValue arguments) {
  _calls.push_back(MethodCall{method, arguments});
  if (const auto f = _failures.find(method); f != _failures.end()) throw f->second;
  if (const auto a = _answers.find(method); a != _answers.end()) {
    // A copy: returning the stored answer itself would move it out of the
    // map, and a canned answer serves every later call.
    ChannelValue answer = a->second;
    co_return answer;
  }
  if (_responder) co_return _responder(MethodCall{method, std::move(arguments)});
  throw MissingPluginException(method, _name);
}

void FakeMethodChannel::answer(const QString& method, ChannelValue value) {
  _failures.erase(method);
  _answers[method] = std::move(value);
}

void FakeMethodChannel::fail(const QString& method, PlatformException error) {
  _answers.erase(method);
  _failures.insert_or_assign(method, std::move(error));
}

QStringList FakeMethodChannel::methods() const {
  QStringList out;
  for (const auto& c : _calls) out << c.method;
  return out;
}

QCoro::Task<ChannelValue> FakeMethodChannel::callFromNative(QString method, ChannelValue arguments) {
  if (!_handler) throw MissingPluginException(method, _name);
  const CallHandler handler = _handler;
  // The call and the task are named: the compiler in use mishandles
  // non-trivial temporaries that live across a co_await.
  MethodCall call{std::move(method), std::move(arguments)};
  QCoro::Task<ChannelValue> answer = handler(std::move(call));
  co_return co_await answer;
}

}  // namespace zentrel
