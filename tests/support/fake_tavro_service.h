#pragma once

// The message service for tests: answers "<endpoint>/messages.json" on
// 127.0.0.1 with a configuration, any status, a body that is not UTF-8 or not
// JSON, optionally late, and keeps every request (query, headers) it got.

#include <QByteArray>
#include <QList>
#include <QString>

#include "fake_http_server.h"

namespace zentrel::test {

class FakeTavroService {
 public:
  FakeTavroService();

  bool listen();
  // "http://127.0.0.1:<port>/tavro"
  QString endpointUrl() const;

  // A configuration document (the raw JSON text), with the given status.
  void answerConfig(const QByteArray& configJson, int status = 200);
  // Any status and body.
  void answerStatus(int status, const QByteArray& body = {});
  // Status 200 and bytes that are not UTF-8.
  void answerInvalidUtf8();
  // Status 200 and text that is not JSON.
  void answerNonJson();
  // Answers every later request after this many milliseconds.
  void setDelayMs(int delayMs);

  int requestCount() const;
  const QList<HttpRequest>& requests() const;
  FakeHttpServer& server() { return _server; }

  // A configuration document updated at `updatedAt` with one message of the
  // given uuid and no actions.
  static QByteArray configJson(const QString& updatedAt, const QString& messageUuid = QStringLiteral("m1"));

 private:
  FakeHttpServer _server;
  HttpResponse _response;
};

}  // namespace zentrel::test
