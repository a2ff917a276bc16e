#pragma once

// The WebDAV provider's authenticated HTTP client. Authentication is
// negotiated by this client itself: the first request goes without
// credentials; a 401 answer fixes the scheme of its WWW-Authenticate header
// (Basic or Digest) for the client's life and the request is sent once more
// with credentials; later requests carry them at once. A Digest answer that
// only says the nonce went stale is answered once more with the new nonce.
// Credentials are only ever sent to the base URL's origin.

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "base/cancellation.h"
#include "app/cloud_storage/webdav/webdav_models.h"
#include "http/redirect_rule.h"

class QNetworkAccessManager;

namespace zentrel {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// "{name: value, …}" of the headers that explain an answer: ETag,
// Content-Type and Content-Length, in the order they came, each value cut
// short and with its control characters escaped. Nothing else an answer
// carries is written (authentication headers hold nonces and digests, other
// headers session tokens).
QString explainingHeadersText(const HttpHeaders& headers);

struct WebDavResponse {
  QUrl url;
  int status = 0;
  QByteArray reason;
  HttpHeaders headers;
  QByteArray body;

  // Case-insensitive, first match; none when absent.
  std::optional<QByteArray> header(const QByteArray& name) const;
  QString headersText() const { return explainingHeadersText(headers); }
};

class WebDavClient : public CloudStorageClient {
 public:
  enum class Scheme { none, basic, digest };

  // Raises kdbx::ArgumentError when the user name or the password is missing.
  explicit WebDavClient(UserNamePasswordCredentials credentials);
  ~WebDavClient() override;

  const UserNamePasswordCredentials& credentials() const { return _credentials; }
  QUrl baseUrl() const { return _baseUrl; }
  Scheme scheme() const { return _scheme; }
  // Same scheme, host and port as the base URL.
  bool isSameOrigin(const QUrl& url) const { return zentrel::isSameOrigin(_baseUrl, url); }

  // Sends the request (body buffered, so it can go twice) and returns the
  // answer with its whole body. Only GET, PROPFIND and OPTIONS follow a
  // redirect (to the same origin, at most kMaxRedirects in a row); any other
  // request gets the 3xx answer itself. PROPFIND and OPTIONS go on as the
  // same request, with their headers and body, after a 301, 302, 307 or 308
  // (the network stack would send them on as a GET after a 301 or 302); a
  // 303 points at something else to fetch and is the answer. A redirect to
  // another origin raises HttpRedirectException. A URL of another origin raises
  // kdbx::ArgumentError; a 401 without WWW-Authenticate raises
  // AuthenticationException; an unsupported scheme kdbx::StateError
  // "Unsupported authenticate scheme in WWW-Authenticate header …"; a failed
  // connection StorageUnknownException. Cancelling aborts the request:
  // OperationCancelledException.
  QCoro::Task<WebDavResponse> send(QByteArray method, QUrl url, HttpHeaders headers = {}, QByteArray body = {},
                                   CancellationPtr cancellation = nullptr);

  // Signs the client out: it sends nothing from now on (a request raises
  // LoadFileException "Unable to load cloud storage credentials."), and once
  // the requests that run have ended, its network access manager (with the
  // connections and caches it keeps) goes and the password and what was made
  // of it (Digest's first hash) are overwritten. The Authorization header of
  // a request is made for it alone and overwritten when its answer is in.
  void close() override;
  bool isClosed() const { return _closed; }
  // Whether anything of the credentials is still held (until close has
  // wiped them, or the client is gone).
  bool holdsCredentials() const;

 private:
  struct Digest {
    QByteArray realm;
    QByteArray nonce;
    QByteArray opaque;
    QByteArray algorithm;
    bool qopAuth = false;
    int nonceCount = 0;
  };

  // Sends the request and, when the answer asks for credentials this client
  // can give, once more with them.
  QCoro::Task<WebDavResponse> sendAuthenticated(const QByteArray& method, const QUrl& url,
                                                const HttpHeaders& headers, const QByteArray& body,
                                                const CancellationPtr& cancellation);
  QCoro::Task<WebDavResponse> sendOnce(const QByteArray& method, const QUrl& url, const HttpHeaders& headers,
                                       const QByteArray& body, const CancellationPtr& cancellation);
  QByteArray authorization(const QByteArray& method, const QUrl& url);
  // Takes the challenge of a 401 answer. False when it asks for nothing new.
  bool takeChallenge(const QByteArray& challenge, bool first);

  void requestEnded();
  void release();
  void forgetCredentials();

  // The password is the client's own copy.
  UserNamePasswordCredentials _credentials;
  QUrl _baseUrl;
  std::unique_ptr<QNetworkAccessManager> _network;
  Scheme _scheme = Scheme::none;
  Digest _digest;
  // The Authorization headers of requests that ended before their answer
  // (aborted): the network stack may still read them, so they are
  // overwritten only once it is gone.
  std::vector<QByteArray> _unfinishedHeaders;
  // Digest's first hash (of user, realm and password) and the realm and
  // algorithm it was made for.
  QByteArray _digestHa1;
  QByteArray _digestHa1For;
  int _running = 0;
  bool _closed = false;
};

}  // namespace zentrel
