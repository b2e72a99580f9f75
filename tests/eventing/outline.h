// Compact text outlines of parsed scripts, so that table tests can state a whole tree in one
// line.
//
// Expressions: literals as their text form (strings quoted), references by full name, calls
// as name(args), member access as [target].name, operators as (op operands), interpolated
// strings as (tmpl "text" {ref} ...).
// Statements: kind@line, joined by "; ", blocks in braces: set@1 local.a = 1; if@2 x {log@3 y}
// elif@4 z {} else {}; for@6 local.i in $list {call@7 f(local.i)}; return@8.
#pragma once

#include <string>
#include <string_view>

#include "script/ast.h"

namespace vesk::eventing::testing {

std::string ExprOutline(const script::ScriptExpr& expr);
std::string StatementsOutline(const script::ScriptStatementList& statements);

// `s` written `n` times: script text at and past the parser's limits.
inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vesk::eventing::testing
