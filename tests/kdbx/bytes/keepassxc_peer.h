#pragma once

// Makes small databases with keepassxc-cli (the independent peer) inside a
// temporary directory that also serves as HOME. A missing peer fails the test.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "keepassxc_cli.h"

namespace kdbx::testing {

class KeepassxcPeer : public zentrel::test::KeepassxcCli {
 public:
  // Runs keepassxc-cli with `input` on stdin; false (and a test failure) when
  // it is missing or fails.
  bool run(const QStringList& args, const QByteArray& input) const {
    KeepassxcCli::run(args, input);
    return lastRunOk();
  }

  // A KDBX 3.1 database (keepassxc-cli writes 3.1 by default) with the given password.
  QByteArray createV31(const QString& password) const {
    const QByteArray pw = password.toUtf8();
    if (!run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"),
              path(QStringLiteral("v31.kdbx"))},
             pw + '\n' + pw + '\n')) {
      return {};
    }
    return read(QStringLiteral("v31.kdbx"));
  }

  // A KDBX 4.0 database: an entry with custom data makes keepassxc-cli write 4.0.
  QByteArray createV40(const QString& password) const {
    write(QStringLiteral("in.xml"), R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile>
  <Meta><Generator>test</Generator></Meta>
  <Root>
    <Group>
      <UUID>eMormBjUSbaaVsctMVQEGQ==</UUID>
      <Name>Root</Name>
      <Entry>
        <UUID>AAECAwQFBgcICQoLDA0ODw==</UUID>
        <String><Key>Title</Key><Value>entry</Value></String>
        <CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>
      </Entry>
    </Group>
  </Root>
</KeePassFile>
)");
    const QByteArray pw = password.toUtf8();
    if (!run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"),
              path(QStringLiteral("in.xml")), path(QStringLiteral("v40.kdbx"))},
             pw + '\n' + pw + '\n')) {
      return {};
    }
    return read(QStringLiteral("v40.kdbx"));
  }
};

}  // namespace kdbx::testing
