/*
 * Keeps one prepared response and returns it for each request to the messages address, beginning
 * with a valid configuration. The answer methods replace that response, so a change holds from the
 * next request on.
 */
#include "fake_tavro_service.h"

namespace zentrel::test {

FakeTavroService::FakeTavroService() {
  _response = HttpResponse::json(200, configJson(QStringLiteral("2024-01-01T00:00:00.000Z")));
  _server.on("*", QStringLiteral("/tavro/messages.json"), [this](const HttpRequest&) { return _response; });
}

bool FakeTavroService::listen() { return _server.listen(); }

QString FakeTavroService::endpointUrl() const { return _server.baseUrl().toString() + QStringLiteral("/tavro"); }

void FakeTavroService::answerConfig(const QByteArray& configJson, int status) {
  // The new response replaces the whole object, so the delay is carried over; otherwise an earlier
  // setDelayMs would be lost.
  const int delay = _response.delayMs;
  _response = HttpResponse::json(status, configJson);
  _response.delayMs = delay;
}

void FakeTavroService::answerStatus(int status, const QByteArray& body) {
  const int delay = _response.delayMs;
  _response = HttpResponse::text(status, body);
  _response.delayMs = delay;
}

void FakeTavroService::answerInvalidUtf8() {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so decoding fails
  // inside otherwise well-formed JSON.
  answerConfig(QByteArray("{\"updatedAt\":\"2024-01-01T00:00:00.000Z\",\"messages\":[],\"x\":\"\xC3\x28\"}"));
}

void FakeTavroService::answerNonJson() { answerConfig(QByteArrayLiteral("<html>not json</html>")); }

void FakeTavroService::setDelayMs(int delayMs) { _response.delayMs = delayMs; }

int FakeTavroService::requestCount() const { return static_cast<int>(_server.requests().size()); }

const QList<HttpRequest>& FakeTavroService::requests() const { return _server.requests(); }

QByteArray FakeTavroService::configJson(const QString& updatedAt, const QString& messageUuid) {
  // Both values are inserted without JSON escaping, so they must not contain quotes or
  // backslashes.
  return (QStringLiteral(R"({"updatedAt":"%1","messages":[{"uuid":"%2","body":"Hello","key":"hello",)"
                         R"("actions":[]}]})")
              .arg(updatedAt, messageUuid))
      .toUtf8();
}

}  // namespace zentrel::test
