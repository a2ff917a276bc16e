#pragma once

// The desktop redirect of an OAuth sign-in (RFC 8252, loopback interface):
// a small HTTP listener on 127.0.0.1 that takes the browser's redirect with
// the authorization code. It accepts only a GET of its own path carrying the
// expected state; the user's refusal ("error=access_denied") ends the flow as
// cancelled.

#include <optional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include "base/value_stream.h"

class QTcpServer;
class QTcpSocket;

namespace zentrel {

// What a redirect delivered: a code, or none when the user refused.
struct OAuthRedirectOutcome {
  std::optional<QString> code;
  friend bool operator==(const OAuthRedirectOutcome&, const OAuthRedirectOutcome&) = default;
};

class OAuthLoopbackListener : public QObject {
  Q_OBJECT
 public:
  OAuthLoopbackListener(QString expectedState, QObject* parent = nullptr);
  ~OAuthLoopbackListener() override;

  // The state a redirect must carry (known once the authorization address
  // that names this listener is built); empty: every redirect is refused.
  void setExpectedState(QString state) { _expectedState = std::move(state); }
  const QString& expectedState() const { return _expectedState; }

  // Binds 127.0.0.1 on a free port; false when that fails.
  bool listen();
  quint16 port() const;
  // "http://127.0.0.1:<port>/"
  QString redirectUri() const;

  // The outcome of the first accepted redirect (replayed to late listeners).
  ValueStream<OAuthRedirectOutcome>& outcomes() { return _outcomes; }

  static constexpr const char* kFinishedPage = "Sign-in finished. You can close this window and return to Zentrel.";
  static constexpr const char* kCancelledPage = "Sign-in cancelled. You can close this window and return to Zentrel.";

 signals:
  void outcomeReceived(const zentrel::OAuthRedirectOutcome& outcome);

 private:
  void onConnection();
  void onReadyRead(QTcpSocket* socket);
  void answer(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& text);

  QString _expectedState;
  QTcpServer* _server;
  QHash<QTcpSocket*, QByteArray> _buffers;
  ValueStream<OAuthRedirectOutcome> _outcomes;
};

}  // namespace zentrel
