/*
 * Turns a parsed script tree into one line of text by walking it recursively. Each function
 * switches on the node's kind and casts to the matching type before reading its fields.
 * StatementsOutline is the entry for a list: it hands each statement to StatementOutline, which
 * takes its expressions from ExprOutline and goes back through Block for nested bodies. The
 * functions read the tree, share no state and return their text by value, so they can be called in
 * any order.
 */
#include "outline.h"

#include "base/text.h"

namespace vesk::eventing::testing {

using script::ActionKindName;
using script::ExprKind;
using script::OpText;
using script::ScriptActionStatement;
using script::ScriptBinary;
using script::ScriptCall;
using script::ScriptExpr;
using script::ScriptForEachStatement;
using script::ScriptIfStatement;
using script::ScriptInterpolatedString;
using script::ScriptLiteral;
using script::ScriptMember;
using script::ScriptReturnStatement;
using script::ScriptSetStatement;
using script::ScriptStatement;
using script::ScriptStatementList;
using script::ScriptUnary;
using script::ScriptUnsetStatement;
using script::ScriptValue;
using script::ScriptVariableRef;
using script::StatementKind;

std::string ExprOutline(const ScriptExpr& expr) {
  switch (expr.kind) {
    case ExprKind::kLiteral: {
      const ScriptValue& v = expr.As<ScriptLiteral>().value;
      // Quoting keeps the string "1" apart from the number 1, and the string "null" apart from the
      // null literal.
      if (v.IsString()) return GoQuote(v.Text());
      if (v.IsNull()) return "null";
      return v.String();
    }
    case ExprKind::kInterpolatedString: {
      std::string out = "(tmpl";
      for (const auto& segment : expr.As<ScriptInterpolatedString>().segments) {
        // A segment with a reference is shown by that reference and its literal is not read. Each
        // piece brings its own leading space, so a template without segments gives "(tmpl)".
        out +=
            segment.ref ? " {" + segment.ref->ref.FullName() + "}" : " " + GoQuote(segment.literal);
      }
      return out + ")";
    }
    case ExprKind::kVariableRef:
      return expr.As<ScriptVariableRef>().ref.FullName();
    case ExprKind::kCall: {
      const auto& call = expr.As<ScriptCall>();
      std::string out = call.name + "(";
      for (size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0) out += ", ";
        out += ExprOutline(*call.args[i]);
      }
      return out + ")";
    }
    case ExprKind::kMember: {
      const auto& member = expr.As<ScriptMember>();
      // The brackets mark where the target ends, so chained access nests visibly: [[f()].a].b.
      return "[" + ExprOutline(*member.target) + "]." + member.name;
    }
    case ExprKind::kUnary: {
      const auto& unary = expr.As<ScriptUnary>();
      // Parentheses around each operation make the parser's grouping visible without precedence
      // rules: a product inside a sum reads (op a (op b c)).
      return "(" + std::string(OpText(unary.op)) + " " + ExprOutline(*unary.expr) + ")";
    }
    case ExprKind::kBinary: {
      const auto& binary = expr.As<ScriptBinary>();
      return "(" + std::string(OpText(binary.op)) + " " + ExprOutline(*binary.left) + " " +
             ExprOutline(*binary.right) + ")";
    }
  }
  // The switch has no default, so a compiler can warn when a kind is left out. A value that
  // matches no case ends here.
  return "?";
}

namespace {

// The braces are written even for an empty list, so an empty body shows as "{}".
std::string Block(const ScriptStatementList& statements) {
  return "{" + StatementsOutline(statements) + "}";
}

std::string StatementOutline(const ScriptStatement& s) {
  std::string at = "@" + std::to_string(s.LineNumber());
  switch (s.kind) {
    case StatementKind::kSet: {
      const auto& set = s.As<ScriptSetStatement>();
      return "set" + at + " " + set.target.FullName() + " = " + ExprOutline(*set.expr);
    }
    case StatementKind::kUnset:
      return "unset" + at + " " + s.As<ScriptUnsetStatement>().target.FullName();
    case StatementKind::kAction: {
      const auto& action = s.As<ScriptActionStatement>();
      return std::string(ActionKindName(action.action)) + at + " " + ExprOutline(*action.expr);
    }
    case StatementKind::kIf: {
      const auto& if_statement = s.As<ScriptIfStatement>();
      std::string out = "if" + at + " " + ExprOutline(*if_statement.condition) + " " +
                        Block(if_statement.then_branch);
      // An else-if is not a statement of its own, so its line comes from the branch and not from
      // `at`.
      for (const auto& branch : if_statement.else_ifs) {
        out += " elif@" + std::to_string(branch.line) + " " + ExprOutline(*branch.condition) + " " +
               Block(branch.body);
      }
      // The flag and not the list decides: an else with an empty body gives " else {}", no else
      // gives nothing.
      if (if_statement.has_else) out += " else " + Block(if_statement.else_branch);
      return out;
    }
    case StatementKind::kForEach: {
      const auto& for_each = s.As<ScriptForEachStatement>();
      return "for" + at + " " + for_each.target.FullName() + " in " +
             ExprOutline(*for_each.collection) + " " + Block(for_each.body);
    }
    case StatementKind::kReturn: {
      const auto& ret = s.As<ScriptReturnStatement>();
      // A bare return has a null expression and ends after its line, as in "return@8".
      return "return" + at + (ret.expr ? " " + ExprOutline(*ret.expr) : "");
    }
  }
  return "?";
}

}  // namespace

std::string StatementsOutline(const ScriptStatementList& statements) {
  std::string out;
  for (const auto& statement : statements) {
    // Testing `out` is enough to find the first statement, because StatementOutline returns at
    // least "?".
    if (!out.empty()) out += "; ";
    out += StatementOutline(*statement);
  }
  return out;
}

}  // namespace vesk::eventing::testing
