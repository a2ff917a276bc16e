#pragma once

// Tree-walking evaluation of parsed expressions over a context (a map from
// names to values). Member access is a virtual step so that an evaluator can
// give it a meaning; the base evaluator supports none.

#include "tavro_client/expression/ast.h"
#include "tavro_client/expression/value.h"

namespace tavro::expression {

class Evaluator {
 public:
  virtual ~Evaluator() = default;

  // Throws EvaluationError (or a subclass) when the expression cannot be
  // evaluated; an error thrown by a called function passes through.
  Value eval(const NodePtr& node, const Map& context) const;

 protected:
  // value "." name: throws UnsupportedOperationError here.
  virtual Value evalMemberExpression(const MemberNode& member, const Map& context) const;

 private:
  Value evalIndex(const IndexNode& node, const Map& context) const;
  Value evalCall(const CallNode& node, const Map& context) const;
  Value evalUnary(const UnaryNode& node, const Map& context) const;
  Value evalChain(const ChainNode& node, const Map& context) const;
  Value evalConditional(const ConditionalNode& node, const Map& context) const;
};

// Member access reads map entries: the entry under the member's name, none
// when absent. A member of any other value fails with
// "Member expressions not supported for <type> <value>".
class MapAwareEvaluator : public Evaluator {
 protected:
  Value evalMemberExpression(const MemberNode& member, const Map& context) const override;
};

}  // namespace tavro::expression
