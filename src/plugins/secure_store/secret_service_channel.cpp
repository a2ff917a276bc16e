/*
 * Answers the credential store channel by running libsecret's blocking calls on background tasks
 * and awaiting them from coroutines. Each worker returns a SecretOutcome instead of throwing, and
 * the coroutine that awaited it turns a failed outcome into a PlatformException. Two paths lead to
 * the same workers' store: invokeMethod carries entries as channel values, while readContent and
 * writeContent carry the text past them. Where libsecret is not compiled in, functions of the same
 * signatures report a failure, so the class itself needs no second version.
 */
#include "plugins/secure_store/secret_service_channel.h"

#include <cstring>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "plugins/secure_store/channel_secure_store.h"

#if defined(__linux__)
#define ZENTREL_HAVE_LIBSECRET 1
// libsecret's headers are C with GLib; keep them out of every other unit.
// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#endif

namespace zentrel {

namespace {

// The outcome of one blocking call, carried back from the worker.
struct SecretOutcome {
  ChannelValue answer;
  bool failed = false;
  QString errorMessage;
  QString errorDomain;
  int errorCode = 0;
};

// Runs on the awaiting side, after the worker has finished. A failure that carried no GError has
// an empty domain and code 0 in its details.
[[noreturn]] void throwOutcomeError(const SecretOutcome& outcome) {
  throw PlatformException(QStringLiteral("SecretServiceError"), outcome.errorMessage,
                          channelMap({{"message", toChannelText(outcome.errorMessage)},
                                      {"domain", toChannelText(outcome.errorDomain)},
                                      {"code", outcome.errorCode}}));
}

// The checks run in this order so that the key is looked up only in an object and read only when
// it holds a string. An empty string passes; null, a number or an absent key raises
// InvalidArguments.
QString requiredArgument(const ChannelValue& arguments, const char* key) {
  if (!arguments.is_object() || !arguments.contains(key) || !arguments[key].is_string()) {
    throw PlatformException(QStringLiteral("InvalidArguments"),
                            QStringLiteral("Missing text argument \"%1\"").arg(QLatin1String(key)));
  }
  return fromChannelText(arguments[key].get_ref<const std::string&>());
}

// Overwrites the buffer in a way the optimizer may not drop, although nothing reads the bytes
// afterwards. The array must be the sole owner of its data: data() detaches a shared QByteArray,
// and the zeros would then land in a fresh copy.
void wipe(QByteArray& bytes) {
  if (bytes.isEmpty()) return;
#if defined(ZENTREL_HAVE_LIBSECRET)
  explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
#else
  volatile char* p = bytes.data();
  for (qsizetype i = 0; i < bytes.size(); ++i) p[i] = 0;
#endif
}

#if defined(ZENTREL_HAVE_LIBSECRET)

// Entries are told apart by the single string attribute "name"; the null name ends the attribute
// list. With SECRET_SCHEMA_NONE the schema's own name takes part in matching too, so changing it
// would hide the entries already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zentrel.SecureStore",
      SECRET_SCHEMA_NONE,
      {
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of a non-null error. The texts are copied into QStrings first, because
// g_error_free releases the message.
void takeError(SecretOutcome& outcome, GError* error) {
  outcome.failed = true;
  outcome.errorMessage = QString::fromUtf8(error->message);
  outcome.errorDomain = QString::fromUtf8(g_quark_to_string(error->domain));
  outcome.errorCode = error->code;
  g_error_free(error);
}

// The content read, decoded on the worker: the only copy outside
// libsecret's secure memory, handed to the caller by moving.
struct ReadContent {
  std::optional<QString> content;
};

// Leaves three results apart: a failed outcome for an error, a filled `into.content` for a found
// entry, and an untouched, empty one for a missing entry. The outcome's answer stays unused, so
// the text never becomes a channel value.
SecretOutcome lookupContentBlocking(const QByteArray& name, ReadContent& into) {
  SecretOutcome outcome;
  GError* error = nullptr;
  // The attributes are a variadic list of name and value pairs; the last nullptr ends it.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "name", name.constData(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    takeError(outcome, error);
  } else if (secret) {
    into.content = QString::fromUtf8(secret, qsizetype(std::strlen(secret)));
    secret_password_free(secret);  // wipes
  }
  return outcome;
}

// The channel-value form of the lookup: a null answer means there is no such entry, whereas an
// entry with empty content answers an empty string.
SecretOutcome lookupBlocking(const QByteArray& name) {
  SecretOutcome outcome;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "name", name.constData(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    takeError(outcome, error);
  } else if (!secret) {
    outcome.answer = nullptr;
  } else {
    outcome.answer = std::string(secret);
    secret_password_free(secret);  // wipes
  }
  return outcome;
}

// Takes the content by value so that it owns the buffer it wipes; callers have to move theirs in,
// or a second copy would stay behind. Success leaves the answer at its default.
SecretOutcome storeBlocking(const QByteArray& name, QByteArray content) {
  SecretOutcome outcome;
  GError* error = nullptr;
  // The label is only what a keyring viewer displays, for example "Zentrel devQuickUnlock";
  // lookups go by the "name" attribute.
  const QByteArray label = QByteArrayLiteral("Zentrel ") + name;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                 content.constData(), nullptr, &error, "name", name.constData(),
                                                 nullptr);
  // Wiped before the result is examined, so the failure paths are covered as well.
  wipe(content);
  if (error) {
    takeError(outcome, error);
  } else if (!ok) {
    outcome.failed = true;
    outcome.errorMessage = QStringLiteral("The secret could not be stored");
  }
  return outcome;
}

// libsecret returns FALSE both for an error and for no match, so the error is checked first; only
// then does FALSE mean that the entry was missing.
SecretOutcome clearBlocking(const QByteArray& name) {
  SecretOutcome outcome;
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "name", name.constData(), nullptr);
  if (error) {
    takeError(outcome, error);
  } else {
    outcome.answer = removed != FALSE;
  }
  return outcome;
}

#else

struct ReadContent {
  std::optional<QString> content;
};

// Shared by the four calls below. The failure travels as an ordinary outcome and surfaces as a
// PlatformException once awaited.
SecretOutcome unavailable() {
  SecretOutcome outcome;
  outcome.failed = true;
  outcome.errorMessage = QStringLiteral("The Secret Service is not available on this system");
  return outcome;
}
SecretOutcome lookupBlocking(const QByteArray&) { return unavailable(); }
SecretOutcome storeBlocking(const QByteArray&, QByteArray) { return unavailable(); }
SecretOutcome clearBlocking(const QByteArray&) { return unavailable(); }
SecretOutcome lookupContentBlocking(const QByteArray&, ReadContent&) { return unavailable(); }

#endif

}  // namespace

QString SecretServiceChannel::name() const { return QLatin1String(kSecureStoreChannelName); }

namespace {

// Starts one blocking libsecret call on a background task.
QFuture<SecretOutcome> startSecretCall(const QString& method, const ChannelValue& arguments,
                                       const QString& channelName) {
  // Read before the method is examined, so a call without a text "name" raises InvalidArguments
  // even when the method is unknown. Both exceptions arise on the calling thread, before a task is
  // started.
  const QByteArray name = requiredArgument(arguments, "name").toUtf8();
  if (method == QLatin1String("read")) return QtConcurrent::run([name]() { return lookupBlocking(name); });
  if (method == QLatin1String("delete")) return QtConcurrent::run([name]() { return clearBlocking(name); });
  if (method == QLatin1String("write")) {
    QByteArray content = requiredArgument(arguments, "content").toUtf8();
    // The only copy of the UTF-8 content moves to the worker, which wipes it.
    return QtConcurrent::run(
        [name, content = std::move(content)]() mutable { return storeBlocking(name, std::move(content)); });
  }
  throw MissingPluginException(method, channelName);
}

}  // namespace

// The first two methods are answered without touching the service or looking at the arguments. The
// rest suspend here until the worker's outcome arrives.
QCoro::Task<ChannelValue> SecretServiceChannel::invokeMethod(QString method, ChannelValue arguments) {
  if (method == QLatin1String("init")) co_return ChannelValue(false);
  if (method == QLatin1String("canAuthenticate")) co_return ChannelValue("ErrorHwUnavailable");
  // Named, not a temporary of the co_await expression: the compiler in use
  // destroys such temporaries twice.
  QFuture<SecretOutcome> call = startSecretCall(method, arguments, name());
  SecretOutcome outcome = co_await call;
  if (outcome.failed) throwOutcomeError(outcome);
  co_return outcome.answer;
}

QCoro::Task<std::optional<QString>> SecretServiceChannel::readContent(QString entry) {
  const QByteArray key = entry.toUtf8();
  // Shared between the coroutine and the worker, so the worker's target stays alive even if the
  // coroutine is destroyed first. The coroutine touches it only after the await, when the worker
  // is done writing.
  auto into = std::make_shared<ReadContent>();
  QFuture<SecretOutcome> call = QtConcurrent::run([key, into]() { return lookupContentBlocking(key, *into); });
  const SecretOutcome outcome = co_await call;
  if (outcome.failed) throwOutcomeError(outcome);
  std::optional<QString> content = std::move(into->content);
  // Moving out of an optional leaves it engaged with a moved-from string; reset empties it.
  into->content.reset();
  co_return content;
}

QCoro::Task<void> SecretServiceChannel::writeContent(QString entry, QString content) {
  const QByteArray key = entry.toUtf8();
  // Encoded into a buffer of its final size; the worker overwrites it.
  QByteArray utf8 = content.toUtf8();
  // The lambda is mutable because captures are const otherwise, and std::move on a const
  // QByteArray would copy it, leaving a shared buffer that wipe could not clear.
  QFuture<SecretOutcome> call = QtConcurrent::run(
      [key, utf8 = std::move(utf8)]() mutable { return storeBlocking(key, std::move(utf8)); });
  const SecretOutcome outcome = co_await call;
  if (outcome.failed) throwOutcomeError(outcome);
}

std::shared_ptr<MethodChannel> platformSecureStoreChannel() {
#if defined(ZENTREL_HAVE_LIBSECRET)
  return std::make_shared<SecretServiceChannel>();
#else
  return std::make_shared<UnavailableMethodChannel>(QLatin1String(kSecureStoreChannelName));
#endif
}

}  // namespace zentrel
