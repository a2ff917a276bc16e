#pragma once

// The desktop redirect of an OAuth sign-in (RFC 8252, loopback interface):
// a small HTTP listener on 127.0.0.1 that takes the browser's redirect with
// the authorization code. It accepts only a GET of its own path carrying the
// expected state; the user's refusal ("error=access_denied") ends the flow as
// cancelled.
//
// Any local user can connect to the port while a sign-in runs, so what a
// connection may hold is bounded, and no connection keeps another from being
// read: every connection's request is read as its bytes come, each has its
// own short deadline, and one whose bytes cannot be the start of a redirect
// is answered and dropped at once. At most kMaxConnections are held; to make
// room for a new one goes a held connection whose answer is going out, else
// the oldest that has sent nothing and has been held kLeastHold (the time a
// browser takes to send its request once connected), else, when every held
// one has sent part of a request, the one that has sent nothing more for the
// longest. While none may go, new connections wait in the system's queue,
// not in this process. A redirect sent whole right after connecting is thus
// always taken, however many local programs connect and reconnect meanwhile.
// The listener closes as soon as it has taken one redirect, and when its
// sign-in ends or is cancelled.

#include <chrono>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "base/value_stream.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace zentrel {

// What a redirect delivered: a code, or none when the user refused.
struct OAuthRedirectOutcome {
  std::optional<QString> code;
  friend bool operator==(const OAuthRedirectOutcome&, const OAuthRedirectOutcome&) = default;
};

class OAuthLoopbackListener : public QObject {
  Q_OBJECT
 public:
  // A browser's redirect is one request, sent at once on a connection the
  // browser opens for it; a browser opens a few at most.
  static constexpr int kMaxConnections = 16;
  // The time a connection has for its whole request.
  static constexpr std::chrono::milliseconds kRequestDeadline{2000};
  // The least time a connection that has sent nothing yet is held: its
  // request follows its connection at once.
  static constexpr std::chrono::milliseconds kLeastHold{100};

  OAuthLoopbackListener(QString expectedState, QObject* parent = nullptr);
  ~OAuthLoopbackListener() override;

  // The state a redirect must carry (known once the authorization address
  // that names this listener is built); empty: every redirect is refused.
  void setExpectedState(QString state) { _expectedState = std::move(state); }
  const QString& expectedState() const { return _expectedState; }

  // Binds 127.0.0.1 on a free port; after close(), the port it had before
  // (the address already given to the browser names it). False when that
  // fails, and once a redirect was taken.
  bool listen();
  bool isListening() const;
  // Stops listening and drops every connection (the sign-in ended, or was
  // cancelled). listen() may open the same port again.
  void close();
  quint16 port() const { return _port; }
  // "http://127.0.0.1:<port>/"
  QString redirectUri() const;

  // The outcome of the first accepted redirect (replayed to late listeners).
  // Only one is ever taken.
  ValueStream<OAuthRedirectOutcome>& outcomes() { return _outcomes; }
  bool tookRedirect() const { return _outcomes.hasValue(); }

  // The time a connection has for its request (tests shorten it).
  void setRequestDeadline(std::chrono::milliseconds deadline) { _deadline = deadline; }
  // Connections held right now.
  int connectionCount() const { return static_cast<int>(_connections.size()); }

  static constexpr const char* kFinishedPage = "Sign-in finished. You can close this window and return to Zentrel.";
  static constexpr const char* kCancelledPage = "Sign-in cancelled. You can close this window and return to Zentrel.";

 signals:
  void outcomeReceived(const zentrel::OAuthRedirectOutcome& outcome);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    QTcpSocket* socket = nullptr;
    QTimer* deadline = nullptr;
    QByteArray buffer;
    bool answered = false;
    Clock::time_point acceptedAt;
    // When its last bytes came (when it was accepted, before any).
    Clock::time_point lastBytesAt;
  };

  void onConnection();
  void onReadyRead(QTcpSocket* socket);
  Connection* find(QTcpSocket* socket);
  // Reads what every held connection has sent and not been read yet (a
  // whole redirect among it is taken), and drops those whose peer has gone.
  void readWhatWasSent();
  // Reads what `socket` has sent (a whole redirect is taken), or drops it
  // when its peer has gone.
  void pull(QTcpSocket* socket);
  std::chrono::milliseconds leastHold() const;
  bool nothingSentIsHeld() const;
  // Makes room for one more (see above); false when none may go yet.
  bool dropOneForANewConnection();
  // Takes the waiting connections once a held one may make room.
  void acceptWhenThereIsRoom();
  void drop(QTcpSocket* socket);
  void answer(Connection& connection, int status, const QByteArray& reason, const QByteArray& text);
  void take(const OAuthRedirectOutcome& outcome);

  QString _expectedState;
  QTcpServer* _server;
  quint16 _port = 0;
  std::chrono::milliseconds _deadline = kRequestDeadline;
  // In the order they were accepted.
  std::vector<Connection> _connections;
  QTimer* _acceptLater;
  // Connections taken in this turn of the event loop, and its end.
  int _takenThisTurn = 0;
  QTimer* _nextTurn;
  ValueStream<OAuthRedirectOutcome> _outcomes;
};

}  // namespace zentrel
