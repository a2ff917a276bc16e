#include "app/ui/screens/zentrel_cloud/mail_browser.h"

#include <QImage>
#include <QPointer>
#include <QScrollBar>

#include "app/theme.h"
#include "app/ui/screens/zentrel_cloud/linkify.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("cloud_mail_read");
  return l;
}

}  // namespace

SafeMailDocument::SafeMailDocument(QObject* parent) : QTextDocument(parent) {
  // Nothing falls through to a provider that could read files.
  setResourceProvider([](const QUrl&) { return QVariant(); });
}

QVariant SafeMailDocument::loadResource(int type, const QUrl& name) {
  _requested.append(name);
  // Only the mail's own images, named by Content-ID. Everything else (web
  // addresses, files, relative paths, data: links, style sheets) is answered
  // with an empty value of its kind; the base class is never asked, as it
  // would read local files. An image is never left unanswered: the text
  // layout loads an image it got no answer for from the file of that name.
  if (type == QTextDocument::StyleSheetResource) return QString();
  if (type != QTextDocument::ImageResource) return QByteArray();
  QImage image = inlineImage(name);
  if (image.isNull()) {
    image = QImage(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
  }
  // Kept, so that the next layout does not decode it again.
  addResource(type, name, image);
  return image;
}

QImage SafeMailDocument::inlineImage(const QUrl& name) const {
  if (name.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) != 0 || !_images) return {};
  const QString contentId = QUrl::fromPercentEncoding(name.path().toUtf8());
  if (contentId.isEmpty()) return {};
  const std::optional<QByteArray> bytes = _images(contentId);
  if (!bytes || bytes->isEmpty() || bytes->size() > kMaxInlineImageBytes) return {};
  return QImage::fromData(*bytes);
}

MailBrowser::MailBrowser(QWidget* parent) : QTextBrowser(parent), _document(new SafeMailDocument(this)) {
  setObjectName(QStringLiteral("mailBody"));
  setDocument(_document);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextBrowserInteraction);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    fireAndForget(openLink(this, url));
  });
  connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this,
          [this](const QUrl& url) { emit linkTargetChanged(url.isEmpty() ? QString() : url.toString()); });
}

void MailBrowser::applyPalette() {
  // HTML is drawn on white under the light theme, whatever the application uses.
  const QPalette pal = _html ? zentrelLightTheme().palette : themeOf(parentWidget() ? parentWidget() : this).palette;
  viewport()->setAutoFillBackground(true);
  setPalette(pal);
  viewport()->setPalette(pal);
}

void MailBrowser::showPlainText(const QString& text) {
  _html = false;
  applyPalette();
  _document->setDefaultFont(AppFonts::monospace());
  _document->setHtml(QStringLiteral("<div style=\"white-space: pre-wrap; line-height: 140%\">") +
                     cloud_mail::linkifyToHtml(text) + QStringLiteral("</div>"));
}

void MailBrowser::showHtml(const QString& html) {
  if (html.size() > kMaxHtmlBytes || html.toUtf8().size() > kMaxHtmlBytes) {
    logger().info(QStringLiteral("HTML body of %1 characters shown as text.").arg(html.size()));
    showPlainText(html);
    return;
  }
  _html = true;
  applyPalette();
  _document->setDefaultFont(font());
  _document->setHtml(html);
}

bool MailBrowser::isOpenableScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

QCoro::Task<void> MailBrowser::openLink(QWidget* context, QUrl url) {
  QPointer<QWidget> ctx(context);
  if (!isOpenableScheme(url)) {
    logger().fine(QStringLiteral("Refused to open a link of scheme ") + url.scheme());
    auto alert = DialogUtils::showSimpleAlertDialog(ctx, std::nullopt, QStringLiteral("Only web and mail links are opened."),
                                                    QStringLiteral("mailLinkRefused"));
    co_await alert;
    co_return;
  }
  const QString address = url.toString(QUrl::FullyEncoded);
  ConfirmDialogParams params;
  params.title = QStringLiteral("Open link?");
  params.content = address;
  params.positiveButtonText = QStringLiteral("Open");
  params.negativeButtonText = QStringLiteral("Cancel");
  auto asking = DialogUtils::showConfirmDialog(ctx, params);
  const bool confirmed = co_await asking;
  if (!confirmed) co_return;
  auto opening = DialogUtils::openUrl(address);
  co_await opening;
}

}  // namespace zentrel
