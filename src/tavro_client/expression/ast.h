#pragma once

// The syntax tree of a parsed expression. Chains of infix operators of one
// precedence level are kept flat (operands and operators left to right), so
// a long sum does not make a deep tree.

#include <memory>
#include <vector>

#include <QString>

#include "tavro_client/expression/value.h"

namespace tavro::expression {

enum class UnaryOp { negate, plus, logicalNot, bitwiseNot };

enum class BinaryOp {
  logicalOr, logicalAnd, bitOr, bitXor, bitAnd, equal, notEqual,
  lessOrEqual, greaterOrEqual, less, greater, add, subtract, multiply, divide, remainder
};

// The operator's text ("||", "<=", ...).
QString toString(BinaryOp op);

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct LiteralNode { Value value; };
struct ListNode { std::vector<NodePtr> items; };
struct MapNode { std::vector<std::pair<NodePtr, NodePtr>> entries; };
struct NameNode { QString name; };
struct ThisNode {};
struct MemberNode { NodePtr object; QString property; };
struct IndexNode { NodePtr object; NodePtr index; };
struct CallNode { NodePtr callee; std::vector<NodePtr> arguments; };
struct UnaryNode { UnaryOp op; NodePtr operand; };
// operands.size() == ops.size() + 1, applied left to right.
struct ChainNode { std::vector<NodePtr> operands; std::vector<BinaryOp> ops; };
struct ConditionalNode { NodePtr condition; NodePtr whenTrue; NodePtr whenFalse; };

struct Node {
  std::variant<LiteralNode, ListNode, MapNode, NameNode, ThisNode, MemberNode, IndexNode, CallNode,
               UnaryNode, ChainNode, ConditionalNode>
      kind;
  // Height of the tree below and including this node.
  int depth = 1;
};

}  // namespace tavro::expression
