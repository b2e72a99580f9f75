/*
 * Turns the text of a script expression into a tree of nodes in two passes. TokenizeExpression
 * cuts the text into tokens and closes the list with a kEof token; ExprParser then walks that list
 * by recursive descent, from ParseOr for the loosest operator down to ParsePrimary for single
 * operands. The parsing methods hand back a Parsed, whose level travels upwards so that a tree
 * deeper than kMaxExpressionDepth is refused, while nesting_ limits the recursion on the way down.
 * They share the token list and index_, and the first error ends the parse.
 */
#include "eventing/script_expr.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/number.h"
#include "base/text.h"
#include "eventing/script_limits.h"
#include "eventing/script_strings.h"

namespace vesk::eventing {
namespace {

// ASCII only and independent of the locale. A byte of a multi-byte UTF-8 character is neither
// digit nor letter, so outside a string literal it ends a word and the tokenizer then refuses it.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c); }

Error NestingError() {
  return Errorf("expression is nested deeper than {} levels", kMaxExpressionDepth);
}

// The words or, and, not, true, false and null ignore ASCII letter case.
bool IsWord(const ExprToken& token, std::string_view word) {
  // The kind test keeps a quoted "or" a plain string, since only bare words carry kIdent.
  return token.kind == ExprTokenKind::kIdent && AsciiEqualFold(token.text, word);
}

// A subtree and its level: 1 for an operand, one more for each operator, call, member access
// or pair of parentheses around it.
struct Parsed {
  ScriptExprPtr node;
  int level = 1;
};

// A depth of exactly kMaxExpressionDepth passes. The check in ParseNested can't replace this one,
// because a long chain such as 1 + 1 + 1 deepens the tree in a loop, without any nesting.
Status CheckLevel(int level) {
  if (level > kMaxExpressionDepth) return Fail(NestingError());
  return {};
}

class ExprParser {
 public:
  explicit ExprParser(std::vector<ExprToken> tokens) : tokens_(std::move(tokens)) {}

  Result<ScriptExprPtr> ParseAll() {
    VESK_ASSIGN_OR_RETURN(Parsed parsed, ParseOr());
    // ParseOr stops at the first token it can't use, so leftovers must be caught here: "1 2"
    // yields the literal 1 and then fails on "2".
    if (Current().kind != ExprTokenKind::kEof) {
      return Failf("unexpected token {}", GoQuote(Current().text));
    }
    // The explicit move is needed because node is a member of parsed; a plain return would try to
    // copy it.
    return std::move(parsed.node);
  }

 private:
  using Level = Result<Parsed> (ExprParser::*)();

  const ExprToken& Current() const {
    // Static because it is returned by reference. It lets callers look at the current token after
    // the last one has been consumed without a bounds check.
    static const ExprToken kEnd;
    return index_ < tokens_.size() ? tokens_[index_] : kEnd;
  }
  void Advance() { ++index_; }

  // Parses a level inside a parenthesis, an argument list or a unary operator. Each of these
  // adds a level to the tree, so the count of enclosing ones bounds the recursion before the
  // tree is complete.
  Result<Parsed> ParseNested(Level level) {
    // Fails before descending, so at most 199 nested parses are open at once. The innermost
    // operand has level 1 and each of the 199 adds one, which gives exactly the 200 levels that
    // CheckLevel allows.
    if (nesting_ + 1 >= kMaxExpressionDepth) return Fail(NestingError());
    ++nesting_;
    // The result is kept in a variable rather than returned early on error, so that nesting_ is
    // lowered again after a failure too.
    Result<Parsed> parsed = (this->*level)();
    --nesting_;
    return parsed;
  }

  // One left-associative level: operands of `next` joined by the operators `match` knows.
  template <class Match>
  Result<Parsed> ParseLeftAssociative(Level next, Match match) {
    VESK_ASSIGN_OR_RETURN(Parsed left, (this->*next)());
    while (std::optional<BinaryOp> op = match(Current())) {
      Advance();
      VESK_ASSIGN_OR_RETURN(Parsed right, (this->*next)());
      // Each round makes the tree so far the left operand, so 10 - 4 - 3 becomes (10 - 4) - 3 and
      // its level runs 1, 2, 3. A chain of 200 plain operands is therefore the longest that
      // passes.
      int level = std::max(left.level, right.level) + 1;
      VESK_RETURN_IF_ERROR(CheckLevel(level));
      left.node = std::make_unique<ScriptBinary>(*op, std::move(left.node), std::move(right.node));
      left.level = level;
    }
    return left;
  }

  // The loosest level. Every level takes its operands from the next tighter one, so a or b and c
  // groups as a or (b and c).
  Result<Parsed> ParseOr() {
    return ParseLeftAssociative(&ExprParser::ParseAnd, [](const ExprToken& t) {
      return IsWord(t, "or") ? std::optional(BinaryOp::kOr) : std::nullopt;
    });
  }

  Result<Parsed> ParseAnd() {
    return ParseLeftAssociative(&ExprParser::ParseEquality, [](const ExprToken& t) {
      return IsWord(t, "and") ? std::optional(BinaryOp::kAnd) : std::nullopt;
    });
  }

  // Equality binds looser than ordering, so a < b == c compares the outcome of a < b with c.
  Result<Parsed> ParseEquality() {
    return ParseLeftAssociative(&ExprParser::ParseComparison,
                                [](const ExprToken& t) -> std::optional<BinaryOp> {
                                  if (t.kind == ExprTokenKind::kEqual) return BinaryOp::kEq;
                                  if (t.kind == ExprTokenKind::kNotEqual) return BinaryOp::kNe;
                                  return std::nullopt;
                                });
  }

  // Chains are accepted and group to the left: 1 < 2 < 3 is (1 < 2) < 3, not a range test.
  Result<Parsed> ParseComparison() {
    return ParseLeftAssociative(&ExprParser::ParseAdditive,
                                [](const ExprToken& t) -> std::optional<BinaryOp> {
                                  switch (t.kind) {
                                    case ExprTokenKind::kLess:
                                      return BinaryOp::kLt;
                                    case ExprTokenKind::kLessEqual:
                                      return BinaryOp::kLe;
                                    case ExprTokenKind::kGreater:
                                      return BinaryOp::kGt;
                                    case ExprTokenKind::kGreaterEqual:
                                      return BinaryOp::kGe;
                                    default:
                                      return std::nullopt;
                                  }
                                });
  }

  Result<Parsed> ParseAdditive() {
    return ParseLeftAssociative(&ExprParser::ParseMultiplicative,
                                [](const ExprToken& t) -> std::optional<BinaryOp> {
                                  if (t.kind == ExprTokenKind::kPlus) return BinaryOp::kAdd;
                                  if (t.kind == ExprTokenKind::kMinus) return BinaryOp::kSub;
                                  return std::nullopt;
                                });
  }

  Result<Parsed> ParseMultiplicative() {
    return ParseLeftAssociative(&ExprParser::ParseUnary,
                                [](const ExprToken& t) -> std::optional<BinaryOp> {
                                  if (t.kind == ExprTokenKind::kStar) return BinaryOp::kMul;
                                  if (t.kind == ExprTokenKind::kSlash) return BinaryOp::kDiv;
                                  if (t.kind == ExprTokenKind::kPercent) return BinaryOp::kMod;
                                  return std::nullopt;
                                });
  }

  // Binds tighter than the binary operators, so not a == b reads as (not a) == b. The operand goes
  // through ParseUnary again, which lets - - 5 or not not a stack up at one nesting each.
  Result<Parsed> ParseUnary() {
    bool is_not = IsWord(Current(), "not");
    if (!is_not && Current().kind != ExprTokenKind::kMinus) return ParsePrimary();
    Advance();
    VESK_ASSIGN_OR_RETURN(Parsed operand, ParseNested(&ExprParser::ParseUnary));
    operand.level += 1;
    VESK_RETURN_IF_ERROR(CheckLevel(operand.level));
    // Folding saves the node but not the level: -5 is a single literal of level 2. The operand is
    // folded first, so - - 5 ends as the literal 5 with level 3. A literal that is not a number
    // keeps its ScriptUnary.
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

  Result<Parsed> ParsePrimary() {
    // The reference stays valid after Advance, which moves only index_; tokens_ doesn't change
    // during parsing.
    const ExprToken& token = Current();
    Advance();
    switch (token.kind) {
      case ExprTokenKind::kLParen: {
        // Inside parentheses the precedence starts again at ParseOr. They leave no node behind,
        // only a level, so (a).b is a ScriptMember over a with level 3.
        VESK_ASSIGN_OR_RETURN(Parsed inner, ParseNested(&ExprParser::ParseOr));
        if (Current().kind != ExprTokenKind::kRParen) return Failf("missing closing ')'");
        Advance();
        inner.level += 1;
        VESK_RETURN_IF_ERROR(CheckLevel(inner.level));
        return ParseMemberTail(std::move(inner));
      }
      case ExprTokenKind::kCapture:
        if (Current().kind != ExprTokenKind::kLParen) {
          return Failf("server command capture must be written as @@(command)");
        }
        // The capture becomes an ordinary ScriptCall named "@@", so its arguments are parsed by
        // the same rules as a function's.
        return ParseCall("@@");
      case ExprTokenKind::kIdent:
        // Tested before calls and references, so the bare words true, false and null can't name a
        // function or a variable. They get no member tail either: true.x fails on the dot.
        if (AsciiEqualFold(token.text, "true") || AsciiEqualFold(token.text, "false")) {
          return Parsed{std::make_unique<ScriptLiteral>(
              ScriptValue::FromBool(AsciiEqualFold(token.text, "true")))};
        }
        if (AsciiEqualFold(token.text, "null")) {
          return Parsed{std::make_unique<ScriptLiteral>(ScriptValue::Null())};
        }
        if (Current().kind == ExprTokenKind::kLParen) return ParseCall(token.text);
        return ParseReference(token.text);
      case ExprTokenKind::kNumber: {
        Result<double> n = ParseFloat(token.text);
        if (!n) return Failf("invalid number {}", GoQuote(token.text));
        return Parsed{std::make_unique<ScriptLiteral>(ScriptValue::FromNumber(*n))};
      }
      case ExprTokenKind::kString: {
        VESK_ASSIGN_OR_RETURN(ScriptExprPtr node, ParseStringExpression(token.text));
        return Parsed{std::move(node)};
      }
      case ExprTokenKind::kVariable:
        return ParseReference(token.text);
      default:
        return Failf("unexpected token {}", GoQuote(token.text));
    }
  }

  // name(...) with the current token at "(", then its member tail.
  Result<Parsed> ParseCall(std::string name) {
    Advance();
    std::vector<ScriptExprPtr> args;
    int level = 1;
    if (Current().kind == ExprTokenKind::kRParen) {
      Advance();
    } else {
      for (;;) {
        VESK_ASSIGN_OR_RETURN(Parsed arg, ParseNested(&ExprParser::ParseOr));
        // A call sits one level above its deepest argument: in f(1, 2 + 3) the arguments have
        // levels 1 and 2, so the call has 3. Without arguments it stays at 1.
        level = std::max(level, arg.level + 1);
        args.push_back(std::move(arg.node));
        if (Current().kind == ExprTokenKind::kComma) {
          // A comma demands another argument: f(1,) goes round once more and fails in ParsePrimary
          // on the ")".
          Advance();
          continue;
        }
        if (Current().kind == ExprTokenKind::kRParen) break;
        return Failf("function arguments must be separated by commas");
      }
      Advance();
    }
    VESK_RETURN_IF_ERROR(CheckLevel(level));
    return ParseMemberTail(
        Parsed{std::make_unique<ScriptCall>(std::move(name), std::move(args)), level});
  }

  // A reference and the ".name" parts after it, read as one variable path.
  Result<Parsed> ParseReference(std::string text) {
    // The names are joined into one text instead of nested nodes, so $a.b.c keeps level 1 however
    // long the path is. Spaces around a dot disappear, because the tokenizer has already dropped
    // them.
    while (Current().kind == ExprTokenKind::kDot) {
      Advance();
      if (Current().kind != ExprTokenKind::kIdent) {
        return Failf("expected a property name after '.' in {}", GoQuote(text));
      }
      text += '.';
      text += Current().text;
      Advance();
    }
    VESK_ASSIGN_OR_RETURN(VariablePath path, ParseVariablePath(text));
    return Parsed{std::make_unique<ScriptVariableRef>(std::move(path))};
  }

  // ".name" parts after a call or a parenthesised expression.
  Result<Parsed> ParseMemberTail(Parsed target) {
    while (Current().kind == ExprTokenKind::kDot) {
      Advance();
      if (Current().kind != ExprTokenKind::kIdent) {
        return Failf("expected a property name after '.'");
      }
      // Unlike in ParseReference, each name wraps the target in another ScriptMember, so a long
      // tail deepens the tree and has to be checked on every round.
      target.level += 1;
      VESK_RETURN_IF_ERROR(CheckLevel(target.level));
      target.node = std::make_unique<ScriptMember>(std::move(target.node), Current().text);
      Advance();
    }
    return target;
  }

  std::vector<ExprToken> tokens_;
  size_t index_ = 0;
  int nesting_ = 0;  // parentheses, argument lists and unary operators around the current point
};

}  // namespace

Result<std::vector<ExprToken>> TokenizeExpression(std::string_view s) {
  std::vector<ExprToken> out;
  size_t i = 0;
  // Emits the text from i up to, but not including, end and moves i there; end must lie past i or
  // the scan would never advance.
  auto take = [&](ExprTokenKind kind, size_t end) {
    out.push_back({kind, std::string(s.substr(i, end - i))});
    i = end;
  };
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    // Only spaces and tabs separate tokens; a line break falls through to the default case and is
    // an error.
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
        // An escape is stepped over whole, so an escaped quote doesn't close the literal. A
        // backslash with a doubled brace takes three bytes, anything else two. The substr holds
        // both braces only if both exist, so j can't pass s.size().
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
        // The sign belongs to the variable, so $1-2 gives the tokens $1- and 2; a subtraction
        // needs a space, as in $1 - 2.
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      } else {
        while (j < s.size() && IsWordChar(s[j])) ++j;
      }
      take(ExprTokenKind::kVariable, j);
      continue;
    }
    if (IsDigit(c)) {
      // Takes any run of digits and dots, so 1.2.3 is one token whose form is left to ParseFloat.
      // Exponents aren't part of it: 1e5 gives the tokens 1 and e5.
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
  // Added even for an empty text, so that ParsePrimary has a token to refuse.
  out.push_back({ExprTokenKind::kEof, std::string()});
  return out;
}

Result<ScriptExprPtr> ParseExpression(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(std::vector<ExprToken> tokens, TokenizeExpression(text));
  return ExprParser(std::move(tokens)).ParseAll();
}

}  // namespace vesk::eventing
