#pragma once

// A client wired to a fake mailbox service on 127.0.0.1, as the service
// state wires the real one.

#include <memory>

#include <QNetworkAccessManager>

#include "fake_mailbox_service.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"

namespace zentrel_cloud::test {

inline const QByteArray kUserAgent = "Zentrel (1.8.3+1748) / linux (linux)";

struct ClientRig {
  explicit ClientRig(QString prefix = QStringLiteral("/api"))
      : service(std::move(prefix)),
        sender([this] {
          ++clientsMade;
          return HttpClient{std::make_shared<QNetworkAccessManager>(), mailboxUserAgent(QStringLiteral("Zentrel (1.8.3+1748)")),
                            transferTimeout};
        }) {
    service.listen();
  }

  // A client for `base`, with the bearer token "T" known to the service.
  std::unique_ptr<ZentrelCloudClient> client(std::optional<QUrl> base = std::nullopt, bool withToken = true) {
    auto c = ZentrelCloudClient::create(base.value_or(service.baseUri()), &sender);
    service.addToken(QStringLiteral("T"), true);
    if (withToken) c->setSecuritySchemeData(SecuritySchemes::authToken, QStringLiteral("T"));
    return c;
  }

  QUrl root(const QString& path) const {
    QUrl url = service.baseUri();
    url.setPath(path);
    return url;
  }

  zentrel::test::FakeMailboxService service;
  std::chrono::milliseconds transferTimeout{std::chrono::seconds(30)};
  int clientsMade = 0;
  RequestSender sender;
};

}  // namespace zentrel_cloud::test
