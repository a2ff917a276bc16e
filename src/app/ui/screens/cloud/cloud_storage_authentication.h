#pragma once

// The user-facing half of a cloud provider's sign-in: the panel the selector
// shows while its provider is signed out ("Login to <name>", "Enter code"),
// which answers the provider's prompts, the code dialog of an OAuth sign-in
// and the "WebDAV Settings" dialog asking for a server address, a user name
// and a password.

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/cloud_storage/cloud_storage_provider.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zentrel {

class LinkButton;
class PrimaryButton;

class CloudStorageAuthentication : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "You will be redirected to authenticate Zentrel to access your data.";
  static constexpr double kEnterCodeFontFactor = 0.75;

  // onSuccess: called after every sign-in flow that did not fail (signed in
  // or cancelled).
  CloudStorageAuthentication(CloudStorageProviderPtr provider, std::function<void()> onSuccess,
                             QWidget* parent = nullptr);

  PrimaryButton* loginButton() const { return _login; }
  LinkButton* enterCodeButton() const { return _enterCode; }
  QLabel* caption() const { return _caption; }
  // "<name> is not configured in this build." for a provider this build
  // cannot sign in to (then both controls are disabled); hidden otherwise.
  QLabel* unavailableMessage() const { return _unavailable; }

  // The login flow; forceNoOpenUrl skips the browser for OAuth prompts.
  void startLoginFlow(bool forceNoOpenUrl = false);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<void> runLoginFlow(QPointer<CloudStorageAuthentication> self, CloudStorageProviderPtr provider,
                                        bool forceNoOpenUrl);
  static QCoro::Task<void> answerPrompt(QPointer<CloudStorageAuthentication> self, CloudStorageProviderPtr provider,
                                        bool forceNoOpenUrl, UserAuthenticationPrompt prompt);
  void applyEnterCodeFont();

  CloudStorageProviderPtr _provider;
  std::function<void()> _onSuccess;
  PrimaryButton* _login;
  QLabel* _caption;
  LinkButton* _enterCode;
  QLabel* _unavailable;
  // The address and user name typed into the WebDAV settings last: a
  // refused sign-in asks again with them.
  QString _typedUrl;
  QString _typedUsername;
};

// The code prompt of an OAuth sign-in, route "/dialog/authCode": the address
// to open (selectable, with "Copy"), the code field with its paste help. It
// closes with the typed or pasted code, with the code of an incoming link or
// of the sign-in's loopback redirect, or with nothing when cancelled (also
// when the redirect reports a refusal).
class CloudAuthCodeDialog {
 public:
  static constexpr const char* kAddressHint = "Open this address in a browser and enter the code it gives:";

  QString title;
  QString authorizationUrl;
  std::shared_ptr<OAuthLoopbackListener> codeSource;

  QCoro::Task<std::optional<QString>> show(QWidget* context) const;
};

// "WebDAV Settings": Url, Username, Password; "Ok" checks the address.
class UrlUsernamePasswordDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/urlUsernamePassword";
  static constexpr const char* kUrlHint = "https://dav.example.com/webdav";
  static constexpr const char* kInsecureQuestion =
      "This address does not use https. Your password and database would travel unencrypted. Continue?";

  explicit UrlUsernamePasswordDialog(QWidget* parent = nullptr);
  // Overwrites the typed password.
  ~UrlUsernamePasswordDialog() override;

  // Shows the dialog, its address and user name filled in as given (what
  // the user typed for a sign-in that was refused); the three texts as
  // typed, or none when cancelled.
  static QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> show(QWidget* context, QString url = QString(),
                                                                      QString username = QString());
  // The address and user name typed before: the keyboard goes to the
  // password then.
  void fillIn(const QString& url, const QString& username);

  // The message for the address, none when it passes: "Please enter a Url",
  // "Please enter a valid url with http:// or https://".
  static std::optional<QString> validateUrl(const QString& url);
  // An http:// address whose host is not a loopback address.
  static bool needsInsecureConfirmation(const QString& url);

  QLineEdit* urlField() const { return _url; }
  QLineEdit* usernameField() const { return _username; }
  QLineEdit* passwordField() const { return _password; }
  QLabel* urlMessage() const { return _urlMessage; }
  QPushButton* okButton() const { return _ok; }
  QPushButton* cancelButton() const { return _cancel; }

  // "Ok": checks and closes with the texts. A user name and password typed
  // into the address (http://user:pw@host/) move into their fields first.
  void submit();

 private:
  static QCoro::Task<void> submitChecked(QPointer<UrlUsernamePasswordDialog> self);
  void takeCredentialsFromUrl();
  void closeWith(QVariant result);

  QLineEdit* _url;
  QLineEdit* _username;
  QLineEdit* _password;
  QLabel* _urlMessage;
  QPushButton* _ok;
  QPushButton* _cancel;
  bool _asking = false;
};

}  // namespace zentrel
