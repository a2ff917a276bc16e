#pragma once

// Shared pieces of the OAuth storage provider tests: the in-memory credential
// store behind a real credential helper, sign-in prompt doubles that answer
// the way a user would, and the check that no secret reached the log.

#include <exception>
#include <memory>
#include <optional>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/zentrel_platform.h"
#include "fake_oauth_server.h"
#include "fake_secure_store.h"
#include "log_capture.h"
#include "task_wait.h"

namespace zentrel::test {

// The real helper, also telling whether credential writes it was given (the
// providers start them without waiting) are still running: a test ends only
// after they are done, so none outlives the store it writes to.
class SettlingHelper : public CloudStorageHelperBase {
 public:
  explicit SettlingHelper(std::shared_ptr<CloudStorageHelper> inner) : _inner(std::move(inner)) {}

  QCoro::Task<std::optional<QString>> loadCredentials(QString providerId) override {
    return _inner->loadCredentials(std::move(providerId));
  }
  QCoro::Task<void> saveCredentials(QString providerId, QString credentials) override {
    ++_running;
    std::exception_ptr failure;
    try {
      QCoro::Task<void> saving = _inner->saveCredentials(std::move(providerId), std::move(credentials));
      co_await std::move(saving);
    } catch (...) {
      failure = std::current_exception();
    }
    --_running;
    if (failure) std::rethrow_exception(failure);
  }
  QCoro::Task<void> removeCredentials(QString providerId) override {
    return _inner->removeCredentials(std::move(providerId));
  }
  PathUtils& pathUtils() const override { return _inner->pathUtils(); }

  bool settled() const { return _running == 0; }

 private:
  std::shared_ptr<CloudStorageHelper> _inner;
  int _running = 0;
};

// The credential entry of every provider, in memory, read and written through
// the real helper.
class CredentialEntry {
 public:
  explicit CredentialEntry(const QString& operatingSystem)
      : platform(ZentrelPlatform::withOperatingSystem(operatingSystem)) {}

  // The text stored for the provider, none when absent.
  std::optional<QString> storedFor(const QString& providerId) const {
    const auto it = store->entries.constFind(QStringLiteral("CloudProviderCreds"));
    if (it == store->entries.constEnd()) return std::nullopt;
    const QJsonObject entry = QJsonDocument::fromJson(it->toUtf8()).object();
    if (!entry.contains(providerId)) return std::nullopt;
    return entry.value(providerId).toString();
  }
  void setStored(const QString& providerId, const QString& text) {
    QJsonObject entry;
    entry.insert(providerId, text);
    store->entries.insert(QStringLiteral("CloudProviderCreds"),
                          QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)));
  }

  ZentrelPlatform::Override platform;
  std::shared_ptr<FakeSecureStore> store = std::make_shared<FakeSecureStore>();
  SecureStore::Override storeOverride{store};
  std::shared_ptr<Env> env = std::make_shared<Production>();
  std::shared_ptr<SettlingHelper> helper =
      std::make_shared<SettlingHelper>(std::make_shared<CloudStorageHelper>(env, PathUtils::instance()));
};

// The sign-in prompt as a user answers it: the address of every prompt is
// recorded; the answer is what `answer` makes of that address.
class PromptDouble {
 public:
  enum class Answer {
    consent,    // opens the address and gives the code the consent page shows
    typedCode,  // gives `code` (typed in, obtained earlier)
    noCode,     // the browser could not be opened: an answer without code
    cancel,     // the dialog was closed: no answer
  };

  explicit PromptDouble(FakeOAuthServer& oauth) : _oauth(oauth) {}

  PromptUserCallback callback(Answer answer) {
    return [this, answer](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
      const auto data = prompt.dataAs<OAuthTokenFlowPromptData>();
      EXPECT_TRUE(data) << "an OAuth sign-in asks for the code of an authorization address";
      if (!data) {
        prompt.result(nullptr);
        co_return;
      }
      const QUrl url(data->authorizationUrl);
      urls << url;
      switch (answer) {
        case Answer::consent: prompt.result(std::make_shared<OAuthTokenResult>(_oauth.issueCode(url))); break;
        case Answer::typedCode: prompt.result(std::make_shared<OAuthTokenResult>(code)); break;
        case Answer::noCode: prompt.result(std::make_shared<OAuthTokenResult>()); break;
        case Answer::cancel: prompt.result(nullptr); break;
      }
      co_return;
    };
  }

  QList<QUrl> urls;
  QString code;

 private:
  FakeOAuthServer& _oauth;
};

// Every captured log line is free of the given texts.
inline void expectLogFreeOf(const LogCapture& capture, const QStringList& secrets) {
  for (const auto& record : capture.records()) {
    const QString line = formatLogRecord(record);
    for (const auto& secret : secrets) {
      if (!secret.isEmpty()) {
        EXPECT_FALSE(line.contains(secret)) << "log line holds a secret: " << line.toStdString();
      }
    }
  }
}

}  // namespace zentrel::test
