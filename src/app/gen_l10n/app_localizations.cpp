/*
 * Turns the embedded JSON locale files into message catalogs and picks the locale that suits a
 * user's languages. A catalog's constructor merges a chain of files, with English as the fallback,
 * then checks and compiles the patterns that take parameters, so a broken translation fails at
 * construction and not when it is shown. The message methods are generated from the catalog list;
 * they pack their arguments for format(), which chooses the plural form and lets ICU fill it in.
 * Separately, resolveLocale() matches an override or the system locales against the supported
 * ones, and lookupAppLocalizations() builds the catalog for such a locale.
 */
#include "app/gen_l10n/app_localizations.h"

#include "app/gen_l10n/catalog_data.h"
#include "app/utils/icu_text.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <unicode/locid.h>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <vector>

// The locale files are compiled into the static application library; its
// resource initialiser has to be referenced from outside any namespace.
static void initZentrelL10nResources()
{
    Q_INIT_RESOURCE(zentrel_l10n);
}

namespace zentrel {

namespace {

// One row of the message table. Only the first paramCount entries of params are set; the others
// are null and must not be read.
struct MessageEntry {
    const char* name;
    int paramCount;
    std::array<const char16_t*, 3> params;
};

// These macros turn one catalog list entry into a table row. #key gives the name used in the JSON
// files, and u"" #n1 joins an empty UTF-16 literal to the parameter name, so the name becomes
// UTF-16 too. The kinds (k1 to k3) are not needed here.
#define ZENTREL_L10N_ENTRY_F(key) MessageEntry{#key, 0, {nullptr, nullptr, nullptr}},
#define ZENTREL_L10N_ENTRY_P1(key, k1, n1) MessageEntry{#key, 1, {u"" #n1, nullptr, nullptr}},
#define ZENTREL_L10N_ENTRY_P2(key, k1, n1, k2, n2) MessageEntry{#key, 2, {u"" #n1, u"" #n2, nullptr}},
#define ZENTREL_L10N_ENTRY_P3(key, k1, n1, k2, n2, k3, n3) \
    MessageEntry{#key, 3, {u"" #n1, u"" #n2, u"" #n3}},
// Row i has to belong to the MessageKey with value i, because the key is cast to int to index this
// table as well as the per-catalog arrays.
constexpr std::array<MessageEntry, kMessageCount> kMessages = {
    ZENTREL_L10N_MESSAGES(ZENTREL_L10N_ENTRY_F, ZENTREL_L10N_ENTRY_P1, ZENTREL_L10N_ENTRY_P2,
                          ZENTREL_L10N_ENTRY_P3)};
#undef ZENTREL_L10N_ENTRY_F
#undef ZENTREL_L10N_ENTRY_P1
#undef ZENTREL_L10N_ENTRY_P2
#undef ZENTREL_L10N_ENTRY_P3

// Changing the number of messages stops the build here until this figure is changed as well.
static_assert(kMessageCount == 191, "the catalog has 191 messages");

// Maps a message name to its row; built on the first call and then shared. Locale files are
// checked against it for unknown keys.
const QHash<QString, int>& keyIndex()
{
    static const QHash<QString, int> index = [] {
        QHash<QString, int> result;
        for (int i = 0; i < kMessageCount; ++i)
            result.insert(QString::fromLatin1(kMessages[i].name), i);
        return result;
    }();
    return index;
}

// Replaces an old language code by its current one and returns other codes unchanged. The keys are
// lower case, so the AppLocale constructor lower-cases first; a system that reports Hebrew as "iw"
// then matches the supported "he".
QString mapDeprecatedLanguage(const QString& code)
{
    static const QHash<QString, QString> map = {
        {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return map.value(code, code);
}

// The same for regions, with upper-case keys: "BU" becomes "MM".
QString mapDeprecatedRegion(const QString& code)
{
    static const QHash<QString, QString> map = {
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    return map.value(code, code);
}

// False for an empty string, as is isAsciiDigits(). The explicit ranges keep out letters and
// digits of other scripts, which QChar's own tests would accept.
bool isAsciiAlpha(const QString& s)
{
    for (QChar c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    return !s.isEmpty();
}

bool isAsciiDigits(const QString& s)
{
    for (QChar c : s)
        if (!(c >= u'0' && c <= u'9'))
            return false;
    return !s.isEmpty();
}

// ---- message patterns -----------------------------------------------------

struct AnalysedPattern {
    // For a plural, info.pluralSelectors, info.formArguments and formPatterns run in parallel:
    // entry n of each describes the same form.
    l10n::PatternInfo info;
    // For a plural: one complete pattern per selector, the plural replaced by
    // that form's sub-message and "#" by the plural argument.
    std::vector<icu::UnicodeString> formPatterns;
};

// Keeps the order of first appearance; the linear search is fine for the few names in a message.
void addUnique(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list.append(value);
}

// Parses a pattern, collects its argument names and splits a top-level plural into one plain
// pattern per form. "You have {n, plural, =1{# item} other{# items}}." gives "You have {n} item."
// for =1 and "You have {n} items." for other. The errors thrown here are sentence endings such as
// "does not parse": the catalog constructor puts the message and file names in front of them.
AnalysedPattern analysePattern(const QString& pattern)
{
    const icu::UnicodeString text = toIcu(pattern);
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    icu::MessagePattern mp(text, &parseError, status);
    if (U_FAILURE(status)) {
        throw CatalogDataError(QStringLiteral("does not parse (%1 at offset %2)")
                                   .arg(QString::fromLatin1(u_errorName(status)))
                                   .arg(parseError.offset)
                                   .toStdString());
    }

    AnalysedPattern result;
    const int partCount = mp.countParts();
    // This pass covers nested parts too, so arguments inside plural forms are also collected.
    // Numbered arguments such as {0} are refused because format() binds values by name.
    for (int i = 0; i < partCount; ++i) {
        const auto& part = mp.getPart(i);
        if (part.getType() == UMSGPAT_PART_TYPE_ARG_NUMBER)
            throw CatalogDataError("uses a numbered argument");
        if (part.getType() == UMSGPAT_PART_TYPE_ARG_NAME)
            addUnique(result.info.arguments, fromIcu(mp.getSubstring(part)));
    }

    // Top-level arguments only; part 0 is the message start.
    for (int i = 1; i < partCount; ++i) {
        const auto& part = mp.getPart(i);
        if (part.getType() == UMSGPAT_PART_TYPE_MSG_LIMIT)
            break;
        if (part.getType() != UMSGPAT_PART_TYPE_ARG_START)
            continue;
        // The part index of this argument's closing brace. Continuing from it at the end of the
        // loop body skips everything nested inside the argument, which is why this loop sees
        // top-level arguments only.
        const int argLimit = mp.getLimitPartIndex(i);
        const auto argType = part.getArgType();
        if (argType == UMSGPAT_ARG_TYPE_SELECTORDINAL || argType == UMSGPAT_ARG_TYPE_CHOICE)
            throw CatalogDataError("uses a choice or ordinal argument");
        if (argType == UMSGPAT_ARG_TYPE_PLURAL) {
            if (!result.info.pluralArgument.isEmpty())
                throw CatalogDataError("has more than one plural");
            // The part after the argument start is the name; the first selector follows it, unless
            // the plural has an offset, in which case a number stands there.
            const QString argName = fromIcu(mp.getSubstring(mp.getPart(i + 1)));
            result.info.pluralArgument = argName;
            int j = i + 2;
            const auto isNumber = [&](int index) {
                const auto t = mp.getPart(index).getType();
                return t == UMSGPAT_PART_TYPE_ARG_INT || t == UMSGPAT_PART_TYPE_ARG_DOUBLE;
            };
            if (isNumber(j))
                throw CatalogDataError("uses a plural offset");
            // The text before the plural's opening brace and after its closing brace is shared by
            // the forms. It is cut from the raw pattern, so apostrophe quoting stays in place and
            // is resolved when the form is compiled.
            const icu::UnicodeString prefix = text.tempSubString(0, part.getIndex());
            const icu::UnicodeString suffix = text.tempSubString(mp.getPart(argLimit).getLimit());
            const icu::UnicodeString replacement = toIcu(QLatin1Char('{') + argName + QLatin1Char('}'));
            // Each round consumes one form: its selector, the number that follows an explicit
            // "=1", and the sub-message from its start part to its limit part.
            while (j < argLimit) {
                const QString selector = fromIcu(mp.getSubstring(mp.getPart(j)));
                static const QStringList allowed = {QStringLiteral("=1"), QStringLiteral("one"),
                                                    QStringLiteral("many"), QStringLiteral("other")};
                // format() looks for these four selectors only, so another one, such as "few",
                // would be a text that is never shown.
                if (!allowed.contains(selector))
                    throw CatalogDataError(
                        QStringLiteral("uses the plural form \"%1\" (only =1, one, many and other are used)")
                            .arg(selector)
                            .toStdString());
                ++j;
                // An explicit selector such as "=1" is followed by a part with its numeric value,
                // which has to be stepped over to reach the sub-message.
                if (isNumber(j))
                    ++j;
                const int msgStart = j;
                const int msgLimit = mp.getLimitPartIndex(msgStart);
                icu::UnicodeString form;
                QStringList formArgs;
                // pos marks the end of the pattern text already copied into form; it starts just
                // behind the sub-message's opening brace.
                int32_t pos = mp.getPart(msgStart).getLimit();
                for (int k = msgStart + 1; k < msgLimit; ++k) {
                    const auto& q = mp.getPart(k);
                    if (q.getType() == UMSGPAT_PART_TYPE_REPLACE_NUMBER) {
                        // Outside a plural "#" is an ordinary character, so it becomes a named
                        // argument here. For "# items" with the argument n, nothing precedes the
                        // "#", "{n}" is appended, and " items" is copied later.
                        form.append(text.tempSubStringBetween(pos, q.getIndex()));
                        form.append(replacement);
                        pos = q.getLimit();
                        addUnique(formArgs, argName);
                    } else if (q.getType() == UMSGPAT_PART_TYPE_ARG_START) {
                        // A nested argument is copied verbatim: pos stays where it is, so the next
                        // copy includes the argument's text. Only its names are gathered, and k
                        // jumps to its end so that its inner parts are not handled again.
                        const int nestedLimit = mp.getLimitPartIndex(k);
                        for (int m = k; m < nestedLimit; ++m)
                            if (mp.getPart(m).getType() == UMSGPAT_PART_TYPE_ARG_NAME)
                                addUnique(formArgs, fromIcu(mp.getSubstring(mp.getPart(m))));
                        k = nestedLimit;
                    }
                }
                // Copies what is left between the last "#" and the closing brace, or the whole
                // sub-message when it has no "#".
                form.append(text.tempSubStringBetween(pos, mp.getPart(msgLimit).getIndex()));
                icu::UnicodeString full(prefix);
                full.append(form).append(suffix);
                result.info.pluralSelectors.append(selector);
                result.info.formArguments.append(formArgs);
                result.formPatterns.push_back(full);
                j = msgLimit + 1;
            }
            // format() falls back on the other-form whenever no better one exists and uses it
            // without a null check, so a plural must not get through without it.
            if (!result.info.pluralSelectors.contains(QStringLiteral("other")))
                throw CatalogDataError("has no other-form");
        }
        i = argLimit;
    }
    return result;
}

// Compiles one plain pattern for the locale. As in analysePattern(), the error text is a sentence
// ending that the catalog constructor completes.
std::unique_ptr<icu::MessageFormat> compileFormat(const icu::UnicodeString& pattern, const icu::Locale& locale)
{
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::MessageFormat>(pattern, locale, parseError, status);
    if (U_FAILURE(status)) {
        throw CatalogDataError(QStringLiteral("does not compile (%1 at offset %2)")
                                   .arg(QString::fromLatin1(u_errorName(status)))
                                   .arg(parseError.offset)
                                   .toStdString());
    }
    return format;
}

// ---- locale files -----------------------------------------------------------

const QMap<QString, QString>& cachedLocaleFile(const QString& name)
{
    // Shared by the catalogs, so a file such as the English fallback is read and parsed once. When
    // loading throws, nothing is inserted and the next call tries again.
    static QHash<QString, QMap<QString, QString>> cache;
    auto it = cache.constFind(name);
    if (it == cache.constEnd())
        it = cache.insert(name, l10n::localeFileEntries(name));
    return *it;
}

}  // namespace

// ---- catalog data access ------------------------------------------------------

namespace l10n {

// Has to run before the first ":/zentrel/l10n" path is opened, since the resources of a static
// library are not registered by themselves. The local static makes repeated calls cheap.
void ensureCatalogResources()
{
    static const bool done = [] {
        initZentrelL10nResources();
        return true;
    }();
    (void)done;
}

// Derived from supportedLocales(), so the file names follow the locale text form, for example
// "pt_BR" for Brazilian Portuguese.
const QStringList& localeFileNames()
{
    static const QStringList names = [] {
        QStringList result;
        for (const AppLocale& locale : AppLocalizations::supportedLocales())
            result.append(locale.toString());
        return result;
    }();
    return names;
}

// Reads one file, for example ":/zentrel/l10n/pt_BR.json", and throws CatalogDataError if it is
// absent, malformed, or holds an unknown key or a value that is not a string. Keys that the file
// lacks are accepted: the catalog constructor takes those from the next file of its chain.
QMap<QString, QString> localeFileEntries(const QString& localeFileName)
{
    ensureCatalogResources();
    const QString path = QStringLiteral(":/zentrel/l10n/%1.json").arg(localeFileName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CatalogDataError(QStringLiteral("Locale file %1 is missing").arg(path).toStdString());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw CatalogDataError(QStringLiteral("Locale file %1 is not a JSON object: %2 at offset %3")
                                   .arg(path, error.errorString())
                                   .arg(error.offset)
                                   .toStdString());
    }
    QMap<QString, QString> result;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A misspelt key would otherwise go unnoticed, as its message would simply appear in the
        // fallback language.
        if (!keyIndex().contains(it.key()))
            throw CatalogDataError(
                QStringLiteral("Locale file %1 names the unknown key \"%2\"").arg(path, it.key()).toStdString());
        if (!it.value().isString())
            throw CatalogDataError(
                QStringLiteral("Locale file %1: the text of \"%2\" is not a string").arg(path, it.key()).toStdString());
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

// Returns the description without the ICU form strings. A faulty pattern throws with the bare
// sentence ending, without message or file name.
PatternInfo inspectPattern(const QString& pattern)
{
    return analysePattern(pattern).info;
}

}  // namespace l10n

// ---- AppLocale ----------------------------------------------------------------

AppLocale::AppLocale(QString language, QString country)
    : languageCode(mapDeprecatedLanguage(language.toLower())), countryCode(mapDeprecatedRegion(country.toUpper()))
{
}

// Reads tags with "-" or "_" and returns nothing if the language part is empty. "zh-Hant-TW" gives
// zh_TW, "es-419" gives es_419, and "de_DE.UTF-8" gives plain de because "DE.UTF" is not a region.
std::optional<AppLocale> AppLocale::parse(const QString& text)
{
    const QStringList segments = text.trimmed().split(QRegularExpression(QStringLiteral("[-_]")));
    if (segments.isEmpty() || segments.first().isEmpty())
        return std::nullopt;
    QString country;
    for (int i = 1; i < segments.size(); ++i) {
        const QString& segment = segments[i];
        // A four-letter script is skipped only directly after the language; AppLocale has no place
        // for it.
        if (i == 1 && segment.size() == 4 && isAsciiAlpha(segment))
            continue;  // script
        // Two letters or three digits make a region. The loop ends after this segment whether or
        // not it is one, so later variants are ignored.
        if ((segment.size() == 2 && isAsciiAlpha(segment)) || (segment.size() == 3 && isAsciiDigits(segment)))
            country = segment;
        break;
    }
    return AppLocale(segments.first(), country);
}

QString AppLocale::toString() const
{
    return countryCode.isEmpty() ? languageCode : languageCode + QLatin1Char('_') + countryCode;
}

// Simpler than AppLocale::parse(): it splits at "_" only and takes the first two segments as
// language and country without checking them. A missing country becomes an empty string, and an
// absent override stays absent.
std::optional<AppLocale> parseLocaleOverride(const std::optional<QString>& localeOverride)
{
    if (!localeOverride)
        return std::nullopt;
    const QStringList segments = localeOverride->split(QLatin1Char('_'));
    return AppLocale(segments.value(0), segments.value(1));
}

// Keeps the system's order of preference. Names that do not parse are left out, and so are those
// that become equal once the script is dropped, such as "zh-Hans-CN" and "zh-CN".
QList<AppLocale> systemPreferredLocales()
{
    QList<AppLocale> result;
    for (const QString& name : QLocale::system().uiLanguages()) {
        if (auto locale = AppLocale::parse(name); locale && !result.contains(*locale))
            result.append(*locale);
    }
    return result;
}

UnsupportedLocaleError::UnsupportedLocaleError(const AppLocale& locale)
    : std::invalid_argument(
          QStringLiteral("AppLocalizations: unsupported locale \"%1\"; no message catalog for this language")
              .arg(locale.toString())
              .toStdString())
{
}

LocalizationsNotInstalledError::LocalizationsNotInstalledError()
    : std::logic_error("AppLocalizations.of: no message catalog is installed above this context")
{
}

QString messageKeyName(MessageKey key)
{
    return QString::fromLatin1(kMessages[int(key)].name);
}

// The same test decides in the catalog constructor which messages are compiled, so format() may be
// used only for keys where this is true.
bool messageHasParameters(MessageKey key)
{
    return kMessages[int(key)].paramCount > 0;
}

// ---- AppLocalizations -----------------------------------------------------------

struct AppLocalizations::MessageArg {
    // Points to a string literal made by the macros below, so it stays valid without being owned.
    const char16_t* name;
    QString text;
    // Selects the source of the value: count when true, text when false. The other member is left
    // empty or zero.
    bool isCount;
    qint64 count;
};

namespace {

// Holds either one plain format or a set of plural forms, depending on whether pluralArgument is
// empty.
struct CompiledMessage {
    std::unique_ptr<icu::MessageFormat> plain;
    QString pluralArgument;
    std::map<QString, std::unique_ptr<icu::MessageFormat>> forms;

    // Null when the message has no such form; format() relies on this to try the next candidate.
    const icu::MessageFormat* form(const char* selector) const
    {
        auto it = forms.find(QString::fromLatin1(selector));
        return it == forms.end() ? nullptr : it->second.get();
    }
};

}  // namespace

struct AppLocalizations::Data {
    QStringList chain;
    // This array and the two after it are indexed by the MessageKey value. An entry of compiled
    // stays null for a message without parameters.
    std::array<QString, kMessageCount> texts;
    std::array<bool, kMessageCount> defined{};
    std::array<std::unique_ptr<CompiledMessage>, kMessageCount> compiled;
    icu::Locale icuLocale;
    std::unique_ptr<icu::PluralRules> pluralRules;
    std::optional<icu::number::LocalizedNumberFormatter> compactFormat;
};

// Builds the complete catalog: each key takes its text from the first file of the chain that has
// it. With the chain pt_BR, pt the files searched are pt_BR, pt and en, in that order. The first
// fault found in the data throws CatalogDataError, so no partly usable catalog exists.
AppLocalizations::AppLocalizations(QString localeName, QStringList chain)
    : m_localeName(std::move(localeName))
{
    auto data = std::make_shared<Data>();
    if (!chain.contains(QStringLiteral("en")))
        chain.append(QStringLiteral("en"));
    data->chain = chain;
    data->icuLocale = icu::Locale(m_localeName.toLatin1().constData());

    // files[f] holds the entries of chain[f]; the loop below depends on the two having the same
    // order.
    std::vector<const QMap<QString, QString>*> files;
    for (const QString& name : chain)
        files.push_back(&cachedLocaleFile(name));

    for (int i = 0; i < kMessageCount; ++i) {
        const QString key = QString::fromLatin1(kMessages[i].name);
        QString owner;
        for (int f = 0; f < int(files.size()); ++f) {
            auto it = files[f]->constFind(key);
            if (it != files[f]->constEnd()) {
                data->texts[i] = *it;
                // A text that comes from the English file counts as not defined, so definesKey()
                // tells a translation from a fallback.
                data->defined[i] = chain[f] != QStringLiteral("en");
                owner = chain[f];
                break;
            }
        }
        // English is part of the chain, so a key without an owner is missing there as well.
        if (owner.isEmpty())
            throw CatalogDataError(QStringLiteral("The English locale file lacks the key \"%1\"").arg(key).toStdString());
        const MessageEntry& entry = kMessages[i];
        // Messages without parameters are never parsed by ICU, so braces and apostrophes in them
        // are shown as written.
        if (entry.paramCount == 0)
            continue;
        try {
            AnalysedPattern analysed = analysePattern(data->texts[i]);
            // ICU would leave an unknown argument in the output as "{name}", so a misnamed one is
            // rejected here. The reverse is allowed: a translation may leave out a parameter.
            for (const QString& arg : analysed.info.arguments) {
                bool known = false;
                for (int p = 0; p < entry.paramCount; ++p)
                    known = known || arg == QString::fromUtf16(entry.params[p]);
                if (!known)
                    throw CatalogDataError(QStringLiteral("names the unknown argument \"%1\"").arg(arg).toStdString());
            }
            auto compiled = std::make_unique<CompiledMessage>();
            if (analysed.info.pluralArgument.isEmpty()) {
                compiled->plain = compileFormat(toIcu(data->texts[i]), data->icuLocale);
            } else {
                // The plural is resolved in format(), so each form becomes a separate
                // MessageFormat stored under its selector.
                compiled->pluralArgument = analysed.info.pluralArgument;
                for (int f = 0; f < int(analysed.formPatterns.size()); ++f)
                    compiled->forms[analysed.info.pluralSelectors[f]] =
                        compileFormat(analysed.formPatterns[f], data->icuLocale);
            }
            data->compiled[i] = std::move(compiled);
        } catch (const CatalogDataError& e) {
            // Completes the sentence ending with the key and the file that supplied the text,
            // which may be a fallback file and not the one of this locale.
            throw CatalogDataError(QStringLiteral("The message \"%1\" of locale file \"%2\" %3")
                                       .arg(key, owner, QString::fromUtf8(e.what()))
                                       .toStdString());
        }
    }

    UErrorCode status = U_ZERO_ERROR;
    data->pluralRules.reset(icu::PluralRules::forLocale(data->icuLocale, status));
    if (U_FAILURE(status))
        throw CatalogDataError(QStringLiteral("No plural rules for %1").arg(m_localeName).toStdString());
    // Simplified Chinese writes its counts in the long compact form.
    const auto notation = m_localeName == QStringLiteral("zh") ? icu::number::Notation::compactLong()
                                                               : icu::number::Notation::compactShort();
    // Shortens count arguments in the manner of the locale; in English 1200 becomes "1.2K".
    data->compactFormat = icu::number::NumberFormatter::withLocale(data->icuLocale).notation(notation);
    d = std::move(data);
}

AppLocalizations::~AppLocalizations() = default;

const QString& AppLocalizations::fixedText(MessageKey key) const
{
    return d->texts[int(key)];
}

// Reads the same array as fixedText(). For a message with parameters this is the raw ICU pattern,
// plural syntax included.
const QString& AppLocalizations::pattern(MessageKey key) const
{
    return d->texts[int(key)];
}

bool AppLocalizations::definesKey(MessageKey key) const
{
    return d->defined[int(key)];
}

// The files in search order, including "en" where the constructor added it.
const QStringList& AppLocalizations::sourceChain() const
{
    return d->chain;
}

// Fills in a message that has parameters; for one without, the compiled entry is null. Counts are
// bound as finished text such as "1.2K", from which ICU could not derive a plural form, so the
// form is chosen here from the exact number.
QString AppLocalizations::format(MessageKey key, const MessageArg* args, int count) const
{
    const CompiledMessage& compiled = *d->compiled[int(key)];
    const icu::MessageFormat* format = compiled.plain.get();
    std::vector<icu::UnicodeString> names;
    std::vector<icu::Formattable> values;
    UErrorCode status = U_ZERO_ERROR;
    for (int i = 0; i < count; ++i) {
        const MessageArg& arg = args[i];
        names.emplace_back(reinterpret_cast<const UChar*>(arg.name));
        if (!arg.isCount) {
            values.emplace_back(toIcu(arg.text));
            continue;
        }
        // status is passed along through the calls and tested once after formatting: ICU functions
        // do nothing when they are handed a failed status.
        values.emplace_back(d->compactFormat->formatInt(arg.count, status).toString(status));
        // Only the argument that drives the plural selects a form; other counts just supply their
        // text.
        if (compiled.pluralArgument != QString::fromUtf16(arg.name))
            continue;
        // An exact 1 takes the one-form where there is one; otherwise the
        // locale's plural category decides, and a category without a form
        // of its own takes the other-form.
        const icu::MessageFormat* chosen = nullptr;
        // "=1" means exactly one, whereas the category "one" can cover more: French puts 0 in it
        // too. So 0 in French can reach the one-form below but not the =1 form.
        if (arg.count == 1)
            chosen = compiled.form("=1") ? compiled.form("=1") : compiled.form("one");
        if (!chosen) {
            // In Polish 5 is "many" and uses that form if present, while 2 is "few", which has no
            // form here and ends at the other-form.
            const icu::UnicodeString category = d->pluralRules->select(double(arg.count));
            if (category == icu::UnicodeString(u"one"))
                chosen = compiled.form("one");
            else if (category == icu::UnicodeString(u"many"))
                chosen = compiled.form("many");
        }
        // Not null for a plural, because analysePattern() refuses one without an other-form.
        format = chosen ? chosen : compiled.form("other");
    }
    icu::UnicodeString out;
    // names and values run in parallel, so ICU matches them by name and a translation may use its
    // arguments in any order.
    format->format(names.data(), values.data(), count, out, status);
    if (U_FAILURE(status)) {
        throw CatalogDataError(QStringLiteral("Formatting \"%1\" in %2 failed: %3")
                                   .arg(messageKeyName(key), m_localeName, QString::fromLatin1(u_errorName(status)))
                                   .toStdString());
    }
    return fromIcu(out);
}

// One macro per parameter kind, picked by joining the kind to the macro name. An Int is written as
// plain digits, so 1200 stays "1200", whereas a Count keeps its number for the compact format and
// the plural choice. #n repeats the parameter name from kMessages, which is what the patterns were
// checked against.
#define ZENTREL_L10N_MAKE_ARG_Text(n) MessageArg{u"" #n, n, false, 0}
#define ZENTREL_L10N_MAKE_ARG_Any(n) MessageArg{u"" #n, n, false, 0}
#define ZENTREL_L10N_MAKE_ARG_Int(n) MessageArg{u"" #n, QString::number(n), false, 0}
#define ZENTREL_L10N_MAKE_ARG_Count(n) MessageArg{u"" #n, QString(), true, n}
// Expands to nothing, so messages without parameters get no method here.
#define ZENTREL_L10N_DEF_F(key)
// Generates a public message method. The args array lives until format() has returned, so nothing
// has to outlast the call, and the last argument must equal the number of array entries.
#define ZENTREL_L10N_DEF_P1(key, k1, n1)                                  \
    QString AppLocalizations::key(ZENTREL_L10N_ARG_##k1 n1) const          \
    {                                                                     \
        const MessageArg args[] = {ZENTREL_L10N_MAKE_ARG_##k1(n1)};       \
        return format(MessageKey::key, args, 1);                          \
    }
#define ZENTREL_L10N_DEF_P2(key, k1, n1, k2, n2)                                                   \
    QString AppLocalizations::key(ZENTREL_L10N_ARG_##k1 n1, ZENTREL_L10N_ARG_##k2 n2) const         \
    {                                                                                              \
        const MessageArg args[] = {ZENTREL_L10N_MAKE_ARG_##k1(n1), ZENTREL_L10N_MAKE_ARG_##k2(n2)}; \
        return format(MessageKey::key, args, 2);                                                   \
    }
#define ZENTREL_L10N_DEF_P3(key, k1, n1, k2, n2, k3, n3)                                               \
    QString AppLocalizations::key(ZENTREL_L10N_ARG_##k1 n1, ZENTREL_L10N_ARG_##k2 n2,                   \
                                  ZENTREL_L10N_ARG_##k3 n3) const                                     \
    {                                                                                                  \
        const MessageArg args[] = {ZENTREL_L10N_MAKE_ARG_##k1(n1), ZENTREL_L10N_MAKE_ARG_##k2(n2),      \
                                   ZENTREL_L10N_MAKE_ARG_##k3(n3)};                                    \
        return format(MessageKey::key, args, 3);                                                       \
    }
// Expands the catalog list once more, this time into method definitions; a new message with
// parameters gets its method without further code here.
ZENTREL_L10N_MESSAGES(ZENTREL_L10N_DEF_F, ZENTREL_L10N_DEF_P1, ZENTREL_L10N_DEF_P2, ZENTREL_L10N_DEF_P3)
#undef ZENTREL_L10N_DEF_F
#undef ZENTREL_L10N_DEF_P1
#undef ZENTREL_L10N_DEF_P2
#undef ZENTREL_L10N_DEF_P3

const QList<AppLocale>& AppLocalizations::supportedLocales()
{
    // The order matters to resolveLocale(): the first entry is the result when nothing matches,
    // and plain pt and zh stand before pt_BR and zh_TW so that pt_PT or zh_HK gets the general
    // variant. An added locale also needs its JSON file, and a new language a factory in
    // lookupAppLocalizations().
    static const QList<AppLocale> locales = {
        AppLocale(QStringLiteral("en")), AppLocale(QStringLiteral("ar")), AppLocale(QStringLiteral("de")),
        AppLocale(QStringLiteral("es")), AppLocale(QStringLiteral("et")), AppLocale(QStringLiteral("fi")),
        AppLocale(QStringLiteral("fr")), AppLocale(QStringLiteral("he")), AppLocale(QStringLiteral("id")),
        AppLocale(QStringLiteral("it")), AppLocale(QStringLiteral("lt")), AppLocale(QStringLiteral("nl")),
        AppLocale(QStringLiteral("pa")), AppLocale(QStringLiteral("pl")), AppLocale(QStringLiteral("pt")),
        AppLocale(QStringLiteral("pt"), QStringLiteral("BR")), AppLocale(QStringLiteral("ru")),
        AppLocale(QStringLiteral("si")), AppLocale(QStringLiteral("sk")), AppLocale(QStringLiteral("tr")),
        AppLocale(QStringLiteral("uk")), AppLocale(QStringLiteral("zh")),
        AppLocale(QStringLiteral("zh"), QStringLiteral("TW")),
    };
    return locales;
}

const AppLocalizationsDelegate& AppLocalizations::delegate()
{
    // The delegate has no state of its own, so one constant instance serves every caller.
    static constexpr AppLocalizationsDelegate instance;
    return instance;
}

// ---- lookup, delegate, resolution ---------------------------------------------

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale)
{
    const QString& lang = locale.languageCode;
    const QString& country = locale.countryCode;
    // The two regional catalogs have to be tested first, as the table below looks at the language
    // alone: de_AT gets the German catalog.
    if (lang == u"pt" && country == u"BR")
        return std::make_unique<AppLocalizationsPtBr>();
    if (lang == u"zh" && country == u"TW")
        return std::make_unique<AppLocalizationsZhTw>();
    using Factory = std::unique_ptr<AppLocalizations> (*)();
    static const QHash<QString, Factory> factories = {
        {QStringLiteral("ar"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsAr); }},
        {QStringLiteral("de"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsDe); }},
        {QStringLiteral("en"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsEn); }},
        {QStringLiteral("es"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsEs); }},
        {QStringLiteral("et"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsEt); }},
        {QStringLiteral("fi"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsFi); }},
        {QStringLiteral("fr"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsFr); }},
        {QStringLiteral("he"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsHe); }},
        {QStringLiteral("id"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsId); }},
        {QStringLiteral("it"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsIt); }},
        {QStringLiteral("lt"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsLt); }},
        {QStringLiteral("nl"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsNl); }},
        {QStringLiteral("pa"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsPa); }},
        {QStringLiteral("pl"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsPl); }},
        {QStringLiteral("pt"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsPt); }},
        {QStringLiteral("ru"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsRu); }},
        {QStringLiteral("si"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsSi); }},
        {QStringLiteral("sk"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsSk); }},
        {QStringLiteral("tr"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsTr); }},
        {QStringLiteral("uk"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsUk); }},
        {QStringLiteral("zh"), [] { return std::unique_ptr<AppLocalizations>(new AppLocalizationsZh); }},
    };
    const Factory factory = factories.value(lang, nullptr);
    // An unknown language yields the null default and throws; isSupported() can be asked
    // beforehand to avoid this.
    if (!factory)
        throw UnsupportedLocaleError(locale);
    return factory();
}

// Compares languages only, in line with the lookup, which accepts any country of a supported
// language.
bool AppLocalizationsDelegate::isSupported(const AppLocale& locale) const
{
    static const QSet<QString> languages = [] {
        QSet<QString> result;
        for (const AppLocale& l : AppLocalizations::supportedLocales())
            result.insert(l.languageCode);
        return result;
    }();
    return languages.contains(locale.languageCode);
}

// Builds a new catalog on each call and passes on the lookup's exceptions; a caller that wants to
// reuse one has to keep the pointer.
std::shared_ptr<const AppLocalizations> AppLocalizationsDelegate::load(const AppLocale& locale) const
{
    return std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(locale));
}

// The delegate carries no settings, so replacing one by another cannot change the loaded texts.
bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate&) const
{
    return false;
}

// Looks for an exact match first and then for the same language, going through the preferences in
// order. With pt_PT, pt_BR the first leaves pt as a language match, and the second is an exact
// match and wins. With pt_PT, de the change of language ends the search and pt is returned.
AppLocale resolveLocale(const QList<AppLocale>& preferred, const QList<AppLocale>& supported)
{
    // Guards the supported.first() at the end, which needs a non-empty list.
    if (supported.isEmpty())
        return AppLocale(QStringLiteral("en"));
    std::optional<AppLocale> languageMatch;
    for (const AppLocale& wanted : preferred) {
        // A language-only match found for a more preferred locale wins once
        // a preferred locale of another language comes up.
        if (languageMatch && languageMatch->languageCode != wanted.languageCode)
            return *languageMatch;
        for (const AppLocale& candidate : supported) {
            if (candidate == wanted)
                return candidate;
        }
        // Only the first language match is kept, so a later country of the same language can
        // replace it only through an exact match.
        if (!languageMatch) {
            for (const AppLocale& candidate : supported) {
                if (candidate.languageCode == wanted.languageCode) {
                    languageMatch = candidate;
                    break;
                }
            }
        }
    }
    return languageMatch ? *languageMatch : supported.first();
}

// An override settles the matter: the system locales are not consulted even when the override
// matches nothing, and the first supported locale is then the result.
AppLocale resolveApplicationLocale(const std::optional<QString>& localeOverride, const QList<AppLocale>& systemLocales)
{
    if (auto fixed = parseLocaleOverride(localeOverride))
        return resolveLocale({*fixed});
    return resolveLocale(systemLocales);
}

}  // namespace zentrel
