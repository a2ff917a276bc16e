#pragma once

// The typed client of the mailbox service: one method per operation of the
// service, each building one request, sending it through the RequestSender
// and reading the answer into its response type.
//
// Only status 200 is an answer; any other status fails with the state error
// "Unexpected response from server <status>" (UnexpectedResponseException)
// without reading the body. An answer body that is no JSON, or none that can
// be read (a number past what a double holds, nesting past 64 levels), fails
// with JsonAnswerException (a format error), JSON that is no object with a
// type error, and the record readers fail as described with the records; both
// of these last come as UnreadableRecordError of the reader's kind.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/wire_records.h"

namespace zentrel_cloud {

// The security schemes of the service: one, bearer authentication.
enum class SecuritySchemes { authToken };

// --- Errors -----------------------------------------------------------------

// Marks an error of the service's making: it answered, but not as the
// operation needs (a status other than 200, a record that cannot be read).
// The program expects these and tells them in words; the error keeps the
// kind it is of (a state error, a type error, ...), and this mark tells it
// apart from an error of the same kind that a fault of the program raised.
class ServiceAnswerError {
 public:
  virtual ~ServiceAnswerError() = default;
};

// An answer with a status other than 200: "Unexpected response from server
// <status>".
class UnexpectedResponseException : public kdbx::StateError, public ServiceAnswerError {
 public:
  explicit UnexpectedResponseException(int status)
      : kdbx::StateError(QStringLiteral("Unexpected response from server %1").arg(status)), _status(status) {}
  int status() const { return _status; }

 private:
  int _status;
};

// A JSON answer whose record cannot be read (no object, a member missing or
// of the wrong type, a value that is none of the allowed ones), raised in
// the kind the record's reader raised (kdbx::TypeError, kdbx::ArgumentError,
// kdbx::FormatException, kdbx::RangeError) with its message.
template <typename Kind>
class UnreadableRecordError : public Kind, public ServiceAnswerError {
 public:
  using Kind::Kind;
};

// Whether the error is the service's or the way to it: no whole answer
// (HttpClientException: no connection, no answer in time, an answer past its
// ceiling), an answer that is no JSON one can read (JsonAnswerException), or
// a ServiceAnswerError. Anything else (a base URI that is not set, a stored
// token that cannot be read, ...) is not.
bool isServiceFailure(std::exception_ptr error);

// --- Responses --------------------------------------------------------------

// A status-200 answer carrying a JSON record. `Derived` names the type.
template <typename Derived, typename Body>
class JsonResponse {
 public:
  static Derived response200(Body body) {
    Derived r;
    r._status = 200;
    r._bodyJson = body.toJson();
    r._body = std::move(body);
    return r;
  }

  int status() const { return _status; }
  const Body& body() const { return *_body; }
  const Json& bodyJson() const { return _bodyJson; }
  QString contentType() const { return QStringLiteral("application/json"); }

  // The record of a status-200 answer; anything else is a state error.
  Body requireSuccess() const {
    if (_status != 200 || !_body) {
      throw kdbx::StateError(QStringLiteral("Expected success response, but got ") + toString());
    }
    return *_body;
  }

  // "<type>{status: 200, body: ..., bodyJson: ..., contentType: application/json}"
  QString toString() const {
    const QString body = _body ? _body->toString() : QStringLiteral("null");
    return QLatin1String(Derived::kTypeName) + QStringLiteral("{status: %1, body: %2, bodyJson: %2, contentType: %3}")
                                                   .arg(_status)
                                                   .arg(body, contentType());
  }

 private:
  int _status = 0;
  std::optional<Body> _body;
  Json _bodyJson;
};

// A status-200 answer without a body.
template <typename Derived>
class EmptyResponse {
 public:
  static Derived response200() {
    Derived r;
    r._status = 200;
    return r;
  }
  int status() const { return _status; }
  std::optional<QString> contentType() const { return std::nullopt; }
  void requireSuccess() const {
    if (_status != 200) {
      throw kdbx::StateError(QStringLiteral("Expected success response, but got ") + toString());
    }
  }
  QString toString() const {
    return QLatin1String(Derived::kTypeName) + QStringLiteral("{status: %1, contentType: null}").arg(_status);
  }

 private:
  int _status = 0;
};

#define ZENTREL_CLOUD_JSON_RESPONSE(Name, Body)                  \
  class Name : public JsonResponse<Name, Body> {                 \
   public:                                                       \
    static constexpr const char* kTypeName = "_" #Name "200";    \
  };
#define ZENTREL_CLOUD_EMPTY_RESPONSE(Name)                       \
  class Name : public EmptyResponse<Name> {                      \
   public:                                                       \
    static constexpr const char* kTypeName = "_" #Name "200";    \
  };

ZENTREL_CLOUD_JSON_RESPONSE(StatusGetResponse, StatusGetResponseBody200)
ZENTREL_CLOUD_JSON_RESPONSE(EmailStatusGetResponse, EmailStatusGetResponseBody200)
ZENTREL_CLOUD_JSON_RESPONSE(UserRegisterPostResponse, RegisterResponse)
ZENTREL_CLOUD_JSON_RESPONSE(MailboxGetResponse, MailboxGetResponseBody200)
ZENTREL_CLOUD_JSON_RESPONSE(MailboxCreatePostResponse, MailboxCreatePostResponseBody200)
ZENTREL_CLOUD_JSON_RESPONSE(MailboxListGetResponse, MailboxListGetResponseBody200)
ZENTREL_CLOUD_EMPTY_RESPONSE(MailboxUpdateResponse)
ZENTREL_CLOUD_EMPTY_RESPONSE(MailboxMessageDeleteResponse)
ZENTREL_CLOUD_EMPTY_RESPONSE(MailboxMessageForwardResponse)
ZENTREL_CLOUD_EMPTY_RESPONSE(MailboxMessageMarkReadResponse)

#undef ZENTREL_CLOUD_JSON_RESPONSE
#undef ZENTREL_CLOUD_EMPTY_RESPONSE

// The raw MIME source of one mail, kept as the octets received.
class MailboxMessageGetResponse {
 public:
  static constexpr const char* kTypeName = "_MailboxMessageGetResponse200";
  // `contentTypeHeader` is the answer's content-type header, for the charset.
  static MailboxMessageGetResponse response200(QByteArray body, QByteArray contentTypeHeader = {});

  int status() const { return _status; }
  const QByteArray& body() const { return _body; }
  // The body decoded by the charset parameter of the answer, else ISO-8859-1.
  QString text() const;
  QString contentType() const { return QStringLiteral("text/plain"); }
  QByteArray requireSuccess() const;
  // The body is a mail: the text form gives its size only.
  QString toString() const;

 private:
  int _status = 0;
  QByteArray _body;
  QByteArray _contentTypeHeader;
};

// Awaits a pending response and returns what its requireSuccess() returns.
template <typename R>
auto requireSuccess(QCoro::Task<R> pending) -> QCoro::Task<decltype(std::declval<const R&>().requireSuccess())> {
  const R response = co_await std::move(pending);
  if constexpr (std::is_void_v<decltype(response.requireSuccess())>) {
    response.requireSuccess();
  } else {
    co_return response.requireSuccess();
  }
}

// --- Client -----------------------------------------------------------------

class ZentrelCloudClient {
 public:
  virtual ~ZentrelCloudClient() = default;

  // The one implementation. `sender` is not owned and must outlive the client.
  static std::unique_ptr<ZentrelCloudClient> create(QUrl baseUri, RequestSender* sender);

  // Sets (or, with none, removes) the data of a security scheme: for
  // authToken the bearer token. Read when each request is built.
  virtual void setSecuritySchemeData(SecuritySchemes scheme, std::optional<QString> data) = 0;

  virtual QCoro::Task<StatusGetResponse> statusGet() = 0;
  virtual QCoro::Task<EmailStatusGetResponse> emailStatusGet() = 0;
  virtual QCoro::Task<UserRegisterPostResponse> userRegisterPost(RegisterRequest body) = 0;
  virtual QCoro::Task<MailboxGetResponse> mailboxGet() = 0;
  virtual QCoro::Task<MailboxCreatePostResponse> mailboxCreatePost(MailboxCreatePostSchema body) = 0;
  virtual QCoro::Task<MailboxUpdateResponse> mailboxUpdate(MailboxUpdateSchema body, QString mailboxAddress) = 0;
  virtual QCoro::Task<MailboxListGetResponse> mailboxListGet(std::optional<QString> pageToken = std::nullopt,
                                                             std::optional<QString> sinceToken = std::nullopt) = 0;
  virtual QCoro::Task<MailboxMessageGetResponse> mailboxMessageGet(QString messageId) = 0;
  virtual QCoro::Task<MailboxMessageDeleteResponse> mailboxMessageDelete(QString messageId) = 0;
  virtual QCoro::Task<MailboxMessageForwardResponse> mailboxMessageForward(MailboxMessageForwardSchema body,
                                                                          QString messageId) = 0;
  virtual QCoro::Task<MailboxMessageMarkReadResponse> mailboxMessageMarkRead(QString messageId) = 0;
};

}  // namespace zentrel_cloud
