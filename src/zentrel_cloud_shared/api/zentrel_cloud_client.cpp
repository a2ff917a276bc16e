/*
 * Implements the mailbox service's operations over a RequestSender. Each operation builds its
 * path, query and body and passes them to the private send, which checks the base address, adds
 * the headers and throws for a status other than 200. JSON answers then go through readRecord into
 * a typed record, while a message's content is handed on as raw octets with its content type.
 * Errors caused by an unreadable answer are marked on the way, so that isServiceFailure can later
 * tell them from other errors.
 */
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"

#include <QHostAddress>
#include <QStringDecoder>

#include "zentrel_cloud_shared/json_answer.h"
#include "base/form_encoding.h"
#include "base/logging.h"

namespace zentrel_cloud {
namespace {

const zentrel::Logger kLog("zentrel_cloud_client");

// The charset parameter of a content-type header, empty when none.
QByteArray charsetOf(const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  // Starts at 1 because part 0 is the media type. From text/plain; Charset="utf-8" this returns
  // utf-8: the name is compared without regard to case and the quotes are removed.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    const qsizetype eq = param.indexOf('=');
    if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray value = param.mid(eq + 1).trimmed();
    // The length test keeps a lone quotation mark from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
    return value;
  }
  return {};
}

// Decodes by the charset parameter when it names a known set, else by `fallback`.
QString decodeBody(const QByteArray& body, const QByteArray& contentType, QStringConverter::Encoding fallback) {
  const QByteArray charset = charsetOf(contentType);
  if (!charset.isEmpty()) {
    QStringDecoder decoder(charset.constData());
    // An unknown charset name gives an invalid decoder, and the fallback below is used instead of
    // failing.
    if (decoder.isValid()) return decoder.decode(body);
  }
  QStringDecoder decoder(fallback);
  return decoder.decode(body);
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

// Reads a JSON object from a status-200 answer. Text that is no JSON (or
// none this program can read) is a JsonAnswerException, a format error.
Json readJsonObject(const HttpAnswer& answer) {
  // The text is decoded first and then turned into UTF-8 for the parser, so an answer in another
  // declared charset can be read as well.
  const std::string text = decodeBody(answer.body, answer.contentType, QStringConverter::Utf8).toStdString();
  Json json = zentrel::parseJsonAnswer<Json>(text, QStringLiteral("The answer"), kLog);
  // Valid JSON can still be an array or a plain value, which no record can be read from.
  if (!json.is_object()) {
    throw UnreadableRecordError<kdbx::TypeError>(QStringLiteral("The answer is no JSON object: ") +
                                                 QString::fromStdString(std::string(json.type_name())));
  }
  return json;
}

// The record of a status-200 answer. What its reader refuses is the
// service's doing: the same error, marked as such.
template <typename Body>
Body readRecord(const HttpAnswer& answer) {
  const Json json = readJsonObject(answer);
  try {
    return Body::fromJson(json);
  } catch (const ServiceAnswerError&) {
    // An error that already carries the mark passes unchanged; this handler comes first so that
    // the ones below do not wrap it again.
    throw;
  } catch (const kdbx::TypeError& e) {
    // Each handler keeps the error's kind as the template argument and its message as it is.
    throw UnreadableRecordError<kdbx::TypeError>(e.message());
  } catch (const kdbx::ArgumentError& e) {
    throw UnreadableRecordError<kdbx::ArgumentError>(e.message());
  } catch (const kdbx::FormatException& e) {
    throw UnreadableRecordError<kdbx::FormatException>(e.message());
  } catch (const kdbx::RangeError& e) {
    throw UnreadableRecordError<kdbx::RangeError>(e.message());
  }
}

class ZentrelCloudClientImpl final : public ZentrelCloudClient {
 public:
  // The sender is borrowed, not owned: it must outlive this client.
  ZentrelCloudClientImpl(QUrl baseUri, RequestSender* sender) : _baseUri(std::move(baseUri)), _sender(sender) {}

  // Storing replaces an earlier value and no data removes it. Requests already sent are not
  // affected, since send copies the token into their headers.
  void setSecuritySchemeData(SecuritySchemes scheme, std::optional<QString> data) override {
    if (data) {
      _schemeData.insert(scheme, *data);
    } else {
      _schemeData.remove(scheme);
    }
  }

  QCoro::Task<StatusGetResponse> statusGet() override {
    // The last argument asks for the bearer token; the empty braces mean no query.
    auto sending = send("GET", QStringLiteral("/status"), {}, std::nullopt, true);
    const HttpAnswer answer = co_await sending;
    co_return StatusGetResponse::response200(readRecord<StatusGetResponseBody200>(answer));
  }

  QCoro::Task<EmailStatusGetResponse> emailStatusGet() override {
    auto sending = send("GET", QStringLiteral("/email/status"), {}, std::nullopt, true);
    const HttpAnswer answer = co_await sending;
    co_return EmailStatusGetResponse::response200(readRecord<EmailStatusGetResponseBody200>(answer));
  }

  QCoro::Task<UserRegisterPostResponse> userRegisterPost(RegisterRequest body) override {
    // The one operation sent without a token. The token in its answer is not stored here: the
    // caller passes it to setSecuritySchemeData for the later requests.
    auto sending = send("POST", QStringLiteral("/user/register"), {}, body.toJson(), false);
    const HttpAnswer answer = co_await sending;
    co_return UserRegisterPostResponse::response200(readRecord<RegisterResponse>(answer));
  }

  QCoro::Task<MailboxGetResponse> mailboxGet() override {
    auto sending = send("GET", QStringLiteral("/mailbox"), {}, std::nullopt, true);
    const HttpAnswer answer = co_await sending;
    co_return MailboxGetResponse::response200(readRecord<MailboxGetResponseBody200>(answer));
  }

  QCoro::Task<MailboxCreatePostResponse> mailboxCreatePost(MailboxCreatePostSchema body) override {
    auto sending = send("POST", QStringLiteral("/mailbox/create"), {}, body.toJson(), true);
    const HttpAnswer answer = co_await sending;
    co_return MailboxCreatePostResponse::response200(
        readRecord<MailboxCreatePostResponseBody200>(answer));
  }

  QCoro::Task<MailboxUpdateResponse> mailboxUpdate(MailboxUpdateSchema body, QString mailboxAddress) override {
    // The address is encoded as one path segment: a/b@c becomes a%2Fb%40c, so a slash in it cannot
    // lead to another path.
    auto sending = send("PUT", QStringLiteral("/mailbox/update/") + pathParam(mailboxAddress), {}, body.toJson(), true);
    // The body is not read; send throws for any status but 200, so getting past this line means
    // success.
    co_await sending;
    co_return MailboxUpdateResponse::response200();
  }

  QCoro::Task<MailboxListGetResponse> mailboxListGet(std::optional<QString> pageToken,
                                                     std::optional<QString> sinceToken) override {
    // Holds only the tokens that were given, each encoded so that an & or = in it does not split
    // the query. With neither, the joined text is empty and requestUrl adds no query.
    QStringList query;
    if (pageToken) query << QStringLiteral("page_token=") + zentrel::encodeQueryComponent(*pageToken);
    if (sinceToken) query << QStringLiteral("since_token=") + zentrel::encodeQueryComponent(*sinceToken);
    auto sending = send("GET", QStringLiteral("/mailbox/list"), query.join(QLatin1Char('&')), std::nullopt, true);
    const HttpAnswer answer = co_await sending;
    co_return MailboxListGetResponse::response200(readRecord<MailboxListGetResponseBody200>(answer));
  }

  QCoro::Task<MailboxMessageGetResponse> mailboxMessageGet(QString messageId) override {
    auto sending = send("GET", QStringLiteral("/mailbox/message/") + pathParam(messageId), {}, std::nullopt, true);
    const HttpAnswer answer = co_await sending;
    // The octets stay undecoded, and the header goes with them because text() needs its charset.
    co_return MailboxMessageGetResponse::response200(answer.body, answer.contentType);
  }

  QCoro::Task<MailboxMessageDeleteResponse> mailboxMessageDelete(QString messageId) override {
    auto sending = send("DELETE", QStringLiteral("/mailbox/message/") + pathParam(messageId), {}, std::nullopt, true);
    co_await sending;
    co_return MailboxMessageDeleteResponse::response200();
  }

  QCoro::Task<MailboxMessageForwardResponse> mailboxMessageForward(MailboxMessageForwardSchema body,
                                                                  QString messageId) override {
    auto sending = send("POST", QStringLiteral("/mailbox/message/") + pathParam(messageId) + QStringLiteral("/forward"),
                        {}, body.toJson(), true);
    co_await sending;
    co_return MailboxMessageForwardResponse::response200();
  }

  QCoro::Task<MailboxMessageMarkReadResponse> mailboxMessageMarkRead(QString messageId) override {
    auto sending = send("PUT", QStringLiteral("/mailbox/message/") + pathParam(messageId) + QStringLiteral("/read"),
                        {}, std::nullopt, true);
    co_await sending;
    co_return MailboxMessageMarkReadResponse::response200();
  }

 private:
  // Every octet outside the unreserved characters is percent-encoded.
  static QString pathParam(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

  // The request URL: the operation's path (already encoded) under the base's path.
  QUrl requestUrl(const QString& path, const QString& query) const {
    // Taken in encoded form, to match the encoded operation path that is appended to it.
    QString basePath = _baseUri.path(QUrl::FullyEncoded);
    if (!basePath.endsWith(QLatin1Char('/'))) basePath += QLatin1Char('/');
    // Leading slashes are skipped because the base path now ends in one: /api and /mailbox/list
    // give /api/mailbox/list.
    qsizetype start = 0;
    while (start < path.size() && path[start] == QLatin1Char('/')) ++start;
    QUrl url = _baseUri;
    // Strict mode takes the text as already encoded, so the %2F made by pathParam stays an encoded
    // slash.
    url.setPath(basePath + path.mid(start), QUrl::StrictMode);
    // A null string removes the query altogether, also one that the base address had; an empty but
    // non-null one would leave a bare question mark.
    url.setQuery(query.isEmpty() ? QString() : query, QUrl::StrictMode);
    url.setFragment(QString());
    return url;
  }

  // A bearer token must not travel in clear: only https, or a loopback host.
  void requireSafeBase() const {
    if (_baseUri.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) return;
    if (_baseUri.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && isLoopbackHost(_baseUri.host())) {
      return;
    }
    // User name and password are removed from the address before it goes into the message.
    throw kdbx::ArgumentError(QStringLiteral("The mailbox service must be reached over https: ") +
                              _baseUri.toDisplayString(QUrl::RemoveUserInfo));
  }

  QCoro::Task<HttpAnswer> send(QByteArray method, QString path, QString query, std::optional<Json> body,
                               bool bearer) {
    // Comes before the token is read or anything is sent, and applies to requests without a token
    // too, such as the registration.
    requireSafeBase();
    const QUrl url = requestUrl(path, query);
    HttpHeaders headers;
    QByteArray payload;
    // Without a body there is neither a payload nor a content-type header.
    if (body) {
      payload = jsonToBytes(*body);
      headers.append({QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")});
    }
    if (bearer) {
      const auto it = _schemeData.constFind(SecuritySchemes::authToken);
      if (it != _schemeData.constEnd()) {
        headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + it->toUtf8()});
      } else {
        // A missing token is only logged. The request still goes out, and a refusal comes back as
        // a status other than 200.
        kLog.warning(QStringLiteral("No data for security scheme authToken; %1 %2 goes out without it")
                         .arg(QString::fromLatin1(method), url.path()));
      }
    }
    // Logs the path without the query, which can hold page tokens.
    kLog.fine(QStringLiteral("%1 %2").arg(QString::fromLatin1(method), url.path()));
    auto sending = _sender->send(method, url, headers, payload);
    HttpAnswer answer = co_await sending;
    // Only 200 counts as success. Other 2xx codes throw, and so do redirects, which the sender
    // returns without following.
    if (answer.status != 200) {
      throw UnexpectedResponseException(answer.status);
    }
    co_return answer;
  }

  QUrl _baseUri;
  RequestSender* _sender;
  // Read anew for each bearer request, so a changed token takes effect with the next one.
  QHash<SecuritySchemes, QString> _schemeData;
};

}  // namespace

// Rethrows the stored error to sort it by type. Failed connections, unreadable JSON and marked
// record errors count as the service's; a null pointer or another error, such as the
// UnexpectedResponseException of a 404, gives false unless its type is one of those caught.
bool isServiceFailure(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const HttpClientException&) {
    return true;
  } catch (const zentrel::JsonAnswerException&) {
    return true;
  } catch (const ServiceAnswerError&) {
    return true;
  } catch (...) {
  }
  return false;
}

MailboxMessageGetResponse MailboxMessageGetResponse::response200(QByteArray body, QByteArray contentTypeHeader) {
  MailboxMessageGetResponse r;
  r._status = 200;
  r._body = std::move(body);
  r._contentTypeHeader = std::move(contentTypeHeader);
  return r;
}

QString MailboxMessageGetResponse::text() const {
  // Falls back to Latin-1, not to UTF-8 as for JSON: it gives every octet a character, so a
  // message without a charset decodes without replacement characters.
  return decodeBody(_body, _contentTypeHeader, QStringConverter::Latin1);
}

QByteArray MailboxMessageGetResponse::requireSuccess() const {
  // Guards the body against use after another status; the error text comes from toString and so
  // leaves the content out.
  if (_status != 200) throw kdbx::StateError(QStringLiteral("Expected success response, but got ") + toString());
  return _body;
}

QString MailboxMessageGetResponse::toString() const {
  return QLatin1String(kTypeName) + QStringLiteral("{status: %1, body: <%2 octets>, contentType: %3}")
                                        .arg(_status)
                                        .arg(_body.size())
                                        .arg(contentType());
}

// Takes over the address but not the sender, which the caller keeps alive.
std::unique_ptr<ZentrelCloudClient> ZentrelCloudClient::create(QUrl baseUri, RequestSender* sender) {
  return std::make_unique<ZentrelCloudClientImpl>(std::move(baseUri), sender);
}

}  // namespace zentrel_cloud
