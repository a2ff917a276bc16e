#pragma once

// The mail reader: a header card (subject, sender, date, the receiving
// mailbox named after its entry when that entry is open) over the body as
// linked plain text or as safe HTML, with the attachments, forwarding and
// deleting in the app bar. Opening the reader downloads the mail, which
// also marks it read.

#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/async/retry_future_builder.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace kdbx {
class KdbxEntry;
}

namespace zentrel {

class AppBar;
class KdbxBloc;
class MailBrowser;

struct EmailViewModel {
  zentrel_cloud::EmailMessage emailMessage;
  std::optional<MimeMessage> mimeMessage;
  std::optional<zentrel_cloud::Mailbox> mailbox;
  std::shared_ptr<kdbx::KdbxEntry> kdbxEntry;
};

// The body: header card and content.
class EmailRead : public QWidget {
  Q_OBJECT
 public:
  EmailRead(const Scope& scope, const EmailViewModel& model, bool showPlainText, QWidget* parent = nullptr);

  // The header lines as shown ("Subject: …\nFrom: …").
  QString headerText() const;
  // Shows the mail's plain text (when it has one) or its HTML.
  void setShowPlainText(bool showPlainText);
  // The content view once the mail is loaded.
  MailBrowser* browser() const { return _browser; }
  QLabel* linkTarget() const { return _linkTarget; }

 private:
  EmailViewModel _model;
  QLabel* _header;
  MailBrowser* _browser = nullptr;
  QLabel* _linkTarget = nullptr;
};

class EmailReadScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/email_read/";

  EmailReadScreen(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc, zentrel_cloud::EmailMessage message,
                  QWidget* parent = nullptr);
  static RoutePtr route(std::shared_ptr<ZentrelCloudBloc> bloc, zentrel_cloud::EmailMessage message);

  AppBar* appBar() const { return _appBar; }
  QAction* toggleAction() const { return _toggle; }
  QAction* attachmentsAction() const { return _attachments; }
  QMenu* attachmentsMenu() const { return _attachmentsMenu; }
  QAction* forwardAction() const { return _forward; }
  QAction* deleteAction() const { return _delete; }
  RetryStreamBuilder<EmailViewModel>* builder() const { return _builder; }
  // The body while a value is shown.
  EmailRead* body() const;
  bool showsPlainText() const { return _showPlainText; }

  // Opening one attachment of the loaded mail.
  QCoro::Task<void> openAttachment(MimeAttachment attachment);

 private:
  std::shared_ptr<StreamSource<EmailViewModel>> load();
  static QCoro::Task<void> runLoad(std::weak_ptr<ValueStream<EmailViewModel>> out,
                                   std::shared_ptr<ZentrelCloudBloc> bloc, std::shared_ptr<KdbxBloc> kdbx,
                                   EmailViewModel initial);
  QWidget* decorate(QWidget* body, const StreamSnapshot<EmailViewModel>& snapshot);
  QCoro::Task<void> forward();
  void remove();

  const Scope& _scope;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  zentrel_cloud::EmailMessage _message;
  bool _showPlainText = true;
  bool _forwarded = false;
  bool _forwarding = false;
  AppBar* _appBar;
  QAction* _toggle;
  QAction* _attachments;
  QMenu* _attachmentsMenu;
  QAction* _forward;
  QAction* _delete;
  QToolButton* _toggleButton;
  QToolButton* _attachmentsButton;
  QToolButton* _forwardButton;
  QPointer<RetryStreamBuilder<EmailViewModel>> _builder;
};

}  // namespace zentrel
