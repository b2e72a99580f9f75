/*
 * Maps operators and action kinds to fixed words and symbols. The views returned point at string
 * literals, so they stay valid for the whole program.
 */
#include "script/ast.h"

namespace vesk::script {

// Anything other than kNot yields "-", the same text as the binary kSub.
std::string_view OpText(UnaryOp op) { return op == UnaryOp::kNot ? "not" : "-"; }

std::string_view OpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::kOr:
      return "or";
    case BinaryOp::kAnd:
      return "and";
    case BinaryOp::kEq:
      return "==";
    case BinaryOp::kNe:
      return "!=";
    case BinaryOp::kLt:
      return "<";
    case BinaryOp::kLe:
      return "<=";
    case BinaryOp::kGt:
      return ">";
    case BinaryOp::kGe:
      return ">=";
    case BinaryOp::kAdd:
      return "+";
    case BinaryOp::kSub:
      return "-";
    case BinaryOp::kMul:
      return "*";
    case BinaryOp::kDiv:
      return "/";
    case BinaryOp::kMod:
      return "%";
  }
  // Reached only by a value outside the enumerators; a new operator needs its own case above.
  return "";
}

std::string_view ActionKindName(ActionKind kind) {
  switch (kind) {
    case ActionKind::kLog:
      return "log";
    case ActionKind::kDebug:
      return "debug";
    case ActionKind::kCall:
      return "call";
  }
  return "";
}

}  // namespace vesk::script
