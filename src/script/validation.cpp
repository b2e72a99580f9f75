/*
 * Checks a parsed script against a scope without running it. The statement walk goes through every
 * branch and loop body in source order and hands expressions to a recursive walk, which checks
 * references and calls by name and argument count; problems are appended to one shared list, so a
 * problem does not end the walk. Compilation puts the parser's findings ahead of the walk's, then
 * normalises the list, and only then decides whether the script is ok. The scope is only read
 * during a walk.
 */
#include "script/validation.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "script/capabilities.h"
#include "script/functions.h"
#include "script/parser.h"

namespace vesk::script {
namespace {

// Expressions bring no line of their own to this walk, so each finding gets the line passed in,
// that of the enclosing statement or else-if branch. Nothing is evaluated: both sides of a binary
// expression are checked, even where a run might need just one.
void WalkExpr(const ScriptExpr& expr, int line, const ScriptValidationScope& scope,
              std::vector<EventScriptDiagnostic>& out) {
  switch (expr.kind) {
    case ExprKind::kLiteral:
      return;
    case ExprKind::kInterpolatedString:
      for (const ScriptTemplateSegment& segment : expr.As<ScriptInterpolatedString>().segments) {
        // A segment without a reference is literal text and has nothing to check.
        if (segment.ref == nullptr) continue;
        if (auto finding = ValidateVariableRef(segment.ref->ref, line, scope)) {
          AddDiagnostic(out, std::move(*finding));
        }
      }
      return;
    case ExprKind::kVariableRef:
      if (auto finding = ValidateVariableRef(expr.As<ScriptVariableRef>().ref, line, scope)) {
        AddDiagnostic(out, std::move(*finding));
      }
      return;
    case ExprKind::kCall: {
      const auto& call = expr.As<ScriptCall>();
      // A call with a bad count is one finding: its arguments are not looked at.
      if (Status ok = ValidateCall(call.name, call.args.size(), scope); !ok) {
        AddDiagnostic(out, ScriptFinding(line, ok.error().message()));
        return;
      }
      for (const ScriptExprPtr& arg : call.args) WalkExpr(*arg, line, scope, out);
      return;
    }
    case ExprKind::kMember:
      // Only the target is checked. The member's name is not, since the shape of the value is not
      // part of the scope.
      WalkExpr(*expr.As<ScriptMember>().target, line, scope, out);
      return;
    case ExprKind::kUnary:
      WalkExpr(*expr.As<ScriptUnary>().expr, line, scope, out);
      return;
    case ExprKind::kBinary: {
      const auto& binary = expr.As<ScriptBinary>();
      WalkExpr(*binary.left, line, scope, out);
      WalkExpr(*binary.right, line, scope, out);
      return;
    }
  }
}

// What no run can assign or remove is refused here, with the words the run would stop with.
void CheckTarget(const VariablePath& target, int line, std::vector<EventScriptDiagnostic>& out) {
  if (Status ok = CheckAssignableTarget(target); !ok) {
    out.push_back(ScriptFinding(line, ok.error().message()));
  }
}

void WalkStatements(const ScriptStatementList& statements, const ScriptValidationScope& scope,
                    std::vector<EventScriptDiagnostic>& out) {
  for (const ScriptStatementPtr& statement : statements) {
    const int line = statement->LineNumber();
    switch (statement->kind) {
      case StatementKind::kSet: {
        const auto& set = statement->As<ScriptSetStatement>();
        // A target gets the assignability check but not the scope's reference check. It comes
        // before the expression, so with both at fault the target's finding is listed first.
        CheckTarget(set.target, line, out);
        WalkExpr(*set.expr, line, scope, out);
        break;
      }
      case StatementKind::kUnset:
        CheckTarget(statement->As<ScriptUnsetStatement>().target, line, out);
        break;
      case StatementKind::kAction:
        WalkExpr(*statement->As<ScriptActionStatement>().expr, line, scope, out);
        break;
      case StatementKind::kIf: {
        const auto& s = statement->As<ScriptIfStatement>();
        WalkExpr(*s.condition, line, scope, out);
        // Branches are walked whatever the condition says, so a bad reference in a branch that
        // rarely runs is still found.
        WalkStatements(s.then_branch, scope, out);
        for (const ScriptIfBranch& branch : s.else_ifs) {
          WalkExpr(*branch.condition, branch.line, scope, out);
          WalkStatements(branch.body, scope, out);
        }
        WalkStatements(s.else_branch, scope, out);
        break;
      }
      case StatementKind::kForEach: {
        const auto& s = statement->As<ScriptForEachStatement>();
        WalkExpr(*s.collection, line, scope, out);
        WalkStatements(s.body, scope, out);
        break;
      }
      case StatementKind::kReturn:
        // A return without a value has a null expression.
        if (const auto& expr = statement->As<ScriptReturnStatement>().expr) {
          WalkExpr(*expr, line, scope, out);
        }
        break;
    }
  }
}

}  // namespace

void WriteValidationResultJSON(JSONWriter& w, const EventScriptValidationResult& result) {
  w.BeginObject();
  w.Field("ok", result.ok);
  w.Key("diagnostics").BeginArray();
  for (const EventScriptDiagnostic& diagnostic : result.diagnostics) {
    WriteDiagnosticJSON(w, diagnostic);
  }
  w.EndArray();
  if (result.formatted_script) w.Field("formattedScript", *result.formatted_script);
  if (result.suggested_script) w.Field("suggestedScript", *result.suggested_script);
  w.EndObject();
}

// Object tokens are put in both sets, which keeps `object_tokens` a subset of `tokens`. Adding a
// name twice changes nothing, but a name once added as an object stays one even if added later
// with another kind. For example, " $player " with kind "Object" puts "$player" in both sets.
void AddScopeToken(ScriptValidationScope& scope, std::string_view name, std::string_view kind) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return;
  scope.tokens.emplace(trimmed);
  if (EqualFold(TrimSpace(kind), "object")) scope.object_tokens.emplace(trimmed);
}

ScriptCompilation ValidateAndCompileInScope(std::string_view script,
                                            const ScriptValidationScope& scope) {
  ScriptParse parsed = ParseScript(script);
  std::vector<EventScriptDiagnostic> findings = std::move(parsed.diagnostics);
  WalkStatements(parsed.statements, scope, findings);

  ScriptCompilation out;
  out.validation = ValidationResultFrom(NormalizeValidationDiagnostics(std::move(findings)));
  // This must be read before the next line moves the statements away.
  out.compiled.uses_wait = StatementsUseWait(parsed.statements);
  out.compiled.statements = std::move(parsed.statements);
  return out;
}

std::vector<EventScriptDiagnostic> ValidateScriptStatements(const ScriptStatementList& statements,
                                                            const ScriptValidationScope& scope) {
  std::vector<EventScriptDiagnostic> out;
  WalkStatements(statements, scope, out);
  return out;
}

std::vector<EventScriptDiagnostic> ValidateScriptExpr(const ScriptExpr& expr, int line,
                                                      const ScriptValidationScope& scope) {
  std::vector<EventScriptDiagnostic> out;
  WalkExpr(expr, line, scope, out);
  return out;
}

std::optional<EventScriptDiagnostic> ValidateVariableRef(const VariablePath& ref, int line,
                                                         const ScriptValidationScope& scope) {
  switch (ref.kind) {
    // The scope keeps no list of local or global names, so these are accepted whatever they are
    // called.
    case VariableRefKind::kLocal:
    case VariableRefKind::kGlobal:
      return std::nullopt;
    case VariableRefKind::kParam:
      // Absent parameters and an empty set differ: an event script has none and gets this message,
      // while a function that declares no parameters gets the "unknown parameter" one below.
      if (!scope.params) {
        return ScriptFinding(line,
                             fmt::format("bare identifier {} is only available for reusable "
                                         "function parameters; use $token, local., or global.",
                                         ref.name));
      }
      // The set holds lower-cased names, so the reference is lowered to match: "Count" finds
      // "count".
      if (!scope.params->contains(ToLower(ref.name))) {
        return ScriptFinding(line, fmt::format("unknown parameter {}", ref.name));
      }
      return std::nullopt;
    case VariableRefKind::kToken:
      // Chat argument tokens are not looked up by their own name; the presence of "$chat_content"
      // in the scope stands for all of them. This must come before the plain lookup, which would
      // refuse a chat token that is not listed itself.
      if (ref.chat_form != ChatTokenForm::kNone) {
        if (scope.tokens.contains("$chat_content")) return std::nullopt;
        return ScriptFinding(
            line,
            fmt::format("chat argument token {} is only available for player.chat", ref.name));
      }
      // Only the name is looked up, in its exact letter case; the path after it matters just for
      // the object check below, and the message shows both.
      if (!scope.tokens.contains(ref.name)) {
        return ScriptFinding(
            line, fmt::format("token {} is not available for this event type", ref.FullName()));
      }
      // A token without a path passes here whether or not it is an object; with a path, its name
      // must also be among the object tokens.
      if (!ref.path.empty() && !scope.object_tokens.contains(ref.name)) {
        return ScriptFinding(line, fmt::format("token {} is not an object, so {} cannot be read",
                                               ref.name, ref.FullName()));
      }
      return std::nullopt;
  }
  return std::nullopt;
}

Status ValidateCall(std::string_view name, size_t arg_count, const ScriptValidationScope& scope) {
  // Built-ins come first and settle the call, even when the count is wrong, so a library function
  // with the same name as a built-in is never consulted.
  if (const EventScriptFunctionSpec* spec = LookupEventScriptFunctionSpec(name)) {
    if (spec->AcceptsArgCount(arg_count)) return {};
    return Fail(spec->ArityError());
  }
  if (scope.functions != nullptr) {
    if (const CompiledFunction* function = scope.functions->Lookup(name)) {
      if (arg_count == function->params.size()) return {};
      return Fail(FunctionArityError(*function));
    }
  }
  return Failf("function {} is not supported", TrimSpace(name));
}

EventScriptDiagnostic ScriptFinding(int line, std::string message) {
  EventScriptDiagnostic finding;
  finding.line = line;
  finding.message = std::move(message);
  return finding;
}

std::vector<EventScriptDiagnostic> NormalizeValidationDiagnostics(
    std::vector<EventScriptDiagnostic> findings) {
  std::vector<EventScriptDiagnostic> out;
  // Room is reserved for the findings at hand, but never for more than one past the diagnostics
  // limit, so a very long list does not cause an equally large allocation.
  out.reserve(std::min(findings.size(), kMaxScriptDiagnostics + 1));
  for (EventScriptDiagnostic& finding : findings) {
    std::string_view message = TrimSpace(finding.message);
    if (message.empty()) continue;
    // The view points into the message being replaced, so the trimmed text is copied to a new
    // string before it is assigned.
    finding.message = std::string(message);
    if (TrimSpace(finding.severity).empty()) finding.severity = "error";
    AddDiagnostic(out, std::move(finding));
  }
  return out;
}

EventScriptValidationResult ValidationResultFrom(std::vector<EventScriptDiagnostic> findings) {
  EventScriptValidationResult result;
  // Taken before the move below empties the list. Any entry makes the result not ok, whatever its
  // severity, so blank findings have to be dropped beforehand.
  result.ok = findings.empty();
  result.diagnostics = std::move(findings);
  return result;
}

}  // namespace vesk::script
