#pragma once

// The test certificates of tests/data/tls: a test authority, a certificate
// for 127.0.0.1 and one for other.test, both signed by it (valid for a
// century). TrustedTestAuthority makes every new TLS connection of the
// process trust the authority while it lives.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include "test_paths.h"

namespace zentrel::test {

inline QString tlsFile(const char* name) { return testDataDir() + QStringLiteral("/tls/") + QLatin1String(name); }

struct TrustedTestAuthority {
  QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
  TrustedTestAuthority() {
    QSslConfiguration config = saved;
    config.addCaCertificates(QSslCertificate::fromPath(tlsFile("ca.pem")));
    QSslConfiguration::setDefaultConfiguration(config);
  }
  ~TrustedTestAuthority() { QSslConfiguration::setDefaultConfiguration(saved); }
  TrustedTestAuthority(const TrustedTestAuthority&) = delete;
  TrustedTestAuthority& operator=(const TrustedTestAuthority&) = delete;
};

}  // namespace zentrel::test
