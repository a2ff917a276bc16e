#pragma once

// The about dialog: the application's name and version, links to feedback,
// website and source code, the contributors list fetched over the network
// (Markdown, shown without raw HTML, images replaced by empty boxes), the
// path of the current log file and the licences of the libraries and fonts.
// Holding the logo for half a second opens the prompt that overrides the
// user type reported to analytics. Links open only for http, https and
// mailto.

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextBrowser>
#include <QUrl>

#include "app/ui/widgets/app_bar_menu_entry.h"

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QStackedWidget;
class QTimer;

namespace zentrel {

class EnvAppBase;

// Whether a link may be handed to the system: http, https and mailto only.
bool isOpenableLink(const QUrl& url);
// Opens the link with DialogUtils::openUrl when it is openable; false (and
// nothing opened) otherwise.
QCoro::Task<bool> openLinkIfSafe(QUrl url);

// A label and its URL in a tappable block.
class UrlLink : public QPushButton {
  Q_OBJECT
 public:
  UrlLink(const QString& label, const QString& url, QWidget* parent = nullptr);
  const QString& url() const { return _url; }
  void setLabel(const QString& label);
  QSize sizeHint() const override;

 private:
  QString _url;
};

// The contributors text: links go through openLinkIfSafe, images are never
// fetched.
class ContributorsView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit ContributorsView(QWidget* parent = nullptr);
  void setMarkdownText(const QString& markdown);
  QVariant loadResource(int type, const QUrl& name) override;
  QSize sizeHint() const override;
};

class ZentrelAboutDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kLongPressMs = 500;
  // The contributors request may stall this long; it ends within the HTTP
  // limits' answer deadline. An answer past the ceiling (the text is
  // rendered on the window's thread) shows the link, as any failure.
  static constexpr int kContributorsTimeoutMs = 10000;
  static constexpr qint64 kContributorsMaxBytes = qint64(1) << 20;

  explicit ZentrelAboutDialog(QWidget* context, QWidget* parent = nullptr);

  // The "about" entry of the application menu.
  static AppBarMenuEntry createAboutMenuItem(QWidget* context);
  // Reports the screen "/about" and shows the dialog (not waited for).
  static ZentrelAboutDialog* openDialog(QWidget* context);

  QLabel* versionLabel() const { return _version; }
  QLabel* logo() const { return _logo; }
  // The contributors block: loading, the link (failure) or the text.
  QStackedWidget* contributors() const { return _contributors; }
  ContributorsView* contributorsView() const { return _contributorsView; }
  // The user-type prompt (the logo's long press).
  QCoro::Task<void> promptUserType();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fetchContributors();
  static QCoro::Task<void> loadContributors(QPointer<ZentrelAboutDialog> self,
                                            std::shared_ptr<QNetworkAccessManager> network, QUrl url);
  void showLicenses();

  QPointer<QWidget> _context;
  std::shared_ptr<EnvAppBase> _env;
  QLabel* _logo;
  QLabel* _version;
  QStackedWidget* _contributors;
  ContributorsView* _contributorsView;
  std::shared_ptr<QNetworkAccessManager> _network;
  QTimer* _pressTimer;
};

}  // namespace zentrel
