// Access to the catalog's locale files and to the structure of a message
// pattern. Used by the catalog itself and by checks of the translations.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace zentrel::l10n {

// Makes the compiled-in locale files reachable (the resource lives in a
// static library). Called by the catalog before it reads; harmless to repeat.
void ensureCatalogResources();

// The names of the locale files, "en" first ("en", "ar", "de", ..., "zh_TW").
const QStringList& localeFileNames();

// The entries of one locale file as they stand: key -> text. Throws
// CatalogDataError when the file is missing, is not a JSON object of texts,
// or names a key that does not exist.
QMap<QString, QString> localeFileEntries(const QString& localeFileName);

// The structure of a message pattern.
struct PatternInfo {
    // Every argument the pattern names, in order of first appearance.
    QStringList arguments;
    // The argument of the top-level plural, if the pattern has one.
    QString pluralArgument;
    // For a plural: the selectors ("one", "many", "other", "=1") in pattern
    // order, and the arguments each form names ("#" counts as the plural
    // argument).
    QStringList pluralSelectors;
    QList<QStringList> formArguments;
};

// Parses an ICU MessageFormat pattern. Throws CatalogDataError when it does
// not parse, uses numbered arguments, a plural offset or a plural selector
// other than "one", "many", "other" and "=1", or has no other-form.
PatternInfo inspectPattern(const QString& pattern);

}  // namespace zentrel::l10n
