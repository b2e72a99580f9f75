// The syntax tree of an event script: seven expression node kinds and six statement kinds.
// Built once by the parser and never changed afterwards, so one tree may be walked by several
// runs at the same time. Nodes carry their kind; walkers switch on it and use As<T>().
// The parser bounds expression trees and block nesting at 200 levels, so recursive walks and
// the destruction of a tree stay within a small, fixed stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/paths.h"
#include "script/value.h"

namespace vesk::script {

enum class ExprKind : uint8_t {
  kLiteral,
  kInterpolatedString,
  kVariableRef,
  kCall,
  kMember,
  kUnary,
  kBinary,
};

struct ScriptExpr {
  explicit ScriptExpr(ExprKind k) : kind(k) {}
  virtual ~ScriptExpr() = default;
  ScriptExpr(const ScriptExpr&) = delete;
  ScriptExpr& operator=(const ScriptExpr&) = delete;

  template <class T>
  const T& As() const {
    return static_cast<const T&>(*this);
  }

  const ExprKind kind;
};
using ScriptExprPtr = std::unique_ptr<ScriptExpr>;

// A constant: a number, string, boolean or null.
struct ScriptLiteral final : ScriptExpr {
  explicit ScriptLiteral(ScriptValue v) : ScriptExpr(ExprKind::kLiteral), value(std::move(v)) {}
  ScriptValue value;
};

// One {{reference}} of a string literal: the text between the braces and its parsed path.
struct ScriptInterpolationReference {
  std::string raw;
  VariablePath ref;
};

// Literal text (`ref` null) or one placeholder (`literal` empty).
struct ScriptTemplateSegment {
  std::string literal;
  std::unique_ptr<ScriptInterpolationReference> ref;
};

// A string literal with at least one placeholder.
struct ScriptInterpolatedString final : ScriptExpr {
  explicit ScriptInterpolatedString(std::vector<ScriptTemplateSegment> s)
      : ScriptExpr(ExprKind::kInterpolatedString), segments(std::move(s)) {}
  std::vector<ScriptTemplateSegment> segments;
};

// A $token, local., global. or bare-name reference with its member names.
struct ScriptVariableRef final : ScriptExpr {
  explicit ScriptVariableRef(VariablePath r)
      : ScriptExpr(ExprKind::kVariableRef), ref(std::move(r)) {}
  VariablePath ref;
};

// name(args...): the name as written (letter case kept), or "@@" for the server-command
// capture.
struct ScriptCall final : ScriptExpr {
  ScriptCall(std::string n, std::vector<ScriptExprPtr> a)
      : ScriptExpr(ExprKind::kCall), name(std::move(n)), args(std::move(a)) {}
  std::string name;
  std::vector<ScriptExprPtr> args;
};

// target.name after a call or a parenthesised expression.
struct ScriptMember final : ScriptExpr {
  ScriptMember(ScriptExprPtr t, std::string n)
      : ScriptExpr(ExprKind::kMember), target(std::move(t)), name(std::move(n)) {}
  ScriptExprPtr target;
  std::string name;
};

enum class UnaryOp : uint8_t { kNot, kNegate };

struct ScriptUnary final : ScriptExpr {
  ScriptUnary(UnaryOp o, ScriptExprPtr e)
      : ScriptExpr(ExprKind::kUnary), op(o), expr(std::move(e)) {}
  UnaryOp op;
  ScriptExprPtr expr;
};

enum class BinaryOp : uint8_t {
  kOr,
  kAnd,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod
};

struct ScriptBinary final : ScriptExpr {
  ScriptBinary(BinaryOp o, ScriptExprPtr l, ScriptExprPtr r)
      : ScriptExpr(ExprKind::kBinary), op(o), left(std::move(l)), right(std::move(r)) {}
  BinaryOp op;
  ScriptExprPtr left;
  ScriptExprPtr right;
};

// "not" and "-".
std::string_view OpText(UnaryOp op);
// "or", "and", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%".
std::string_view OpText(BinaryOp op);

enum class StatementKind : uint8_t { kSet, kUnset, kAction, kIf, kForEach, kReturn };

struct ScriptStatement {
  ScriptStatement(StatementKind k, int l) : kind(k), line(l) {}
  virtual ~ScriptStatement() = default;
  ScriptStatement(const ScriptStatement&) = delete;
  ScriptStatement& operator=(const ScriptStatement&) = delete;

  // The 1-based source line that starts the statement (the header of if and for each).
  int LineNumber() const { return line; }
  template <class T>
  const T& As() const {
    return static_cast<const T&>(*this);
  }

  const StatementKind kind;
  const int line;
};
using ScriptStatementPtr = std::unique_ptr<ScriptStatement>;
using ScriptStatementList = std::vector<ScriptStatementPtr>;

// set local.x.y = expr / set global.x = expr
struct ScriptSetStatement final : ScriptStatement {
  ScriptSetStatement(int l, VariablePath t, ScriptExprPtr e)
      : ScriptStatement(StatementKind::kSet, l), target(std::move(t)), expr(std::move(e)) {}
  VariablePath target;
  ScriptExprPtr expr;
};

// unset local.x.y / unset global.x
struct ScriptUnsetStatement final : ScriptStatement {
  ScriptUnsetStatement(int l, VariablePath t)
      : ScriptStatement(StatementKind::kUnset, l), target(std::move(t)) {}
  VariablePath target;
};

enum class ActionKind : uint8_t { kLog, kDebug, kCall };

// "log", "debug" or "call".
std::string_view ActionKindName(ActionKind kind);

// log(expr), debug(expr), or a line that is one call (then `expr` is a ScriptCall).
struct ScriptActionStatement final : ScriptStatement {
  ScriptActionStatement(int l, ActionKind a, ScriptExprPtr e)
      : ScriptStatement(StatementKind::kAction, l), action(a), expr(std::move(e)) {}
  ActionKind action;
  ScriptExprPtr expr;
};

// One "else if ... then" part.
struct ScriptIfBranch {
  int line = 0;
  ScriptExprPtr condition;
  ScriptStatementList body;
};

struct ScriptIfStatement final : ScriptStatement {
  explicit ScriptIfStatement(int l) : ScriptStatement(StatementKind::kIf, l) {}
  ScriptExprPtr condition;
  ScriptStatementList then_branch;
  std::vector<ScriptIfBranch> else_ifs;
  ScriptStatementList else_branch;
  bool has_else = false;  // an "else" line was written, even with an empty block
};

// for each local.item in collection ... end
struct ScriptForEachStatement final : ScriptStatement {
  ScriptForEachStatement(int l, VariablePath t, ScriptExprPtr c)
      : ScriptStatement(StatementKind::kForEach, l),
        target(std::move(t)),
        collection(std::move(c)) {}
  VariablePath target;
  ScriptExprPtr collection;
  ScriptStatementList body;
};

// return [expr]; `expr` is null for a bare return.
struct ScriptReturnStatement final : ScriptStatement {
  ScriptReturnStatement(int l, ScriptExprPtr e)
      : ScriptStatement(StatementKind::kReturn, l), expr(std::move(e)) {}
  ScriptExprPtr expr;
};

}  // namespace vesk::script
