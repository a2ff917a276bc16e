#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <ostream>
#include <utility>

#include <memory>

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "qt_printers.h"
#include "app/bloc/app_data.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "fake_cloud_provider.h"
#include "fake_secure_store.h"
#include "app/env/env.h"
#include "base/zentrel_platform.h"
#include "task_wait.h"


namespace zentrel::test {

inline QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

inline void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// While it lives the process cannot bypass file permissions, even as root
// (the effective capabilities are lowered and raised again afterwards).
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    _header.version = _LINUX_CAPABILITY_VERSION_3;
    _header.pid = 0;
    if (syscall(SYS_capget, &_header, _saved) != 0) return;
    __user_cap_data_struct lowered[2] = {_saved[0], _saved[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    }
    _active = syscall(SYS_capset, &_header, lowered) == 0;
  }
  ~NoPermissionOverride() {
    if (_active) syscall(SYS_capset, &_header, _saved);
  }

 private:
  __user_cap_header_struct _header{};
  __user_cap_data_struct _saved[2]{};
  bool _active = false;
};

// A provider that only has an identity here.
using FakeProvider = zentrel::test::FakeCloudProvider;

// A settings store in a temporary directory, on Linux.
class AppDataFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_tmp.isValid()); }

  // Its credential store is `store`.
  std::unique_ptr<AppDataBloc> makeBloc() {
    const QString dir = _tmp.path();
    auto bloc = std::make_unique<AppDataBloc>(env, [dir]() -> QCoro::Task<QString> { co_return dir; });
    bloc->setSecureStore(store);
    return bloc;
  }
  QString file() const { return _tmp.filePath("AppData.json"); }

  ZentrelPlatform::Override _linux{ZentrelPlatform::withOperatingSystem("linux")};
  std::shared_ptr<EnvAppBase> env = std::make_shared<Production>();
  std::shared_ptr<FakeSecureStore> store = std::make_shared<FakeSecureStore>();
  QTemporaryDir _tmp;
};

}  // namespace zentrel::test
