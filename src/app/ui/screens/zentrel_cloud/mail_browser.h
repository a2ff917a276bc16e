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
// A long body shows its beginning at once and the whole of it as soon as a
// worker thread has read it into a document of its own, which then takes
// the place of the first one (loaded() tells when); a body the view no
// longer waits for is left unread. Every body is bounded first in what it
// asks of the layout (mail_body_limits.h: long words break anywhere, deep
// nesting is flattened, ...); copied text comes without what that added.
//
//   auto* view = new MailBrowser(parent);
//   view->setInlineImages([mime](const QString& cid) { return mime.inlineImage(cid); });
//   view->showHtml(html);

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFont>
#include <QFutureWatcher>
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
  const InlineImages& inlineImages() const { return _images; }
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
  // Bodies of more characters than this show their beginning (about this
  // many characters) at once and the rest when it has been read.
  static constexpr qsizetype kShowAtOnceChars = 128 * 1024;
  static constexpr qsizetype kBeginningChars = 48 * 1024;

  explicit MailBrowser(QWidget* parent = nullptr);
  ~MailBrowser() override;

  SafeMailDocument* mailDocument() const { return _document; }
  void setInlineImages(SafeMailDocument::InlineImages images) { _document->setInlineImages(std::move(images)); }

  // The text with its links, in the monospace font with preserved line breaks.
  void showPlainText(const QString& text);
  // The HTML on white under the light theme; a body above kMaxHtmlBytes
  // (UTF-8) shows as plain text.
  void showHtml(const QString& html);
  bool isShowingHtml() const { return _html; }
  // True while only the beginning of a long body is shown.
  bool isLoading() const { return _loading != nullptr; }

  // What a click on the link does: asks before opening a web or mail link,
  // refuses other schemes.
  static QCoro::Task<void> openLink(QWidget* context, QUrl url);
  static bool isOpenableScheme(const QUrl& url);

 protected:
  QMimeData* createMimeDataFromSelection() const override;

 signals:
  // The link under the mouse or the keyboard focus; empty when none.
  void linkTargetChanged(const QString& target);
  // The whole of a long body is shown now.
  void loaded();

 private:
  struct BuiltDocument;
  // Shows `body` (HTML, or plain text when `plain`), a long one in two steps.
  void showBody(const QString& body, bool plain, const QFont& font);
  void setContent(const QString& html);
  void takeDocument(SafeMailDocument* document);
  void cancelLoading();
  void applyPalette();

  SafeMailDocument* _document;
  bool _html = false;
  QFutureWatcher<std::shared_ptr<BuiltDocument>>* _loading = nullptr;
  std::shared_ptr<std::atomic_bool> _cancelLoading;
};

}  // namespace zentrel
