// Expressions of the script language: a byte-wise tokenizer and an eight-level precedence
// grammar (or, and, equality, comparison, additive, multiplicative, unary, operands) into the
// nodes of ast.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/ast.h"

namespace vesk::script {

enum class ExprTokenKind : uint8_t {
  kEof,
  kString,    // text: the decoded literal
  kNumber,    // a digit, then digits and dots
  kIdent,     // a letter or underscore, then letters, digits and underscores
  kVariable,  // "$" and what follows, as written
  kLParen,
  kRParen,
  kComma,
  kDot,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
  kEqual,
  kNotEqual,
  kCapture,  // "@@"
};

struct ExprToken {
  ExprTokenKind kind = ExprTokenKind::kEof;
  std::string text;
};

// The tokens of `text`, ending with one kEof token. Only spaces and tabs separate tokens.
// Errors: "unterminated string literal", the literal's decoding error, "unexpected '!' in
// expression", "unexpected '=' in expression", "server command capture must be written as
// @@(command)", "unexpected character %q" (the byte shown as the Latin-1 character of its
// code).
Result<std::vector<ExprToken>> TokenizeExpression(std::string_view text);

// Parses one whole expression (already trimmed). A tree deeper than kMaxExpressionDepth levels
// fails with "expression is nested deeper than 200 levels" without recursing that deep.
Result<ScriptExprPtr> ParseExpression(std::string_view text);

}  // namespace vesk::script
