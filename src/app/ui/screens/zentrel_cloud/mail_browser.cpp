#include "app/ui/screens/zentrel_cloud/mail_browser.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "app/theme.h"
#include "app/ui/screens/zentrel_cloud/linkify.h"
#include "app/ui/screens/zentrel_cloud/mail_body_limits.h"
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

bool isGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The size of the text in UTF-8, without converting it.
qsizetype utf8Size(QStringView text) {
  qsizetype size = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // A surrogate pair (four bytes) counts two bytes per half.
    size += u < 0x80 ? 1 : (u < 0x800 || c.isSurrogate()) ? 2 : 3;
  }
  return size;
}

QString plainTextHtml(QStringView text) {
  return QStringLiteral("<div style=\"white-space: pre-wrap; line-height: 140%\">") + cloud_mail::linkifyToHtml(text) +
         QStringLiteral("</div>");
}

// The body as the document reads it, bounded in what it asks of the layout.
QString bodyHtml(QStringView body, bool plain, const std::atomic_bool* cancelled = nullptr) {
  return plain ? cloud_mail::boundHtml(plainTextHtml(body), cancelled) : cloud_mail::boundHtml(body, cancelled);
}

bool startsWithAt(QStringView text, qsizetype at, QStringView what) {
  return text.sliced(at).startsWith(what, Qt::CaseInsensitive);
}

// Where the beginning of an HTML body may end: once `shown` characters of
// text and tags went by (comments, style sheets and scripts do not count),
// right after the next tag or at the next white space of text; never inside
// a tag, a comment or the text of a style sheet or script. -1 when there is
// no such place before `limit`.
qsizetype htmlBeginningEnd(QStringView html, qsizetype shown, qsizetype limit) {
  enum class State { text, tag, comment, raw };
  State state = State::text;
  QChar quote;
  qsizetype tagStart = 0;
  qsizetype counted = 0;
  QString rawEnd;
  limit = std::min(limit, html.size());
  for (qsizetype i = 0; i < limit; ++i) {
    const QChar c = html[i];
    if (state == State::text || state == State::tag) ++counted;
    switch (state) {
      case State::text:
        if (c == QLatin1Char('<')) {
          if (startsWithAt(html, i, u"<!--")) {
            state = State::comment;
            i += 3;
          } else {
            state = State::tag;
            tagStart = i;
            quote = QChar();
          }
        } else if (counted >= shown && (c.isSpace() || c == QChar(cloud_mail::kAddedBreak))) {
          return i;
        }
        break;
      case State::tag:
        if (!quote.isNull()) {
          if (c == quote) quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
          quote = c;
        } else if (c == QLatin1Char('>')) {
          qsizetype n = tagStart + 1;
          while (n < i && html[n].isLetterOrNumber()) ++n;
          const QString name = html.sliced(tagStart + 1, n - tagStart - 1).toString().toLower();
          if (name == QLatin1String("style") || name == QLatin1String("script") || name == QLatin1String("title")) {
            state = State::raw;
            rawEnd = QStringLiteral("</") + name;
          } else {
            state = State::text;
            if (counted >= shown) return i + 1;
          }
        }
        break;
      case State::comment:
        if (c == QLatin1Char('>') && html.sliced(i - 2, 3) == QLatin1String("-->")) state = State::text;
        break;
      case State::raw:
        if (c == QLatin1Char('<') && startsWithAt(html, i, rawEnd)) {
          state = State::tag;
          tagStart = i;
          quote = QChar();
        }
        break;
    }
  }
  return -1;
}

// Where the beginning of a plain text ends: at the end of a line at or
// beyond `from`, else at white space, else at `from` (never inside a pair
// of surrogates).
qsizetype textBeginningEnd(QStringView text, qsizetype from, qsizetype limit) {
  limit = std::min(limit, text.size());
  if (const qsizetype line = text.first(limit).indexOf(QLatin1Char('\n'), from); line >= 0) return line;
  for (qsizetype i = from; i < limit; ++i) {
    if (text[i].isSpace()) return i;
  }
  return text[from].isLowSurrogate() ? from + 1 : from;
}

}  // namespace

// A document read on a worker thread, on its way to the view. Dropped
// unused (a newer body is shown, the view is gone), it is deleted on the
// thread it was handed to.
struct MailBrowser::BuiltDocument {
  SafeMailDocument* document = nullptr;
  BuiltDocument() = default;
  BuiltDocument(const BuiltDocument&) = delete;
  BuiltDocument& operator=(const BuiltDocument&) = delete;
  ~BuiltDocument() {
    if (document) document->deleteLater();
  }
};

SafeMailDocument::SafeMailDocument(QObject* parent) : QTextDocument(parent) {
  // Nothing falls through to a provider that could read files.
  setResourceProvider([](const QUrl&) { return QVariant(); });
  // A read-only view keeps no history of its changes.
  setUndoRedoEnabled(false);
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
  // Kept, so that the next layout does not decode it again. The view draws
  // pixmaps: made once here rather than from the image on every paint. A
  // document read on a worker thread keeps images (pixmaps belong to the
  // UI thread).
  const QVariant value = isGuiThread() ? QVariant(QPixmap::fromImage(std::move(image))) : QVariant(image);
  addResource(type, name, value);
  return value;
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

MailBrowser::~MailBrowser() { cancelLoading(); }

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
  showBody(text, true, AppFonts::monospace());
}

void MailBrowser::showHtml(const QString& html) {
  if (html.size() > kMaxHtmlBytes || utf8Size(html) > kMaxHtmlBytes) {
    logger().info(QStringLiteral("HTML body of %1 characters shown as text.").arg(html.size()));
    showPlainText(html);
    return;
  }
  _html = true;
  applyPalette();
  showBody(html, false, font());
}

void MailBrowser::showBody(const QString& body, bool plain, const QFont& font) {
  cancelLoading();
  _document->setDefaultFont(font);
  if (body.size() <= kShowAtOnceChars) {
    setContent(bodyHtml(body, plain));
    return;
  }
  // The beginning now, the whole from a worker thread. A body without a
  // place to cut shows nothing until then.
  const qsizetype limit = std::min(body.size() * 3 / 4, 8 * kBeginningChars);
  if (plain) {
    const qsizetype end = textBeginningEnd(body, kBeginningChars, limit);
    setContent(bodyHtml(QStringView(body).first(end), true));
  } else {
    const QString head = bodyHtml(QStringView(body).first(limit), false);
    const qsizetype end = htmlBeginningEnd(head, kBeginningChars, head.size());
    setContent(head.first(std::max<qsizetype>(end, 0)));
  }

  QThread* home = thread();
  const SafeMailDocument::InlineImages images = _document->inlineImages();
  auto cancelled = std::make_shared<std::atomic_bool>(false);
  _cancelLoading = cancelled;
  _loading = new QFutureWatcher<std::shared_ptr<BuiltDocument>>(this);
  QFutureWatcher<std::shared_ptr<BuiltDocument>>* watcher = _loading;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher]() {
    if (watcher != _loading) return;
    _loading = nullptr;
    _cancelLoading.reset();
    watcher->deleteLater();
    std::shared_ptr<BuiltDocument> built;
    try {
      built = watcher->result();
    } catch (const std::exception& e) {
      logger().warning(QStringLiteral("Unable to show the whole mail body: ") + QString::fromUtf8(e.what()));
    }
    if (built && built->document) {
      SafeMailDocument* document = std::exchange(built->document, nullptr);
      takeDocument(document);
    }
    emit loaded();
  });
  watcher->setFuture(QtConcurrent::run([body, plain, font, images, home, cancelled]() {
    auto built = std::make_shared<BuiltDocument>();
    // A body nobody waits for any more is left where it is.
    const QString html = bodyHtml(body, plain, cancelled.get());
    if (*cancelled) return built;
    auto document = std::make_unique<SafeMailDocument>();
    document->setInlineImages(images);
    document->setDefaultFont(font);
    document->setHtml(html);
    if (*cancelled) return built;
    cloud_mail::splitLongBlocks(*document, cancelled.get());
    // Its layout made here, without a page to lay it out on: the view lays
    // it out in steps on its own page.
    document->setPageSize(QSizeF(0, 0));
    document->documentLayout();
    // Handed to the view's thread, where it is shown or deleted.
    document->moveToThread(home);
    built->document = document.release();
    return built;
  }));
}

void MailBrowser::setContent(const QString& html) {
  _document->setHtml(html);
  cloud_mail::splitLongBlocks(*_document);
  // From the top: the cursor (which the new text pushed to its end) goes to
  // the start, so showing the view neither scrolls to the end nor lays the
  // whole document out to find the end.
  setTextCursor(QTextCursor(_document));
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

void MailBrowser::takeDocument(SafeMailDocument* document) {
  // The view stays where the reader is in the beginning.
  const int top = verticalScrollBar()->value();
  const int left = horizontalScrollBar()->value();
  document->setParent(this);
  document->documentLayout()->setPaintDevice(viewport());
  SafeMailDocument* previous = std::exchange(_document, document);
  setDocument(document);
  delete previous;
  verticalScrollBar()->setValue(top);
  horizontalScrollBar()->setValue(left);
}

namespace {

// A copy of the selection as the mail has it: without the breaks and cuts
// added to lay it out. Its HTML is made when someone asks for it.
class CopiedMail : public QMimeData {
 public:
  explicit CopiedMail(const QTextCursor& selection)
      : _fragment(selection.selection()), _text(cloud_mail::copiedText(selection)) {}

  QStringList formats() const override { return {QStringLiteral("text/plain"), QStringLiteral("text/html")}; }
  bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType) const override {
    if (mimeType == QLatin1String("text/plain")) return _text;
    if (mimeType != QLatin1String("text/html")) return {};
    QString html = _fragment.toHtml();
    html.remove(QChar(cloud_mail::kAddedBreak));
    return html;
  }

 private:
  QTextDocumentFragment _fragment;
  QString _text;
};

}  // namespace

QMimeData* MailBrowser::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) return new QMimeData;
  return new CopiedMail(cursor);
}

void MailBrowser::cancelLoading() {
  // A document still being read stops early and is dropped when it arrives.
  if (const auto cancelled = std::exchange(_cancelLoading, nullptr)) *cancelled = true;
  if (QFutureWatcher<std::shared_ptr<BuiltDocument>>* watcher = std::exchange(_loading, nullptr)) {
    watcher->disconnect(this);
    watcher->deleteLater();
  }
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
