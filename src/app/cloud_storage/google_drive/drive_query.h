#pragma once

// The "q" parameter of the Drive files.list operation, built from immutable
// elements that each render themselves.

#include <memory>

#include <QString>
#include <QVariant>

namespace zentrel {

class SearchQueryAtom {
 public:
  virtual ~SearchQueryAtom() = default;
  virtual QString toQuery() const = 0;
};

using SearchQueryAtomPtr = std::shared_ptr<const SearchQueryAtom>;

// A file field: "name", "parents", "trashed".
class SearchQueryField : public SearchQueryAtom {
 public:
  explicit SearchQueryField(QString name) : _name(std::move(name)) {}
  QString toQuery() const override { return _name; }

  static SearchQueryAtomPtr name();
  static SearchQueryAtomPtr parents();
  static SearchQueryAtomPtr trashed();

 private:
  QString _name;
};

// An operator: "in", "contains", "=", "and".
class QOperator : public SearchQueryAtom {
 public:
  explicit QOperator(QString text) : _text(std::move(text)) {}
  QString toQuery() const override { return _text; }

  static SearchQueryAtomPtr in();
  static SearchQueryAtomPtr contains();
  static SearchQueryAtomPtr equals();
  static SearchQueryAtomPtr and_();

 private:
  QString _text;
};

// A text ("'" + the text with a backslash before every "'" and every
// backslash + "'"), a list ("[" + its elements as literals, joined by "," +
// "]") or a boolean ("true" / "false"). Any other kind raises kdbx::StateError
// "Unsupported type. " followed by the type name when rendered.
class SearchQueryValueLiteral : public SearchQueryAtom {
 public:
  explicit SearchQueryValueLiteral(QVariant value) : _value(std::move(value)) {}
  QString toQuery() const override { return render(_value); }

  static QString render(const QVariant& value);

 private:
  QVariant _value;
};

// left, a blank, the operator, a blank, right.
class SearchQueryTerm : public SearchQueryAtom {
 public:
  SearchQueryTerm(SearchQueryAtomPtr left, SearchQueryAtomPtr op, SearchQueryAtomPtr right)
      : _left(std::move(left)), _op(std::move(op)), _right(std::move(right)) {}
  QString toQuery() const override;

  // This term "and" the other.
  std::shared_ptr<const SearchQueryTerm> and_(std::shared_ptr<const SearchQueryTerm> other) const;

 private:
  SearchQueryAtomPtr _left;
  SearchQueryAtomPtr _op;
  SearchQueryAtomPtr _right;
};

using SearchQueryTermPtr = std::shared_ptr<const SearchQueryTerm>;

// The terms the provider builds.
namespace DriveQuery {
// 'root' in parents
SearchQueryTermPtr root();
// '<id>' in parents
SearchQueryTermPtr inFolder(const QString& folderId);
// name contains '<text>'
SearchQueryTermPtr nameContains(const QString& text);
// trashed = false
SearchQueryTermPtr notTrashed();
}  // namespace DriveQuery

}  // namespace zentrel
