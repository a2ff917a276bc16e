/*
 * Builds the text of a Drive search query from small immutable elements. A term holds its left
 * side, operator and right side as shared pointers, and rendering walks down from the outermost
 * term, so nothing becomes text until toQuery is called. The DriveQuery functions put together the
 * terms the provider needs, and and_ joins two of them into a larger one.
 */
#include "app/cloud_storage/google_drive/drive_query.h"

#include <QStringList>
#include <QVariantList>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

SearchQueryAtomPtr SearchQueryField::name() { return std::make_shared<SearchQueryField>(QStringLiteral("name")); }
SearchQueryAtomPtr SearchQueryField::parents() { return std::make_shared<SearchQueryField>(QStringLiteral("parents")); }
SearchQueryAtomPtr SearchQueryField::trashed() { return std::make_shared<SearchQueryField>(QStringLiteral("trashed")); }

SearchQueryAtomPtr QOperator::in() { return std::make_shared<QOperator>(QStringLiteral("in")); }
SearchQueryAtomPtr QOperator::contains() { return std::make_shared<QOperator>(QStringLiteral("contains")); }
SearchQueryAtomPtr QOperator::equals() { return std::make_shared<QOperator>(QStringLiteral("=")); }
SearchQueryAtomPtr QOperator::and_() { return std::make_shared<QOperator>(QStringLiteral("and")); }

QString SearchQueryValueLiteral::render(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString: {
      QString escaped;
      for (const QChar c : value.toString()) {
        // Both characters get a backslash, or a quote inside the text would end the literal early:
        // it's becomes 'it\'s'.
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\')) escaped += QLatin1Char('\\');
        escaped += c;
      }
      return QLatin1Char('\'') + escaped + QLatin1Char('\'');
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      QStringList parts;
      // Elements go through render again, so texts inside a list are quoted and escaped too: a and
      // b give ['a','b'].
      for (const QVariant& element : value.toList()) parts << render(element);
      return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
      // An empty QVariant also ends here; its type has no name, so the message says null.
      throw kdbx::StateError(QStringLiteral("Unsupported type. ") +
                             QString::fromLatin1(value.metaType().name() ? value.metaType().name() : "null"));
  }
}

QString SearchQueryTerm::toQuery() const {
  return _left->toQuery() + QLatin1Char(' ') + _op->toQuery() + QLatin1Char(' ') + _right->toQuery();
}

// The new term holds a copy of this one that shares its operands, so this term stays unchanged and
// can be joined again. No brackets are written; the parts read as one flat chain.
SearchQueryTermPtr SearchQueryTerm::and_(SearchQueryTermPtr other) const {
  return std::make_shared<SearchQueryTerm>(std::make_shared<SearchQueryTerm>(*this), QOperator::and_(),
                                           std::move(other));
}

namespace DriveQuery {

SearchQueryTermPtr root() {
  // One shared instance is enough, because a term never changes once built.
  static const SearchQueryTermPtr term = std::make_shared<SearchQueryTerm>(
      std::make_shared<SearchQueryValueLiteral>(QStringLiteral("root")), QOperator::in(), SearchQueryField::parents());
  return term;
}

SearchQueryTermPtr inFolder(const QString& folderId) {
  return std::make_shared<SearchQueryTerm>(std::make_shared<SearchQueryValueLiteral>(folderId), QOperator::in(),
                                           SearchQueryField::parents());
}

SearchQueryTermPtr nameContains(const QString& text) {
  return std::make_shared<SearchQueryTerm>(SearchQueryField::name(), QOperator::contains(),
                                           std::make_shared<SearchQueryValueLiteral>(text));
}

SearchQueryTermPtr notTrashed() {
  return std::make_shared<SearchQueryTerm>(SearchQueryField::trashed(), QOperator::equals(),
                                           std::make_shared<SearchQueryValueLiteral>(false));
}

}  // namespace DriveQuery

}  // namespace zentrel
