// Timing tool for the mail reader (not a test): bodies sent to make the
// reader freeze, and an ordinary mail beside them. Each body arrives as a
// mail source and is opened in the mail reader screen in an offscreen
// window, as the application opens it. Per body it measures, from the raw
// source:
//   first paint   the view painted with the body's text in it
//   shown         the whole body in the view (a long one shows its
//                 beginning first), painted
//   laid out      the whole body laid out, left alone (the layout goes on
//                 in steps while the window runs)
//   longest stall the longest time the window's thread did not come back
//                 to its event loop, from the source to "laid out"
//   Ctrl+End      the key pressed as soon as the body shows: the one step
//                 that lays out the rest at once
//   busy after    how long a worker thread went on after the reader was
//                 closed at once (the screen opened and closed again)
// Each body runs in a child process of its own, stopped after a time limit
// (MAIL_BODY_LIMIT_S, 120 s) so that one that freezes does not stop the
// rest. `mail_body_bench <name>` runs one body in this process.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/navigation/scope.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/screens/zentrel_cloud/mail_browser.h"
#include "app/utils/mime_message.h"

namespace {

using namespace zentrel;

QByteArray word(qsizetype size) {
  QByteArray out(size, 'a');
  for (qsizetype i = 0; i < size; ++i) out[i] = char('a' + i % 26);
  return out;
}

QByteArray nested(int depth, const QByteArray& inner) {
  QByteArray out;
  out.reserve(depth * 11 + inner.size());
  for (int i = 0; i < depth; ++i) out += "<div>";
  out += inner;
  for (int i = 0; i < depth; ++i) out += "</div>";
  return out;
}

// An ordinary newsletter: a table layout a few levels deep, headings,
// paragraphs, links and a footer, about 60 KB.
QByteArray newsletter() {
  QByteArray html =
      "<html><head><style>td { font-family: sans-serif; } .footer { color: #666; }</style></head><body>"
      "<table width=\"100%\"><tr><td align=\"center\"><table width=\"600\"><tr><td>";
  for (int i = 0; i < 60; ++i) {
    html += "<h2>Story " + QByteArray::number(i) + ": the week in review</h2><table><tr><td><p>";
    for (int j = 0; j < 12; ++j) html += "Some words of an ordinary story about things that happened, ";
    html += "and <a href=\"https://news.example/story/" + QByteArray::number(i) +
            "?utm_source=mail&amp;utm_medium=newsletter\">read more</a>.</p></td></tr></table>";
  }
  html += "<p class=\"footer\">You receive this mail because you asked for it. "
          "<a href=\"https://news.example/unsubscribe\">Unsubscribe</a></p>"
          "</td></tr></table></td></tr></table></body></html>";
  return html;
}

QByteArray source(const QByteArray& type, const QByteArray& body) {
  QByteArray encoded = body.toBase64();
  QByteArray lines;
  lines.reserve(encoded.size() + encoded.size() / 38);
  for (qsizetype i = 0; i < encoded.size(); i += 76) lines += encoded.mid(i, 76) + "\r\n";
  return "From: Someone <someone@x.example>\r\nSubject: Body\r\nMIME-Version: 1.0\r\n"
         "Content-Type: " + type + "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines;
}

struct Body {
  const char* name;
  const char* what;
  std::function<QByteArray()> make;
  QString marker;  // text the view shows once the body is in it
};

std::vector<Body> bodies() {
  const QString letters = QStringLiteral("abcdefghij");
  return {
      {"word-plain", "1 MiB single word, plain text", [] { return source("text/plain", word(1 << 20)); }, letters},
      {"word-html", "1 MiB single word, HTML",
       [] { return source("text/html", "<html><body><p>" + word(1 << 20) + "</p></body></html>"); }, letters},
      {"deep-div", "100,000 nested <div>, HTML",
       [] { return source("text/html", "<html><body>" + nested(100000, "Deep text") + "</body></html>"); },
       QStringLiteral("Deep text")},
      {"word-plain-2m", "2 MiB single word, plain text", [] { return source("text/plain", word(2 << 20)); }, letters},
      {"word-html-2m", "2 MiB single word, HTML",
       [] { return source("text/html", "<html><body><p>" + word((2 << 20) - 64) + "</p></body></html>"); },
       letters},
      {"word-tags-html", "a 128 Ki-letter word, each letter in <b>",
       [] {
         QByteArray html = "<html><body><p>";
         const QByteArray letters = word(1 << 17);
         for (char c : letters) html += QByteArray("<b>") + c + "</b>";
         return source("text/html", html + "</p></body></html>");
       },
       QStringLiteral("abcdefghij")},
      {"chains-html", "2 MiB of <div> chains 200 deep, HTML",
       [] {
         QByteArray html = "<html><body>";
         while (html.size() < (2 << 20) - 4096) html += nested(200, "Deep text ");
         return source("text/html", html + "</body></html>");
       },
       QStringLiteral("Deep text")},
      {"brackets-plain", "a link followed by 1 MiB of ')', plain text",
       [] { return source("text/plain", "See http://x.example/" + QByteArray(1 << 20, ')')); },
       QStringLiteral("See http")},
      {"images-html", "2 MiB of <img>, HTML",
       [] {
         QByteArray html = "<html><body><p>Pictures</p>";
         for (int i = 0; html.size() < (2 << 20) - 64; ++i) html += "<img src=\"x" + QByteArray::number(i) + "\">";
         return source("text/html", html + "</body></html>");
       },
       QStringLiteral("Pictures")},
      {"tables-html", "2 MiB of small tables, HTML",
       [] {
         QByteArray html = "<html><body><p>Tables</p>";
         while (html.size() < (2 << 20) - 64) html += "<table><tr><td>x</td></tr></table>";
         return source("text/html", html + "</body></html>");
       },
       QStringLiteral("Tables")},
      {"rows-html", "one table of 2 MiB of rows, HTML",
       [] {
         QByteArray html = "<html><body><p>Rows</p><table>";
         while (html.size() < (2 << 20) - 64) html += "<tr><td>x</td><td>y</td></tr>";
         return source("text/html", html + "</table></body></html>");
       },
       QStringLiteral("Rows")},
      {"deep-tables", "tables nested 30 deep around 2 KB of text",
       [] {
         QByteArray html = "<html><body>";
         for (int i = 0; i < 30; ++i) html += "<table><tr><td>";
         html += "Deep text" + QByteArray(" and some words").repeated(128);
         for (int i = 0; i < 30; ++i) html += "</td></tr></table>";
         return source("text/html", html + "</body></html>");
       },
       QStringLiteral("Deep text")},
      {"newsletter", "an ordinary 60 KB HTML newsletter", [] { return source("text/html", newsletter()); },
       QStringLiteral("Story 0")},
  };
}

class SourceBloc : public ZentrelCloudBlocDummy {
 public:
  explicit SourceBloc(QByteArray source) : _source(std::move(source)) {}
  QCoro::Task<std::optional<zentrel_cloud::Mailbox>> findMailboxByUuid(QString) override {
    zentrel_cloud::Mailbox mailbox;
    mailbox.label = QStringLiteral("Bench");
    co_return mailbox;
  }
  QCoro::Task<MimeMessage> loadMail(zentrel_cloud::EmailMessage) override { co_return MimeMessage::parse(_source); }

 private:
  QByteArray _source;
};

// Notes paints of the mail view that show `marker`, and whether the whole
// body was in the view then.
class BodyPaint : public QObject {
 public:
  explicit BodyPaint(QString marker) : _marker(std::move(marker)) {}
  bool first = false;
  bool whole = false;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::Paint || whole || !watched->parent()) return false;
    auto* view = qobject_cast<MailBrowser*>(watched->parent());
    if (!view || watched != view->viewport()) return false;
    QString text = view->document()->toPlainText().left(4096);
    text.remove(QChar(0x200B));
    if (text.contains(_marker)) {
      first = true;
      whole = !view->isLoading();
    }
    return false;
  }

 private:
  QString _marker;
};

// The longest time between two passes of the event loop.
class StallMeter : public QObject {
 public:
  StallMeter() {
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, [this]() {
      const qint64 now = _clock.nsecsElapsed();
      longestMs = std::max(longestMs, (now - _last) / 1e6);
      if (qEnvironmentVariableIsSet("MAIL_BODY_STALLS") && now - _last > 50'000'000) {
        std::printf("  stall %.0f ms ending at %.0f ms\n", (now - _last) / 1e6, now / 1e6);
      }
      _last = now;
    });
  }
  void start() {
    _clock.start();
    _last = 0;
    longestMs = 0;
    _timer.start();
  }
  void stop() {
    const qint64 now = _clock.nsecsElapsed();
    longestMs = std::max(longestMs, (now - _last) / 1e6);
    _timer.stop();
  }
  double longestMs = 0;

 private:
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _last = 0;
};

void runOne(const Body& body, int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QByteArray mail = body.make();

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  window.resize(1024, 768);
  window.show();
  QCoreApplication::processEvents();

  Scope scope;
  auto bloc = std::make_shared<SourceBloc>(mail);
  zentrel_cloud::EmailMessage message;
  message.id = QStringLiteral("m1");
  message.subject = QStringLiteral("Body");
  message.isRead = true;

  // Opened and closed at once: how long a worker goes on.
  double busyAfter = 0;
  {
    auto* screen = new EmailReadScreen(scope, bloc, message);
    layout->addWidget(screen);
    screen->show();
    while (!screen->findChild<MailBrowser*>()) QCoreApplication::processEvents();
    delete screen;
    QElapsedTimer closed;
    closed.start();
    QThreadPool::globalInstance()->waitForDone();
    busyAfter = closed.nsecsElapsed() / 1e6;
    QCoreApplication::processEvents();
  }

  // Opened and left alone: shown, then laid out to its end while the
  // window goes on.
  StallMeter stalls;
  BodyPaint painted(body.marker);
  app.installEventFilter(&painted);
  QElapsedTimer timer;
  timer.start();
  stalls.start();
  auto* screen = new EmailReadScreen(scope, bloc, message);
  layout->addWidget(screen);
  screen->show();
  while (!painted.first) QCoreApplication::processEvents(QEventLoop::AllEvents);
  const double first = timer.nsecsElapsed() / 1e6;
  while (!painted.whole) QCoreApplication::processEvents(QEventLoop::AllEvents);
  const double whole = timer.nsecsElapsed() / 1e6;
  auto* view = screen->findChild<MailBrowser*>();
  // The layout goes on by itself, a part in each pass of the event loop,
  // until the last paragraph has its lines.
  const auto laidOutToTheEnd = [view]() {
    const QTextLayout* last = view->document()->lastBlock().layout();
    return last && last->lineCount() > 0;
  };
  while (!laidOutToTheEnd()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  const double laidOut = timer.nsecsElapsed() / 1e6;
  stalls.stop();
  app.removeEventFilter(&painted);
  delete screen;
  QCoreApplication::processEvents();

  // Opened, and at once down to the end (Ctrl+End) as soon as it shows:
  // the one step that lays out all of it.
  BodyPaint again(body.marker);
  app.installEventFilter(&again);
  screen = new EmailReadScreen(scope, bloc, message);
  layout->addWidget(screen);
  screen->show();
  while (!again.whole) QCoreApplication::processEvents(QEventLoop::AllEvents);
  app.removeEventFilter(&again);
  view = screen->findChild<MailBrowser*>();
  QElapsedTimer toEnd;
  toEnd.start();
  QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
  view->viewport()->repaint();
  const double end = toEnd.nsecsElapsed() / 1e6;
  std::printf("%-15s %-44s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", body.name, body.what, first, whole, laidOut,
              stalls.longestMs, end, busyAfter);
  std::fflush(stdout);
  delete screen;
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Body> all = bodies();
  if (argc > 1) {
    for (const Body& body : all) {
      if (std::strcmp(body.name, argv[1]) == 0) runOne(body, argc, argv);
    }
    std::fprintf(stderr, "no body named %s\n", argv[1]);
    return 2;
  }
  const int limit = qEnvironmentVariableIsSet("MAIL_BODY_LIMIT_S") ? qEnvironmentVariableIntValue("MAIL_BODY_LIMIT_S") : 120;
  std::printf("times in ms, from the mail's source\n");
  std::printf("%-15s %-44s %9s %9s %9s %9s %9s %9s\n", "body", "", "1st paint", "shown", "laid out", "stall",
              "Ctrl+End", "busy aft");
  std::fflush(stdout);
  for (const Body& body : all) {
    const pid_t child = fork();
    if (child == 0) {
      // The child's own notes are not the bench's.
      const int devNull = ::open("/dev/null", O_WRONLY);
      dup2(devNull, 2);
      execl("/proc/self/exe", argv[0], body.name, static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool done = false;
    while (!done) {
      if (waitpid(child, &status, WNOHANG) == child) {
        done = true;
      } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        std::printf("%-15s %-44s over %d s, stopped\n", body.name, body.what, limit);
        std::fflush(stdout);
        done = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  return 0;
}
