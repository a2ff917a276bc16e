// Timing tool for the mail reader (not a test). A mail of 2 MB of HTML that
// shows 100 inline images (cid: links to parts of the mail) is opened in the
// mail reader screen again and again, as the application opens it: the
// screen asks its bloc for the mail (here a stand-in that parses the raw
// source, as the real one does after the download) and shows the body.
// Each run measures from the raw source to the end of the first paint of the
// mail view that shows the mail's text, in an offscreen window, and on to
// the first paint that shows the whole mail (a long body shows its
// beginning first). Then 1 MB of
// plain text with addresses is linked, timed per run.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/navigation/scope.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/screens/zentrel_cloud/linkify.h"
#include "app/ui/screens/zentrel_cloud/mail_browser.h"
#include "app/utils/mime_message.h"

namespace {

using namespace zentrel;

QByteArray png(int i) {
  QImage image(32, 32, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((i * 37) % 360, 200, 220));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray makeMail() {
  QByteArray html = "<html><body>";
  int n = 0;
  while (html.size() < 2 * 1024 * 1024 - 4096) {
    html += "<p>Paragraph " + QByteArray::number(n) +
            " with <b>bold</b> text, <a href=\"https://x.example/" + QByteArray::number(n) +
            "\">a link</a> and some more words to fill the line of the mail body.</p>\r\n";
    if (n % 300 == 0 && n / 300 < 100) html += "<img src=\"cid:img" + QByteArray::number(n / 300) + "@x.example\">\r\n";
    ++n;
  }
  for (int i = n / 300; i < 100; ++i) html += "<img src=\"cid:img" + QByteArray::number(i) + "@x.example\">\r\n";
  html += "</body></html>";
  QByteArray mail =
      "From: Bench <bench@x.example>\r\nSubject: Bench\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  for (int i = 0; i < 100; ++i) {
    mail += "--r\r\nContent-Type: image/png\r\nContent-ID: <img" + QByteArray::number(i) +
            "@x.example>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + png(i).toBase64() + "\r\n";
  }
  mail += "--r--\r\n";
  return mail;
}

QString makeText() {
  QString text;
  int n = 0;
  while (text.size() < 1024 * 1024) {
    text += QStringLiteral("Line %1: see https://site%1.example/path?q=%1. Write to user%1@mail.example, or not.\n").arg(n);
    ++n;
  }
  return text;
}

// The service side of the reader: the mailbox is known at once and the mail
// is parsed from its source when asked for, as after a download.
class SourceBloc : public ZentrelCloudBlocDummy {
 public:
  explicit SourceBloc(QByteArray source) : _source(std::move(source)) {}
  QElapsedTimer* clock = nullptr;
  std::vector<double>* parsed = nullptr;

  QCoro::Task<std::optional<zentrel_cloud::Mailbox>> findMailboxByUuid(QString) override {
    zentrel_cloud::Mailbox mailbox;
    mailbox.label = QStringLiteral("Bench");
    co_return mailbox;
  }
  QCoro::Task<MimeMessage> loadMail(zentrel_cloud::EmailMessage) override {
    MimeMessage mime = MimeMessage::parse(_source);
    if (clock && parsed) parsed->push_back(clock->nsecsElapsed() / 1e6);
    co_return mime;
  }

 private:
  QByteArray _source;
};

// Notes the first paint of a mail view that shows the mail's HTML, and the
// first that shows all of it (seen before the view paints; the pass of the
// event loop that delivers the paint returns once it is drawn).
class ContentPaint : public QObject {
 public:
  bool first = false;
  bool whole = false;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::Paint || whole || !watched->parent()) return false;
    auto* view = qobject_cast<MailBrowser*>(watched->parent());
    if (view && watched == view->viewport() && view->isShowingHtml() && !view->document()->isEmpty()) {
      first = true;
      whole = !view->isLoading();
    }
    return false;
  }
};

void report(const char* what, std::vector<double> ms, double target) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))];
  std::printf("%-48s n=%3zu  median %7.2f ms  p95 %7.2f ms", what, ms.size(), median, p95);
  if (target > 0) std::printf("  (target < %.0f ms)", target);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QByteArray source = makeMail();
  std::printf("mail: %lld bytes of source\n", static_cast<long long>(source.size()));
  const int runs = qEnvironmentVariableIsSet("MAIL_VIEW_RUNS") ? qEnvironmentVariableIntValue("MAIL_VIEW_RUNS") : 15;

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  window.resize(1024, 768);
  window.show();
  QCoreApplication::processEvents();

  Scope scope;
  auto bloc = std::make_shared<SourceBloc>(source);
  zentrel_cloud::EmailMessage message;
  message.id = QStringLiteral("m1");
  message.subject = QStringLiteral("Bench");
  message.isRead = true;

  std::vector<double> parse, paint, whole;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    bloc->clock = &timer;
    bloc->parsed = &parse;
    timer.start();
    ContentPaint painted;
    app.installEventFilter(&painted);
    auto* screen = new EmailReadScreen(scope, bloc, message);
    layout->addWidget(screen);
    screen->show();
    while (!painted.first) QCoreApplication::processEvents(QEventLoop::AllEvents);
    paint.push_back(timer.nsecsElapsed() / 1e6);
    while (!painted.whole) QCoreApplication::processEvents(QEventLoop::AllEvents);
    whole.push_back(timer.nsecsElapsed() / 1e6);
    app.removeEventFilter(&painted);
    bloc->clock = nullptr;
    delete screen;
    QCoreApplication::processEvents();
  }
  report("  of which: parsing the source (MIME)", parse, 0);
  report("2 MB HTML, 100 cid images: source to paint", paint, 300);
  report("  the whole mail in the view: source to paint", whole, 0);

  const QString text = makeText();
  std::vector<double> link;
  qsizetype links = 0;
  for (int run = 0; run < 30; ++run) {
    QElapsedTimer timer;
    timer.start();
    const QString html = cloud_mail::linkifyToHtml(text);
    link.push_back(timer.nsecsElapsed() / 1e6);
    links = html.count(QStringLiteral("<a "));
  }
  std::printf("text: %lld characters, %lld links\n", static_cast<long long>(text.size()), static_cast<long long>(links));
  report("linkify 1 MB of text", link, 50);
  return 0;
}
