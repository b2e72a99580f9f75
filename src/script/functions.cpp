/*
 * Compiles the text of one reusable function, checks it, and runs it inside a caller's run state.
 * ParseFunctionScript yields a CompiledFunction with its body, lower-cased parameter keys and the
 * list of functions it calls; validation walks that list to find recursion, and
 * CallReusableFunction uses the keys to bind arguments. Functions are found by trimmed,
 * lower-cased name, so spelling in another case reaches the same one. A call borrows the caller's
 * ScriptExecState: CallFrame swaps the locals, parameters and random source out and restores them
 * when the call ends.
 */
#include "script/functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "base/text.h"
#include "script/parser.h"
#include "script/paths.h"
#include "script/runtime.h"
#include "script/specs.h"

namespace vesk::script {
namespace {

constexpr std::string_view kHeaderError =
    "expected 'function name(parameters)' to start the reusable function definition";

// Parameter names that would read as words of the language.
constexpr std::string_view kReservedParams[] = {
    "and",   "each", "else", "end", "false",  "for", "function", "global", "if",    "in",
    "local", "not",  "null", "or",  "return", "set", "then",     "true",   "unset",
};

// The comparison is exact, so the caller must pass the name lower-cased: "End" is caught only as
// "end".
bool IsReservedParam(std::string_view lowered) {
  return std::find(std::begin(kReservedParams), std::end(kReservedParams), lowered) !=
         std::end(kReservedParams);
}

// Function and parameter names: ASCII letters, digits and "_", not starting with a digit.
bool IsIdentifier(std::string_view name) { return IsValidPathSegment(name); }

// Storing and looking up must both go through this form, or " Greet " and "greet" would become two
// functions.
std::string Key(std::string_view name) { return ToLower(TrimSpace(name)); }

// `on_reference` may be null: then variable references are not reported.
void VisitExpr(const ScriptExpr& expr, ScriptCallVisitor visitor,
               const ScriptReferenceVisitor* on_reference) {
  switch (expr.kind) {
    case ExprKind::kCall: {
      const auto& call = expr.As<ScriptCall>();
      // A call is reported before its arguments are walked, so f(g()) gives f, then g.
      visitor(call.name, call.args);
      for (const ScriptExprPtr& arg : call.args) VisitExpr(*arg, visitor, on_reference);
      return;
    }
    case ExprKind::kMember:
      VisitExpr(*expr.As<ScriptMember>().target, visitor, on_reference);
      return;
    case ExprKind::kUnary:
      VisitExpr(*expr.As<ScriptUnary>().expr, visitor, on_reference);
      return;
    case ExprKind::kBinary:
      VisitExpr(*expr.As<ScriptBinary>().left, visitor, on_reference);
      VisitExpr(*expr.As<ScriptBinary>().right, visitor, on_reference);
      return;
    case ExprKind::kVariableRef:
      if (on_reference != nullptr) (*on_reference)(expr.As<ScriptVariableRef>().ref);
      return;
    case ExprKind::kInterpolatedString:
      // Only variable references are taken from a string's segments, so a walk that wants calls
      // alone can skip it.
      if (on_reference == nullptr) return;
      for (const ScriptTemplateSegment& segment : expr.As<ScriptInterpolatedString>().segments) {
        // A segment without a ref names no variable and is passed over.
        if (segment.ref != nullptr) (*on_reference)(segment.ref->ref);
      }
      return;
    case ExprKind::kLiteral:
      return;
  }
}

// Walks nested blocks in source order, each condition before its branch. The variable that a set
// or for-each assigns is not reported, only the expressions it reads.
void VisitStatements(const ScriptStatementList& statements, ScriptCallVisitor visitor,
                     const ScriptReferenceVisitor* on_reference) {
  auto expr = [&](const ScriptExpr& e) { VisitExpr(e, visitor, on_reference); };
  auto block = [&](const ScriptStatementList& list) {
    VisitStatements(list, visitor, on_reference);
  };
  for (const ScriptStatementPtr& statement : statements) {
    switch (statement->kind) {
      case StatementKind::kSet:
        expr(*statement->As<ScriptSetStatement>().expr);
        break;
      case StatementKind::kUnset:
        break;
      case StatementKind::kAction:
        expr(*statement->As<ScriptActionStatement>().expr);
        break;
      case StatementKind::kIf: {
        const auto& s = statement->As<ScriptIfStatement>();
        expr(*s.condition);
        block(s.then_branch);
        for (const ScriptIfBranch& branch : s.else_ifs) {
          expr(*branch.condition);
          block(branch.body);
        }
        block(s.else_branch);
        break;
      }
      case StatementKind::kForEach: {
        const auto& s = statement->As<ScriptForEachStatement>();
        expr(*s.collection);
        block(s.body);
        break;
      }
      case StatementKind::kReturn:
        // A bare return carries no expression, so the pointer is tested first.
        if (const auto& value = statement->As<ScriptReturnStatement>().expr) expr(*value);
        break;
    }
  }
}

// The caller's locals and parameters, put aside while a function body runs on its run state
// and put back on every way out, with the nesting level given back. Everything else of the
// run is shared with the body; a field the body must not share (a run's random source) is put
// aside and back here as well.
class CallFrame {
 public:
  // The body starts with its own random source (a preview's draws in a function are those of
  // a fresh run); the roster and the live state are the run's, so what the body read stays
  // read for the caller and what the caller read is not asked for again.
  CallFrame(ScriptExecState& state, ScriptVariables params)
      : state_(state),
        locals_(std::move(state.locals)),
        params_(std::move(state.params)),
        rng_(std::exchange(state.rng, std::nullopt)) {
    // The members above have taken the caller's values, and a moved-from object has no promised
    // content, so the body is given fresh locals explicitly.
    state_.locals = ScriptLocals();
    state_.params = std::move(params);
  }
  // Runs after a failed body too. ExitCall pairs with the EnterCall made before the frame was
  // built, so a frame may exist only after EnterCall has succeeded.
  ~CallFrame() {
    state_.locals = std::move(locals_);
    state_.params = std::move(params_);
    state_.rng = std::move(rng_);
    state_.limits.ExitCall();
  }
  // A copy would restore the caller's variables twice and give back two nesting levels for one
  // call.
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  ScriptExecState& state_;
  ScriptLocals locals_;
  // Holds no value when the caller itself had no parameter set. Inside a body the state's set is
  // present even if the function takes no parameters.
  std::optional<ScriptVariables> params_;
  // Taken with std::exchange because a moved-from optional still counts as holding a value; the
  // body must start with none.
  std::optional<ScriptRandom> rng_;
};

}  // namespace

void ScriptFunctionLibrary::Add(std::shared_ptr<const CompiledFunction> function) {
  if (function == nullptr) return;
  // std::move is only a cast here, so Key still reads function->name before the pointer is taken
  // over. A function with the same key is replaced.
  by_name_.insert_or_assign(Key(function->name), std::move(function));
}

// The pointer is borrowed from the library's shared ownership: it may dangle once the entry is
// replaced or the library is gone, unless another owner keeps the function.
const CompiledFunction* ScriptFunctionLibrary::Lookup(std::string_view name) const {
  auto it = by_name_.find(Key(name));
  return it == by_name_.end() ? nullptr : it->second.get();
}

ScriptFunctionLibrary ScriptFunctionLibrary::Without(std::string_view name) const {
  // Works on a copy, so this library keeps its entry. An unknown name simply gives an equal
  // library.
  ScriptFunctionLibrary out = *this;
  out.by_name_.erase(Key(name));
  return out;
}

Result<FunctionHeader> ParseFunctionHeader(std::string_view line) {
  std::string_view rest = line;
  // The leading word is optional here; ParseFunctionScript is what insists on it.
  if (HasPrefix(rest, "function")) rest.remove_prefix(std::string_view("function").size());
  rest = TrimSpace(rest);
  size_t open = rest.find('(');
  if (open == std::string_view::npos || !HasSuffix(rest, ")"))
    return Fail(Error(std::string(kHeaderError)));
  FunctionHeader header;
  std::string_view name = TrimSpace(rest.substr(0, open));
  if (!IsIdentifier(name)) return Failf("reusable function name {} is invalid", GoQuote(name));
  header.name = std::string(name);
  // For "greet(a, b)" the size is 11 and open is 5, so 4 characters from index 6 give "a, b". The
  // closing bracket checked above lies after open, so the subtraction cannot go below zero.
  std::string_view params = TrimSpace(rest.substr(open + 1, rest.size() - open - 2));
  // Returns before the split, so "greet()" has no piece to be judged as a parameter name.
  if (params.empty()) return header;
  NameSet seen;
  for (std::string_view piece : Split(params, ",")) {
    std::string_view param = TrimSpace(piece);
    std::string lowered = ToLower(param);
    if (!IsIdentifier(param)) return Failf("parameter name {} is invalid", GoQuote(param));
    if (IsReservedParam(lowered)) return Failf("parameter name {} is reserved", GoQuote(param));
    if (LookupEventScriptFunctionSpec(param) != nullptr) {
      return Failf("parameter name {} collides with a built-in function name", GoQuote(param));
    }
    // The set holds lower-cased names, so "Name, name" is a duplicate; the header keeps the
    // spelling as written.
    if (!seen.insert(std::move(lowered)).second) {
      return Failf("parameter name {} is duplicated", GoQuote(param));
    }
    header.params.emplace_back(param);
  }
  return header;
}

// Either function is set or diagnostics has entries, not both. Text that is too long, empty or
// without a proper first line stops at once; later faults are gathered together.
FunctionScriptParse ParseFunctionScript(std::string_view script) {
  FunctionScriptParse out;
  if (std::optional<EventScriptDiagnostic> too_long = ScriptTextTooLong(script)) {
    out.diagnostics.push_back(std::move(*too_long));
    return out;
  }
  std::vector<ScriptLine> lines = SplitScriptLines(script);
  if (lines.empty()) {
    out.diagnostics.push_back(ScriptFinding(1, "a reusable function must define one function"));
    return out;
  }
  const ScriptLine& first = lines.front();
  // The ninth character must be a space or a bracket, so "functional(a)" is not taken for a
  // definition.
  if (first.text.size() < 9 ||
      !(HasPrefix(first.text, "function ") || HasPrefix(first.text, "function("))) {
    out.diagnostics.push_back(ScriptFinding(first.number, std::string(kHeaderError)));
    return out;
  }
  Result<FunctionHeader> header = ParseFunctionHeader(first.text);
  // A bad header does not stop the parse, so faults in the body are reported in the same pass.
  if (!header) out.diagnostics.push_back(ScriptFinding(first.number, header.error().message()));

  // Starts at index 1, after the header. With a header, one statement and "end", next is 2, and
  // next + 1 equals the line count, so nothing follows the definition.
  ScriptBlockParse block = ParseScriptBlock(lines, 1);
  for (EventScriptDiagnostic& d : block.diagnostics) AddDiagnostic(out.diagnostics, std::move(d));
  if (block.next < lines.size() && lines[block.next].text == "end") {
    if (block.next + 1 < lines.size()) {
      out.diagnostics.push_back(
          ScriptFinding(lines[block.next + 1].number,
                        "a reusable function record may only contain one function definition"));
    }
  } else {
    out.diagnostics.push_back(
        ScriptFinding(first.number, "missing matching 'end' for reusable function definition"));
  }
  // This return also protects the use of header below: a failed header has left a diagnostic, so
  // header-> is reached only when it holds a value.
  if (!out.diagnostics.empty()) return out;

  auto function = std::make_shared<CompiledFunction>();
  function->name = std::move(header->name);
  function->params = std::move(header->params);
  // param_keys runs parallel to params, index for index; CallReusableFunction relies on that when
  // it binds arguments.
  for (const std::string& param : function->params) function->param_keys.push_back(ToLower(param));
  function->body = std::move(block.statements);
  // Must follow the move of the statements, since it reads them from function->body.
  function->calls = CollectCalledFunctionNames(function->body);
  out.function = std::move(function);
  return out;
}

FunctionScriptValidation ValidateFunctionScript(std::string_view expected_name,
                                                std::string_view script,
                                                const ScriptFunctionLibrary* library) {
  FunctionScriptValidation out;
  FunctionScriptParse parsed = ParseFunctionScript(script);
  // Without a compiled body there is nothing more to check, so only the parse findings are
  // returned and function stays null.
  if (parsed.function == nullptr) {
    out.validation =
        ValidationResultFrom(NormalizeValidationDiagnostics(std::move(parsed.diagnostics)));
    return out;
  }
  const CompiledFunction& function = *parsed.function;
  std::vector<EventScriptDiagnostic> findings;
  std::string_view expected = TrimSpace(expected_name);
  // An empty expected name skips this check, and a difference in case alone is accepted.
  if (!expected.empty() && !EqualFold(expected, function.name)) {
    findings.push_back(
        ScriptFinding(1, fmt::format("the script defines {} but the function is named {}",
                                     GoQuote(function.name), GoQuote(expected))));
  }
  if (LookupEventScriptFunctionSpec(function.name) != nullptr) {
    findings.push_back(ScriptFinding(
        1, fmt::format("{} is a built-in function name and cannot be reused", function.name)));
  }
  ScriptValidationScope scope;
  scope.functions = library;
  scope.params = BuildParameterSet(function.params);
  for (EventScriptDiagnostic& d : ValidateScriptStatements(function.body, scope)) {
    findings.push_back(std::move(d));
  }
  if (auto recursion = DetectFunctionRecursion(function, library)) {
    findings.push_back(std::move(*recursion));
  }
  out.validation = ValidationResultFrom(NormalizeValidationDiagnostics(std::move(findings)));
  // The function is handed out even when there are findings, so callers must read validation
  // rather than test the pointer.
  out.function = std::move(parsed.function);
  return out;
}

NameSet BuildParameterSet(std::span<const std::string> params) {
  NameSet out;
  for (const std::string& param : params) out.insert(Key(param));
  return out;
}

// Searches breadth first from the function, so the shortest chain back to it is reported. If a
// calls b and c, and c calls a, then b and c are queued, b leads nowhere, and c gives "a -> c ->
// a". Only loops through this function count; with a null library only a direct self-call can be
// found.
std::optional<EventScriptDiagnostic> DetectFunctionRecursion(const CompiledFunction& function,
                                                             const ScriptFunctionLibrary* library) {
  struct Step {
    std::string name;               // lower-cased
    std::vector<std::string> path;  // as written
  };
  const std::string root = Key(function.name);
  std::deque<Step> queue;
  queue.push_back({root, {function.name}});
  NameSet visited;
  while (!queue.empty()) {
    Step step = std::move(queue.front());
    queue.pop_front();
    // The root step uses the function passed in, not a library entry of the same name, so the text
    // being checked is the one searched.
    const CompiledFunction* current = &function;
    if (step.name != root) {
      current = library != nullptr ? library->Lookup(step.name) : nullptr;
      // A name the library does not know ends its branch without a finding here.
      if (current == nullptr) continue;
    }
    for (const std::string& called : current->calls) {
      std::vector<std::string> path = step.path;
      path.push_back(called);
      std::string key = Key(called);
      // Tested before visited, so each way back to the root is noticed when met.
      if (key == root) {
        return ScriptFinding(1,
                             "reusable functions cannot call themselves, directly or indirectly: " +
                                 JoinStrings(path, " -> "));
      }
      // A name is marked when queued, so it is queued once at most and a loop among other
      // functions still ends. The insert copies key, which leaves it free to be moved afterwards.
      if (visited.insert(key).second) queue.push_back({std::move(key), std::move(path)});
    }
  }
  return std::nullopt;
}

// Names differing only in case are kept once, in the spelling met first. The sort is by byte, so
// "Zed" comes before "alpha".
std::vector<std::string> CollectCalledFunctionNames(const ScriptStatementList& statements) {
  std::vector<std::string> names;
  NameSet kept;
  VisitScriptCalls(statements, [&](std::string_view name, std::span<const ScriptExprPtr>) {
    std::string_view trimmed = TrimSpace(name);
    // Built-ins are left out: validation refuses their names for reusable functions, so they
    // cannot be part of a recursion.
    if (LookupEventScriptFunctionSpec(trimmed) != nullptr) return;
    if (kept.insert(ToLower(trimmed)).second) names.emplace_back(trimmed);
  });
  std::sort(names.begin(), names.end());
  return names;
}

void VisitExprCalls(const ScriptExpr& expr, ScriptCallVisitor visitor) {
  VisitExpr(expr, visitor, nullptr);
}

void VisitScriptCalls(const ScriptStatementList& statements, ScriptCallVisitor visitor) {
  VisitStatements(statements, visitor, nullptr);
}

void VisitScriptCallsAndReferences(const ScriptStatementList& statements, ScriptCallVisitor visitor,
                                   ScriptReferenceVisitor on_reference) {
  // The address is that of this function's own parameter, good only until the walk returns.
  VisitStatements(statements, visitor, &on_reference);
}

bool ScriptReferencesFunction(const ScriptStatementList& statements, std::string_view name) {
  const std::string wanted = Key(name);
  bool found = false;
  VisitScriptCalls(statements, [&](std::string_view called, std::span<const ScriptExprPtr>) {
    // The visitor cannot stop the walk, so once a match is found the remaining calls merely skip
    // the comparison.
    if (!found && Key(called) == wanted) found = true;
  });
  return found;
}

Error FunctionArityError(const CompiledFunction& function) {
  size_t n = function.params.size();
  // One parameter gives "greet expects 1 argument"; none gives "greet expects 0 arguments".
  if (n == 1) return Errorf("{} expects 1 argument", function.name);
  return Errorf("{} expects {} arguments", function.name, n);
}

Result<ScriptValue> CallReusableFunction(const CompiledFunction& function, ScriptExecState& state,
                                         std::span<const ScriptValue> args) {
  if (args.size() != function.params.size()) return Fail(FunctionArityError(function));
  // The argument count is checked first, so a wrong call takes no nesting level. Nothing may
  // return between this line and the frame below, because only the frame gives the level back.
  VESK_RETURN_IF_ERROR(state.limits.EnterCall());
  ScriptVariables params;
  params.reserve(args.size());
  // Binds by the lower-cased keys; the size check above keeps the index within param_keys.
  for (size_t i = 0; i < args.size(); ++i) params.insert_or_assign(function.param_keys[i], args[i]);
  // Built after the parameters are ready and before the body runs. It lives to the end of this
  // function, so the result is formed before the caller's variables return.
  CallFrame frame(state, std::move(params));
  Result<ScriptCompletion> done = ExecuteStatements(function.body, state);
  if (!done) {
    // The body's error names a line of the function's own script: say which function, so the
    // caller's line that comes before it is not read as the place of the fault.
    const Error& err = done.error();
    return Fail(err.Rewrite(fmt::format("in function {}, {}", function.name, err.message())));
  }
  // A body that ends without a return statement answers null.
  if (done->returned) return std::move(done->value);
  return ScriptValue::Null();
}

}  // namespace vesk::script
