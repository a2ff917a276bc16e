#pragma once

// The shared dialogs of every screen: the error dialog (one at a time, with
// the ways to report the error), the simple alert, the yes/no confirmation,
// the one-line text prompts, opening links, the support mail and the snack
// bar. Every dialog is a navigator route under "/dialog/", so the analytics
// observer sees it; every operation can be awaited:
//
//   if (co_await DialogUtils::showConfirmDialog(this, {...})) ...
//   auto name = co_await SimplePromptDialog{...}.show(this);

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QUrl>

class QVBoxLayout;
#include <qcoro/qcorotask.h>

#include "app/ui/widgets/snack_bar.h"

class QLineEdit;
class QTimer;
class QToolButton;

namespace zentrel {

class DocumentPickerState;
class PartedLineEdit;
class Env;

struct ConfirmDialogParams {
  std::optional<QString> title;  // no title row when absent
  QString content;
  QString positiveButtonText;
  QString negativeButtonText = QStringLiteral("Cancel");
  // Texts taken from the catalog: called again at a change of language
  // while the dialog is open, to set them in the new one.
  std::function<void(ConfirmDialogParams&)> localize;
  // The positive answer deletes or discards something: the negative button
  // (Cancel) is the default then, else the positive one is.
  bool destructive = false;
};

// An extra button of an alert; pressing it does not close the dialog.
struct DialogAction {
  QString label;
  std::function<void()> onPressed;
};

// What the platform's mail composer is handed.
struct SupportMail {
  QString subject;
  QStringList recipients;
  QString body;
  QStringList attachmentPaths;
  bool isHtml = false;
};

// The action button of a snack bar ("Undo" and the like). Pressing it hides
// the note, then runs onPressed.
using SnackBarAction = SnackBar::Action;

// A transient note at the bottom of a window (a SnackBar), with an optional
// action button. A new note replaces the one shown in the same window.
class SnackBarController : public QObject {
  Q_OBJECT
 public:
  SnackBarController(QWidget* host, const SnackBar::Text& text, int durationMs,
                     std::optional<SnackBarAction> action = std::nullopt);
  // The note's text; none once the note is gone.
  QLabel* label() const { return _label; }
  // The action button; none without an action or once the note is gone.
  QPushButton* actionButton() const { return _actionButton; }
  SnackBar* bar() const { return _bar; }
  void close();

 signals:
  void closed();

 private:
  QPointer<SnackBar> _bar;
  QPointer<QLabel> _label;
  QPointer<QPushButton> _actionButton;
  bool _closed = false;
};

class DialogUtils {
 public:
  static constexpr const char* kSupportMailAddress = "support@zentrel.app";

  // The title line of a dialog of our own ("dialogTitle"): a quarter larger
  // and semi-bold.
  static QLabel* createDialogTitle(const QString& text, QWidget* parent);
  // The bold title line of a question or message dialog ("title"), also its
  // window title; nothing without a title.
  static void addTitle(QDialog* dialog, QVBoxLayout* layout, const std::optional<QString>& title);

  // Completes when the dialog has closed; at once (only logging the request)
  // while another error dialog is open.
  static QCoro::Task<void> showErrorDialog(QWidget* context, std::optional<QString> title, QString message,
                                           std::optional<QString> routeAppend = std::nullopt);
  // A failure the program expects (a missing or refused file, a server's
  // error status, a full disk), told in words: the same dialog and route as
  // the error dialog, and one at a time with it, but without the ways to
  // report an error (there is no fault to report).
  static QCoro::Task<void> showFailureDialog(QWidget* context, std::optional<QString> title, QString message,
                                             std::optional<QString> routeAppend = std::nullopt);
  // Route "/dialog/alert/<routeName>"; the extra buttons, then OK.
  static QCoro::Task<void> showSimpleAlertDialog(QWidget* context, std::optional<QString> title, QString content,
                                                 QString routeName, std::vector<DialogAction> moreActions = {});
  // True only when the positive button closed the dialog.
  static QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogParams params);
  // True when the system accepted the link.
  static QCoro::Task<bool> openUrl(QString url);
  // Hands the support mail with the log file to the mail composer; fails
  // when there is no log file. Offered only where sendLogsSupported().
  static QCoro::Task<void> sendLogs(QWidget* context, QString errorDescription = QString());
  static bool sendLogsSupported();
  static SnackBarController* showSnackBar(QWidget* context, const SnackBar::Text& text, int durationMs = 4000);
  // With an action button, e.g. {"Undo", [..]() { move back }}.
  static SnackBarController* showSnackBar(QWidget* context, const SnackBar::Text& text,
                                          std::optional<SnackBarAction> action, int durationMs = 4000);
  // "N files saved: …", the files' names as the characters they are, each
  // read as one piece (a name from a server may hold marks that turn the
  // reading direction).
  static void showSavedFiles(QWidget* context, const QStringList& names);

  // While an error dialog built by showErrorDialog or showFailureDialog is
  // open.
  static bool isErrorDialogShown();

  // The parts of the error reports (the buttons of the error dialog).
  static QCoro::Task<QString> forumUrlForError(std::shared_ptr<Env> env, std::optional<QString> title,
                                               QString message);
  static QCoro::Task<void> reportErrorToForum(QWidget* context, std::optional<QString> title, QString message);
  static QCoro::Task<SupportMail> supportMail(std::shared_ptr<Env> env, QString errorDescription);

  // Platform services (replaced by tests).
  using UrlOpener = std::function<QCoro::Task<bool>(QUrl)>;
  using MailComposer = std::function<QCoro::Task<void>(SupportMail)>;
  static void setUrlOpener(UrlOpener opener);  // none: the desktop's handler
  static void setMailComposer(MailComposer composer);

 private:
  static QCoro::Task<void> showErrorOrFailure(QWidget* context, std::optional<QString> title, QString message,
                                              std::optional<QString> routeAppend, bool reportable);
};

// The yes/no dialog; negative button first. The positive button is the
// default, the negative one where the answer is destructive.
class ConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  ConfirmDialog(const ConfirmDialogParams& params, QWidget* parent = nullptr);
};

// The simple alert: title, content, extra buttons and OK.
class SimpleAlertDialog : public QDialog {
  Q_OBJECT
 public:
  SimpleAlertDialog(const std::optional<QString>& title, const QString& content,
                    const std::vector<DialogAction>& moreActions, QWidget* parent = nullptr);
};

// A one-line text prompt with clipboard help.
class SimplePromptDialog {
 public:
  std::optional<QString> title;
  QString labelText;
  std::optional<QString> hintText;
  QString initialValue;

  static constexpr const char* kDefaultHint = "Hint: If you need to paste, try the button to the left ;-)";

  // Route "/dialog/prompt/simple"; the entered text, none when cancelled.
  QCoro::Task<std::optional<QString>> show(QWidget* context) const;
};

// The prompt for an authentication code that also takes the code from an
// incoming link (its "code" query parameter).
class SimpleAuthCodePromptDialog {
 public:
  std::optional<QString> title;
  QString labelText = QStringLiteral("Authentication Code");
  std::optional<QString> hintText;
  QString initialValue;

  // Route "/dialog/authCode".
  QCoro::Task<std::optional<QString>> show(QWidget* context) const;
};

// The view of both prompts.
class PromptDialogView : public QDialog {
  Q_OBJECT
 public:
  PromptDialogView(const std::optional<QString>& title, const QString& labelText,
                   const std::optional<QString>& hintText, const QString& initialValue, QWidget* parent = nullptr);

  // The line edit of the text (of a long text, of the part being edited).
  QLineEdit* field() const { return _field; }
  PartedLineEdit* text() const { return _text; }
  QToolButton* pasteButton() const { return _paste; }
  // Closes the prompt with the text.
  void submit(const QString& text);
  // An incoming link with a "code" query item, delivered by the platform
  // while the prompt is open, submits that code.
  void submitCodesFromIncomingLinks(const std::shared_ptr<DocumentPickerState>& picker);
  // Reads the clipboard; with setIfChanged, a new text replaces the field's
  // text (selected). The text read becomes the last one seen.
  void readClipboard(bool setIfChanged);
  // What the lifecycle observer does on a change.
  void lifecycleChanged(Qt::ApplicationState state);

 private:
  PartedLineEdit* _text;
  QLineEdit* _field;
  QToolButton* _paste;
  std::optional<QString> _lastClipboardText;
  Qt::ApplicationState _lastState;
};

}  // namespace zentrel
