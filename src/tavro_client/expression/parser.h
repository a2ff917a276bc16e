#pragma once

// Recursive-descent parser of the condition language. White space is allowed
// only around infix operators, "?", ":", ",", around the brackets of list and
// map literals and inside group parentheses and index brackets; callers trim
// where they want leading or trailing blanks ignored.

#include <QString>

#include "tavro_client/expression/ast.h"

namespace tavro::expression {

class Parser {
 public:
  // Deepest nesting a text may have; deeper texts are rejected so that
  // downloaded conditions cannot exhaust the stack.
  static constexpr int kMaxDepth = 100;

  // The whole text must be one expression; otherwise throws ParseError.
  static NodePtr parse(const QString& text);
};

}  // namespace tavro::expression
