#pragma once

// Makes small databases with keepassxc-cli (the independent peer) inside a
// temporary directory that also serves as HOME. A missing peer fails the test.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    const QString file = path(QStringLiteral("v31.kdbx"));
    const QByteArray pw = password.toUtf8();
    if (!run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), file},
             pw + '\n' + pw + '\n')) {
      return {};
    }
    return readFile(file);
  }

  // A KDBX 4.0 database: an entry with custom data makes keepassxc-cli write 4.0.
  QByteArray createV40(const QString& password) const {
    const QString xml = path(QStringLiteral("in.xml"));
    QFile out(xml);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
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
    out.close();
    const QString file = path(QStringLiteral("v40.kdbx"));
    const QByteArray pw = password.toUtf8();
    if (!run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), xml, file},
             pw + '\n' + pw + '\n')) {
      return {};
    }
    return readFile(file);
  }

  static QByteArray readFile(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
      ADD_FAILURE() << "cannot read " << file.toStdString();
      return {};
    }
    return f.readAll();
  }

};

}  // namespace kdbx::testing
