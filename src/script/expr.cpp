#include "script/expr.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/number.h"
#include "base/text.h"
#include "script/limits.h"
#include "script/strings.h"

namespace vesk::script {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c); }

Error NestingError() {
  return Errorf("expression is nested deeper than {} levels", kMaxExpressionDepth);
}

// The words or, and, not, true, false and null ignore ASCII letter case.
bool IsWord(const ExprToken& token, std::string_view word) {
  return token.kind == ExprTokenKind::kIdent && AsciiEqualFold(token.text, word);
}

// A subtree and its level: 1 for an operand, one more for each operator, call, member access
// or pair of parentheses around it. A null node means the parse failed (the parser holds the
// error), which keeps the frames of the recursion small.
struct Parsed {
  ScriptExprPtr node;
  int level = 1;

  bool failed() const { return node == nullptr; }
};

class ExprParser {
 public:
  explicit ExprParser(std::vector<ExprToken> tokens) : tokens_(std::move(tokens)) {}

  Result<ScriptExprPtr> ParseAll() {
    Parsed parsed = ParseOr();
    if (!parsed.failed() && Current().kind != ExprTokenKind::kEof) {
      Failed(Errorf("unexpected token {}", GoQuote(Current().text)));
    }
    if (error_) return Fail(std::move(*error_));
    return std::move(parsed.node);
  }

 private:
  using Level = Parsed (ExprParser::*)();

  const ExprToken& Current() const {
    static const ExprToken kEnd;
    return index_ < tokens_.size() ? tokens_[index_] : kEnd;
  }
  void Advance() { ++index_; }

  // Records the first error; the parse unwinds from here.
  Parsed Failed(Error error) {
    if (!error_) error_ = std::move(error);
    return {};
  }
  Parsed Failed(std::string_view message) { return Failed(Error(std::string(message))); }

  // `parsed` with one more level on top, or the nesting error past the limit.
  Parsed Raised(Parsed parsed) {
    if (++parsed.level > kMaxExpressionDepth) return Failed(NestingError());
    return parsed;
  }

  // Parses a level inside a parenthesis, an argument list or a unary operator. Each of these
  // adds a level to the tree, so the count of enclosing ones bounds the recursion before the
  // tree is complete.
  Parsed ParseNested(Level level) {
    if (nesting_ + 1 >= kMaxExpressionDepth) return Failed(NestingError());
    ++nesting_;
    Parsed parsed = (this->*level)();
    --nesting_;
    return parsed;
  }

  // The six two-operand levels, lowest first:
  //   1 or   2 and   3 == !=   4 < <= > >=   5 + -   6 * / %
  // each left-associative, above them the unary level and the operands. One loop serves them
  // all (precedence climbing): the operands of an operator are parsed at the next higher level,
  // which gives the same tree as one method per level with far less stack per nesting level.
  static constexpr int kOrLevel = 1;

  Parsed ParseOr() { return ParseBinary(kOrLevel); }

  static std::optional<std::pair<BinaryOp, int>> BinaryOperator(const ExprToken& t) {
    switch (t.kind) {
      case ExprTokenKind::kIdent:
        if (IsWord(t, "or")) return std::pair(BinaryOp::kOr, 1);
        if (IsWord(t, "and")) return std::pair(BinaryOp::kAnd, 2);
        return std::nullopt;
      case ExprTokenKind::kEqual:
        return std::pair(BinaryOp::kEq, 3);
      case ExprTokenKind::kNotEqual:
        return std::pair(BinaryOp::kNe, 3);
      case ExprTokenKind::kLess:
        return std::pair(BinaryOp::kLt, 4);
      case ExprTokenKind::kLessEqual:
        return std::pair(BinaryOp::kLe, 4);
      case ExprTokenKind::kGreater:
        return std::pair(BinaryOp::kGt, 4);
      case ExprTokenKind::kGreaterEqual:
        return std::pair(BinaryOp::kGe, 4);
      case ExprTokenKind::kPlus:
        return std::pair(BinaryOp::kAdd, 5);
      case ExprTokenKind::kMinus:
        return std::pair(BinaryOp::kSub, 5);
      case ExprTokenKind::kStar:
        return std::pair(BinaryOp::kMul, 6);
      case ExprTokenKind::kSlash:
        return std::pair(BinaryOp::kDiv, 6);
      case ExprTokenKind::kPercent:
        return std::pair(BinaryOp::kMod, 6);
      default:
        return std::nullopt;
    }
  }

  // Operands joined by the operators of level `min_level` and above.
  Parsed ParseBinary(int min_level) {
    Parsed left = ParseUnary();
    while (!left.failed()) {
      std::optional<std::pair<BinaryOp, int>> op = BinaryOperator(Current());
      if (!op || op->second < min_level) break;
      Advance();
      Parsed right = ParseBinary(op->second + 1);
      if (right.failed()) return right;
      int level = std::max(left.level, right.level);
      left.node =
          std::make_unique<ScriptBinary>(op->first, std::move(left.node), std::move(right.node));
      left.level = level;
      left = Raised(std::move(left));
    }
    return left;
  }

  Parsed ParseUnary() {
    bool is_not = IsWord(Current(), "not");
    if (!is_not && Current().kind != ExprTokenKind::kMinus) return ParsePrimary();
    Advance();
    Parsed operand = Raised(ParseNested(&ExprParser::ParseUnary));
    if (operand.failed()) return operand;
    if (!is_not && operand.node->kind == ExprKind::kLiteral) {
      // A minus before a number literal folds into the literal (-0 stays negative zero).
      auto& literal = static_cast<ScriptLiteral&>(*operand.node);
      if (literal.value.IsNumber()) {
        literal.value = ScriptValue::FromNumber(-literal.value.Number());
        return operand;
      }
    }
    operand.node = std::make_unique<ScriptUnary>(is_not ? UnaryOp::kNot : UnaryOp::kNegate,
                                                 std::move(operand.node));
    return operand;
  }

  Parsed ParsePrimary() {
    const ExprToken& token = Current();
    Advance();
    switch (token.kind) {
      case ExprTokenKind::kLParen:
        return ParseParenthesised();
      case ExprTokenKind::kCapture:
        if (Current().kind != ExprTokenKind::kLParen) {
          return Failed("server command capture must be written as @@(command)");
        }
        return ParseCall("@@");
      case ExprTokenKind::kIdent:
        if (AsciiEqualFold(token.text, "true") || AsciiEqualFold(token.text, "false")) {
          return Literal(ScriptValue::FromBool(AsciiEqualFold(token.text, "true")));
        }
        if (AsciiEqualFold(token.text, "null")) return Literal(ScriptValue::Null());
        if (Current().kind == ExprTokenKind::kLParen) return ParseCall(token.text);
        return ParseReference(token.text);
      case ExprTokenKind::kNumber:
        return ParseNumber(token.text);
      case ExprTokenKind::kString:
        return ParseString(token.text);
      case ExprTokenKind::kVariable:
        return ParseReference(token.text);
      default:
        return Failed(Errorf("unexpected token {}", GoQuote(token.text)));
    }
  }

  static Parsed Literal(ScriptValue value) {
    return {std::make_unique<ScriptLiteral>(std::move(value))};
  }

  // "(" was read: the inner expression, ")", then its member tail.
  Parsed ParseParenthesised() {
    Parsed inner = ParseNested(&ExprParser::ParseOr);
    if (inner.failed()) return inner;
    if (Current().kind != ExprTokenKind::kRParen) return Failed("missing closing ')'");
    Advance();
    inner = Raised(std::move(inner));
    if (inner.failed()) return inner;
    return ParseMemberTail(std::move(inner));
  }

  Parsed ParseNumber(const std::string& text) {
    Result<double> n = ParseFloat(text);
    if (!n) return Failed(Errorf("invalid number {}", GoQuote(text)));
    return Literal(ScriptValue::FromNumber(*n));
  }

  Parsed ParseString(const std::string& decoded) {
    Result<ScriptExprPtr> node = ParseStringExpression(decoded);
    if (!node) return Failed(std::move(node).error());
    return {std::move(*node)};
  }

  // name(...) with the current token at "(", then its member tail.
  Parsed ParseCall(std::string name) {
    Advance();
    std::vector<ScriptExprPtr> args;
    int level = 1;
    if (Current().kind == ExprTokenKind::kRParen) {
      Advance();
    } else {
      for (;;) {
        Parsed arg = ParseNested(&ExprParser::ParseOr);
        if (arg.failed()) return arg;
        level = std::max(level, arg.level + 1);
        args.push_back(std::move(arg.node));
        if (Current().kind == ExprTokenKind::kComma) {
          Advance();
          continue;
        }
        if (Current().kind == ExprTokenKind::kRParen) break;
        if (Current().kind == ExprTokenKind::kEof) {
          return Failed(Errorf("missing ) to close the arguments of {}(", name));
        }
        return Failed("function arguments must be separated by commas");
      }
      Advance();
    }
    if (level > kMaxExpressionDepth) return Failed(NestingError());
    return ParseMemberTail({std::make_unique<ScriptCall>(std::move(name), std::move(args)), level});
  }

  // A reference and the ".name" parts after it, read as one variable path.
  Parsed ParseReference(std::string text) {
    while (Current().kind == ExprTokenKind::kDot) {
      Advance();
      if (Current().kind != ExprTokenKind::kIdent) {
        return Failed(Errorf("expected a property name after '.' in {}", GoQuote(text)));
      }
      text += '.';
      text += Current().text;
      Advance();
    }
    Result<VariablePath> path = ParseVariablePath(text);
    if (!path) return Failed(std::move(path).error());
    return {std::make_unique<ScriptVariableRef>(std::move(*path))};
  }

  // ".name" parts after a call or a parenthesised expression.
  Parsed ParseMemberTail(Parsed target) {
    while (Current().kind == ExprTokenKind::kDot) {
      Advance();
      if (Current().kind != ExprTokenKind::kIdent) {
        return Failed("expected a property name after '.'");
      }
      target.node = std::make_unique<ScriptMember>(std::move(target.node), Current().text);
      Advance();
      target = Raised(std::move(target));
      if (target.failed()) return target;
    }
    return target;
  }

  std::vector<ExprToken> tokens_;
  size_t index_ = 0;
  int nesting_ = 0;  // parentheses, argument lists and unary operators around the current point
  std::optional<Error> error_;
};

}  // namespace

Result<std::vector<ExprToken>> TokenizeExpression(std::string_view s) {
  std::vector<ExprToken> out;
  size_t i = 0;
  auto take = [&](ExprTokenKind kind, size_t end) {
    out.push_back({kind, std::string(s.substr(i, end - i))});
    i = end;
  };
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) return Failf("unterminated string literal");
        if (s[j] == '"') break;
        if (s[j] != '\\') {
          ++j;
          continue;
        }
        if (j + 1 >= s.size()) return Failf("unterminated string literal");
        std::string_view escaped = s.substr(j + 1, 2);
        j += escaped == "{{" || escaped == "}}" ? 3 : 2;
      }
      VESK_ASSIGN_OR_RETURN(std::string decoded, ParseStringLiteral(s.substr(i + 1, j - i - 1)));
      out.push_back({ExprTokenKind::kString, std::move(decoded)});
      i = j + 1;
      continue;
    }
    if (c == '$') {
      size_t j = i + 1;
      if (j < s.size() && IsDigit(s[j])) {
        while (j < s.size() && IsDigit(s[j])) ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      } else {
        while (j < s.size() && IsWordChar(s[j])) ++j;
      }
      take(ExprTokenKind::kVariable, j);
      continue;
    }
    if (IsDigit(c)) {
      size_t j = i;
      while (j < s.size() && (IsDigit(s[j]) || s[j] == '.')) ++j;
      take(ExprTokenKind::kNumber, j);
      continue;
    }
    if (IsLetter(c)) {
      size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      take(ExprTokenKind::kIdent, j);
      continue;
    }
    switch (c) {
      case '!':
        if (next != '=') return Failf("unexpected '!' in expression");
        take(ExprTokenKind::kNotEqual, i + 2);
        continue;
      case '=':
        if (next != '=') return Failf("unexpected '=' in expression");
        take(ExprTokenKind::kEqual, i + 2);
        continue;
      case '<':
        if (next == '=') {
          take(ExprTokenKind::kLessEqual, i + 2);
        } else {
          take(ExprTokenKind::kLess, i + 1);
        }
        continue;
      case '>':
        if (next == '=') {
          take(ExprTokenKind::kGreaterEqual, i + 2);
        } else {
          take(ExprTokenKind::kGreater, i + 1);
        }
        continue;
      case '@':
        if (next != '@') return Failf("server command capture must be written as @@(command)");
        take(ExprTokenKind::kCapture, i + 2);
        continue;
      case '(':
        take(ExprTokenKind::kLParen, i + 1);
        continue;
      case ')':
        take(ExprTokenKind::kRParen, i + 1);
        continue;
      case ',':
        take(ExprTokenKind::kComma, i + 1);
        continue;
      case '.':
        take(ExprTokenKind::kDot, i + 1);
        continue;
      case '+':
        take(ExprTokenKind::kPlus, i + 1);
        continue;
      case '-':
        take(ExprTokenKind::kMinus, i + 1);
        continue;
      case '*':
        take(ExprTokenKind::kStar, i + 1);
        continue;
      case '/':
        take(ExprTokenKind::kSlash, i + 1);
        continue;
      case '%':
        take(ExprTokenKind::kPercent, i + 1);
        continue;
      default:
        // The byte as the character of that code (Latin-1), so a stray UTF-8 byte shows as
        // one character and control bytes appear escaped.
        return Failf("unexpected character {}", GoQuote(EncodeRune(static_cast<unsigned char>(c))));
    }
  }
  out.push_back({ExprTokenKind::kEof, std::string()});
  return out;
}

Result<ScriptExprPtr> ParseExpression(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(std::vector<ExprToken> tokens, TokenizeExpression(text));
  return ExprParser(std::move(tokens)).ParseAll();
}

}  // namespace vesk::script
