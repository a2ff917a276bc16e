#pragma once

// Shared pieces of the cloud storage tests: the in-memory credential store
// installed as the process-wide one on a Linux platform without storage
// namespace, and prompt callbacks that answer (or fail to) in set ways.

#include <memory>
#include <stdexcept>
#include <utility>

#include <QHash>
#include <QString>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/zentrel_platform.h"
#include "fake_cloud_provider.h"
#include "fake_secure_store.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel::test {

inline PlatformInfo linuxWith(QHash<QString, QString> environment) {
  PlatformInfo info = ZentrelPlatform::withOperatingSystem(QStringLiteral("linux"));
  info.environment = std::move(environment);
  return info;
}

class CloudStoreFixture : public ::testing::Test {
 protected:
  std::shared_ptr<CloudStorageHelper> newHelper() {
    return std::make_shared<CloudStorageHelper>(env, PathUtils::instance());
  }
  std::shared_ptr<FakeCloudProvider> newProvider(const QString& id,
                                                 std::shared_ptr<CloudStorageHelperBase> helper = nullptr) {
    return std::make_shared<FakeCloudProvider>(helper ? std::move(helper) : newHelper(), id);
  }
  // The stored entry (none when absent).
  std::optional<QString> entry() const {
    if (!store->entries.contains(QStringLiteral("CloudProviderCreds"))) return std::nullopt;
    return store->entries.value(QStringLiteral("CloudProviderCreds"));
  }
  void setEntry(const QString& text) { store->entries.insert(QStringLiteral("CloudProviderCreds"), text); }

  ZentrelPlatform::Override platform{linuxWith({})};
  std::shared_ptr<FakeSecureStore> store = std::make_shared<FakeSecureStore>();
  SecureStore::Override storeOverride{store};
  std::shared_ptr<Env> env = std::make_shared<Production>();
};

// Answers every prompt with a server login for the user.
inline PromptUserCallback answerLogin(QString user) {
  return [user](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
    prompt.result(std::make_shared<UrlUsernamePasswordResult>(QStringLiteral("http://127.0.0.1/"), user,
                                                             QStringLiteral("pw")));
    co_return;
  };
}

// Answers with null, as a cancelled dialog does.
inline PromptUserCallback answerNull() {
  return [](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
    prompt.result(nullptr);
    co_return;
  };
}

inline PromptUserCallback failWith(QString message) {
  return [message](UserAuthenticationPrompt) -> QCoro::Task<void> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw std::runtime_error(message.toStdString());
  };
}

inline PromptUserCallback answerTwice(QString first, QString second) {
  return [first, second](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
    prompt.result(std::make_shared<UrlUsernamePasswordResult>(QString(), first, QString()));
    prompt.result(std::make_shared<UrlUsernamePasswordResult>(QString(), second, QString()));
    co_return;
  };
}

inline PromptUserCallback neverAnswer() {
  return [](UserAuthenticationPrompt) -> QCoro::Task<void> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  };
}

// The text of the error the call raises, with the error's type checked.
template <typename E, typename F>
QString errorOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error type: " << e.what();
    return QString();
  }
  ADD_FAILURE() << "no error";
  return QString();
}

}  // namespace zentrel::test
