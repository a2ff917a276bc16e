// Reads of network replies that the check of unbounded reads must name, one
// of each kind, and look-alikes it must leave alone. Never compiled.

#include <QNetworkAccessManager>
#include <QNetworkReply>

void readAllOnFinish(QNetworkAccessManager* network, const QNetworkRequest& request) {
  QNetworkReply* answer = network->get(request);
  QObject::connect(answer, &QNetworkReply::finished, [answer]() {
    const QByteArray body = answer->readAll();  // named: readAll
  });
}

void pieces(QNetworkAccessManager& network, const QNetworkRequest& request) {
  std::unique_ptr<QNetworkReply> held(network.get(request));
  char buffer[64];
  held->read(buffer, sizeof buffer);  // named: read into a buffer
  held.get()->peek(16);  // named: peek
  if (held->bytesAvailable() > 0) {  // named: bytesAvailable
  }
}

void onReadyRead(QNetworkAccessManager& network, const QNetworkRequest& request) {
  auto pending = network.post(request, QByteArray("x"));
  QObject::connect(pending, &QNetworkReply::readyRead, [] {});  // named: readyRead
}

QCoro::Task<void> throughQCoro(QNetworkAccessManager& network, const QNetworkRequest& request) {
  QPointer<QNetworkReply> watched = network.get(request);
  co_await qCoro(watched.data()).readAll();  // named: QCoro's read
}

void byName(QObject* sender) {
  auto* someReply = qobject_cast<QIODevice*>(sender);
  someReply->readLine();  // named: a name that ends in reply
}

void lookAlikes(QFile& file, const OAuthHttpResponse& response) {
  file.readAll();                    // a file, not a reply
  const auto body = response.body;   // a finished answer
  // reply->readAll() in a comment
  const char* text = "reply->readAll()";  // in a text
}
