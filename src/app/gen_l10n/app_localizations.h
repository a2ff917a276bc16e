// The message catalog: one AppLocalizations object per locale, answering
// every message key of app_localizations_keys.h with the text of its locale
// (or of its fallback), plus locale parsing, matching and the delegate the
// root view hands the catalog out with.
#pragma once

#include "app/gen_l10n/app_localizations_keys.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <stdexcept>

class QObject;

namespace zentrel {

// A locale as the catalog sees it: a language code and an optional country
// code ("pt" / "BR"). Script codes and further subtags are not kept.
struct AppLocale {
    QString languageCode;
    QString countryCode;  // empty: none

    AppLocale() = default;
    AppLocale(QString language, QString country = {});

    // Parses "de", "pt_BR", "de_AT_x", "zh-Hant-TW", "iw_IL": the first
    // segment is the language; the next segment of two letters or three
    // digits is the country (a four-letter script segment is skipped). Separators are
    // "_" and "-". Deprecated codes are replaced ("iw" -> "he", "in" -> "id",
    // "ji" -> "yi", "DD" -> "DE", ...). Returns nullopt for an empty text.
    // Nothing is validated against the supported list.
    static std::optional<AppLocale> parse(const QString& text);

    // "pt_BR", or just "de" without a country.
    QString toString() const;

    bool operator==(const AppLocale& other) const = default;
};

// The parse used for AppData.localeOverride: split at every "_", the first
// segment is the language, the second (if any) the country, further ones are
// ignored. No validation and no deprecated-code mapping beyond AppLocale's.
std::optional<AppLocale> parseLocaleOverride(const std::optional<QString>& localeOverride);

// The system's preferred locales, most preferred first (parsed by hand from
// QLocale::system().uiLanguages(), so no likely country is filled in).
QList<AppLocale> systemPreferredLocales();

// Raised by lookupAppLocalizations for a language no catalog exists for.
class UnsupportedLocaleError : public std::invalid_argument {
public:
    explicit UnsupportedLocaleError(const AppLocale& locale);
};

// Raised by AppLocalizations::of when no catalog is installed above the
// given context (a programming error).
class LocalizationsNotInstalledError : public std::logic_error {
public:
    LocalizationsNotInstalledError();
};

// Raised while loading a catalog whose locale file is missing, unreadable or
// holds an unknown key or a pattern that does not parse.
class CatalogDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every message key, in the order of the list.
enum class MessageKey : int {
#define ZENTREL_L10N_ENUM_F(key) key,
#define ZENTREL_L10N_ENUM_P1(key, ...) key,
    ZENTREL_L10N_MESSAGES(ZENTREL_L10N_ENUM_F, ZENTREL_L10N_ENUM_P1, ZENTREL_L10N_ENUM_P1,
                          ZENTREL_L10N_ENUM_P1)
#undef ZENTREL_L10N_ENUM_F
#undef ZENTREL_L10N_ENUM_P1
};

inline constexpr int kMessageCount = 0
#define ZENTREL_L10N_COUNT_F(key) +1
#define ZENTREL_L10N_COUNT_P1(key, ...) +1
    ZENTREL_L10N_MESSAGES(ZENTREL_L10N_COUNT_F, ZENTREL_L10N_COUNT_P1, ZENTREL_L10N_COUNT_P1,
                          ZENTREL_L10N_COUNT_P1);
#undef ZENTREL_L10N_COUNT_F
#undef ZENTREL_L10N_COUNT_P1

// The key as written in the locale files ("unlock").
QString messageKeyName(MessageKey key);
// True for the messages with parameters.
bool messageHasParameters(MessageKey key);

class AppLocalizationsDelegate;

// The catalog of one locale. Immutable once created; used on the UI thread.
//
// Screens take it with AppLocalizations::of(this) and read
//   l10n.unlock()                        fixed texts (returned as they stand)
//   l10n.loadFrom(providerName)          messages with parameters
//   l10n.savedFiles(count, names)        the plural message
class AppLocalizations {
public:
    virtual ~AppLocalizations();
    AppLocalizations(const AppLocalizations&) = delete;
    AppLocalizations& operator=(const AppLocalizations&) = delete;

    // The catalog installed for the given place of the object tree (the
    // nearest LocalizationsHost among the context and its ancestors, then
    // the application object). Throws LocalizationsNotInstalledError when
    // there is none.
    static const AppLocalizations& of(const QObject* context);

    // The one delegate of the application.
    static const AppLocalizationsDelegate& delegate();

    // en, ar, de, es, et, fi, fr, he, id, it, lt, nl, pa, pl, pt, pt_BR, ru,
    // si, sk, tr, uk, zh, zh_TW.
    static const QList<AppLocale>& supportedLocales();

    // "en", "de", ..., "pt_BR", "zh_TW".
    const QString& localeName() const { return m_localeName; }

#define ZENTREL_L10N_ARG_Text const QString&
#define ZENTREL_L10N_ARG_Any const QString&
#define ZENTREL_L10N_ARG_Int qint64
#define ZENTREL_L10N_ARG_Count qint64
#define ZENTREL_L10N_DECL_F(key) \
    const QString& key() const { return fixedText(MessageKey::key); }
#define ZENTREL_L10N_DECL_P1(key, k1, n1) QString key(ZENTREL_L10N_ARG_##k1 n1) const;
#define ZENTREL_L10N_DECL_P2(key, k1, n1, k2, n2) \
    QString key(ZENTREL_L10N_ARG_##k1 n1, ZENTREL_L10N_ARG_##k2 n2) const;
#define ZENTREL_L10N_DECL_P3(key, k1, n1, k2, n2, k3, n3) \
    QString key(ZENTREL_L10N_ARG_##k1 n1, ZENTREL_L10N_ARG_##k2 n2, ZENTREL_L10N_ARG_##k3 n3) const;
    ZENTREL_L10N_MESSAGES(ZENTREL_L10N_DECL_F, ZENTREL_L10N_DECL_P1, ZENTREL_L10N_DECL_P2,
                          ZENTREL_L10N_DECL_P3)
#undef ZENTREL_L10N_DECL_F
#undef ZENTREL_L10N_DECL_P1
#undef ZENTREL_L10N_DECL_P2
#undef ZENTREL_L10N_DECL_P3

    // The raw text of a message in this catalog after fallback: the fixed
    // text, or the message pattern of a message with parameters.
    const QString& pattern(MessageKey key) const;
    // True when this locale (or, for pt_BR and zh_TW, the catalog it
    // extends) defines its own entry for the key; false where the English
    // text is taken.
    bool definesKey(MessageKey key) const;
    // The locale file chain of this catalog, own locale first ("pt_BR",
    // "pt", "en").
    const QStringList& sourceChain() const;

protected:
    // chain: the locale files to take texts from, most specific first;
    // "en" is always appended as the last fallback.
    AppLocalizations(QString localeName, QStringList chain);

private:
    struct Data;
    struct MessageArg;

    const QString& fixedText(MessageKey key) const;
    QString format(MessageKey key, const MessageArg* args, int count) const;

    QString m_localeName;
    std::shared_ptr<const Data> d;
};

#define ZENTREL_L10N_SIMPLE_CATALOG(Class, name) \
    class Class : public AppLocalizations {      \
    public:                                      \
        Class() : AppLocalizations(QStringLiteral(name), {QStringLiteral(name)}) {} \
    };

ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsEn, "en")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsAr, "ar")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsDe, "de")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsEs, "es")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsEt, "et")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsFi, "fi")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsFr, "fr")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsHe, "he")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsId, "id")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsIt, "it")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsLt, "lt")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsNl, "nl")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsPa, "pa")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsPl, "pl")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsRu, "ru")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsSi, "si")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsSk, "sk")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsTr, "tr")
ZENTREL_L10N_SIMPLE_CATALOG(AppLocalizationsUk, "uk")
#undef ZENTREL_L10N_SIMPLE_CATALOG

class AppLocalizationsPt : public AppLocalizations {
public:
    AppLocalizationsPt() : AppLocalizations(QStringLiteral("pt"), {QStringLiteral("pt")}) {}

protected:
    AppLocalizationsPt(QString localeName, QStringList chain)
        : AppLocalizations(std::move(localeName), std::move(chain)) {}
};

// Brazilian Portuguese: takes the Portuguese catalog's text for the keys it
// does not define.
class AppLocalizationsPtBr : public AppLocalizationsPt {
public:
    AppLocalizationsPtBr()
        : AppLocalizationsPt(QStringLiteral("pt_BR"), {QStringLiteral("pt_BR"), QStringLiteral("pt")}) {}
};

class AppLocalizationsZh : public AppLocalizations {
public:
    AppLocalizationsZh() : AppLocalizations(QStringLiteral("zh"), {QStringLiteral("zh")}) {}

protected:
    AppLocalizationsZh(QString localeName, QStringList chain)
        : AppLocalizations(std::move(localeName), std::move(chain)) {}
};

// Traditional Chinese: takes the Simplified Chinese catalog's text for the
// keys it does not define.
class AppLocalizationsZhTw : public AppLocalizationsZh {
public:
    AppLocalizationsZhTw()
        : AppLocalizationsZh(QStringLiteral("zh_TW"), {QStringLiteral("zh_TW"), QStringLiteral("zh")}) {}
};

// A new catalog of the class for the locale: pt_BR and zh_TW by language and
// country, every other catalog by language alone. Throws
// UnsupportedLocaleError for a language outside the 21 catalog languages.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale);

// Hands catalogs to the root view. Stateless; one instance serves all.
class AppLocalizationsDelegate {
public:
    constexpr AppLocalizationsDelegate() = default;

    // True when the locale's language is one of the 21 catalog languages.
    bool isSupported(const AppLocale& locale) const;
    // The catalog of the locale, complete when returned.
    std::shared_ptr<const AppLocalizations> load(const AppLocale& locale) const;
    // Always false: the same delegate never makes a new catalog for the
    // same locale.
    bool shouldReload(const AppLocalizationsDelegate& old) const;
};

// Matches the preferred locales (most preferred first) against the
// supported list: the first preferred locale whose language and country
// equal a supported entry wins; otherwise the first supported entry of the
// same language ("pt" before "pt_BR"), taken for the most preferred locale
// that has one, unless a later preferred locale of that same language
// matches exactly; when nothing matches, the first entry (English).
AppLocale resolveLocale(const QList<AppLocale>& preferred,
                        const QList<AppLocale>& supported = AppLocalizations::supportedLocales());

// The application locale: the parsed override when there is one, otherwise
// the preferred system locales, matched by resolveLocale.
AppLocale resolveApplicationLocale(const std::optional<QString>& localeOverride,
                                   const QList<AppLocale>& systemLocales);

}  // namespace zentrel
