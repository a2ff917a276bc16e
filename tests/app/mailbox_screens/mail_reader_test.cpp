/*
 * Tests the mail reading screen end to end: a mail is put into a fake mailbox service as raw MIME,
 * the screen is pushed for it, and the test looks at the text, links, dialogs, pixels and requests
 * that come out. ReaderRig carries a test through this, from the list entry of the mail to the
 * body view, and clicks links at their place on screen. Mails and faults have to be in the service
 * before open(), since opening starts the download. Nothing is really launched: addresses end in
 * the rig's recorder. A local server and a named pipe show whether a mail's HTML reached out of
 * the mail.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QFileInfo>
#include <QHostAddress>
#include <QMenu>
#include <QScrollBar>
#include <QTcpSocket>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/bloc/kdbx_bloc.h"
#include "app/ui/screens/entry_details/temp_file_cleanup.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/screens/zentrel_cloud/mail_browser.h"
#include "app/ui/widgets/app_bar.h"
#include "mailbox_screens_support.h"
#include "qt_printers.h"

namespace zentrel::mailtest {
namespace {

using Route = test::FakeMailboxService::Route;

// The text must have bare "\n" only: an "\r\n" already there would become "\r\r\n". That is why
// bodies with line ends of their own, or base64 data, are joined to the result instead of passed
// through it.
QByteArray crlf(QByteArray text) { return text.replace("\n", "\r\n"); }

// One flat colour in a lossless format, so that an image drawn at its own size can be counted on
// screen: 24 * 24 = 576 pure red pixels.
QByteArray redPng() {
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(QColor(255, 0, 0));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The two versions have no words in common, so the text of the view tells which one is shown. The
// full stop after the address in the text part and the three schemes in the HTML part are what the
// link checks work on.
const QByteArray kAlternative = crlf(
    "From: =?UTF-8?Q?J=C3=B6rg?= <j@x.example>\n"
    "Subject: Hello there\n"
    "Date: Tue, 02 Jan 2024 03:04:05 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Line one\n"
    "See https://x.example/a.\n"
    "Write bob@x.example\n"
    "--b1\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Rich <a href=\"file:///bin/sh\">sh</a> <a href=\"javascript:x\">js</a> <a href=\"steam://x\">steam</a></p>\n"
    "--b1--\n");

// Connects to the server and waits until it has taken the connection in,
// after every connection that was made before.
void readerTrackerBarrier(test::FakeHttpServer& server) {
  // The probe sends nothing: it raises the server's connection count by one but leaves its list of
  // requests empty. A failed ASSERT returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  const int before = server.connectionCount();
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(waitUntil([&]() { return server.connectionCount() > before; }));
}

// Opens one mail and gives the tests short ways to its parts. The screen is known only after
// open(); before that, or while no body is loaded, browser() is null and header() is empty,
// whereas shown() needs a screen.
struct ReaderRig : ScreenRig {
  EmailReadScreen* screen = nullptr;
  // Keeps in `opened` what the screen hands to the launcher; a test sets `answer` to false to play
  // a system that can't open it.
  UrlRecorder urls;

  // Builds the entry as the mail list has it. The MIME source is not copied, so the screen has to
  // download the body, which is what lets a test make that download fail.
  zentrel_cloud::EmailMessage message(const test::FakeMail& mail) const {
    zentrel_cloud::EmailMessage m;
    m.id = mail.id;
    m.subject = mail.subject;
    m.sender = mail.sender;
    m.mailboxEntryUuid = mail.mailboxEntryUuid;
    m.createdAt = kdbx::IsoDateTime::parse(mail.createdAt);
    m.isRead = mail.isRead;
    return m;
  }
  // A bloc or window that a test made beforehand is kept; otherwise a default bloc and a 720 x 720
  // window are made. Pass waitLoaded = false when the download is meant to fail, because the wait
  // is for a browser that would not appear.
  void open(const test::FakeMail& mail, bool waitLoaded = true) {
    if (!bloc) makeBloc(std::pair{QStringLiteral("T"), true});
    if (!window) show(nullptr, {720, 720});
    nav().push(EmailReadScreen::route(bloc, message(mail)));
    processEvents();
    screen = qobject_cast<EmailReadScreen*>(page());
    ASSERT_NE(screen, nullptr);
    if (waitLoaded) {
      ASSERT_TRUE(waitUntil([&]() { return browser() != nullptr; }));
    }
  }
  // Null until the body is there, so it also serves as the sign that loading has come far enough
  // to show something. A long body may still be loading then; isLoading() tells.
  MailBrowser* browser() const { return screen && screen->body() ? screen->body()->browser() : nullptr; }
  QString header() const { return screen && screen->body() ? screen->body()->headerText() : QString(); }
  // The app bar's button is found by the object name of its action. No button and a hidden button
  // both count as not shown.
  bool shown(QAction* action) const {
    auto* b = screen->appBar()->findChild<QToolButton*>(action->objectName());
    return b && b->isVisible();
  }
  // Clicks the link whose text is `text` in the body.
  void clickLink(const QString& text) {
    MailBrowser* b = browser();
    ASSERT_NE(b, nullptr);
    // Takes the first place where the text occurs, so it must not occur earlier outside the link.
    // The index in the plain text is used as a position in the document.
    const int at = b->toPlainText().indexOf(text);
    ASSERT_GE(at, 0) << text.toStdString();
    QTextCursor cursor(b->document());
    // Aims inside the link, not at its edge: the cursor goes behind the first character and the
    // point 2 pixels further right, onto the second. In "Rich sh js steam", "sh" is found at 5,
    // the cursor stands at 6 and the click lands on the "h". So the text needs two characters or
    // more, and must be in view, as nothing is scrolled here.
    cursor.setPosition(at + 1);
    const QPoint point = b->cursorRect(cursor).center() + QPoint(2, 0);
    QTest::mouseClick(b->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    processEvents();
  }
  // The anchors of the body: link text -> href.
  QMap<QString, QString> anchors() const {
    // Goes through the text fragments, the runs of equal format. A link cut into runs with
    // different texts would give several entries, while two links with the same text fall together
    // into one, as the map keeps the last.
    QMap<QString, QString> out;
    for (QTextBlock block = browser()->document()->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.charFormat().isAnchor()) out.insert(f.text(), f.charFormat().anchorHref());
      }
    }
    return out;
  }
};

// The subject differs from the Subject line within the MIME source, so a test can tell which of
// the two the app bar or the header shows. The mailbox "b1" has a label only if the test adds that
// mailbox to the service.
test::FakeMail mailWith(const QString& id, const QByteArray& mime, const QString& mailbox = QStringLiteral("b1")) {
  test::FakeMail m = test::fakeMail(id, false, mime);
  m.subject = QStringLiteral("List subject ") + id;
  m.mailboxEntryUuid = mailbox;
  return m;
}

TEST(MailReaderTest, AlternativeMailOpensAsTextTogglesAndAsksBeforeOpeningLinks) {
  ReaderRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("b1", "in@mail.example", "Inbox label"));
  const auto mail = mailWith("m1", kAlternative);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  EXPECT_EQ(rig.screen->appBar()->title(), QStringLiteral("List subject m1"));
  // The text part is shown although the HTML part comes last in the mail, and its final line end
  // is dropped.
  EXPECT_EQ(rig.browser()->toPlainText(), QStringLiteral("Line one\nSee https://x.example/a.\nWrite bob@x.example"));
  const QString date = FormatUtils(QStringLiteral("en")).formatDateFull(
      kdbx::IsoDateTime::parse(QStringLiteral("2024-01-02T03:04:05Z")).toQDateTime());
  // The header takes its subject from the mail itself, "Hello there", where the app bar has the
  // list's. The encoded name is decoded, and the mailbox is given by its label.
  EXPECT_EQ(rig.header(), QStringLiteral("Subject: Hello there\nFrom: \"Jörg\" <j@x.example>\nDate: ") + date +
                              QStringLiteral("\nMailbox: Inbox label"));
  const auto links = rig.anchors();
  // The full stop that ends the sentence is in neither the link's text nor its address.
  EXPECT_EQ(links.value("https://x.example/a"), QStringLiteral("https://x.example/a"));
  EXPECT_EQ(links.value("bob@x.example"), QStringLiteral("mailto:bob@x.example"));
  EXPECT_EQ(links.size(), 2);
  EXPECT_TRUE(rig.shown(rig.screen->toggleAction()));
  EXPECT_FALSE(rig.shown(rig.screen->attachmentsAction()));

  // A mail link: the full address first, then the launcher.
  rig.clickLink(QStringLiteral("bob@x.example"));
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Open link?"));
  EXPECT_EQ(rig.dialogText("content"), QStringLiteral("mailto:bob@x.example"));
  // Checked while the dialog is still open: the address must not go out before the answer.
  EXPECT_TRUE(rig.urls.opened.isEmpty());
  rig.press("positive");
  ASSERT_TRUE(waitUntil([&]() { return !rig.urls.opened.isEmpty(); }));
  EXPECT_EQ(rig.urls.opened, QStringList{QStringLiteral("mailto:bob@x.example")});

  // HTML: other schemes never reach the launcher.
  QTest::mouseClick(rig.screen->appBar()->findChild<QToolButton*>("toggleHtml"), Qt::LeftButton);
  processEvents();
  EXPECT_TRUE(rig.browser()->isShowingHtml());
  EXPECT_EQ(rig.browser()->toPlainText(), QStringLiteral("Rich sh js steam"));
  for (const QString& text : {QStringLiteral("sh"), QStringLiteral("js"), QStringLiteral("steam")}) {
    rig.clickLink(text);
    ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/mailLinkRefused"))) << text.toStdString();
    EXPECT_EQ(rig.dialogText("content"), QStringLiteral("Only web and mail links are opened."));
    rig.press("ok");
    ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  }
  // Still the one mail address from before; the three refused links added nothing.
  EXPECT_EQ(rig.urls.opened.size(), 1);
  QTest::mouseClick(rig.screen->appBar()->findChild<QToolButton*>("toggleHtml"), Qt::LeftButton);
  processEvents();
  EXPECT_FALSE(rig.browser()->isShowingHtml());
  EXPECT_TRUE(rig.browser()->toPlainText().startsWith(QStringLiteral("Line one\n")));
}

TEST(MailReaderTest, HtmlLoadsOnlyItsOwnImages) {
  ReaderRig rig;
  test::FakeHttpServer tracker;
  ASSERT_TRUE(tracker.listen());
  QTemporaryDir dir;
  const QString fifo = dir.filePath("fifo");
  // Opening a pipe for reading waits until a writer comes, so a view that tried to load it as an
  // image could hang. In the same way /dev/zero, named as a style sheet, has no end to read to.
  ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QByteArray port = QByteArray::number(tracker.port());
  const QByteArray html =
      "<html><head><link rel=stylesheet href=\"/dev/zero\">"
      "<link rel=stylesheet href=\"http://127.0.0.1:" + port + "/css\">"
      "<style>body { background-image: url(http://127.0.0.1:" + port + "/bg); }</style></head>"
      "<body><p>Pixels</p><img src=\"http://127.0.0.1:" + port + "/px\" width=5 height=5>"
      "<img src=\"" + fifo.toUtf8() + "\"><img src=\"file://" + fifo.toUtf8() + "\">"
      "<img src=\"data:image/png;base64," + redPng().toBase64() + "\">"
      "<img src=\"cid:img1@x.example\"></body></html>";
  // The HTML is joined in unchanged between the converted parts. The image part's Content-ID,
  // without its angle brackets, is what the cid: address in the HTML names.
  const QByteArray mime = crlf(
      "Subject: Pixels\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=\"r\"\n"
      "\n"
      "--r\n"
      "Content-Type: text/html; charset=utf-8\n"
      "\n") + html + crlf("\n--r\n"
      "Content-Type: image/png\n"
      "Content-ID: <img1@x.example>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n") + redPng().toBase64() + crlf("\n--r--\n");
  const auto mail = mailWith("m2", mime);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  EXPECT_TRUE(rig.browser()->isShowingHtml());
  // A mail with no text part has nothing to switch to.
  EXPECT_FALSE(rig.shown(rig.screen->toggleAction()));
  // Painting is forced before the server is looked at, so that a picture asked for only when
  // drawn, such as a background, counts too.
  rig.browser()->viewport()->repaint();
  processEvents();
  // Every connection made to the tracker before this test's own is taken
  // in before it: then none was made, and nothing was asked.
  ASSERT_NO_FATAL_FAILURE(readerTrackerBarrier(tracker));
  // The one connection is the barrier's own probe.
  EXPECT_EQ(tracker.connectionCount(), 1);
  EXPECT_TRUE(tracker.requests().isEmpty());
  // Nothing opened the pipe: a writer still finds no reader.
  const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
  // POSIX refuses a write-only, non-blocking open of a pipe that nobody has open for reading, so
  // -1 is the good result here.
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
  // The mail's own image is drawn (red) on white; the data: image is not (one red square only).
  const QImage shot = rig.browser()->viewport()->grab().toImage();
  int red = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      red += c.red() > 240 && c.green() < 20 && c.blue() < 20;
    }
  // One square is 576 pixels and two would be 1152, so the range takes one image and leaves no
  // room for the second. The counts hold for a screen with one device pixel per pixel.
  EXPECT_GE(red, 24 * 24);
  EXPECT_LT(red, 2 * 24 * 24);
  // A spot near the lower right corner, away from text and images: the background picture must not
  // have changed it.
  EXPECT_EQ(shot.pixelColor(shot.width() - 30, shot.height() - 5), QColor(Qt::white));
  // requested() also lists addresses that were refused. Finding "http" in it while the server saw
  // no request shows that the tags were read and then turned down, not merely overlooked.
  QStringList asked;
  for (const QUrl& u : rig.browser()->mailDocument()->requested()) asked << u.scheme();
  EXPECT_TRUE(asked.contains(QStringLiteral("cid")));
  EXPECT_TRUE(asked.contains(QStringLiteral("http")));
}

// The limits leave a little room for colour rounding, yet shut out the blended edges of text and
// any white.
int redPixels(const QImage& shot) {
  int red = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      red += c.red() > 240 && c.green() < 20 && c.blue() < 20;
    }
  return red;
}

TEST(MailReaderTest, LongHtmlMailOpensAtItsTopAndLoadsOnlyItsOwnImages) {
  ReaderRig rig;
  test::FakeHttpServer tracker;
  ASSERT_TRUE(tracker.listen());
  QTemporaryDir dir;
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QByteArray web = "http://127.0.0.1:" + QByteArray::number(tracker.port());
  QByteArray html =
      "<html><head><link rel=stylesheet type=text/css href=\"" + web + "/css\">"
      "<link rel=stylesheet type=text/css href=\"/dev/zero\">"
      "<style>p { background-image: url(" + web + "/bg); }</style></head>"
      "<body><p>First words</p><img src=\"cid:img1@x.example\">";
  // These lines have their "\r\n" already, so the HTML must stay out of crlf(). They make about
  // 155,000 bytes: 35 fixed ones for each of the 4000 lines, and the digits of the number.
  for (int i = 0; i < 4000; ++i) html += "<p>Paragraph " + QByteArray::number(i) + " of a long mail.</p>\r\n";
  html += "<img src=\"" + web + "/px\"><img src=\"" + fifo.toUtf8() + "\"><p>The end.</p></body></html>";
  const QByteArray mime = crlf(
      "Subject: Long\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=\"r\"\n"
      "\n"
      "--r\n"
      "Content-Type: text/html; charset=utf-8\n"
      "\n") + html + crlf("\n--r\n"
      "Content-Type: image/png\n"
      "Content-ID: <img1@x.example>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n") + redPng().toBase64() + crlf("\n--r--\n");
  // Guards the test's purpose: a body at or under this limit would not be shown in two steps. If
  // the limit is raised, the mail has to grow with it.
  ASSERT_GT(html.size(), MailBrowser::kShowAtOnceChars);
  const auto mail = mailWith("m7", mime);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  MailBrowser* view = rig.browser();
  // open() returned as soon as there was a browser, which may hold only the beginning of the mail.
  // The checks below are about the whole document.
  ASSERT_TRUE(waitUntil([&]() { return !view->isLoading(); }, 30000));
  processEvents();
  EXPECT_TRUE(view->isShowingHtml());
  EXPECT_TRUE(view->toPlainText().trimmed().endsWith(QStringLiteral("The end.")));
  // At the top: the first words and the mail's own image, drawn.
  EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(view->cursorForPosition(QPoint(5, 5)).block().text().startsWith(QStringLiteral("First words")));
  // Exact, unlike a range: the image must be in view completely, once, after the whole body has
  // taken the beginning's place.
  EXPECT_EQ(redPixels(view->viewport()->grab().toImage()), 24 * 24);
  // Down to the end: no request, the pipe never opened.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  view->viewport()->repaint();
  processEvents();
  // A second jump, because painting at the first one may lay out more text and move the maximum;
  // only then is the last line surely at the bottom.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  view->viewport()->repaint();
  processEvents();
  EXPECT_EQ(view->cursorForPosition(QPoint(5, view->viewport()->height() - 5)).block().text(),
            QStringLiteral("The end."));
  // Every connection made to the tracker before this test's own is taken
  // in before it: then none was made, and nothing was asked.
  ASSERT_NO_FATAL_FAILURE(readerTrackerBarrier(tracker));
  EXPECT_EQ(tracker.connectionCount(), 1);
  EXPECT_TRUE(tracker.requests().isEmpty());
  const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
  QStringList asked;
  // The "/px" image stands behind all 4000 paragraphs, so its address here shows that the end of a
  // long mail goes through the same filter as its start.
  for (const QUrl& u : view->mailDocument()->requested()) asked << u.toString();
  EXPECT_TRUE(asked.contains(QStringLiteral("cid:img1@x.example")));
  EXPECT_TRUE(asked.contains(QString::fromUtf8(web + "/css")));
  EXPECT_TRUE(asked.contains(QString::fromUtf8(web + "/px")));
}

// Bodies sent to make the reader freeze: shown, painted, wrapped to the
// view's width, and copied as the mail has them.
struct HostileBodyCase {
  // Becomes part of the test's name, with underscores for spaces, so it has to be unique and
  // otherwise made of letters and digits.
  const char* name;
  QByteArray contentType;
  QByteArray body;
  // Looked for within the view's text, so it may be just a part of it, as with the nested case,
  // where "After" follows.
  QString shown;   // text the view shows
  bool copiesAs;   // the whole body copies as `shown`
  // GoogleTest prints parameters through this; without it a failure could print the body, which is
  // a megabyte or more.
  friend void PrintTo(const HostileBodyCase& c, std::ostream* out) { *out << c.name; }
};

// The letters run through the alphabet again and again (index 25 is "z", 26 is "a"), so a piece
// that is lost or moved shows up in a comparison, as it would not in a row of equal letters. There
// is no space at which a line could break.
QByteArray readerLongWord(qsizetype size) {
  QByteArray word(size, 'a');
  for (qsizetype i = 0; i < size; ++i) word[i] = char('a' + i % 26);
  return word;
}

std::vector<HostileBodyCase> readerHostileBodies() {
  // 1 << 20 is 1,048,576 characters in one word; the nested case has 100,000 open elements around
  // its text.
  const QByteArray word = readerLongWord(1 << 20);
  const QByteArray deep = QByteArray("<div>").repeated(100000) + "Deep text" + QByteArray("</div>").repeated(100000);
  return {
      {"long word as text", "text/plain", word, QString::fromLatin1(word), true},
      {"long word in HTML", "text/html", "<html><body><p>" + word + "</p></body></html>", QString::fromLatin1(word), true},
      {"deep nesting", "text/html", "<html><body>" + deep + "<p>After</p></body></html>", QStringLiteral("Deep text"),
       false},
  };
}

class MailReaderHostileBodyTest : public ::testing::TestWithParam<HostileBodyCase> {};

TEST_P(MailReaderHostileBodyTest, IsShownWrappedAndCopiedAsWritten) {
  const HostileBodyCase& c = GetParam();
  ReaderRig rig;
  // Only the header lines go through crlf(). The body travels as base64, so its bytes arrive as
  // given, whatever they hold.
  const QByteArray mime = crlf("Subject: Body\nMIME-Version: 1.0\nContent-Type: " + c.contentType +
                               "; charset=utf-8\nContent-Transfer-Encoding: base64\n\n") +
                          c.body.toBase64() + "\r\n";
  const auto mail = mailWith("h1", mime);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  MailBrowser* view = rig.browser();
  ASSERT_TRUE(waitUntil([&]() { return !view->isLoading(); }, 30000));
  processEvents();
  // The text, in lines and paragraphs of the view's own.
  QString text = view->toPlainText();
  // The view may put zero-width spaces and line breaks into a long word to wrap it. They are taken
  // out before comparing, since here only the order and completeness of the letters count; the
  // copy further down is compared without this help.
  text.remove(QChar(0x200B));
  text.remove(QLatin1Char('\n'));
  EXPECT_TRUE(text.contains(c.shown)) << text.left(200).toStdString();
  // Every line within the view's width.
  EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
  // Painted: text drawn over the view's background.
  const QImage shot = view->viewport()->grab().toImage();
  // The background is taken from the palette, so the count works with a dark theme as well as a
  // light one.
  const QColor base = view->viewport()->palette().color(view->viewport()->backgroundRole());
  int ink = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor p = shot.pixelColor(x, y);
      // Adds 1 for a pixel whose three channel differences sum to more than 200 of at most 765.
      // Black on white gives 765 and counts; a light grey of 200 on white gives 3 * 55 = 165 and
      // does not.
      ink += std::abs(p.red() - base.red()) + std::abs(p.green() - base.green()) + std::abs(p.blue() - base.blue()) > 200;
    }
  EXPECT_GT(ink, 100);
  if (c.copiesAs) {
    // Emptied first, so that text left by an earlier case can't pass for this one's copy.
    QGuiApplication::clipboard()->clear();
    view->selectAll();
    view->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.shown);
    // The clipboard also carries the text as HTML, and a program that pastes this form must not
    // get the wrapping characters either.
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->html().contains(QChar(0x200B)));
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, MailReaderHostileBodyTest, ::testing::ValuesIn(readerHostileBodies()), [](const auto& info) {
  // GoogleTest allows no spaces in the names of parameterized tests.
  return QString::fromLatin1(info.param.name).replace(QLatin1Char(' '), QLatin1Char('_')).toStdString();
});

TEST(MailReaderTest, ALongAddressInTextStaysOneLinkAsWritten) {
  ReaderRig rig;
  // 18 characters of address and 3000 letters, far wider than the window, so the link has to wrap
  // over many lines.
  const QString address = QStringLiteral("https://x.example/") + QString::fromLatin1(readerLongWord(3000));
  const QByteArray mime = crlf("Subject: Link\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nSee ") +
                          address.toLatin1() + crlf(" now\n");
  const auto mail = mailWith("h2", mime);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  // One entry means that wrapping did not split the link into runs of different text. The value
  // compared next is the href, which must be free of anything added for wrapping.
  ASSERT_EQ(rig.anchors().size(), 1);
  EXPECT_EQ(rig.anchors().first(), address);
  rig.clickLink(QStringLiteral("x.example"));
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  EXPECT_EQ(rig.dialogText("content"), address);
  rig.press("positive");
  ASSERT_TRUE(waitUntil([&]() { return !rig.urls.opened.isEmpty(); }));
  EXPECT_EQ(rig.urls.opened, QStringList{address});
}

// A subject of 100,000 characters without a space: the window keeps its
// size, the page its pane; the header shows the subject's start in a few
// lines and the app bar cuts it with "…".
TEST(MailReaderTest, ALongSubjectKeepsTheWindowItsSize) {
  ReaderRig rig;
  const QString subject = QString::fromLatin1(readerLongWord(100000));
  const QByteArray mime = crlf("Subject: ") + subject.toLatin1() +
                          crlf("\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nHello.\n");
  auto mail = mailWith("s1", mime);
  mail.subject = subject;
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  processEvents();
  QWidget* window = rig.window->window.get();
  EXPECT_EQ(window->size(), QSize(720, 720));
  EXPECT_LE(rig.screen->width(), window->width());
  // The comparison is inside EXPECT_TRUE so that a failure does not print two strings of 100,000
  // characters. The app bar keeps the full title; only its label's text is cut.
  EXPECT_TRUE(rig.screen->appBar()->title() == subject);
  auto* title = rig.screen->appBar()->findChild<QLabel*>(QStringLiteral("appBarTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
  EXPECT_LE(title->width(), window->width());
  const QString header = rig.header();
  // Together with the next check this bounds the cut: at least 200 characters of the subject are
  // kept, and the From line begins before position 400.
  EXPECT_TRUE(header.startsWith(QStringLiteral("Subject: ") + subject.left(200))) << header.left(300).toStdString();
  EXPECT_LT(header.indexOf(QStringLiteral("\nFrom: ")), 400);
  auto* headerLabel = rig.screen->findChild<QLabel*>(QStringLiteral("emailHeader"));
  ASSERT_NE(headerLabel, nullptr);
  // The label's right edge in the window's coordinates, so an offset of the label within its
  // parents counts too.
  EXPECT_LE(headerLabel->mapTo(window, QPoint(headerLabel->width(), 0)).x(), window->width());
  EXPECT_LT(headerLabel->height(), window->height());
  EXPECT_EQ(rig.browser()->toPlainText(), QStringLiteral("Hello."));
}

TEST(MailReaderTest, AttachmentsAskAndNeverOpenPrograms) {
  ReaderRig rig;
  auto paths = std::make_shared<TempDirPaths>();
  // Sends the copies of attachments into a temporary directory and has to stand before anything is
  // opened. The cleanup below needs the bloc, so it comes after openDb(); declared last, it is
  // also destroyed before the rig.
  PathUtils::Override pathsOverride{paths};
  rig.openDb(QStringLiteral("db"), nullptr);
  TempFileCleanup cleanup(*rig.fx.bloc);
  // Control characters and bare line ends in the content show whether the copy is written byte for
  // byte or passes through some text conversion.
  const QByteArray pdf = "%PDF-1.4\n% exact bytes\x01\x02\n";
  const QByteArray mime = crlf(
      "Subject: Files\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\n"
      "\n"
      "--m\n"
      "Content-Type: text/plain\n"
      "\n"
      "see attached\n"
      "--m\n"
      "Content-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename=\"../../evil.sh\"\n"
      "\n"
      "echo hello\n"
      "--m\n"
      "Content-Type: application/pdf\n"
      "Content-Disposition: attachment; filename=\"../x/a.pdf\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n") + pdf.toBase64() + crlf("\n--m--\n");
  const auto mail = mailWith("m3", mime);
  rig.cloud.service.addMail(mail);
  rig.open(mail);
  ASSERT_TRUE(rig.shown(rig.screen->attachmentsAction()));
  QStringList items;
  for (QAction* a : rig.screen->attachmentsMenu()->actions()) items << a->text();
  // Of the names sent, only the last part is left: "../../evil.sh" becomes "evil.sh".
  EXPECT_EQ(items, (QStringList{"evil.sh", "a.pdf"}));

  rig.screen->attachmentsMenu()->actions().value(0)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/attachmentRefused")));
  EXPECT_TRUE(rig.dialogText("content").contains(QStringLiteral("evil.sh")));
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  EXPECT_TRUE(rig.urls.opened.isEmpty());

  // Cancel: nothing written, nothing opened.
  rig.screen->attachmentsMenu()->actions().value(1)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Open attachment?"));
  // The size is that of the decoded file, 25 bytes, not of the 36 characters it takes as base64 in
  // the mail.
  EXPECT_EQ(rig.dialogText("content"), QStringLiteral("File: a.pdf\nType: application/pdf\nSize: ") +
                                           QString::number(pdf.size()) + QStringLiteral(" bytes"));
  rig.press("negative");
  // The dialog must be gone before the next trigger, or waitDialog() could find this old one and
  // the press would go to it.
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  EXPECT_TRUE(rig.urls.opened.isEmpty());

  rig.screen->attachmentsMenu()->actions().value(1)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  rig.press("positive");
  ASSERT_TRUE(waitUntil([&]() { return !rig.urls.opened.isEmpty(); }));
  const QString path = QUrl(rig.urls.opened.value(0)).toLocalFile();
  EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("a.pdf"));
  // The file lies under the test's directory although its name in the mail began with "../x/".
  EXPECT_TRUE(path.startsWith(paths->root()));
  // The mask keeps the read, write and execute bits of all four groups that Qt reports, so a bit
  // for the group or for others would fail the comparison. Qt gives the current user's rights
  // separately, hence the owner and the user: on disk this is mode 0600.
  EXPECT_EQ(QFile(path).permissions() & 0x7777,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  QFile copy(path);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), pdf);
  copy.close();

  // No application: the user is told.
  rig.urls.answer = false;
  rig.screen->attachmentsMenu()->actions().value(1)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  rig.press("positive");
  // Waits for the dialog and not for `opened`, which still holds the address of the earlier
  // success.
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/attachmentNotOpened")));
  EXPECT_EQ(rig.dialogText("content"), QStringLiteral("No application can open a.pdf."));
  rig.press("ok");

  // Locking removes the copies.
  test::wait(rig.fx.bloc->closeAllFiles(false));
  processEvents();
  EXPECT_FALSE(QFile::exists(path));
}

TEST(MailReaderTest, FailedDownloadShowsRetryWithForwardAndDelete) {
  ReaderRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("b1", "in@mail.example", "Inbox label"));
  const auto mail = mailWith("m4", kAlternative);
  rig.cloud.service.addMail(mail);
  // Set before open(), as the download starts with the screen. The list entry is enough for the
  // title, forward and delete, while the toggle and the attachments need the downloaded mail.
  rig.cloud.service.setFault(Route::messageGet, test::HttpResponse::json(404, "{}"));
  rig.open(mail, false);
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("retryErrorText") != nullptr; }));
  EXPECT_TRUE(rig.find<QLabel>("retryErrorText")->text().contains(QStringLiteral("404")));
  EXPECT_TRUE(rig.shown(rig.screen->forwardAction()));
  EXPECT_TRUE(rig.shown(rig.screen->deleteAction()));
  EXPECT_FALSE(rig.shown(rig.screen->toggleAction()));
  EXPECT_FALSE(rig.shown(rig.screen->attachmentsAction()));
  EXPECT_EQ(rig.screen->appBar()->title(), QStringLiteral("List subject m4"));
  // Without this the retry would run into the same 404.
  rig.cloud.service.clearFault(Route::messageGet);
  QTest::mouseClick(rig.find<QPushButton>("retryButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return rig.browser() != nullptr; }));
  EXPECT_TRUE(rig.shown(rig.screen->toggleAction()));
}

TEST(MailReaderTest, MailboxGoneHasNoMailboxLine) {
  ReaderRig rig;
  // Written with "\r\n" directly, so it does not go through crlf(). No mailbox "zz" is in the
  // service.
  const auto mail = mailWith("m5", "Subject: Alone\r\n\r\nBody\r\n", QStringLiteral("zz"));
  rig.cloud.service.addMail(mail);
  // Has to exist before the screen opens, since the message is logged on the way. It may be logged
  // more than once, so the check below asks for at least one.
  frame_test::LogCapture logs;
  rig.open(mail);
  EXPECT_FALSE(rig.header().contains(QStringLiteral("Mailbox")));
  EXPECT_EQ(rig.browser()->toPlainText(), QStringLiteral("Body"));
  EXPECT_GE(logs.count(QStringLiteral("Unable to find mailbox for uuid zz")), 1);
}

TEST(MailReaderTest, ForwardOncePerPressAndDeleteClosesFirst) {
  ReaderRig rig;
  const auto mail = mailWith("m6", kAlternative);
  rig.cloud.service.addMail(mail);
  test::HttpResponse late = test::HttpResponse::json(200, "{}");
  // Holds the answer back for 300 ms, so the second click comes while the first request is still
  // under way.
  late.delayMs = 300;
  rig.cloud.service.setFault(Route::messageForward, late, 1);
  rig.open(mail);
  auto* forward = rig.screen->appBar()->findChild<QToolButton*>("forwardMail");
  ASSERT_NE(forward, nullptr);
  QTest::mouseClick(forward, Qt::LeftButton);
  QTest::mouseClick(forward, Qt::LeftButton);
  processEvents();
  EXPECT_FALSE(forward->isEnabled());
  // The button goes once the answer is in; counting the requests after that also catches one sent
  // late by the second click.
  ASSERT_TRUE(waitUntil([&]() { return !forward->isVisible(); }));
  EXPECT_EQ(rig.countRequests("/forward"), 1);

  QTest::mouseClick(rig.screen->appBar()->findChild<QToolButton*>("deleteMail"), Qt::LeftButton);
  // Checked right after the click with no wait: the screen closes without waiting for the server,
  // and the mail disappears there afterwards.
  EXPECT_EQ(rig.routeName(), QStringLiteral("/home"));
  ASSERT_TRUE(waitUntil([&]() { return !rig.cloud.service.mail(QStringLiteral("m6")); }));
}

}  // namespace
}  // namespace zentrel::mailtest
