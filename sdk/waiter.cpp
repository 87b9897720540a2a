/*
 * Evaluates a subset of JMESPath over JSON replies and checks waiter acceptors against one
 * observation. searchPath passes each expression through tokenize, then Parser, which builds a
 * tree of Node values, then evaluate, which walks that tree against the data. Nothing is cached,
 * so every call parses again. matchAcceptors tries acceptors in their listed order, using
 * searchPath for the path matchers, and returns the state and explanation of the first match.
 * waiterName finds a waiter's key in the model and accepts snake_case names for CamelCase keys.
 */
#include "sdk/waiter.h"

#include <cctype>
#include <memory>
#include <vector>

#include "sdk/errors.h"

namespace sdk {
namespace {

// ---- Path expressions -------------------------------------------------------------------------
//
// A small Pratt parser over the JMESPath grammar. Binding powers and the projection rules follow
// the JMESPath reference grammar, so "A[].B[].C" gives one flat list, as the models expect.

enum class Tok {
  End,
  Identifier,  // also quoted identifiers
  Number,
  Literal,  // 'raw' and `json`
  Dot,
  Flatten,   // []
  LBracket,  // [
  RBracket,
  Star,
  LParen,
  RParen,
  Comma,
  Or,
  And,
  Not,
  Pipe,
  Current,  // @
  Compare,  // == != < <= > >=
};

// One lexical unit; `text` or `value` is filled according to `kind`, and a default Token is the
// End marker.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, comparison operator or number
  Json value;        // literal value
};

// Tokens returning 0 never continue an expression, because Parser::expression only loops while the
// next power exceeds its own, which is at least 0. Star, Not and LParen have powers but no case in
// Parser::led, so one of them after an operand fails as an unexpected token. The powers of Star
// and Not serve as operand powers for [*] and '!'.
int bindingPower(Tok t) {
  switch (t) {
    case Tok::Pipe:
      return 1;
    case Tok::Or:
      return 2;
    case Tok::And:
      return 3;
    case Tok::Compare:
      return 5;
    case Tok::Flatten:
      return 9;
    case Tok::Star:
      return 20;
    case Tok::Dot:
      return 40;
    case Tok::Not:
      return 45;
    case Tok::LBracket:
      return 55;
    case Tok::LParen:
      return 60;
    default:
      return 0;
  }
}

// Projections stop at tokens that bind less than this.
constexpr int kProjectionStop = 10;

// [[noreturn]] lets parser functions end on a call to it without returning a node.
[[noreturn]] void fail(const std::string& expression, const std::string& why) {
  throw Error("Path expression \"" + expression + "\": " + why);
}

// Scans left to right, skipping whitespace, and always appends an End token, which Parser::parse
// must reach.
std::vector<Token> tokenize(const std::string& e) {
  std::vector<Token> out;
  size_t i = 0;
  auto quoted = [&](char quote) {
    // Returns the text between quotes with backslash-escaped quotes unescaped; i ends past the
    // closing quote.
    std::string text;
    ++i;
    while (i < e.size() && e[i] != quote) {
      // A backslash is dropped only before the current quote character or another backslash; any
      // other backslash stays, so \n remains two characters.
      if (e[i] == '\\' && i + 1 < e.size() && (e[i + 1] == quote || e[i + 1] == '\\')) ++i;
      text += e[i++];
    }
    if (i >= e.size()) fail(e, "unterminated " + std::string(1, quote));
    ++i;
    return text;
  };
  while (i < e.size()) {
    char c = e[i];
    Token t;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < e.size() && (std::isalnum(static_cast<unsigned char>(e[i])) || e[i] == '_')) ++i;
      t.kind = Tok::Identifier;
      t.text = e.substr(start, i - start);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < e.size() &&
                std::isdigit(static_cast<unsigned char>(e[i + 1])))) {
      // A '-' starts a number only when a digit follows at once; numbers are whole, so "1.5" gives
      // Number, Dot, Number.
      size_t start = i++;
      while (i < e.size() && std::isdigit(static_cast<unsigned char>(e[i]))) ++i;
      t.kind = Tok::Number;
      t.text = e.substr(start, i - start);
    } else if (c == '"') {
      // A double-quoted name is an identifier, which lets a field name hold spaces or dots; its
      // text is not read as JSON.
      t.kind = Tok::Identifier;
      t.text = quoted('"');
    } else if (c == '\'') {
      // Single quotes give a raw string literal.
      t.kind = Tok::Literal;
      t.value = quoted('\'');
    } else if (c == '`') {
      // Backticks hold JSON such as `true`; text that does not parse fails the whole expression.
      std::string text = quoted('`');
      t.kind = Tok::Literal;
      try {
        t.value = Json::parse(text);
      } catch (const Json::exception&) {
        fail(e, "bad literal `" + text + "`");
      }
    } else if (c == '[') {
      // "[]" is a flatten only with nothing between the brackets; "[ ]" yields '[' and ']' and
      // then fails in Parser::bracket.
      if (i + 1 < e.size() && e[i + 1] == ']') {
        t.kind = Tok::Flatten;
        i += 2;
      } else if (i + 1 < e.size() && e[i + 1] == '?') {
        fail(e, "filter expressions are not supported");
      } else {
        t.kind = Tok::LBracket;
        ++i;
      }
    } else if (c == '|' || c == '&') {
      // '||' is Or and a single '|' is Pipe; And needs '&&'.
      bool twice = i + 1 < e.size() && e[i + 1] == c;
      if (c == '&' && !twice) fail(e, "expression references are not supported");
      t.kind = c == '&' ? Tok::And : (twice ? Tok::Or : Tok::Pipe);
      i += twice ? 2 : 1;
    } else if (c == '=' || c == '!' || c == '<' || c == '>') {
      // '==' needs both characters; '!' alone is Not, while '!=', '<', '<=', '>' and '>=' become
      // comparisons that keep their text.
      bool withEquals = i + 1 < e.size() && e[i + 1] == '=';
      if (c == '=' && !withEquals) fail(e, "unexpected '='");
      if (c == '!' && !withEquals) {
        t.kind = Tok::Not;
        ++i;
      } else {
        t.kind = Tok::Compare;
        t.text = e.substr(i, withEquals ? 2 : 1);
        i += withEquals ? 2 : 1;
      }
    } else {
      switch (c) {
        case '.':
          t.kind = Tok::Dot;
          break;
        case ']':
          t.kind = Tok::RBracket;
          break;
        case '*':
          t.kind = Tok::Star;
          break;
        case '(':
          t.kind = Tok::LParen;
          break;
        case ')':
          t.kind = Tok::RParen;
          break;
        case ',':
          t.kind = Tok::Comma;
          break;
        case '@':
          t.kind = Tok::Current;
          break;
        default:
          fail(e, std::string("unexpected character '") + c + "'");
      }
      ++i;
    }
    out.push_back(std::move(t));
  }
  out.push_back(Token{});
  return out;
}

struct Node;
using NodePtr = std::unique_ptr<Node>;

enum class Op {
  Field,
  Sub,
  Index,
  Flatten,
  Project,
  Current,
  Literal,
  Or,
  And,
  Not,
  Pipe,
  Compare,
  Length
};

// Field and Compare use `text`, Index uses `index`, Literal uses `value`. Flatten, Not and Length
// use only `left`. Sub and Pipe evaluate `right` on the result of `left`, Project on each of its
// elements, and Or, And and Compare evaluate both sides on the same data.
struct Node {
  Op op;
  std::string text;  // field name or comparison operator
  long index = 0;
  Json value;
  NodePtr left, right;
};

NodePtr node(Op op, NodePtr left = nullptr, NodePtr right = nullptr) {
  auto n = std::make_unique<Node>();
  n->op = op;
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}

// A Pratt parser whose only moving state is pos_. pos_ is never reset, and after parse() it rests
// on End, so a second call fails. expression_ refers to the caller's string, which must outlive
// the Parser.
class Parser {
 public:
  explicit Parser(const std::string& expression)
      : expression_(expression), tokens_(tokenize(expression)) {}

  NodePtr parse() {
    NodePtr n = expression(0);
    if (peek() != Tok::End) fail(expression_, "unexpected text after the expression");
    return n;
  }

 private:
  // Past the last token, peek reports End.
  Tok peek(size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead].kind : Tok::End;
  }
  Token take() { return tokens_[pos_++]; }
  void expect(Tok kind, const char* what) {
    if (peek() != kind) fail(expression_, std::string("expected ") + what);
    ++pos_;
  }

  // The operand from nud keeps absorbing operators while the next token binds tighter than
  // `power`. Operators that parse their right side at their own power group to the left: "a || b
  // || c" is (a || b) || c.
  NodePtr expression(int power) {
    NodePtr left = nud();
    while (power < bindingPower(peek())) left = led(std::move(left));
    return left;
  }

  NodePtr nud() {
    Token t = take();
    switch (t.kind) {
      case Tok::Identifier: {
        // A name directly before '(' is a function call; any other name is a field lookup.
        if (peek() == Tok::LParen) return function(t.text);
        auto n = node(Op::Field);
        n->text = t.text;
        return n;
      }
      case Tok::Literal: {
        auto n = node(Op::Literal);
        n->value = t.value;
        return n;
      }
      case Tok::Current:
        return node(Op::Current);
      case Tok::Not:
        // The operand is parsed at 45, which takes in '[' (55) but not '.' (40): "!a[0]" negates
        // a[0], while "!a.b" reads field b of the negation.
        return node(Op::Not, expression(bindingPower(Tok::Not)));
      case Tok::LParen: {
        // Parentheses only group and add no node.
        NodePtr inner = expression(0);
        expect(Tok::RParen, "')'");
        return inner;
      }
      // A leading '[]' or '[' applies to the current value, as in "[0]" or "[*].Name".
      case Tok::Flatten:
        return node(Op::Project, node(Op::Flatten, node(Op::Current)),
                    projectionRhs(bindingPower(Tok::Flatten)));
      case Tok::LBracket:
        return bracket(node(Op::Current));
      default:
        fail(expression_, "unexpected token");
    }
  }

  NodePtr led(NodePtr left) {
    Token t = take();
    switch (t.kind) {
      case Tok::Dot:
        // dotRhs accepts only a name, so "a.*", "a.[0]" and "a.'x'" fail.
        return node(Op::Sub, std::move(left), dotRhs(bindingPower(Tok::Dot)));
      case Tok::Flatten:
        // The right side is parsed at 9, so a later '[]' (also 9) is not part of it. "A[].B[].C"
        // thus flattens A, takes B of each element, flattens those results and takes C of each,
        // giving one flat list.
        return node(Op::Project, node(Op::Flatten, std::move(left)),
                    projectionRhs(bindingPower(Tok::Flatten)));
      case Tok::LBracket:
        return bracket(std::move(left));
      case Tok::Or:
        return node(Op::Or, std::move(left), expression(bindingPower(Tok::Or)));
      case Tok::And:
        return node(Op::And, std::move(left), expression(bindingPower(Tok::And)));
      case Tok::Pipe:
        return node(Op::Pipe, std::move(left), expression(bindingPower(Tok::Pipe)));
      case Tok::Compare: {
        // Comparisons bind tighter than '&&' and '||', so "a == b && c" compares first.
        auto n = node(Op::Compare, std::move(left), expression(bindingPower(Tok::Compare)));
        n->text = t.text;
        return n;
      }
      default:
        fail(expression_, "unexpected token");
    }
  }

  // After '[' (already taken): an index "n]" or a wildcard "*]".
  NodePtr bracket(NodePtr left) {
    // An index becomes Sub(left, Index), so it reads from whatever left yields; negative indexes
    // come from the tokenizer's "-digit" numbers.
    if (peek() == Tok::Number) {
      auto n = node(Op::Index);
      n->index = std::stol(take().text);
      expect(Tok::RBracket, "']'");
      return node(Op::Sub, std::move(left), std::move(n));
    }
    if (peek() == Tok::Star) {
      ++pos_;
      expect(Tok::RBracket, "']'");
      // The right side of [*] is parsed at 20, so '.' and '[' continue it per element while '[]',
      // comparisons and '|' end it: in "a[*].b[0]" the [0] applies to each b.
      return node(Op::Project, std::move(left), projectionRhs(bindingPower(Tok::Star)));
    }
    fail(expression_, "only indexes and [*] are supported inside brackets");
  }

  NodePtr dotRhs(int power) {
    if (peek() == Tok::Identifier) return expression(power);
    fail(expression_, "expected a name after '.'");
  }

  // A next token below kProjectionStop (such as ']', '|', '||', '&&', comparisons, '[]' or End)
  // ends the projection at once with @ as the per-element expression, and what follows applies to
  // the whole projected list. Otherwise only '[' or '.name' may follow.
  NodePtr projectionRhs(int power) {
    if (bindingPower(peek()) < kProjectionStop) return node(Op::Current);
    if (peek() == Tok::LBracket) return expression(power);
    if (peek() == Tok::Dot) {
      ++pos_;
      return dotRhs(power);
    }
    fail(expression_, "unexpected token after a projection");
  }

  // length is the only function. The caller has seen '(' but not taken it, and a second argument
  // fails at the ')' check.
  NodePtr function(const std::string& name) {
    if (name != "length") fail(expression_, "unknown function " + name + "()");
    expect(Tok::LParen, "'('");
    NodePtr arg = expression(0);
    expect(Tok::RParen, "')' (length takes one argument)");
    return node(Op::Length, std::move(arg));
  }

  const std::string& expression_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// Counts code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts as 1.
size_t utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// '==' and '!=' compare any two JSON values; ordering uses numbers only, as doubles, and gives
// null, which isTruthy takes as false, for anything else. The final return serves '>='.
Json compare(const std::string& op, const Json& a, const Json& b) {
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  if (!a.is_number() || !b.is_number()) return nullptr;
  double x = a.get<double>(), y = b.get<double>();
  if (op == "<") return x < y;
  if (op == "<=") return x <= y;
  if (op == ">") return x > y;
  return x >= y;
}

// A missing field, a wrong type or an out-of-range index yields null rather than failing; only
// length() of an unsuitable value throws, and `expression` is carried only for that message.
Json evaluate(const Node& n, const Json& data, const std::string& expression) {
  switch (n.op) {
    case Op::Field:
      if (data.is_object()) {
        auto it = data.find(n.text);
        if (it != data.end()) return *it;
      }
      return nullptr;
    case Op::Sub:
      return evaluate(*n.right, evaluate(*n.left, data, expression), expression);
    case Op::Index: {
      if (!data.is_array()) return nullptr;
      long size = static_cast<long>(data.size());
      // Negative indexes count from the end: on three elements -1 reads element 2, and -4 gives
      // null.
      long i = n.index < 0 ? size + n.index : n.index;
      if (i < 0 || i >= size) return nullptr;
      return data[static_cast<size_t>(i)];
    }
    // Flattens one level only: [[1,[2]],3] becomes [1,[2],3]; non-array elements, null included,
    // are kept.
    case Op::Flatten: {
      Json v = evaluate(*n.left, data, expression);
      if (!v.is_array()) return nullptr;
      Json out = Json::array();
      for (const auto& e : v) {
        if (e.is_array()) {
          for (const auto& inner : e) out.push_back(inner);
        } else {
          out.push_back(e);
        }
      }
      return out;
    }
    case Op::Project: {
      Json base = evaluate(*n.left, data, expression);
      if (!base.is_array()) return nullptr;
      Json out = Json::array();
      for (const auto& e : base) {
        Json v = evaluate(*n.right, e, expression);
        // Null results are dropped, so projecting a field present on two of three elements gives a
        // list of two.
        if (!v.is_null()) out.push_back(std::move(v));
      }
      return out;
    }
    case Op::Current:
      return data;
    case Op::Literal:
      return n.value;
    // '||' and '&&' return an operand value, not a boolean: "a || 'none'" gives a when a is
    // truthy; '!' always gives a boolean.
    case Op::Or: {
      Json l = evaluate(*n.left, data, expression);
      return isTruthy(l) ? l : evaluate(*n.right, data, expression);
    }
    case Op::And: {
      Json l = evaluate(*n.left, data, expression);
      return isTruthy(l) ? evaluate(*n.right, data, expression) : l;
    }
    case Op::Not:
      return !isTruthy(evaluate(*n.left, data, expression));
    // Evaluated exactly like Sub; the difference is in parsing, where '|' ends any projection:
    // "a[*].b | [0]" takes the first projected b, while "a[*].b[0]" takes [0] of each b.
    case Op::Pipe:
      return evaluate(*n.right, evaluate(*n.left, data, expression), expression);
    case Op::Compare:
      return compare(n.text, evaluate(*n.left, data, expression),
                     evaluate(*n.right, data, expression));
    case Op::Length: {
      Json v = evaluate(*n.left, data, expression);
      // Strings count code points; null, a number or a boolean throws instead of giving null.
      if (v.is_string()) return utf8Length(v.get_ref<const std::string&>());
      if (v.is_array() || v.is_object()) return v.size();
      fail(expression, "length() of a " + std::string(v.type_name()) + " value");
    }
  }
  return nullptr;
}

// ---- Acceptors ---------------------------------------------------------------------------------

std::string quote(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Writes the explanation whether or not the acceptor matches; only a match uses it. Missing keys
// default to "" or null, so an acceptor without a matcher throws.
bool matches(const Json& acceptor, const WaiterObservation& seen, std::string& explanation) {
  const std::string matcher = acceptor.value("matcher", "");
  const Json expected = acceptor.value("expected", Json());
  const std::string argument = acceptor.value("argument", "");
  if (matcher == "path" || matcher == "pathAll" || matcher == "pathAny") {
    // Path matchers never match an observation carrying a service error code.
    if (seen.errorCode) return false;
    Json result = searchPath(argument, seen.reply);
    if (matcher == "path") {
      explanation = "for expression \"" + argument + "\" we matched expected path: \"" +
                    quote(expected) + "\"";
      // The whole result is compared, so an expected "ok" does not match ["ok"].
      return result == expected;
    }
    // An empty or non-list result matches neither pathAll nor pathAny.
    if (!result.is_array() || result.empty()) return false;
    if (matcher == "pathAll") {
      explanation = "for expression \"" + argument + "\" all members matched expected path: \"" +
                    quote(expected) + "\"";
      for (const auto& e : result)
        if (e != expected) return false;
      return true;
    }
    explanation = "for expression \"" + argument + "\" we matched expected path: \"" +
                  quote(expected) + "\" at least once";
    for (const auto& e : result)
      if (e == expected) return true;
    return false;
  }
  if (matcher == "status") {
    explanation = "matched expected HTTP status code: " + quote(expected);
    // A non-integer expected value never matches.
    return expected.is_number_integer() && seen.httpStatus == expected.get<int>();
  }
  if (matcher == "error") {
    explanation = "matched expected service error code: " + quote(expected);
    // A boolean asks only whether any error was seen; a string must equal the error code.
    if (expected.is_boolean()) return seen.errorCode.has_value() == expected.get<bool>();
    return seen.errorCode && expected.is_string() && *seen.errorCode == expected.get<std::string>();
  }
  // Thrown only when this acceptor is reached, that is, when no earlier one in the list matched.
  throw Error("Unknown waiter acceptor matcher \"" + matcher + "\"");
}

}  // namespace

// Throws sdk::Error for text the parser rejects; the tree lives only for this evaluation.
Json searchPath(const std::string& expression, const Json& data) {
  NodePtr tree = Parser(expression).parse();
  return evaluate(*tree, data, expression);
}

// Null, false, "", [] and {} are false; every number, 0 included, is true.
bool isTruthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // nlohmann's empty() is false for every string, so strings are asked themselves.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Acceptors are tried in order and the first match wins, its "state" defaulting to ""; a non-array
// or no match gives nothing.
std::optional<AcceptorMatch> matchAcceptors(const Json& acceptors, const WaiterObservation& seen) {
  if (!acceptors.is_array()) return std::nullopt;
  for (const auto& acceptor : acceptors) {
    std::string explanation;
    if (matches(acceptor, seen, explanation)) {
      return AcceptorMatch{acceptor.value("state", ""), explanation};
    }
  }
  return std::nullopt;
}

// An exact key wins. Otherwise each '_' is dropped and the next character, like the first, is
// upper-cased: "bucket_exists" becomes "BucketExists" and "instanceRunning" becomes
// "InstanceRunning".
std::string waiterName(const Json& waiters, const std::string& name) {
  if (waiters.is_object() && waiters.contains(name)) return name;
  std::string camel;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  if (waiters.is_object() && waiters.contains(camel)) return camel;
  std::string known;
  if (waiters.is_object()) {
    // The error lists every waiter key, in the object's iteration order.
    for (const auto& [key, value] : waiters.items()) known += (known.empty() ? "" : ", ") + key;
  }
  throw Error("Unknown waiter \"" + name + "\"" +
              (known.empty() ? " (the model has no waiters)" : " (known: " + known + ")"));
}

}  // namespace sdk
