/*
 * Checks the translated message catalogs: which locale is chosen, which class serves it, how
 * messages are formatted and where missing texts come from. A locale string is parsed, matched
 * against the supported locales and turned into a catalog, either by direct lookup or through the
 * delegate. The catalog tests then compare what a catalog answers with the raw entries of its
 * locale file and with the English texts, which serve as the common reference. Pattern inspection
 * is tested separately from formatting, so a broken translation is reported with its file and key.
 */
#include "app/gen_l10n/app_localizations.h"
#include "app/gen_l10n/catalog_data.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "qt_printers.h"

using namespace zentrel;

namespace {

// Relies on the message keys being numbered without gaps from 0 to kMessageCount - 1.
std::vector<MessageKey> allKeys()
{
    std::vector<MessageKey> keys;
    for (int i = 0; i < kMessageCount; ++i)
        keys.push_back(MessageKey(i));
    return keys;
}

// The text must be parseable, since the parsed optional is dereferenced unchecked. A language
// without a catalog makes the lookup throw.
std::unique_ptr<AppLocalizations> catalog(const QString& locale)
{
    return lookupAppLocalizations(*AppLocale::parse(locale));
}

// Built on first use and kept for the whole run, so the reference stays valid and the many
// comparisons do not load English again.
const AppLocalizations& english()
{
    static const auto en = catalog(QStringLiteral("en"));
    return *en;
}

// Expected texts outside ASCII are written as UTF-8 literals and need this explicit decoding.
QString s(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

}  // namespace

// ---- locales, delegate and resolution ---------------------------------------

TEST(AppLocalizationsLocales, SupportedLocalesInOrder)
{
    QStringList names;
    for (const AppLocale& l : AppLocalizations::supportedLocales())
        names << l.toString();
    // Joining the names checks content and order in one comparison, and a failure prints the whole
    // list.
    EXPECT_EQ(names.join(u' '),
              QStringLiteral("en ar de es et fi fr he id it lt nl pa pl pt pt_BR ru si sk tr uk zh zh_TW"));
}

TEST(AppLocalizationsLocales, DelegateAcceptsLanguagesOnly)
{
    const auto& delegate = AppLocalizations::delegate();
    EXPECT_TRUE(delegate.isSupported(*AppLocale::parse(QStringLiteral("de_CH"))));
    EXPECT_TRUE(delegate.isSupported(*AppLocale::parse(QStringLiteral("iw"))));  // old code for Hebrew
    EXPECT_TRUE(delegate.isSupported(*AppLocale::parse(QStringLiteral("pt_PT"))));
    EXPECT_FALSE(delegate.isSupported(*AppLocale::parse(QStringLiteral("ja"))));
    // The script part is dropped in parsing, so this is judged as plain zh.
    EXPECT_TRUE(delegate.isSupported(*AppLocale::parse(QStringLiteral("zh_Hant"))));
    EXPECT_FALSE(delegate.shouldReload(delegate));

    const auto de = delegate.load(*AppLocale::parse(QStringLiteral("de_CH")));
    // The catalog reports the locale it was written for, not the one requested: de_CH is served by
    // de.
    EXPECT_EQ(de->localeName(), QStringLiteral("de"));
    EXPECT_EQ(de->preferenceLanguage(), QStringLiteral("Sprache"));
}

TEST(AppLocalizationsLocales, UnsupportedLanguageIsAnErrorNamingIt)
{
    // A plain EXPECT_THROW could not look at the message, which must name both language and
    // country.
    try {
        lookupAppLocalizations(AppLocale(QStringLiteral("ja"), QStringLiteral("JP")));
        FAIL() << "expected UnsupportedLocaleError";
    } catch (const UnsupportedLocaleError& e) {
        EXPECT_NE(std::string(e.what()).find("ja_JP"), std::string::npos) << e.what();
    }
}

TEST(AppLocalizationsLocales, ParseByHand)
{
    // Pairs an input with the language and country expected from it. Underscore and hyphen both
    // separate parts, a script such as Hant is skipped, the old codes iw and in become he and id,
    // a numeric region like 419 counts as a country, and further parts are dropped.
    struct Case {
        const char* text;
        const char* language;
        const char* country;
    } cases[] = {
        {"de", "de", ""},         {"pt_BR", "pt", "BR"},   {"pt-BR", "pt", "BR"}, {"zh-Hant-TW", "zh", "TW"},
        {"zh_Hans", "zh", ""},    {"iw_IL", "he", "IL"},   {"in", "id", ""},      {"es-419", "es", "419"},
        {"de_AT_x", "de", "AT"},  {"en-US-posix", "en", "US"},
        {"pt", "pt", ""},  // no likely country filled in
    };
    for (const Case& c : cases) {
        const auto locale = AppLocale::parse(QString::fromLatin1(c.text));
        // The optional must hold a value before the next lines dereference it, so a failure stops
        // the test here.
        ASSERT_TRUE(locale) << c.text;
        EXPECT_EQ(locale->languageCode, QString::fromLatin1(c.language)) << c.text;
        EXPECT_EQ(locale->countryCode, QString::fromLatin1(c.country)) << c.text;
    }
    // A null string gives no locale instead of one with an empty language.
    EXPECT_FALSE(AppLocale::parse(QString()));

    // An override goes through the same parsing: de_AT_x keeps language and country and loses the
    // rest. A missing override stays missing, which lets the system locales decide.
    const auto over = parseLocaleOverride(QStringLiteral("de_AT_x"));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->toString(), QStringLiteral("de_AT"));
    EXPECT_FALSE(parseLocaleOverride(std::nullopt));
}

TEST(AppLocalizationsLocales, ApplicationLocaleFromOverrideOrSystem)
{
    const QList<AppLocale> englishSystem = {AppLocale(QStringLiteral("en"), QStringLiteral("US"))};
    const QList<AppLocale> brazilianSystem = {AppLocale(QStringLiteral("pt"), QStringLiteral("BR"))};
    // An override, when present, decides alone: "xx" on a Brazilian system gives en and not pt_BR.
    // Without one, the system locales are tried in order of preference. An exact match beats a
    // match by language, an unsupported language is passed over, as with ja before fr_CA, and
    // English is the last resort.
    struct Case {
        std::optional<QString> override;
        QList<AppLocale> system;
        const char* expectedLocale;
        const char* expectedCatalog;
    } cases[] = {
        {QStringLiteral("pt_BR"), englishSystem, "pt_BR", "pt_BR"},
        {QStringLiteral("de_AT_x"), englishSystem, "de", "de"},
        {QStringLiteral("de"), brazilianSystem, "de", "de"},
        {QStringLiteral("pt"), englishSystem, "pt", "pt"},
        {QStringLiteral("xx"), brazilianSystem, "en", "en"},
        {QStringLiteral("zh_TW"), englishSystem, "zh_TW", "zh_TW"},
        {std::nullopt, brazilianSystem, "pt_BR", "pt_BR"},
        {std::nullopt, {AppLocale(QStringLiteral("pt"), QStringLiteral("PT"))}, "pt", "pt"},
        {std::nullopt, {AppLocale(QStringLiteral("zh"), QStringLiteral("HK"))}, "zh", "zh"},
        {std::nullopt, {AppLocale(QStringLiteral("zh"), QStringLiteral("CN"))}, "zh", "zh"},
        {std::nullopt, {AppLocale(QStringLiteral("zh"), QStringLiteral("TW"))}, "zh_TW", "zh_TW"},
        {std::nullopt, {*AppLocale::parse(QStringLiteral("iw_IL"))}, "he", "he"},
        {std::nullopt, {AppLocale(QStringLiteral("ja")), AppLocale(QStringLiteral("fr"), QStringLiteral("CA"))},
         "fr", "fr"},
        // A later preferred locale of the same language may still match exactly.
        {std::nullopt, {AppLocale(QStringLiteral("pt"), QStringLiteral("PT")), AppLocale(QStringLiteral("pt"), QStringLiteral("BR"))},
         "pt_BR", "pt_BR"},
        // ... but not one of another language.
        {std::nullopt, {AppLocale(QStringLiteral("de"), QStringLiteral("CH")), AppLocale(QStringLiteral("pt"), QStringLiteral("BR"))},
         "de", "de"},
        {std::nullopt, {AppLocale(QStringLiteral("ja"))}, "en", "en"},
        {std::nullopt, {}, "en", "en"},
    };
    for (const Case& c : cases) {
        // The resolved value is one of the supported locales and not the requested one, so de_AT_x
        // ends as de.
        const AppLocale resolved = resolveApplicationLocale(c.override, c.system);
        EXPECT_EQ(resolved.toString(), QString::fromLatin1(c.expectedLocale))
            << c.override.value_or(QStringLiteral("<none>")).toStdString();
        // Loading the resolved locale must give the catalog of the same name; otherwise the
        // application would report one language and show another.
        EXPECT_EQ(AppLocalizations::delegate().load(resolved)->localeName(), QString::fromLatin1(c.expectedCatalog));
    }
}

TEST(AppLocalizationsLocales, LookupPicksTheClass)
{
    // The Brazilian class derives from the Portuguese one, so both casts succeed for pt_BR, while
    // pt_PT gets the base class only. The temporary catalog lives until the end of each statement,
    // long enough for its pointer to be compared.
    EXPECT_NE(dynamic_cast<AppLocalizationsPtBr*>(catalog(QStringLiteral("pt_BR")).get()), nullptr);
    EXPECT_NE(dynamic_cast<AppLocalizationsPt*>(catalog(QStringLiteral("pt_BR")).get()), nullptr);
    EXPECT_EQ(dynamic_cast<AppLocalizationsPtBr*>(catalog(QStringLiteral("pt_PT")).get()), nullptr);
    EXPECT_EQ(catalog(QStringLiteral("pt_AO"))->localeName(), QStringLiteral("pt"));
    EXPECT_NE(dynamic_cast<AppLocalizationsZhTw*>(catalog(QStringLiteral("zh_TW")).get()), nullptr);
    EXPECT_NE(dynamic_cast<AppLocalizationsZh*>(catalog(QStringLiteral("zh_HK")).get()), nullptr);
    EXPECT_EQ(dynamic_cast<AppLocalizationsZhTw*>(catalog(QStringLiteral("zh_HK")).get()), nullptr);
    EXPECT_NE(dynamic_cast<AppLocalizationsHe*>(catalog(QStringLiteral("iw")).get()), nullptr);
    EXPECT_EQ(catalog(QStringLiteral("de_CH"))->localeName(), QStringLiteral("de"));
    // Texts are looked up from the most specific source to the most general, with English last.
    EXPECT_EQ(catalog(QStringLiteral("pt_BR"))->sourceChain(),
              (QStringList{QStringLiteral("pt_BR"), QStringLiteral("pt"), QStringLiteral("en")}));
}

// ---- parameters and plural forms --------------------------------------------

TEST(AppLocalizationsMessages, SavedFilesPluralForms)
{
    // Each row is a locale, a count and the full expected text. The count selects the plural form
    // by the rules of that locale and is then shortened for display, so 1200 appears as 1.2K.
    struct Case {
        const char* locale;
        qint64 count;
        const char* expected;
    } cases[] = {
        {"en", 1, "One file saved: a.kdbx"},
        {"en", 5, "5 files saved: a.kdbx"},
        {"en", 0, "0 files saved: a.kdbx"},
        {"en", 1200, "1.2K files saved: a.kdbx"},
        // The Russian catalog holds the English texts under Russian rules.
        {"ru", 21, "One file saved: a.kdbx"},
        {"ru", 5, "5 files saved: a.kdbx"},
        {"ru", 2, "2 files saved: a.kdbx"},
        // French rules put 0 into the one-form.
        {"fr", 0, "One file saved: a.kdbx"},
        // Traditional Chinese moves the parameters and has no one-form.
        {"zh_TW", 3, "已儲存 3 個檔案： a.kdbx"},
        {"zh_TW", 1, "已儲存 1 個檔案： a.kdbx"},
        {"id", 1, "1 berkas tersimpan: a.kdbx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catalog(QString::fromLatin1(c.locale))->savedFiles(c.count, QStringLiteral("a.kdbx")), s(c.expected))
            << c.locale << " " << c.count;
    }
    // An exact 1 takes the one-form even where 1 is not in the one category.
    const auto zh = catalog(QStringLiteral("zh"));
    EXPECT_NE(zh->savedFiles(1, QStringLiteral("a")), zh->savedFiles(2, QStringLiteral("a")));
    // Hebrew: many-form equals the other-form, one-form for 1.
    const auto he = catalog(QStringLiteral("he"));
    // Looks for the file name only, because the Hebrew one-form need not show the number.
    EXPECT_NE(he->savedFiles(1, QStringLiteral("a")).indexOf(u'a'), -1);
    EXPECT_TRUE(he->savedFiles(20, QStringLiteral("a")).contains(QStringLiteral("20")));
    EXPECT_TRUE(he->savedFiles(2, QStringLiteral("a")).contains(QStringLiteral("2")));
}

TEST(AppLocalizationsMessages, IntegersAndTextParameters)
{
    const auto& en = english();
    // Byte sizes are shown in full without grouping, unlike the shortened counts of saved files.
    EXPECT_EQ(en.sizeBytes(2048), QStringLiteral("2048 bytes"));
    EXPECT_EQ(en.sizeBytes(1234567), QStringLiteral("1234567 bytes"));
    EXPECT_EQ(en.customLengthHelperText(40), QStringLiteral("Only used for length > 40"));
    EXPECT_EQ(en.loadFrom(QStringLiteral("Dropbox")), QStringLiteral("Load from Dropbox"));
    // The parameters are the database name, the place it is open from and the place of the new
    // attempt, in that order. All three are strings, so the compiler would not notice a swap.
    EXPECT_EQ(en.errorOpenFileAlreadyOpenBody(QStringLiteral("db"), QStringLiteral("a"), QStringLiteral("b")),
              QStringLiteral("The selected database db is already open from a (Tried to open from b)"));
    EXPECT_EQ(en.unableToLaunchUrlDescription(QStringLiteral("https://x/"), QStringLiteral("no")),
              QStringLiteral("Unable to launch https://x/: no"));
    // Parameter values are inserted as they are, braces and quotes included.
    EXPECT_EQ(en.unexpectedError(QStringLiteral("it's {broken} #1")),
              QStringLiteral("Unexpected Error: it's {broken} #1"));
    // Only the digits are compared. They show that German does not turn the number into 2.048.
    EXPECT_EQ(catalog(QStringLiteral("de"))->sizeBytes(2048).left(4), QStringLiteral("2048"));
}

TEST(AppLocalizationsMessages, QuotedSampleTexts)
{
    const auto de = catalog(QStringLiteral("de"));
    const auto ru = catalog(QStringLiteral("ru"));
    const auto he = catalog(QStringLiteral("he"));
    const auto& en = english();

    // These texts are quoted in full so that a wrong catalog, a decoding error or an accidental
    // fallback to English shows up as a readable difference.
    EXPECT_EQ(en.preferenceLanguage(), s("Language"));
    EXPECT_EQ(de->preferenceLanguage(), s("Sprache"));
    EXPECT_EQ(ru->preferenceLanguage(), s("Язык"));
    EXPECT_EQ(he->preferenceLanguage(), s("שפה"));

    EXPECT_EQ(en.lockAllFiles(), s("Lock all open files"));
    EXPECT_EQ(de->lockAllFiles(), s("Alle offenen Dateien schließen"));
    EXPECT_EQ(ru->lockAllFiles(), s("Заблокировать все открытые файлы"));
    EXPECT_EQ(he->lockAllFiles(), s("לנעול את כל הקבצים הפתוחים"));

    const QString error = QStringLiteral("boom");
    EXPECT_EQ(en.unexpectedError(error), s("Unexpected Error: boom"));
    EXPECT_EQ(de->unexpectedError(error), s("Unerwarteter Fehler: boom"));
    EXPECT_EQ(ru->unexpectedError(error), s("Неожиданная ошибка: boom"));
    EXPECT_EQ(he->unexpectedError(error), s("שגיאה בלתי צפויה: boom"));

    EXPECT_EQ(en.copiedToClipboard(), s("Copied to clipboard."));
    EXPECT_EQ(de->copiedToClipboard(), s("In die Zwischenablage kopiert."));
    EXPECT_EQ(ru->copiedToClipboard(), s("Скопировано в буфер обмена."));
    EXPECT_EQ(he->copiedToClipboard(), s("הועתק ללוח הגזירים."));

    EXPECT_EQ(en.openLocalFile(), s("Open\nLocal File"));
    EXPECT_EQ(de->openLocalFile(), s("Öffne\nLokale Datei"));
    // The Hebrew text has no line break, unlike the English and German ones. The check after it
    // shows that it is still a translation and not the English fallback.
    EXPECT_FALSE(he->openLocalFile().contains(u'\n'));
    EXPECT_NE(he->openLocalFile(), en.openLocalFile());
}

TEST(AppLocalizationsMessages, FixedTextsStandAsTheyAre)
{
    const auto& en = english();
    EXPECT_EQ(en.onboardingHeadline(), s("Let's make your Passwords Secure!"));
    EXPECT_EQ(en.onboardingNoCreate(), s("I'm all new! Get me started."));
    // The escaped bytes are the UTF-8 form of U+FE0F, an invisible variation selector after the
    // emoji. Written as escapes it cannot be lost unnoticed in an editor, and the next check
    // confirms that it is the last character.
    EXPECT_EQ(en.onboardingBackToOnboardingSubtitle(), s("Relive the first run experience 😅\xEF\xB8\x8F"));
    EXPECT_TRUE(en.onboardingBackToOnboardingSubtitle().endsWith(QChar(0xFE0F)));
    EXPECT_EQ(en.italian(), s("italian"));
    EXPECT_EQ(en.characterSetSpecial(), s("Special (@%+)"));
    EXPECT_EQ(en.filterCustomize(), s("Customize …"));
    EXPECT_EQ(en.aboutAppName(), s("Zentrel"));
}

// ---- every catalog ---------------------------------------------------------

TEST(AppLocalizationsCatalogs, EveryLocaleAnswersEveryKeyWithFallbackToEnglish)
{
    for (const AppLocale& locale : AppLocalizations::supportedLocales()) {
        const auto cat = AppLocalizations::delegate().load(locale);
        // The names must agree before anything is compared, since the raw entries below are
        // fetched by the same name.
        ASSERT_EQ(cat->localeName(), locale.toString());
        // Holds only what the locale's own file contains, without any fallback, so it tells where
        // each text ought to come from.
        const auto own = l10n::localeFileEntries(locale.toString());
        // Stays empty except for the two regional locales, which fall back to their base language
        // before English.
        QMap<QString, QString> parent;
        if (locale.toString() == u"pt_BR")
            parent = l10n::localeFileEntries(QStringLiteral("pt"));
        if (locale.toString() == u"zh_TW")
            parent = l10n::localeFileEntries(QStringLiteral("zh"));
        // The expected source is the first that has the key: own file, parent file, English. A key
        // absent from pt_BR but present in pt must therefore show the pt text.
        for (MessageKey key : allKeys()) {
            const QString name = messageKeyName(key);
            const QString& text = cat->pattern(key);
            EXPECT_FALSE(text.isEmpty()) << locale.toString().toStdString() << " " << name.toStdString();
            if (own.contains(name))
                EXPECT_EQ(text, own.value(name));
            else if (parent.contains(name))
                EXPECT_EQ(text, parent.value(name));
            else
                EXPECT_EQ(text, english().pattern(key)) << locale.toString().toStdString() << " " << name.toStdString();
        }
    }
}

TEST(AppLocalizationsCatalogs, OwnTextCountsPerLocale)
{
    // Number of messages per locale whose text differs from English. An entry that repeats the
    // English wording is not counted, so 0 does not mean that the file has no entries. Adding or
    // changing a translation means updating its number here.
    const QMap<QString, int> differs = {
        {"ar", 0},   {"de", 184}, {"es", 177}, {"et", 0},   {"fi", 0},    {"fr", 167},  {"he", 172}, {"id", 172},
        {"it", 165}, {"lt", 99},  {"nl", 174}, {"pa", 1},   {"pl", 129},  {"pt", 0},    {"pt_BR", 171},
        {"ru", 54},  {"si", 72},  {"sk", 171}, {"tr", 75},  {"uk", 105},  {"zh", 180},  {"zh_TW", 179},
    };
    for (auto it = differs.begin(); it != differs.end(); ++it) {
        const auto cat = catalog(it.key());
        int count = 0;
        // Goes through pattern(), so texts inherited from a parent catalog count as well.
        for (MessageKey key : allKeys())
            count += cat->pattern(key) != english().pattern(key) ? 1 : 0;
        EXPECT_EQ(count, it.value()) << it.key().toStdString();
    }
    // Counts raw entries in the file, which may exceed the number of differing texts: pt_BR has
    // 173 entries, but only 171 messages differ from English.
    EXPECT_EQ(l10n::localeFileEntries(QStringLiteral("pt_BR")).size(), 173);
    EXPECT_EQ(l10n::localeFileEntries(QStringLiteral("zh_TW")).size(), 181);
    EXPECT_EQ(catalog(QStringLiteral("pa"))->fieldPassword(), s("ਪਾਸਵਰਡ"));
}

TEST(AppLocalizationsCatalogs, CoverageByKey)
{
    // QMap iterates in key order, which makes the joined lists below come out sorted. Its values
    // must be copyable, which rules out unique_ptr.
    QMap<QString, std::shared_ptr<const AppLocalizations>> cats;
    for (const AppLocale& locale : AppLocalizations::supportedLocales())
        cats.insert(locale.toString(), AppLocalizations::delegate().load(locale));
    const auto& en = english();
    // Lists the locales whose text for the key differs from English, whether it is their own or
    // inherited. An empty result means that the message reads as in English everywhere.
    auto localesWithOwn = [&](MessageKey key) {
        QStringList result;
        for (auto it = cats.begin(); it != cats.end(); ++it)
            if (it.value()->pattern(key) != en.pattern(key))
                result << it.key();
        return result.join(u',');
    };
    for (MessageKey key : {MessageKey::copyPasswordNotExists, MessageKey::copyUsernameNotExists, MessageKey::menuItemForum})
        EXPECT_EQ(localesWithOwn(key), QString()) << messageKeyName(key).toStdString();
    for (MessageKey key : {MessageKey::aboutLinkContributors, MessageKey::dialogReportErrorForum,
                           MessageKey::dialogSendErrorReport, MessageKey::dutch, MessageKey::menuItemForumSubtitle,
                           MessageKey::menuItemSupport, MessageKey::menuItemSupportSubtitle})
        EXPECT_EQ(localesWithOwn(key), QStringLiteral("de")) << messageKeyName(key).toStdString();
    EXPECT_EQ(localesWithOwn(MessageKey::resetValue), QStringLiteral("de,zh,zh_TW"));
    EXPECT_EQ(localesWithOwn(MessageKey::aboutAppName), QStringLiteral("lt,zh"));

    // Some messages share their wording in most languages. These lists collect the locales where
    // they part, so that merging two such keys would not silently lose a translation.
    QStringList differGenerate, differPreferences, differPassword;
    for (auto it = cats.begin(); it != cats.end(); ++it) {
        const auto& c = *it.value();
        EXPECT_EQ(c.searchHint(), c.searchButtonLabel()) << it.key().toStdString();
        if (c.generatePassword() != c.menuItemGeneratePassword())
            differGenerate << it.key();
        if (c.menuItemPreferences() != c.preferenceTitle())
            differPreferences << it.key();
        // The set drops equal texts, so its size is the number of different wordings. Punjabi
        // translates only fieldPassword and leaves the other two in English, which gives pa2;
        // Chinese words all three differently, which gives zh3.
        const QSet<QString> passwords = {c.fieldPassword(), c.generatorPassword(), c.masterPasswordInputLabel()};
        if (passwords.size() > 1)
            differPassword << it.key() + QString::number(passwords.size());
    }
    EXPECT_EQ(differGenerate.join(u','), QStringLiteral("sk,tr,zh"));
    EXPECT_EQ(differPreferences.join(u','), QStringLiteral("zh"));
    EXPECT_EQ(differPassword.join(u','), QStringLiteral("pa2,zh3"));
}

TEST(AppLocalizationsCatalogs, EveryPatternParsesAndKeepsTheEnglishPlaceholders)
{
    for (const QString& file : l10n::localeFileNames()) {
        const auto entries = l10n::localeFileEntries(file);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const std::string where = file.toStdString() + " " + it.key().toStdString();
            MessageKey key{};
            // File entries are keyed by name while the parameter check needs the enum value, so
            // the name is matched back to its key.
            for (MessageKey k : allKeys())
                if (messageKeyName(k) == it.key())
                    key = k;
            // Texts without parameters are not inspected as patterns; for them it is enough not to
            // be blank.
            if (!messageHasParameters(key)) {
                EXPECT_FALSE(it.value().trimmed().isEmpty()) << where;
                continue;
            }
            l10n::PatternInfo info, reference;
            // The checks that follow read info, so a pattern that fails to parse ends the test
            // here.
            ASSERT_NO_THROW(info = l10n::inspectPattern(it.value())) << where;
            reference = l10n::inspectPattern(english().pattern(key));
            // Compared as sets, because a translation may move its placeholders or repeat one, but
            // must neither drop nor invent any.
            EXPECT_EQ(QSet<QString>(info.arguments.begin(), info.arguments.end()),
                      QSet<QString>(reference.arguments.begin(), reference.arguments.end()))
                << where;
            EXPECT_EQ(info.pluralArgument, reference.pluralArgument) << where;
            for (int f = 0; f < info.pluralSelectors.size(); ++f) {
                const QString selector = info.pluralSelectors[f];
                // Languages differ in their plural forms, so each is matched to the nearest
                // English one: "one" and "=1" to the English one-form, and others such as "few" or
                // "many" to the English other-form.
                const int ref = reference.pluralSelectors.indexOf(selector == u"one" || selector == u"=1"
                                                                      ? QStringLiteral("one")
                                                                      : QStringLiteral("other"));
                ASSERT_GE(ref, 0);
                const QStringList& want = reference.formArguments[ref];
                // A form must name at least what its English counterpart names. More is allowed,
                // since a one-form that also covers 21 may have to show the number.
                for (const QString& arg : want)
                    EXPECT_TRUE(info.formArguments[f].contains(arg)) << where << " form " << selector.toStdString();
            }
        }
    }
    // And every catalog formats every message with parameters.
    for (const AppLocale& locale : AppLocalizations::supportedLocales()) {
        const auto c = AppLocalizations::delegate().load(locale);
        const QString v = QStringLiteral("VALUE");
        EXPECT_TRUE(c->aboutLogFile(v).contains(v));
        EXPECT_TRUE(c->backupWarningMessage(v).contains(v));
        EXPECT_TRUE(c->customLengthHelperText(40).contains(QStringLiteral("40")));
        EXPECT_TRUE(c->databaseExistsErrorDescription(v).contains(v));
        // Three distinct markers show that each parameter arrives in the text, which one repeated
        // value could not.
        const QString body = c->errorOpenFileAlreadyOpenBody(QStringLiteral("D1"), QStringLiteral("S2"), QStringLiteral("N3"));
        EXPECT_TRUE(body.contains(QStringLiteral("D1")) && body.contains(QStringLiteral("S2")) && body.contains(QStringLiteral("N3")))
            << body.toStdString();
        EXPECT_TRUE(c->errorUnlockFileBody(v).contains(v));
        EXPECT_TRUE(c->launchedUrl(v).contains(v));
        EXPECT_TRUE(c->loadFrom(v).contains(v));
        EXPECT_TRUE(c->movedEntryToGroup(v).contains(v));
        EXPECT_TRUE(c->preferenceDynamicLoadIconsSubtitle(v).contains(v));
        // The counts reach different plural rules: 11 and 21 part ways in Russian, for example,
        // and 0 and 1 in English. Only the file name is checked, because the one-form may leave
        // out the number and large counts are shortened.
        for (qint64 n : {0, 1, 2, 3, 5, 11, 21, 22, 25, 100, 1001})
            EXPECT_TRUE(c->savedFiles(n, v).contains(v)) << locale.toString().toStdString() << n;
        // Counts use the locale's own digits (Arabic-Indic in Arabic).
        const QString seven = locale.languageCode == u"ar" ? QString(QChar(0x0667)) : QStringLiteral("7");
        EXPECT_TRUE(c->savedFiles(7, v).contains(seven)) << locale.toString().toStdString();
        // Byte sizes keep the digits 0 to 9 in every locale, Arabic included, in contrast to the
        // counts of saved files.
        EXPECT_TRUE(c->sizeBytes(2048).contains(QStringLiteral("2048")));
        const QString launch = c->unableToLaunchUrlDescription(QStringLiteral("U1"), QStringLiteral("E2"));
        EXPECT_TRUE(launch.contains(QStringLiteral("U1")) && launch.contains(QStringLiteral("E2")));
        EXPECT_TRUE(c->unexpectedError(v).contains(v));
    }
}

TEST(AppLocalizationsCatalogs, BadPatternsAreRejected)
{
    // Malformed or unsupported patterns, among them an unclosed brace, a number as a placeholder
    // name, a plural without its other-form and an offset clause. Rejecting them with an exception
    // keeps a faulty translation from being shown as raw pattern text.
    for (const char* bad : {"{path", "{0} bytes", "{n, plural, few {x} other {y}}", "{n, plural, one {x}}",
                            "{n, plural, offset:1 one {x} other {y}}"}) {
        EXPECT_THROW(l10n::inspectPattern(QString::fromLatin1(bad)), CatalogDataError) << bad;
    }
    // Placeholders nested inside a plural form are found too, and "#" counts as the plural
    // argument itself, so the other-form lists n before f. The selector "=1" is kept as written
    // and not turned into "one", which is why the comparison with English accepts both.
    const auto info = l10n::inspectPattern(QStringLiteral("{n, plural, =1 {one {f}} other {# of {f}}}"));
    EXPECT_EQ(info.pluralSelectors, (QStringList{QStringLiteral("=1"), QStringLiteral("other")}));
    EXPECT_EQ(info.formArguments[1], (QStringList{QStringLiteral("n"), QStringLiteral("f")}));
    // A locale without a file is an error and not an empty set of entries, so a mistyped name
    // cannot pass as a catalog that falls back to English throughout.
    EXPECT_THROW(l10n::localeFileEntries(QStringLiteral("ja")), CatalogDataError);
}
