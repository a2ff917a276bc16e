/*
 * Evaluates an expression tree by a recursive walk. eval picks a handler by node type, the
 * handlers evaluate their children through eval with the same context, and the free functions
 * apply operators to finished values. Neither tree nor context is changed. Operators are strict
 * about kinds: an int is widened to a double beside a double, but nothing is converted to a
 * boolean or a text, and a mismatch throws EvaluationError.
 */
#include "tavro_client/expression/evaluator.h"

#include <cmath>
#include <cstdint>

namespace tavro::expression {

namespace {

[[noreturn]] void wrongKind(const QString& what, const Value& v) {
  throw EvaluationError(what + QStringLiteral(" (got ") + v.typeName() + QLatin1Char(' ') + v.toString() +
                        QLatin1Char(')'));
}

[[noreturn]] void wrongKinds(BinaryOp op, const Value& a, const Value& b) {
  throw EvaluationError(QStringLiteral("Operator ") + toString(op) + QStringLiteral(" not defined for ") +
                        a.typeName() + QStringLiteral(" and ") + b.typeName());
}

// There is no truthiness: a number or a text as an operand of || or && is an error.
bool requireBool(const Value& v, BinaryOp op) {
  if (!v.isBool()) wrongKind(QStringLiteral("Operator ") + toString(op) + QStringLiteral(" needs booleans"), v);
  return v.toBool();
}

// Integer arithmetic wraps at 64 bits.
std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Text is accepted only by + with text on both sides. Two ints give an int except for division; a
// mixed pair is computed in double.
Value arithmetic(BinaryOp op, const Value& a, const Value& b) {
  if (op == BinaryOp::add && a.isText() && b.isText()) return Value(a.toText() + b.toText());
  if (!a.isNumber() || !b.isNumber()) wrongKinds(op, a, b);
  if (a.isInt() && b.isInt()) {
    const std::int64_t x = a.toInt();
    const std::int64_t y = b.toInt();
    // Signed overflow is undefined in C++, unsigned arithmetic is not. So 9223372036854775807 + 1
    // comes out as -9223372036854775808.
    const auto ux = static_cast<std::uint64_t>(x);
    const auto uy = static_cast<std::uint64_t>(y);
    switch (op) {
      case BinaryOp::add: return Value(wrap(ux + uy));
      case BinaryOp::subtract: return Value(wrap(ux - uy));
      case BinaryOp::multiply: return Value(wrap(ux * uy));
      // Division gives a double even for two ints: 7 / 2 is 3.5 and 6 / 2 is 3.0. A zero divisor
      // gives infinity or NaN, not an exception as remainder does.
      case BinaryOp::divide: return Value(static_cast<double>(x) / static_cast<double>(y));
      case BinaryOp::remainder: {
        if (y == 0) throw EvaluationError(QStringLiteral("Integer division by zero"));
        // The remainder by -1 is 0 for every int, and computing it for the lowest int would
        // overflow.
        if (y == -1) return Value(std::int64_t{0});
        std::int64_t r = x % y;
        // C++ gives the remainder the sign of the left operand, so a negative one is raised by the
        // size of the divisor: -7 % 3 is first -1, then 2, and 7 % -3 stays 1.
        if (r < 0) r += (y < 0 ? -y : y);
        return Value(r);
      }
      default: break;
    }
    wrongKinds(op, a, b);
  }
  const double x = a.toDouble();
  const double y = b.toDouble();
  switch (op) {
    case BinaryOp::add: return Value(x + y);
    case BinaryOp::subtract: return Value(x - y);
    case BinaryOp::multiply: return Value(x * y);
    case BinaryOp::divide: return Value(x / y);
    case BinaryOp::remainder: {
      double r = std::fmod(x, y);
      // The same adjustment for doubles: -7.5 % 2 is first -1.5, then 0.5. A zero divisor makes
      // fmod return NaN, which fails this test and is returned as it is.
      if (r < 0) r += std::fabs(y);
      return Value(r);
    }
    default: break;
  }
  wrongKinds(op, a, b);
}

// Only numbers have an order; comparing two texts with < throws.
Value compare(BinaryOp op, const Value& a, const Value& b) {
  if (!a.isNumber() || !b.isNumber()) wrongKinds(op, a, b);
  int order = 0;
  bool unordered = false;
  if (a.isInt() && b.isInt()) {
    // Ints are compared as ints because doubles lose precision above 2^53: 9007199254740993 and
    // 9007199254740992 would look equal.
    order = a.toInt() < b.toInt() ? -1 : (a.toInt() > b.toInt() ? 1 : 0);
  } else {
    const double x = a.toDouble();
    const double y = b.toDouble();
    unordered = std::isnan(x) || std::isnan(y);
    order = x < y ? -1 : (x > y ? 1 : 0);
  }
  // With a NaN operand order stays 0, so without this line <= and >= would be true.
  if (unordered) return Value(false);
  switch (op) {
    case BinaryOp::less: return Value(order < 0);
    case BinaryOp::greater: return Value(order > 0);
    case BinaryOp::lessOrEqual: return Value(order <= 0);
    case BinaryOp::greaterOrEqual: return Value(order >= 0);
    default: break;
  }
  wrongKinds(op, a, b);
}

// Doubles are refused, not truncated.
Value bitwise(BinaryOp op, const Value& a, const Value& b) {
  if (!a.isInt() || !b.isInt()) wrongKinds(op, a, b);
  switch (op) {
    case BinaryOp::bitOr: return Value(a.toInt() | b.toInt());
    case BinaryOp::bitXor: return Value(a.toInt() ^ b.toInt());
    case BinaryOp::bitAnd: return Value(a.toInt() & b.toInt());
    default: break;
  }
  wrongKinds(op, a, b);
}

Value apply(BinaryOp op, const Value& a, const Value& b) {
  switch (op) {
    // Equality has no kind check here, so operands of different kinds are compared, not refused.
    case BinaryOp::equal: return Value(a == b);
    case BinaryOp::notEqual: return Value(!(a == b));
    case BinaryOp::less:
    case BinaryOp::greater:
    case BinaryOp::lessOrEqual:
    case BinaryOp::greaterOrEqual: return compare(op, a, b);
    case BinaryOp::bitOr:
    case BinaryOp::bitXor:
    case BinaryOp::bitAnd: return bitwise(op, a, b);
    // || and && do not come this far: evalChain handles them itself, as it may have to leave the
    // right side unevaluated.
    default: return arithmetic(op, a, b);
  }
}

}  // namespace

// node must not be null. The native stack grows with the depth of the tree, not with the length of
// an operator chain, which evalChain walks in a loop.
Value Evaluator::eval(const NodePtr& node, const Map& context) const {
  return std::visit(
      [&](const auto& n) -> Value {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LiteralNode>) {
          return n.value;
        } else if constexpr (std::is_same_v<N, ListNode>) {
          List items;
          items.reserve(n.items.size());
          for (const auto& item : n.items) items.push_back(eval(item, context));
          return Value(std::move(items));
        } else if constexpr (std::is_same_v<N, MapNode>) {
          Map entries;
          entries.reserve(n.entries.size());
          for (const auto& [k, v] : n.entries) {
            // The named variable fixes the order, key before value; as two arguments of one call
            // their order would be unspecified. Duplicate keys are all kept.
            Value key = eval(k, context);
            entries.emplace_back(std::move(key), eval(v, context));
          }
          return Value(std::move(entries));
        } else if constexpr (std::is_same_v<N, NameNode>) {
          // An unknown name is no error here: it gives a default Value, and a misspelling shows
          // only if a later step refuses that value.
          return findEntry(context, Value(n.name)).value_or(Value());
        } else if constexpr (std::is_same_v<N, ThisNode>) {
          // The word this is an ordinary context entry, stored under the text key "this".
          return findEntry(context, Value(QStringLiteral("this"))).value_or(Value());
        } else if constexpr (std::is_same_v<N, MemberNode>) {
          return evalMemberExpression(n, context);
        } else if constexpr (std::is_same_v<N, IndexNode>) {
          return evalIndex(n, context);
        } else if constexpr (std::is_same_v<N, CallNode>) {
          return evalCall(n, context);
        } else if constexpr (std::is_same_v<N, UnaryNode>) {
          return evalUnary(n, context);
        } else if constexpr (std::is_same_v<N, ChainNode>) {
          return evalChain(n, context);
        } else {
          // Serves ConditionalNode. A type added to the variant needs its own branch above, or it
          // lands here and does not compile.
          return evalConditional(n, context);
        }
      },
      node->kind);
}

Value Evaluator::evalMemberExpression(const MemberNode& member, const Map& context) const {
  // Evaluated although the access is refused anyway: the message needs its kind and text, and an
  // error inside the object surfaces first.
  const Value object = eval(member.object, context);
  throw UnsupportedOperationError(QStringLiteral("Member expressions not supported for ") + object.typeName() +
                                  QLatin1Char(' ') + object.toString());
}

Value Evaluator::evalIndex(const IndexNode& node, const Map& context) const {
  const Value object = eval(node.object, context);
  const Value index = eval(node.index, context);
  if (object.isList()) {
    if (!index.isInt()) wrongKind(QStringLiteral("A list index must be an int"), index);
    const List& items = object.toList();
    const std::int64_t i = index.toInt();
    // The negative test comes first, so the cast to unsigned sees only values from 0 up. There is
    // no counting from the end: -1 is out of range. For an empty list the message reads 0..-1.
    if (i < 0 || static_cast<std::uint64_t>(i) >= items.size()) {
      throw EvaluationError(QStringLiteral("Index ") + QString::number(i) + QStringLiteral(" out of range 0..") +
                            QString::number(static_cast<qint64>(items.size()) - 1));
    }
    return items[static_cast<std::size_t>(i)];
  }
  if (object.isMap()) return object.get(index);
  wrongKind(QStringLiteral("Index operator not supported"), object);
}

Value Evaluator::evalCall(const CallNode& node, const Map& context) const {
  const Value callee = eval(node.callee, context);
  // Checked before the arguments are evaluated. Their number and kinds are left to the function.
  if (!callee.isFunction()) wrongKind(QStringLiteral("Not a function"), callee);
  List args;
  args.reserve(node.arguments.size());
  for (const auto& arg : node.arguments) args.push_back(eval(arg, context));
  return callee.toFunction()(args);
}

Value Evaluator::evalUnary(const UnaryNode& node, const Map& context) const {
  const Value v = eval(node.operand, context);
  switch (node.op) {
    case UnaryOp::negate:
      // Subtracting in unsigned avoids overflow: the lowest int has no positive counterpart and
      // negates to itself.
      if (v.isInt()) return Value(wrap(0u - static_cast<std::uint64_t>(v.toInt())));
      if (v.isDouble()) return Value(-v.toDouble());
      // wrongKind does not return, so control cannot fall into the next case.
      wrongKind(QStringLiteral("Operator - needs a number"), v);
    case UnaryOp::plus:
      if (v.isNumber()) return v;
      wrongKind(QStringLiteral("Operator + needs a number"), v);
    case UnaryOp::logicalNot:
      if (v.isBool()) return Value(!v.toBool());
      wrongKind(QStringLiteral("Operator ! needs a boolean"), v);
    case UnaryOp::bitwiseNot:
      if (v.isInt()) return Value(~v.toInt());
      wrongKind(QStringLiteral("Operator ~ needs an int"), v);
  }
  throw EvaluationError(QStringLiteral("Unknown operator"));
}

// Folds from left to right, with acc as the result so far: 10 - 4 - 3 goes 10, 6, 3. The chain
// needs one operand more than it has operators, and so at least one.
Value Evaluator::evalChain(const ChainNode& node, const Map& context) const {
  Value acc = eval(node.operands.front(), context);
  for (std::size_t i = 0; i < node.ops.size(); ++i) {
    const BinaryOp op = node.ops[i];
    if (op == BinaryOp::logicalOr || op == BinaryOp::logicalAnd) {
      // A true left side decides ||, a false one decides &&. In true || a || b, acc stays true at
      // both steps and neither a nor b is evaluated.
      const bool left = requireBool(acc, op);
      // The left side decides: the right side is not evaluated.
      if (left == (op == BinaryOp::logicalOr)) {
        acc = Value(left);
        continue;
      }
      // The right side must be a boolean too, but only if it is reached: true && 1 throws, false
      // && 1 gives false.
      acc = Value(requireBool(eval(node.operands[i + 1], context), op));
      continue;
    }
    const Value right = eval(node.operands[i + 1], context);
    acc = apply(op, acc, right);
  }
  return acc;
}

Value Evaluator::evalConditional(const ConditionalNode& node, const Map& context) const {
  const Value condition = eval(node.condition, context);
  if (!condition.isBool()) wrongKind(QStringLiteral("A condition must be a boolean"), condition);
  // Only the chosen branch is evaluated, so an error in the other one does not surface.
  return eval(condition.toBool() ? node.whenTrue : node.whenFalse, context);
}

Value MapAwareEvaluator::evalMemberExpression(const MemberNode& member, const Map& context) const {
  const Value object = eval(member.object, context);
  // The property name is used as a text key, so a.b reads the same entry as a["b"].
  if (object.isMap()) return object.get(Value(member.property));
  throw UnsupportedOperationError(QStringLiteral("Member expressions not supported for ") + object.typeName() +
                                  QLatin1Char(' ') + object.toString());
}

}  // namespace tavro::expression
