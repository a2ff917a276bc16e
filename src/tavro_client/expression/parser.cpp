/*
 * Turns the text of a condition into a shared syntax tree in a single left-to-right walk with
 * backtracking. The rules call each other from loosest to tightest binding: a conditional, nine
 * levels of infix operators, prefix operators, postfix steps, then literals, names and groups.
 * They share one cursor, and a rule that returns nullopt leaves that cursor where it found it, so
 * the caller can try something else. Errors that no alternative could mend, such as an
 * unterminated text or too much nesting, are thrown at once and end the parse.
 */
#include "tavro_client/expression/parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tavro::expression {

// There is no default case, so a compiler that checks enum switches can report an operator without
// a spelling. Such a value yields a null QString. The spellings must agree with those in kOps.
QString toString(BinaryOp op) {
  switch (op) {
    case BinaryOp::logicalOr: return QStringLiteral("||");
    case BinaryOp::logicalAnd: return QStringLiteral("&&");
    case BinaryOp::bitOr: return QStringLiteral("|");
    case BinaryOp::bitXor: return QStringLiteral("^");
    case BinaryOp::bitAnd: return QStringLiteral("&");
    case BinaryOp::equal: return QStringLiteral("==");
    case BinaryOp::notEqual: return QStringLiteral("!=");
    case BinaryOp::lessOrEqual: return QStringLiteral("<=");
    case BinaryOp::greaterOrEqual: return QStringLiteral(">=");
    case BinaryOp::less: return QStringLiteral("<");
    case BinaryOp::greater: return QStringLiteral(">");
    case BinaryOp::add: return QStringLiteral("+");
    case BinaryOp::subtract: return QStringLiteral("-");
    case BinaryOp::multiply: return QStringLiteral("*");
    case BinaryOp::divide: return QStringLiteral("/");
    case BinaryOp::remainder: return QStringLiteral("%");
  }
  return {};
}

namespace {

// The length must equal the number of characters in text, because matchOp compares exactly that
// many and then moves the cursor by it. Longer operators stand before their own prefixes: with "|"
// ahead of "||", "a||b" would stop matching after the first bar.
struct OpSpelling {
  const char16_t* text;
  qsizetype length;
  BinaryOp op;
  int level;  // 0 binds loosest
};

// Tried in this order at every operator position. The shift operators "<<"
// and ">>" would follow "<" and ">" and so can never match: "<" or ">" is
// always taken first, and a text using them does not parse.
constexpr std::array<OpSpelling, 16> kOps{{
    {u"||", 2, BinaryOp::logicalOr, 0},
    {u"&&", 2, BinaryOp::logicalAnd, 1},
    {u"|", 1, BinaryOp::bitOr, 2},
    {u"^", 1, BinaryOp::bitXor, 3},
    {u"&", 1, BinaryOp::bitAnd, 4},
    {u"==", 2, BinaryOp::equal, 5},
    {u"!=", 2, BinaryOp::notEqual, 5},
    {u"<=", 2, BinaryOp::lessOrEqual, 6},
    {u">=", 2, BinaryOp::greaterOrEqual, 6},
    {u"<", 1, BinaryOp::less, 6},
    {u">", 1, BinaryOp::greater, 6},
    {u"+", 1, BinaryOp::add, 7},
    {u"-", 1, BinaryOp::subtract, 7},
    {u"*", 1, BinaryOp::multiply, 8},
    {u"/", 1, BinaryOp::divide, 8},
    {u"%", 1, BinaryOp::remainder, 8},
}};
// One more than the highest level in kOps; chain() hands over to unary() on reaching it. A new
// level needs this count raised too, or the tightest operators are never tried.
constexpr int kLevels = 9;

// ASCII letters only, so an accented letter ends a name and usually shows up as an unexpected
// character.
bool isIdentStart(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$';
}
bool isIdentPart(QChar c) {
  const char16_t u = c.unicode();
  return isIdentStart(c) || (u >= '0' && u <= '9');
}
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Holds the state of one parse and refers to the caller's text without copying it, so it must not
// outlive that text.
class Impl {
 public:
  explicit Impl(const QString& text) : _s(text) {}

  // Trailing input is detected here, not in the rules, which just stop before what they cannot
  // use. For "1 + " the chain gives back the operator, the cursor returns to 1, and the error
  // names the blank at position 1.
  NodePtr parseAll() {
    auto node = expr();
    if (!node) throw ParseError(QStringLiteral("Expected an expression"), _pos);
    if (_pos != _s.size()) {
      throw ParseError(QStringLiteral("Unexpected character '") + _s.at(_pos) + QLatin1Char('\''), _pos);
    }
    return *node;
  }

 private:
  using Result = std::optional<NodePtr>;

  // Counts the expr() calls now active, which bounds the recursion itself. Node depth would not
  // do: "((a))" recurses for both groups yet produces a single node of depth 1.
  struct NestingGuard {
    explicit NestingGuard(Impl& p) : parser(p) {
      if (++parser._nesting > Parser::kMaxDepth) {
        throw ParseError(QStringLiteral("Expression nested too deeply"), parser._pos);
      }
    }
    ~NestingGuard() { --parser._nesting; }
    Impl& parser;
  };

  // Past the end this gives the null character, which equals none of the characters callers
  // compare with, so they need no separate end check.
  QChar peek(qsizetype ahead = 0) const {
    const qsizetype at = _pos + ahead;
    return at < _s.size() ? _s.at(at) : QChar();
  }
  bool atEnd() const { return _pos >= _s.size(); }
  void skipWs() {
    while (!atEnd() && _s.at(_pos).isSpace()) ++_pos;
  }
  bool consume(QStringView word) {
    if (QStringView(_s).mid(_pos).startsWith(word)) {
      _pos += word.size();
      return true;
    }
    return false;
  }
  bool consume(char16_t c) {
    if (!atEnd() && _s.at(_pos).unicode() == c) {
      ++_pos;
      return true;
    }
    return false;
  }

  template <typename K>
  NodePtr make(K kind, std::initializer_list<const NodePtr*> children) {
    // A leaf passes no children and gets depth 1 from finish(). The children are passed as
    // pointers so that the shared pointers are not copied just to read their depths.
    int depth = 0;
    for (const NodePtr* c : children) depth = std::max(depth, (*c)->depth);
    return finish(std::move(kind), depth);
  }
  template <typename K>
  NodePtr finish(K kind, int childDepth) {
    auto node = std::make_shared<Node>();
    node->kind = std::move(kind);
    node->depth = childDepth + 1;
    // Catches trees that grow deep without recursion in expr(): in "a.b.c" each member step wraps
    // the previous node, so 100 steps after a name would reach depth 101 and be refused.
    if (node->depth > Parser::kMaxDepth) throw ParseError(QStringLiteral("Expression nested too deeply"), _pos);
    return node;
  }
  static int maxDepth(const std::vector<NodePtr>& nodes) {
    int d = 0;
    for (const auto& n : nodes) d = std::max(d, n->depth);
    return d;
  }

  // expr := chain [WS "?" WS expr WS ":" WS expr]
  Result expr() {
    // Must come before any parsing, since groups, brackets, arguments and both branches of a
    // conditional come back through here.
    NestingGuard guard(*this);
    auto condition = chain(0);
    if (!condition) return std::nullopt;
    const qsizetype save = _pos;
    skipWs();
    if (consume(u'?')) {
      skipWs();
      if (auto whenTrue = expr()) {
        skipWs();
        if (consume(u':')) {
          skipWs();
          if (auto whenFalse = expr()) {
            // Both branches are parsed by expr(), so conditionals group to the right: "a ? b : c ?
            // d : e" has the second conditional as its false branch.
            return make(ConditionalNode{*condition, *whenTrue, *whenFalse}, {&*condition, &*whenTrue, &*whenFalse});
          }
        }
      }
    }
    // An incomplete conditional is given back from before the blanks and the "?", leaving just the
    // condition as the result.
    _pos = save;
    return condition;
  }

  const OpSpelling* matchOp() const {
    const QStringView rest = QStringView(_s).mid(_pos);
    for (const auto& op : kOps) {
      if (rest.startsWith(QStringView(op.text, op.length))) return &op;
    }
    return nullptr;
  }

  // One precedence level: operands of the next level joined by this level's
  // operators, left-associative.
  Result chain(int level) {
    // In "a + b * c", level 8 reads a and declines "+", which is level 7. Level 7 then takes "+"
    // and calls level 8 again, which joins b and c into one operand of the sum.
    if (level == kLevels) return unary();
    auto first = chain(level + 1);
    if (!first) return std::nullopt;
    ChainNode node;
    node.operands.push_back(*first);
    for (;;) {
      const qsizetype save = _pos;
      skipWs();
      const OpSpelling* op = matchOp();
      // An operator of another level is left unread, with the blanks before it, for an enclosing
      // chain() call to match again.
      if (!op || op->level != level) {
        _pos = save;
        break;
      }
      _pos += op->length;
      skipWs();
      auto rhs = chain(level + 1);
      // An operator without a right operand is given back as well, so what was read before it
      // still stands as a valid result.
      if (!rhs) {
        _pos = save;
        break;
      }
      node.ops.push_back(op->op);
      node.operands.push_back(*rhs);
    }
    // Without this shortcut a lone literal would be wrapped once per level and use up nine steps
    // of the depth limit.
    if (node.ops.empty()) return first;
    // Taken before the node is moved from. Operands sit side by side, so "a + b + c" has depth 2
    // however many terms follow.
    const int depth = maxDepth(node.operands);
    return finish(std::move(node), depth);
  }

  // unary := {"-" | "+" | "!" | "~"} postfix
  Result unary() {
    const qsizetype start = _pos;
    std::vector<UnaryOp> ops;
    for (;;) {
      const QChar c = peek();
      if (c == QLatin1Char('-')) ops.push_back(UnaryOp::negate);
      else if (c == QLatin1Char('+')) ops.push_back(UnaryOp::plus);
      else if (c == QLatin1Char('!')) ops.push_back(UnaryOp::logicalNot);
      else if (c == QLatin1Char('~')) ops.push_back(UnaryOp::bitwiseNot);
      else break;
      ++_pos;
      // Prefix operators are gathered in a loop that no nesting guard sees, so the limit is
      // checked while reading, before a long run of signs can fill the vector.
      if (static_cast<int>(ops.size()) > Parser::kMaxDepth) {
        throw ParseError(QStringLiteral("Expression nested too deeply"), _pos);
      }
    }
    auto operand = postfix();
    if (!operand) {
      _pos = start;
      return std::nullopt;
    }
    NodePtr node = *operand;
    // Wrapped from the innermost operator outward: "-!a" becomes negate over logicalNot over a.
    // Postfix steps are already inside the operand, so "-a.b" negates the member.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) node = make(UnaryNode{*it, node}, {&node});
    return node;
  }

  // postfix := primary {"." name | "[" WS expr WS "]" | "(" [expr {WS "," WS expr}] ")"}
  Result postfix() {
    auto primaryNode = primary();
    if (!primaryNode) return std::nullopt;
    NodePtr node = *primaryNode;
    // Each completed step becomes the target of the next, so "a.b[0](x)" is a call on an index on
    // a member. A step that fails halfway is undone to its opening character and ends the loop.
    for (;;) {
      const qsizetype save = _pos;
      if (consume(u'.')) {
        if (auto name = identifier()) {
          node = make(MemberNode{node, *name}, {&node});
          continue;
        }
      } else if (consume(u'[')) {
        skipWs();
        if (auto index = expr()) {
          skipWs();
          if (consume(u']')) {
            node = make(IndexNode{node, *index}, {&node, &*index});
            continue;
          }
        }
      } else if (consume(u'(')) {
        if (auto args = arguments()) {
          if (consume(u')')) {
            // Computed before the arguments are moved into the node.
            const int depth = std::max(node->depth, maxDepth(*args));
            node = finish(CallNode{node, std::move(*args)}, depth);
            continue;
          }
        }
      }
      _pos = save;
      break;
    }
    return node;
  }

  // [expr {WS "," WS expr}], no white space next to the call's parentheses.
  std::optional<std::vector<NodePtr>> arguments() {
    std::vector<NodePtr> args;
    auto first = expr();
    // No first argument is not a failure but an empty list, as in "f()". The caller's test for ")"
    // decides whether the call is well formed.
    if (!first) return args;
    args.push_back(*first);
    for (;;) {
      const qsizetype save = _pos;
      skipWs();
      if (consume(u',')) {
        skipWs();
        if (auto next = expr()) {
          args.push_back(*next);
          continue;
        }
      }
      _pos = save;
      break;
    }
    return args;
  }

  // Literals first, then "this", names and groups.
  Result primary() {
    // The keywords must be tried before identifier(), which would otherwise read "true" or "this"
    // as an ordinary name.
    if (auto n = number()) return n;
    if (auto t = text()) return t;
    if (consume(u"true")) return make(LiteralNode{Value(true)}, {});
    if (consume(u"false")) return make(LiteralNode{Value(false)}, {});
    if (consume(u"null")) return make(LiteralNode{Value()}, {});
    if (auto l = list()) return l;
    if (auto m = map()) return m;
    if (consume(u"this")) return make(ThisNode{}, {});
    if (auto name = identifier()) return make(NameNode{*name}, {});
    const qsizetype save = _pos;
    if (consume(u'(')) {
      skipWs();
      if (auto inner = expr()) {
        skipWs();
        // A group returns its inner node unchanged; the parentheses survive only in the shape of
        // the tree.
        if (consume(u')')) return inner;
      }
    }
    _pos = save;
    return std::nullopt;
  }

  std::optional<QString> identifier() {
    if (atEnd() || !isIdentStart(peek())) return std::nullopt;
    const qsizetype start = _pos;
    while (!atEnd() && isIdentPart(peek())) ++_pos;
    return _s.mid(start, _pos - start);
  }

  qsizetype digitsAt(qsizetype from) const {
    qsizetype end = from;
    while (end < _s.size() && isDigit(_s.at(end))) ++end;
    return end - from;
  }

  // number := digits ["." digits | ("e"|"E") ["+"|"-"] digits] | "." digits
  Result number() {
    const qsizetype start = _pos;
    const qsizetype intDigits = digitsAt(_pos);
    bool real = false;
    qsizetype end = _pos + intDigits;
    if (intDigits == 0) {
      if (peek() != QLatin1Char('.')) return std::nullopt;
      const qsizetype fraction = digitsAt(_pos + 1);
      if (fraction == 0) return std::nullopt;
      end = _pos + 1 + fraction;
      real = true;
    } else if (end < _s.size() && _s.at(end) == QLatin1Char('.') && digitsAt(end + 1) > 0) {
      end = end + 1 + digitsAt(end + 1);
      real = true;
    } else if (end < _s.size() && (_s.at(end) == QLatin1Char('e') || _s.at(end) == QLatin1Char('E'))) {
      qsizetype at = end + 1;
      if (at < _s.size() && (_s.at(at) == QLatin1Char('+') || _s.at(at) == QLatin1Char('-'))) ++at;
      const qsizetype exponent = digitsAt(at);
      // Without exponent digits the "e" is left unread, so "1e" yields the integer 1 with "e"
      // still to come. "1e5" is a real, even though its value is whole.
      if (exponent > 0) {
        end = at + exponent;
        real = true;
      }
    }
    const QStringView digits = QStringView(_s).mid(start, end - start);
    bool ok = false;
    if (real) {
      const double value = digits.toDouble(&ok);
      if (!ok) throw ParseError(QStringLiteral("Number out of range"), start);
      _pos = end;
      return make(LiteralNode{Value(value)}, {});
    }
    // A sign is never part of the literal, since unary() handles it, so 9223372036854775807 is the
    // largest integer accepted.
    const qlonglong value = digits.toLongLong(&ok, 10);
    if (!ok) throw ParseError(QStringLiteral("Integer literal out of range"), start);
    _pos = end;
    return make(LiteralNode{Value(static_cast<std::int64_t>(value))}, {});
  }

  // Either quote may open a text and the same one must close it, so the other kind can stand
  // inside unescaped. The cursor moves only on success; after an opening quote every failure
  // throws.
  Result text() {
    const QChar quote = peek();
    if (quote != QLatin1Char('\'') && quote != QLatin1Char('"')) return std::nullopt;
    const qsizetype start = _pos;
    QString out;
    qsizetype at = _pos + 1;
    while (at < _s.size()) {
      const QChar c = _s.at(at);
      if (c == quote) {
        _pos = at + 1;
        return make(LiteralNode{Value(std::move(out))}, {});
      }
      if (c == QLatin1Char('\\')) {
        // A backslash as the last character has nothing to escape, so this ends in the
        // unterminated error, reported at the opening quote.
        if (at + 1 >= _s.size()) break;
        switch (_s.at(at + 1).unicode()) {
          case 'n': out += QLatin1Char('\n'); break;
          case 'r': out += QLatin1Char('\r'); break;
          case 't': out += QLatin1Char('\t'); break;
          case 'b': out += QLatin1Char('\b'); break;
          case 'f': out += QLatin1Char('\f'); break;
          case '\'': out += QLatin1Char('\''); break;
          case '"': out += QLatin1Char('"'); break;
          default: throw ParseError(QStringLiteral("Unknown escape sequence"), at);
        }
        at += 2;
        continue;
      }
      out += c;
      ++at;
    }
    throw ParseError(QStringLiteral("Unterminated text"), start);
  }

  // list := WS "[" WS [expr {WS "," WS expr}] WS "]" WS
  Result list() {
    // Blanks on both sides belong to the literal itself, so " [1] " parses as a whole text
    // although " a " does not.
    const qsizetype save = _pos;
    skipWs();
    if (consume(u'[')) {
      skipWs();
      std::vector<NodePtr> items;
      bool ok = true;
      if (auto first = expr()) {
        items.push_back(*first);
        for (;;) {
          const qsizetype itemEnd = _pos;
          skipWs();
          if (!consume(u',')) {
            _pos = itemEnd;
            break;
          }
          skipWs();
          auto next = expr();
          // A comma promises another item, so "[1,]" is rejected, whereas a missing first item is
          // fine and gives the empty list.
          if (!next) {
            ok = false;
            break;
          }
          items.push_back(*next);
        }
      }
      skipWs();
      if (ok && consume(u']')) {
        skipWs();
        const int depth = maxDepth(items);
        return finish(ListNode{std::move(items)}, depth);
      }
    }
    _pos = save;
    return std::nullopt;
  }

  // map := WS "{" WS [expr WS ":" WS expr {WS "," WS expr WS ":" WS expr}] WS "}" WS
  Result map() {
    const qsizetype save = _pos;
    skipWs();
    if (consume(u'{')) {
      skipWs();
      std::vector<std::pair<NodePtr, NodePtr>> entries;
      bool ok = true;
      bool first = true;
      for (;;) {
        const qsizetype entryStart = _pos;
        if (!first) {
          skipWs();
          if (!consume(u',')) {
            _pos = entryStart;
            break;
          }
          skipWs();
        }
        auto key = expr();
        if (!key) {
          // No key right after the brace means an empty map; after a comma it makes the literal
          // invalid.
          if (first) break;
          ok = false;
          break;
        }
        skipWs();
        if (!consume(u':')) {
          ok = false;
          break;
        }
        skipWs();
        auto value = expr();
        if (!value) {
          ok = false;
          break;
        }
        // Keys are full expressions, so the key in "{a: 1}" is a name node, not the text "a".
        // Repeated keys are all kept here.
        entries.emplace_back(*key, *value);
        first = false;
      }
      skipWs();
      if (ok && consume(u'}')) {
        skipWs();
        int depth = 0;
        for (const auto& [k, v] : entries) depth = std::max({depth, k->depth, v->depth});
        return finish(MapNode{std::move(entries)}, depth);
      }
    }
    _pos = save;
    return std::nullopt;
  }

  const QString& _s;
  qsizetype _pos = 0;
  int _nesting = 0;
};

}  // namespace

// All state lives in the local Impl, so separate calls do not affect each other.
NodePtr Parser::parse(const QString& text) {
  Impl impl(text);
  return impl.parseAll();
}

}  // namespace tavro::expression
