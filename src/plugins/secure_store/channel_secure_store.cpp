/*
 * Carries credential store operations over a method channel and translates native failures into
 * the exceptions that callers handle. Reads and writes prefer a channel that also implements
 * SecretContentChannel and otherwise send a map of arguments; deletion uses the map in either
 * case. These three pass their failures through rethrowTransformed(), while "init" and
 * "canAuthenticate" let channel errors out as they are. The AppArmor check builds on this
 * translation: it opens a probe entry, reads it and looks at the code of the resulting
 * AuthException.
 */
#include "plugins/secure_store/channel_secure_store.h"

#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("secure_store");
  return logger;
}

// The Linux probe entry; its name is never namespaced.
const char* const kAppArmorCheckEntry = "appArmorCheck";

// Codes other than these two, including new ones with the same prefix, become unknown, so the
// caller still gets an AuthException.
AuthExceptionCode authCodeFor(const QString& code) {
  if (code == QLatin1String("AuthError:UserCanceled")) return AuthExceptionCode::userCanceled;
  if (code == QLatin1String("AuthError:Timeout")) return AuthExceptionCode::timeout;
  return AuthExceptionCode::unknown;
}

// Details come from the native side in no guaranteed shape. When they are not a map or hold no
// text message, the answer is false and the error goes on to the next test.
bool isAppArmorRefusal(const ChannelValue& details) {
  if (!details.is_object()) return false;
  const auto it = details.find("message");
  if (it == details.end() || !it->is_string()) return false;
  const QString message = fromChannelText(it->get_ref<const std::string&>());
  return message.contains(QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) ||
         message.contains(QLatin1String("AppArmor"));
}

// No bus to talk to, or no Secret Service on it. The native side reports
// the GLib error domain: I/O errors are failures to reach the bus at all
// ("Cannot autolaunch D-Bus ...", "The given address is empty", a refused
// connection); a missing service answers ServiceUnknown or NameHasNoOwner.
bool isUnreachableStore(const ChannelValue& details) {
  if (!details.is_object()) return false;
  const auto domain = details.find("domain");
  // The domain alone decides, whatever the message says. Without this match the message is
  // searched for the two D-Bus error names.
  if (domain != details.end() && domain->is_string() && domain->get_ref<const std::string&>() == "g-io-error-quark") {
    return true;
  }
  const auto it = details.find("message");
  if (it == details.end() || !it->is_string()) return false;
  const QString message = fromChannelText(it->get_ref<const std::string&>());
  return message.contains(QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) ||
         message.contains(QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

}  // namespace

ChannelSecureStore::ChannelSecureStore(std::shared_ptr<MethodChannel> channel) : _channel(std::move(channel)) {}

void ChannelSecureStore::rethrowTransformed() {
  try {
    // Raises the exception being handled again to sort it by type. Anything other than a
    // PlatformException matches no handler here and leaves unchanged. With no exception in flight
    // this statement would terminate the program.
    throw;
  } catch (const PlatformException& e) {
    const QString stack = e.nativeStackTrace();
    // Logged before the translation, since the AuthException thrown below carries only a code, a
    // message and the stack, not the native details.
    log().warning(QStringLiteral("Error during plugin operation (details: ") + channelValueToString(e.details()) +
                      QLatin1Char(')'),
                  LogError{QStringLiteral("PlatformException"), e.toString(), stack});
    // The prefix of the code is tested before the details, so an authentication failure keeps its
    // meaning whatever text the details contain.
    if (e.code().startsWith(QLatin1String("AuthError:"))) {
      throw AuthException(authCodeFor(e.code()), e.message().value_or(QStringLiteral("Unknown error")), stack);
    }
    // Has to come before the test for an unreachable store: an error of the I/O domain whose
    // message mentions AppArmor would satisfy both, and is to be reported as a refusal.
    if (isAppArmorRefusal(e.details())) {
      log().fine(QStringLiteral("Got app armor error."));
      throw AuthException(AuthExceptionCode::linuxAppArmorDenied,
                          e.message().value_or(QStringLiteral("Unknown error")), stack);
    }
    if (isUnreachableStore(e.details())) throw SecureStoreUnavailableException(e);
    // Passes on the original PlatformException object, not a copy.
    throw;
  }
}

ChannelValue ChannelSecureStore::entryArguments(const QString& name, const AndroidPromptInfo& prompt,
                                                const std::optional<QString>& content) const {
  ChannelValue args = ChannelValue::object();
  args["name"] = toChannelText(name);
  // Present for writes only. An empty text is still sent, because the test is for an absent value
  // and not for an empty one.
  if (content) args["content"] = toChannelText(*content);
  if (ZentrelPlatform::isAndroid()) args["androidPromptInfo"] = prompt.toJson();
  return args;
}

QCoro::Task<ChannelValue> ChannelSecureStore::invokeTransformed(QString method, ChannelValue arguments) {
  try {
    co_return co_await _channel->invokeMethod(std::move(method), std::move(arguments));
  } catch (...) {
    // An ordinary function can do the translation because the exception is still being handled
    // here. It does not return, so the coroutine needs no co_return after it.
    rethrowTransformed();
  }
}

QCoro::Task<SecureStoreFile> ChannelSecureStore::getStorage(QString name,
                                                            std::optional<StorageFileInitOptions> options) {
  ChannelValue args = ChannelValue::object();
  args["name"] = toChannelText(name);
  // Without options from the caller, the default ones are sent in full.
  args["options"] = options.value_or(StorageFileInitOptions{}).toJson();
  args["forceInit"] = false;
  ChannelValue created;
  try {
    created = co_await _channel->invokeMethod(QStringLiteral("init"), std::move(args));
  } catch (...) {
    // Logged but not translated: the caller of getStorage() sees the channel's own exception, for
    // example a PlatformException or a MissingPluginException.
    log().warning(QStringLiteral("Error while initializing secure store."), channelLogError(std::current_exception()));
    throw;
  }
  // The answer to "init" is used for this log line only; a handle is returned whatever it says.
  log().finest(QStringLiteral("getting storage. was created: ") + channelValueToString(created));
  co_return SecureStoreFile(this, std::move(name), AndroidPromptInfo::defaultPrompt());
}

QCoro::Task<std::optional<QString>> ChannelSecureStore::read(QString name, AndroidPromptInfo prompt) {
  // When the channel can carry content itself, the secret stays out of any ChannelValue. The
  // prompt is not used on this path, but failures are translated the same way as on the other.
  if (auto* direct = dynamic_cast<SecretContentChannel*>(_channel.get())) {
    std::optional<QString> content;
    try {
      QCoro::Task<std::optional<QString>> reading = direct->readContent(std::move(name));
      content = co_await std::move(reading);
    } catch (...) {
      rethrowTransformed();
    }
    co_return content;
  }
  const ChannelValue answer = co_await invokeTransformed(QStringLiteral("read"), entryArguments(name, prompt));
  // Null means that there is no entry; an answer that is neither null nor text raises
  // PluginTypeError.
  co_return channelOptionalString(answer, "read");
}

QCoro::Task<void> ChannelSecureStore::write(QString name, QString content, AndroidPromptInfo prompt) {
  // The same choice as in read(). The content is moved into the call, so this coroutine makes no
  // further copy of it.
  if (auto* direct = dynamic_cast<SecretContentChannel*>(_channel.get())) {
    try {
      QCoro::Task<void> writing = direct->writeContent(std::move(name), std::move(content));
      co_await std::move(writing);
    } catch (...) {
      rethrowTransformed();
    }
    co_return;
  }
  co_await invokeTransformed(QStringLiteral("write"), entryArguments(name, prompt, content));
}

QCoro::Task<std::optional<bool>> ChannelSecureStore::remove(QString name, AndroidPromptInfo prompt) {
  const ChannelValue answer = co_await invokeTransformed(QStringLiteral("delete"), entryArguments(name, prompt));
  // Null stays apart from false, so the caller can tell an answer without a result from a negative
  // one.
  if (answer.is_null()) co_return std::nullopt;
  co_return channelBool(answer, "delete");
}

CanAuthenticateResponse canAuthenticateResponseFromAnswer(const ChannelValue& answer) {
  if (answer.is_string()) {
    const std::string& s = answer.get_ref<const std::string&>();
    if (s == "Success") return CanAuthenticateResponse::success;
    if (s == "ErrorHwUnavailable") return CanAuthenticateResponse::errorHwUnavailable;
    if (s == "ErrorNoBiometricEnrolled") return CanAuthenticateResponse::errorNoBiometricEnrolled;
    if (s == "ErrorNoHardware") return CanAuthenticateResponse::errorNoHardware;
    // "ErrorUnknown" means unsupported here and differs from "ErrorStatusUnknown" below, which has
    // a value of its own.
    if (s == "ErrorUnknown") return CanAuthenticateResponse::unsupported;
    if (s == "ErrorStatusUnknown") return CanAuthenticateResponse::statusUnknown;
  }
  // Reached both by texts that match none of the names and by answers that are not text, null
  // included.
  throw PluginStateError(QStringLiteral("Invalid response from native platform. {") + channelValueToString(answer) +
                         QLatin1Char('}'));
}

QCoro::Task<CanAuthenticateResponse> ChannelSecureStore::canAuthenticate() {
  // On other systems the answer is given without touching the channel, so a missing native side
  // raises nothing there.
  if (!ZentrelPlatform::isAndroid() && !ZentrelPlatform::isIOS() && !ZentrelPlatform::isMacOS() &&
      !ZentrelPlatform::isLinux()) {
    co_return CanAuthenticateResponse::unsupported;
  }
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("canAuthenticate"));
  co_return canAuthenticateResponseFromAnswer(answer);
}

// Gives true only for a read refused by AppArmor. A failure to open the probe entry comes before
// the try block and goes straight to the caller.
QCoro::Task<bool> ChannelSecureStore::linuxCheckAppArmorError() {
  if (!ZentrelPlatform::isLinux()) co_return false;
  const SecureStoreFile probe = co_await getStorage(
      QLatin1String(kAppArmorCheckEntry),
      StorageFileInitOptions{/*authenticationValidityDurationSeconds=*/10, /*authenticationRequired=*/false});
  log().finer(QStringLiteral("Checking app armor"));
  bool denied = false;
  try {
    // The content is ignored; what counts is whether the read fails and with which code. An entry
    // that does not exist reads as none and so counts as access granted.
    co_await probe.read();
    log().finer(QStringLiteral("Everything okay."));
  } catch (const AuthException& e) {
    // Another authentication failure says nothing about AppArmor, so it is logged and passed on
    // instead of being reported as false.
    if (e.code() != AuthExceptionCode::linuxAppArmorDenied) {
      log().warning(QStringLiteral("Unknown error while checking for app armor."),
                    channelLogError(std::current_exception()));
      throw;
    }
    denied = true;
  }
  co_return denied;
}

}  // namespace zentrel
