/*
 * Parses raw mail bytes into one block of results, which the accessors then only read. parse()
 * prepares GMime, refuses input that is no mail, copies out subject, sender and date, and hands
 * the body to a Walker. The Walker goes depth first through the part tree, storing content under
 * fetch id and Content-ID, listing attachments and picking the best plain and HTML bodies.
 * Everything is copied out of the GMime objects, because these are released when parse() returns.
 * After that the block is const and shared between copies of the message.
 */
#include "app/utils/mime_message.h"

#include <mutex>

#include <QHash>

// GLib names a struct member after Qt's "signals" keyword.
#undef signals
#include <gmime/gmime.h>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

// Filled by parse() and Walker, and constant once a MimeMessage holds it.
struct MimeMessage::Data {
  QByteArray source;
  QString subject;
  std::optional<MimeAddress> from;
  std::optional<QDateTime> date;
  std::optional<QString> plainText;
  std::optional<QString> htmlText;
  // Set only when the top-level body is itself a text part of whatever subtype, so a multipart
  // mail leaves it empty even if plainText is set.
  std::optional<QString> text;
  QList<MimeAttachment> attachments;
  // Filled for each leaf part and attached message the walk reaches, listed as an attachment or
  // not. Multiparts have no entry, so their ids are unknown to partContent().
  QHash<QString, QByteArray> contentByFetchId;
  // Keys carry no angle brackets. When two parts share a Content-ID, the later insert replaces the
  // earlier one.
  QHash<QString, QByteArray> contentById;
};

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Takes over the reference it is given, so wrap only objects this code owns, such as a new stream
// or the parsed message. Pointers from GMime getters are borrowed and stay raw; wrapping one would
// release it twice.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// Must run before other GMime calls. The once_flag makes concurrent first calls wait until
// initialisation is done.
void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

QString fromUtf8(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// Used both when storing a Content-ID and when looking one up, so "<img1>" and "img1" meet at the
// same key. A bracket on one side only is left in place.
QString stripAngles(QString id) {
  id = id.trimmed();
  if (id.startsWith(QLatin1Char('<')) && id.endsWith(QLatin1Char('>'))) id = id.mid(1, id.size() - 2);
  return id;
}

// The stream keeps ownership of its byte array, and the callers drop the stream on return, so the
// bytes are deep-copied here.
QByteArray streamBytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// The decoded content of a leaf part.
QByteArray partBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  // Writing through the data wrapper undoes the transfer encoding such as base64. The charset is
  // not converted, so text parts keep their original bytes here.
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return streamBytes(stream.get());
}

// An attached message, as it was sent.
QByteArray messagePartBytes(GMimeMessagePart* part) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (!message) return {};
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
  return streamBytes(stream.get());
}

// Lower-cased because the callers compare with lower-case literals: "Text/HTML" must match
// "text/html".
QString mimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return QStringLiteral("application/octet-stream");
  return (fromUtf8(g_mime_content_type_get_media_type(type)) + QLatin1Char('/') +
          fromUtf8(g_mime_content_type_get_media_subtype(type)))
      .toLower();
}

std::optional<QString> partName(GMimePart* part) {
  const char* name = g_mime_part_get_filename(part);  // disposition filename, else content-type name
  if (!name || !*name) return std::nullopt;
  return QString::fromUtf8(name);
}

bool isAttachmentDisposition(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  return d && g_mime_content_disposition_is_attachment(d);
}

class Walker {
 public:
  explicit Walker(MimeMessage::Data& data) : _d(data) {}

  // Recursive step. Multiparts only extend the path and recurse; leaves and attached messages
  // store content. inAlternative tells whether the direct parent is multipart/alternative, so it
  // is worked out anew at each level and not inherited from further up.
  void walk(GMimeObject* object, const QString& path, bool inAlternative) {
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const bool alternative = mimeType(object) == QLatin1String("multipart/alternative");
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) {
        // Positions are 1-based: the root's first child is "1", and the second child of that one
        // is "1.2".
        const QString child = path.isEmpty() ? QString::number(i + 1) : path + QLatin1Char('.') + QString::number(i + 1);
        walk(g_mime_multipart_get_part(multipart, i), child, alternative);
      }
      return;
    }
    // A mail whose root is a single part has an empty path and gets the id "1".
    const QString id = path.isEmpty() ? QStringLiteral("1") : path;
    if (GMIME_IS_MESSAGE_PART(object)) {
      // Never entered: the attached message is one attachment.
      const QByteArray bytes = messagePartBytes(GMIME_MESSAGE_PART(object));
      _d.contentByFetchId.insert(id, bytes);
      std::optional<QString> name;
      if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(object)) {
        if (const char* f = g_mime_content_disposition_get_parameter(d, "filename"); f && *f) name = QString::fromUtf8(f);
      }
      _d.attachments.append(MimeAttachment{id, name, mimeType(object)});
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    const QString type = mimeType(object);
    const std::optional<QString> name = partName(part);
    const bool attachment = isAttachmentDisposition(object);
    const QByteArray bytes = partBytes(part);
    _d.contentByFetchId.insert(id, bytes);
    // The same bytes are also filed by Content-ID, which is how HTML refers to its inline images.
    if (const char* cid = g_mime_object_get_content_id(object); cid && *cid) {
      _d.contentById.insert(stripAngles(QString::fromUtf8(cid)), bytes);
    }
    const bool isText = GMIME_IS_TEXT_PART(object);
    if (isText && !attachment && (type == QLatin1String("text/plain") || type == QLatin1String("text/html"))) {
      // Unlike the stored bytes, this text is converted from the part's charset to UTF-8. The
      // returned buffer belongs to the caller, hence the freeing wrapper.
      GString decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
      Candidate c{QString::fromUtf8(decoded.get()), inAlternative};
      auto& slot = type == QLatin1String("text/plain") ? _plain : _html;
      // The first candidate wins, except that one inside multipart/alternative replaces one
      // outside. With a plain note as part 1 and an alternative as part 2, the note is taken
      // first, then 2.1 replaces it, and a later plain part changes nothing.
      if (!slot || (c.inAlternative && !slot->inAlternative)) slot = c;
      return;
    }
    // An inline part that is not text counts as an attachment only if it has a name. A nameless
    // inline image is not listed but can still be fetched by either id.
    if (attachment || (!isText && name)) _d.attachments.append(MimeAttachment{id, name, type});
  }

  // Call once after the outermost walk(). The choice can change until the last part is seen, so
  // the bodies are handed over only here.
  void finish() {
    if (_plain) _d.plainText = _plain->text;
    if (_html) _d.htmlText = _html->text;
  }

 private:
  struct Candidate {
    QString text;
    bool inAlternative = false;
  };
  MimeMessage::Data& _d;
  std::optional<Candidate> _plain;
  std::optional<Candidate> _html;
};

[[noreturn]] void unparsable() { throw kdbx::FormatException("Unable to parse mail."); }

}  // namespace

// Backslashes become slashes first, so Windows paths are cut too: "C:\tmp\a.pdf" gives "a.pdf". A
// name of dots alone, such as "..", ends up empty and becomes "attachment".
QString MimeAttachment::safeFileName() const {
  QString base = name.value_or(QString());
  base.replace(QLatin1Char('\\'), QLatin1Char('/'));
  base = base.section(QLatin1Char('/'), -1).trimmed();
  while (base.startsWith(QLatin1Char('.'))) base.remove(0, 1);
  base.remove(QChar(0));
  return base.isEmpty() ? QStringLiteral("attachment") : base;
}

MimeMessage MimeMessage::parse(const QByteArray& source) {
  initGMime();
  // Input of nothing but whitespace is refused here, before any parser object exists.
  if (source.trimmed().isEmpty()) unparsable();
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(source.constData(), static_cast<size_t>(source.size())));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // The options are no GObject, so GPtr cannot hold them. They are freed by hand before both
  // throws below and again at the end; a new early exit has to do the same.
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  // Charsets tried in this order for 8-bit text that declares none. UTF-8 comes first because it
  // fails on most text in other encodings, while windows-1252 accepts nearly anything. The nullptr
  // ends the list.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  if (!message) {
    g_mime_parser_options_free(options);
    unparsable();
  }
  // Text without any header line is no mail.
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  if (!headers || g_mime_header_list_get_count(headers) == 0) {
    g_mime_parser_options_free(options);
    unparsable();
  }

  auto data = std::make_shared<Data>();
  data->source = source;
  data->subject = fromUtf8(g_mime_message_get_subject(message.get()));
  if (InternetAddressList* from = g_mime_message_get_from(message.get())) {
    // Stops at the first usable sender. A group stands for its first member; an empty group is
    // passed over and the loop goes on to the next address.
    for (int i = 0; i < internet_address_list_length(from) && !data->from; ++i) {
      InternetAddress* address = internet_address_list_get_address(from, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        data->from = MimeAddress{fromUtf8(internet_address_get_name(address)),
                                 fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))};
      } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
        InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
        if (members && internet_address_list_length(members) > 0) {
          InternetAddress* first = internet_address_list_get_address(members, 0);
          if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
            data->from = MimeAddress{fromUtf8(internet_address_get_name(first)),
                                     fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first)))};
          }
        }
      }
    }
  }
  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    const qint64 seconds = g_date_time_to_unix(date);
    // GLib gives the offset in microseconds and Qt wants seconds, so "+0200" becomes 7200. The
    // sender's own offset is thus kept in the result.
    const int offset = int(g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND);
    data->date = QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, offset);
  }
  if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) {
    if (GMIME_IS_TEXT_PART(body)) {
      GString decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(body)));
      data->text = QString::fromUtf8(decoded.get());
    }
    Walker walker(*data);
    // The empty path marks the root, whose children are then numbered from "1".
    walker.walk(body, QString(), false);
    walker.finish();
  }
  g_mime_parser_options_free(options);
  return MimeMessage(std::move(data));
}

const QByteArray& MimeMessage::source() const { return _d->source; }
QString MimeMessage::subject() const { return _d->subject; }
std::optional<MimeAddress> MimeMessage::from() const { return _d->from; }
std::optional<QDateTime> MimeMessage::date() const { return _d->date; }
std::optional<QString> MimeMessage::plainText() const { return _d->plainText; }
std::optional<QString> MimeMessage::htmlText() const { return _d->htmlText; }
std::optional<QString> MimeMessage::text() const { return _d->text; }
const QList<MimeAttachment>& MimeMessage::attachments() const { return _d->attachments; }

// A known part without content gives an empty array; only an unknown id gives none.
std::optional<QByteArray> MimeMessage::partContent(const QString& fetchId) const {
  const auto it = _d->contentByFetchId.constFind(fetchId);
  if (it == _d->contentByFetchId.constEnd()) return std::nullopt;
  return *it;
}

std::optional<QByteArray> MimeMessage::inlineImage(const QString& contentId) const {
  const auto it = _d->contentById.constFind(stripAngles(contentId));
  if (it == _d->contentById.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace zentrel
