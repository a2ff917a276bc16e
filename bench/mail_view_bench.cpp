// Timing tool for the mail reader's body (not a test). A mail of 2 MB of
// HTML that shows 100 inline images (cid: links to parts of the mail) is
// parsed and shown in the mail view again and again; each run measures from
// the raw source to the end of the first paint of the view. Then 1 MB of
// plain text with addresses is linked, timed per run.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QVBoxLayout>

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
      "Subject: Bench\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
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

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

void report(const char* what, std::vector<double> ms, double target) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))];
  std::printf("%-44s n=%3zu  median %7.2f ms  p95 %7.2f ms  (target < %.0f ms)\n", what, ms.size(), median, p95,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QByteArray source = makeMail();
  std::printf("mail: %lld bytes of source\n", static_cast<long long>(source.size()));

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  window.resize(1024, 768);
  window.show();
  QCoreApplication::processEvents();

  std::vector<double> paint, parse, html, setHtml;
  for (int run = 0; run < 15; ++run) {
    auto* view = new MailBrowser(&window);
    layout->addWidget(view);
    PaintCounter counter;
    view->viewport()->installEventFilter(&counter);
    QElapsedTimer timer;
    timer.start();
    const MimeMessage mime = MimeMessage::parse(source);
    parse.push_back(timer.nsecsElapsed() / 1e6);
    view->setInlineImages([mime](const QString& cid) { return mime.inlineImage(cid); });
    const QString body = mime.htmlText().value_or(QString());
    html.push_back(timer.nsecsElapsed() / 1e6);
    view->showHtml(body);
    setHtml.push_back(timer.nsecsElapsed() / 1e6);
    view->show();
    while (counter.paints == 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
    paint.push_back(timer.nsecsElapsed() / 1e6);
    view->viewport()->removeEventFilter(&counter);
    delete view;
    QCoreApplication::processEvents();
  }
  report("  of which: parsing the source", parse, 300);
  report("  of which: up to the decoded HTML", html, 300);
  report("  of which: up to the document built", setHtml, 300);
  report("2 MB HTML, 100 cid images: source to paint", paint, 300);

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
