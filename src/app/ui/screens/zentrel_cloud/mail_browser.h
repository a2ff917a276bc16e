#pragma once

// The view of a mail body, plain text or HTML, that reaches nothing outside
// the mail. Its document answers the mail's own inline images (cid: links,
// by Content-ID) and answers every other resource an HTML body asks for
// (web addresses, local files, relative paths, data: links, style sheets)
// with nothing, so no remote image reports that the mail was read and no
// local file, device or pipe is opened. Links never open by themselves:
// a web or mail link asks first, showing its full address; other schemes
// only say that they are not opened.
//
//   auto* view = new MailBrowser(parent);
//   view->setInlineImages([mime](const QString& cid) { return mime.inlineImage(cid); });
//   view->showHtml(html);

#include <functional>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace zentrel {

class SafeMailDocument : public QTextDocument {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxInlineImageBytes = 10 * 1024 * 1024;
  using InlineImages = std::function<std::optional<QByteArray>(const QString& contentId)>;

  explicit SafeMailDocument(QObject* parent = nullptr);
  void setInlineImages(InlineImages images) { _images = std::move(images); }
  // Every resource the document asked for, in order (tests and logs).
  const QList<QUrl>& requested() const { return _requested; }

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QImage inlineImage(const QUrl& name) const;

  InlineImages _images;
  QList<QUrl> _requested;
};

class MailBrowser : public QTextBrowser {
  Q_OBJECT
 public:
  // HTML bodies above this size are shown as their text.
  static constexpr qsizetype kMaxHtmlBytes = 2 * 1024 * 1024;

  explicit MailBrowser(QWidget* parent = nullptr);

  SafeMailDocument* mailDocument() const { return _document; }
  void setInlineImages(SafeMailDocument::InlineImages images) { _document->setInlineImages(std::move(images)); }

  // The text with its links, in the monospace font with preserved line breaks.
  void showPlainText(const QString& text);
  // The HTML on white under the light theme; a body above kMaxHtmlBytes
  // (UTF-8) shows as plain text.
  void showHtml(const QString& html);
  bool isShowingHtml() const { return _html; }

  // What a click on the link does: asks before opening a web or mail link,
  // refuses other schemes.
  static QCoro::Task<void> openLink(QWidget* context, QUrl url);
  static bool isOpenableScheme(const QUrl& url);

 signals:
  // The link under the mouse or the keyboard focus; empty when none.
  void linkTargetChanged(const QString& target);

 private:
  void applyPalette();

  SafeMailDocument* _document;
  bool _html = false;
};

}  // namespace zentrel
