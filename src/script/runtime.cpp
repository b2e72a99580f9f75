#include "script/runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/container/small_vector.hpp>

#include "base/text.h"
#include "script/functions.h"
#include "script/operators.h"
#include "script/preview.h"
#include "script/server_state.h"
#include "script/strings.h"

namespace vesk::script {

namespace internal {

// Tells cheaply whether a run's context is done: a flag set by the context's cancel callback
// and its deadline read once, so a statement costs a flag load (and a clock read only when
// the context has a deadline) instead of the context's lock.
class RunContextWatch {
 public:
  explicit RunContextWatch(ContextPtr ctx)
      : ctx_(std::move(ctx)),
        cancelled_(std::make_shared<std::atomic<bool>>(false)),
        deadline_(ctx_->Deadline()) {
    // The callback may still run after RemoveOnCancel returned, so it holds the flag itself.
    token_ = ctx_->OnCancel([flag = cancelled_] { flag->store(true, std::memory_order_release); });
  }
  ~RunContextWatch() {
    if (token_ != 0) ctx_->RemoveOnCancel(token_);
  }
  RunContextWatch(const RunContextWatch&) = delete;
  RunContextWatch& operator=(const RunContextWatch&) = delete;

  std::optional<Error> Err() const {
    if (cancelled_->load(std::memory_order_acquire) ||
        (deadline_ && ctx_->clock().SteadyNow() >= *deadline_)) {
      return ctx_->Err();
    }
    return std::nullopt;
  }

 private:
  ContextPtr ctx_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::optional<Context::SteadyTime> deadline_;
  uint64_t token_ = 0;
};

}  // namespace internal

size_t ScriptLocals::CacheIndex(const std::string& name) {
  // Fibonacci hashing of the address: its top bits pick one of the 16 entries.
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(&name) * 0x9E3779B97F4A7C15ull) >> 60);
}

const ScriptValue* ScriptLocals::Find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

void ScriptLocals::Set(std::string_view name, ScriptValue value) {
  auto it = map_.find(name);
  if (it != map_.end()) {
    it->second = std::move(value);
  } else {
    map_.emplace(std::string(name), std::move(value));
  }
}

bool ScriptLocals::Erase(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return false;
  cache_.fill(nullptr);
  map_.erase(it);
  return true;
}

const ScriptValue* ScriptLocals::Slot(const std::string& name) const {
  Entry*& cached = cache_[CacheIndex(name)];
  if (cached != nullptr && cached->first == name) return &cached->second;
  auto it = map_.find(name);
  if (it == map_.end()) return nullptr;
  cached = const_cast<Entry*>(&*it);
  return &it->second;
}

ScriptValue& ScriptLocals::SlotOrInsert(const std::string& name) {
  if (ScriptValue* slot = Slot(name)) return *slot;
  auto [it, inserted] = map_.emplace(name, ScriptValue());
  cache_[CacheIndex(name)] = &*it;
  return it->second;
}

namespace {

using ArgValues = boost::container::small_vector<ScriptValue, 4>;

Error AtLine(const Error& err, int line) { return Wrap(err, fmt::format("line {}", line)); }

Error AssignmentTargetError() { return Error("assignment targets must use global. or local."); }

// The member path below `root`; nullptr when a segment is missing or its parent is no object.
const ScriptValue* WalkMembers(const ScriptValue* root, std::span<const std::string> path) {
  for (const std::string& name : path) {
    if (root == nullptr || !root->IsObject()) return nullptr;
    root = root->Find(name);
  }
  return root;
}

ScriptValue ValueAt(const ScriptValue* root, std::span<const std::string> path) {
  const ScriptValue* at = WalkMembers(root, path);
  return at != nullptr ? *at : ScriptValue::Null();
}

// The words joined by single blanks, as the text `label` reads; its length is checked against
// the text limit before it is made.
Result<std::string> JoinWords(std::span<const std::string> words, std::string_view label) {
  size_t total = words.empty() ? 0 : words.size() - 1;
  for (const std::string& word : words) {
    total += word.size();
    VESK_RETURN_IF_ERROR(CheckTextSize(total, label));
  }
  std::string out;
  out.reserve(total);
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<ScriptValue> ResolveChatToken(const VariablePath& ref, ScriptExecState& state) {
  VESK_ASSIGN_OR_RETURN(std::span<const std::string> words, state.ChatWords());
  auto n = static_cast<uint64_t>(ref.chat_n);
  switch (ref.chat_form) {
    case ChatTokenForm::kIndexed: {
      uint64_t index = n == 0 ? 0 : n - 1;  // $0 is the first word, like $1
      if (index >= words.size()) return ScriptValue::Null();
      return ScriptValue::FromString(words[index]);
    }
    case ChatTokenForm::kPrefix: {
      if (n > words.size()) return ScriptValue::FromString("");
      VESK_ASSIGN_OR_RETURN(std::string joined, JoinWords(words.first(n), ref.name));
      return ScriptValue::FromString(joined);
    }
    case ChatTokenForm::kSuffix: {
      if (n > words.size()) return ScriptValue::FromString("");
      VESK_ASSIGN_OR_RETURN(std::string joined, JoinWords(words.subspan(n - 1), ref.name));
      return ScriptValue::FromString(joined);
    }
    case ChatTokenForm::kNone:
      break;
  }
  return ScriptValue::Null();
}

Status AssignGlobal(ScriptExecState& state, const VariablePath& target, const ScriptValue& value) {
  VESK_RETURN_IF_ERROR(CheckAssignableTarget(target));
  if (!SupportsGlobalPersistence(value)) {
    return Failf("global values must be string, number, or boolean");
  }
  if (state.globals == nullptr) return Failf("global values are unavailable in this run");
  state.globals->Set(target.name, value);
  return {};
}

Status AssignLocal(ScriptExecState& state, const VariablePath& target, ScriptValue value) {
  if (target.path.empty()) {
    state.locals.SlotOrInsert(target.name) = std::move(value);
    return {};
  }
  // The local is moved out while its path is set, so an object held only here is changed in
  // place; a refused change leaves it as it was.
  ScriptValue* slot = state.locals.Slot(target.name);
  ScriptValue current;
  if (slot != nullptr) current = std::move(*slot);
  Status set = SetValuePath(target.path, current, std::move(value));
  if (slot != nullptr) {
    *slot = std::move(current);
  } else if (set) {
    state.locals.SlotOrInsert(target.name) = std::move(current);
  }
  return set;
}

// Each argument is charged as work as it comes (ChargeWork), for what the built-in walks of it
// once, so that a call with many arguments is held to the run's memory and time while they are
// evaluated; the call's share before it starts, so that no call starts on a budget that has
// failed; and the text of its result after it.
Result<ScriptValue> EvaluateCall(const ScriptCall& call, ScriptExecState& state) {
  ArgValues args;
  args.reserve(call.args.size());
  for (const ScriptExprPtr& arg : call.args) {
    VESK_ASSIGN_OR_RETURN(ScriptValue value, EvaluateExpr(*arg, state));
    VESK_RETURN_IF_ERROR(state.limits.ChargeWork(ScriptTextWork(value)));
    args.push_back(std::move(value));
  }
  VESK_RETURN_IF_ERROR(state.limits.ChargeWork(kCallWork));
  VESK_ASSIGN_OR_RETURN(
      ScriptValue result,
      CallBuiltin(call.name, std::span<const ScriptValue>(args.data(), args.size()), state));
  VESK_RETURN_IF_ERROR(state.limits.ChargeWork(ScriptTextWork(result)));
  return result;
}

// a + b + c ...: the operands in order, each `+` applied as its right operand arrives, the texts
// joined once (PlusChain) rather than copying each intermediate text.
Result<ScriptValue> EvaluatePlusChain(const ScriptBinary& top, ScriptExecState& state) {
  boost::container::small_vector<const ScriptExpr*, 8> rights;
  const ScriptExpr* first = &top;
  while (first->kind == ExprKind::kBinary && first->As<ScriptBinary>().op == BinaryOp::kAdd) {
    rights.push_back(first->As<ScriptBinary>().right.get());
    first = first->As<ScriptBinary>().left.get();
  }
  VESK_ASSIGN_OR_RETURN(ScriptValue value, EvaluateExpr(*first, state));
  PlusChain chain(std::move(value));
  for (size_t i = rights.size(); i-- > 0;) {
    VESK_ASSIGN_OR_RETURN(ScriptValue right, EvaluateExpr(*rights[i], state));
    VESK_RETURN_IF_ERROR(chain.Add(std::move(right)));
  }
  return chain.Finish();
}

// The truth of a value, charged: the truth of a text trims all of it when it is white space.
Result<bool> TruthOf(const ScriptValue& value, ScriptExecState& state) {
  if (value.IsString()) VESK_RETURN_IF_ERROR(state.limits.ChargeWork(value.Text().size()));
  return value.Truthy();
}

Result<ScriptValue> EvaluateBinary(const ScriptBinary& binary, ScriptExecState& state) {
  if (binary.op == BinaryOp::kAdd) return EvaluatePlusChain(binary, state);
  VESK_ASSIGN_OR_RETURN(ScriptValue left, EvaluateExpr(*binary.left, state));
  if (binary.op == BinaryOp::kAnd || binary.op == BinaryOp::kOr) {
    VESK_ASSIGN_OR_RETURN(bool left_true, TruthOf(left, state));
    if (binary.op == BinaryOp::kAnd && !left_true) return ScriptValue::FromBool(false);
    if (binary.op == BinaryOp::kOr && left_true) return ScriptValue::FromBool(true);
    VESK_ASSIGN_OR_RETURN(ScriptValue right, EvaluateExpr(*binary.right, state));
    VESK_ASSIGN_OR_RETURN(bool right_true, TruthOf(right, state));
    return ScriptValue::FromBool(right_true);
  }
  VESK_ASSIGN_OR_RETURN(ScriptValue right, EvaluateExpr(*binary.right, state));
  return EvaluateBinaryOperation(binary.op, left, right);
}

Result<ScriptCompletion> ExecuteList(const ScriptStatementList& statements, ScriptExecState& state,
                                     EventScriptPreviewResult* recorder, int* last_line = nullptr);

// Keeps one decision in a preview's record, charged to the run; past kMaxPreviewBranches a
// decision is only counted.
void RecordBranch(ScriptExecState& state, EventScriptPreviewResult& recorder,
                  std::string_view branch, bool taken, int line) {
  if (recorder.branches.size() >= kMaxPreviewBranches) {
    ++recorder.branches_omitted;
    return;
  }
  state.limits.memory.Keep(ScriptKeeping::kBranch, sizeof(EventScriptPreviewBranchDecision));
  recorder.branches.push_back({std::string(branch), taken, line, 0});
}

// The body an `if` runs; a preview's executor (`recorder` set) records each condition it
// evaluated.
Result<const ScriptStatementList*> ChooseBranch(ScriptExecState& state,
                                                const ScriptIfStatement& statement,
                                                EventScriptPreviewResult* recorder) {
  Result<ScriptValue> condition = EvaluateExpr(*statement.condition, state);
  if (!condition) return Fail(AtLine(condition.error(), statement.LineNumber()));
  Result<bool> truth = TruthOf(*condition, state);
  if (!truth) return Fail(AtLine(truth.error(), statement.LineNumber()));
  bool taken = *truth;
  if (recorder != nullptr) RecordBranch(state, *recorder, "if", taken, statement.LineNumber());
  if (taken) return &statement.then_branch;
  for (const ScriptIfBranch& branch : statement.else_ifs) {
    // Each further condition is work of the statement, so that thousands of them read the
    // clock (and the stop) as any work does.
    if (Status charged = state.limits.ChargeWork(kCallWork); !charged) {
      return Fail(AtLine(charged.error(), branch.line));
    }
    Result<ScriptValue> value = EvaluateExpr(*branch.condition, state);
    if (!value) return Fail(AtLine(value.error(), branch.line));
    truth = TruthOf(*value, state);
    if (!truth) return Fail(AtLine(truth.error(), branch.line));
    taken = *truth;
    if (recorder != nullptr) RecordBranch(state, *recorder, "else if", taken, branch.line);
    if (taken) return &branch.body;
  }
  return &statement.else_branch;
}

// "for each iterated 1 time", "for each iterated 3 times".
std::string ForEachNote(size_t n) {
  if (n == 1) return "for each iterated 1 time";
  return fmt::format("for each iterated {} times", n);
}

// Runs one statement; failures of the statement itself carry its line, failures and returns
// from a nested body pass through unchanged. With `recorder` set it is the preview's executor.
Result<ScriptCompletion> ExecuteStatement(const ScriptStatement& statement, ScriptExecState& state,
                                          EventScriptPreviewResult* recorder) {
  const int line = statement.LineNumber();
  switch (statement.kind) {
    case StatementKind::kSet: {
      const auto& set = statement.As<ScriptSetStatement>();
      Result<ScriptValue> value = EvaluateExpr(*set.expr, state);
      if (!value) return Fail(AtLine(value.error(), line));
      Status assigned = AssignVariable(state, set.target, std::move(*value));
      if (!assigned) return Fail(AtLine(assigned.error(), line));
      return ScriptCompletion{};
    }
    case StatementKind::kUnset: {
      Status removed = UnsetVariable(state, statement.As<ScriptUnsetStatement>().target);
      if (!removed) return Fail(AtLine(removed.error(), line));
      return ScriptCompletion{};
    }
    case StatementKind::kAction: {
      const auto& action = statement.As<ScriptActionStatement>();
      Result<ScriptValue> value = EvaluateExpr(*action.expr, state);
      if (!value) return Fail(AtLine(value.error(), line));
      if (action.action == ActionKind::kCall && value->IsNull()) return ScriptCompletion{};
      Status appended =
          recorder != nullptr
              ? AppendPreviewOutput(state, *recorder, ActionKindName(action.action),
                                    value->String(), line)
              : AppendScriptOutput(state, ActionKindName(action.action), value->String());
      if (!appended) return Fail(AtLine(appended.error(), line));
      return ScriptCompletion{};
    }
    case StatementKind::kIf: {
      VESK_ASSIGN_OR_RETURN(const ScriptStatementList* body,
                            ChooseBranch(state, statement.As<ScriptIfStatement>(), recorder));
      return ExecuteList(*body, state, recorder);
    }
    case StatementKind::kForEach: {
      const auto& loop = statement.As<ScriptForEachStatement>();
      Result<ScriptValue> value = EvaluateExpr(*loop.collection, state);
      if (!value) return Fail(AtLine(value.error(), line));
      Result<ScriptCollection> items = ScriptCollectionValues(*value);
      if (!items) return Fail(AtLine(items.error(), line));
      if (items->size() > kMaxForEachIterations) {
        return Failf("line {}: for each exceeded the {} iteration limit", line,
                     kMaxForEachIterations);
      }
      if (recorder != nullptr) {
        Status noted = AppendPreviewNote(state, ForEachNote(items->size()), line);
        if (!noted) return Fail(AtLine(noted.error(), line));
      }
      for (size_t i = 0; i < items->size(); ++i) {
        Status assigned = AssignVariable(state, loop.target, (*items)[i]);
        if (!assigned) return Fail(AtLine(assigned.error(), line));
        VESK_ASSIGN_OR_RETURN(ScriptCompletion body, ExecuteList(loop.body, state, recorder));
        if (body.returned) return body;
      }
      return ScriptCompletion{};
    }
    case StatementKind::kReturn: {
      const auto& ret = statement.As<ScriptReturnStatement>();
      ScriptCompletion out{true, ScriptValue::Null()};
      if (ret.expr != nullptr) {
        Result<ScriptValue> value = EvaluateExpr(*ret.expr, state);
        if (!value) return Fail(AtLine(value.error(), line));
        out.value = std::move(*value);
      }
      return out;
    }
  }
  return Failf("unsupported statement");
}

// Runs the statements in order; `last_line`, when given, is set to the line of each as it
// starts.
Result<ScriptCompletion> ExecuteList(const ScriptStatementList& statements, ScriptExecState& state,
                                     EventScriptPreviewResult* recorder, int* last_line) {
  // A preview is bounded by its budget alone, not by its context.
  const bool ordinary = recorder == nullptr && !state.preview;
  for (const ScriptStatementPtr& statement : statements) {
    if (ordinary) {
      if (std::optional<Error> err = RunContextError(state)) return Fail(std::move(*err));
    }
    if (last_line != nullptr) *last_line = statement->LineNumber();
    Status charged = state.limits.ChargeStatement();
    if (!charged) return Fail(AtLine(charged.error(), statement->LineNumber()));
    Result<ScriptCompletion> done = ExecuteStatement(*statement, state, recorder);
    if (done) {
      // The memory the statement held at most, and a failure of the budget that the statement
      // met where it could not fail (a text form it had to finish).
      if (Status after = state.limits.ChargeWork(0); !after) [[unlikely]] {
        done = Fail(AtLine(after.error(), statement->LineNumber()));
      }
    }
    if (!done) {
      // A context that ended the run inside the statement (the budget asks it when it reads
      // the clock) is told as between statements: its own error, without a line.
      if (ordinary && state.limits.stopped) {
        if (std::optional<Error> err = RunContextError(state)) return Fail(std::move(*err));
      }
      return done;
    }
    if (done->returned) return done;
  }
  return ScriptCompletion{};
}

// The statements of a whole run (RunScriptStatements, a preview). The clock is read once more
// when they end: a run whose last statement went past the deadline ends with the time limit's
// error at that statement's line rather than as done in time.
Result<ScriptCompletion> ExecuteRun(const ScriptStatementList& statements, ScriptExecState& state,
                                    EventScriptPreviewResult* recorder) {
  int line = 0;
  VESK_ASSIGN_OR_RETURN(ScriptCompletion done, ExecuteList(statements, state, recorder, &line));
  if (Status ended = state.limits.CheckRunEnd(); !ended) {
    return Fail(line > 0 ? AtLine(ended.error(), line) : ended.error());
  }
  return done;
}

}  // namespace

Result<std::span<const std::string>> ScriptExecState::ChatWords() {
  if (!chat_words_) {
    if (tokens) {
      VESK_ASSIGN_OR_RETURN(chat_words_, ChatTokenParts(*tokens));
    } else {
      chat_words_.emplace();
    }
  }
  return std::span<const std::string>(*chat_words_);
}

std::optional<Error> RunContextError(const ScriptExecState& state) {
  if (state.ctx == nullptr) return std::nullopt;
  if (state.context_watch_ != nullptr) return state.context_watch_->Err();
  return state.ctx->Err();
}

Status ChargeScriptOutput(ScriptExecState& state, size_t bytes) {
  if (bytes > kMaxScriptOutputBytes - state.output_bytes) return Fail(OutputLimitError());
  state.output_bytes += bytes;
  return {};
}

Status AppendScriptOutput(ScriptExecState& state, std::string_view kind, std::string message) {
  VESK_RETURN_IF_ERROR(ChargeScriptOutput(state, message.size()));
  state.limits.memory.Keep(ScriptKeeping::kOutput,
                           sizeof(ScriptOutput) + kind.size() + message.size());
  state.outputs.push_back({std::string(kind), std::move(message)});
  return {};
}

Status RunScriptStatements(const ScriptStatementList& statements, ScriptExecState& state) {
  ScriptMemoryScope memory(state.limits);
  std::optional<internal::RunContextWatch> watch;
  const internal::RunContextWatch* outer = state.context_watch_;
  ScriptStopFn outer_stop = state.limits.stop;
  if (state.ctx != nullptr) {
    watch.emplace(state.ctx);
    state.context_watch_ = &*watch;
    // The context is also asked inside a statement, each time the budget reads the clock, so
    // that one long statement does not outlast it; a preview does not stop for it.
    if (!state.preview) {
      state.limits.stop = [context = &*watch, outer_stop]() -> std::optional<Error> {
        if (std::optional<Error> err = context->Err()) return err;
        return outer_stop ? outer_stop() : std::nullopt;
      };
    }
  }
  Result<ScriptCompletion> done = ExecuteRun(statements, state, nullptr);
  state.context_watch_ = outer;
  state.limits.stop = std::move(outer_stop);
  if (!done) return Fail(std::move(done).error());
  return {};
}

Result<ScriptCompletion> ExecuteStatements(const ScriptStatementList& statements,
                                           ScriptExecState& state) {
  return ExecuteList(statements, state, nullptr);
}

Result<ScriptCompletion> ExecuteStatementsPreview(const ScriptStatementList& statements,
                                                  ScriptExecState& state,
                                                  EventScriptPreviewResult& result) {
  return ExecuteRun(statements, state, &result);
}

Result<const ScriptStatementList*> SelectIfBranch(ScriptExecState& state,
                                                  const ScriptIfStatement& statement) {
  return ChooseBranch(state, statement, nullptr);
}

Result<ScriptValue> EvaluateExpr(const ScriptExpr& expr, ScriptExecState& state) {
  switch (expr.kind) {
    case ExprKind::kLiteral:
      return expr.As<ScriptLiteral>().value;
    case ExprKind::kInterpolatedString: {
      VESK_ASSIGN_OR_RETURN(std::string text,
                            RenderInterpolatedString(expr.As<ScriptInterpolatedString>().segments,
                                                     [&state](const VariablePath& ref) {
                                                       return ResolveVariableRef(ref, &state);
                                                     }));
      return ScriptValue::FromString(text);
    }
    case ExprKind::kVariableRef: {
      const VariablePath& ref = expr.As<ScriptVariableRef>().ref;
      VESK_ASSIGN_OR_RETURN(ScriptValue value, ResolveVariableRef(ref, &state));
      // A global is made afresh from its stored text and chat words are joined on each read;
      // the other references share what they read.
      if (ref.kind == VariableRefKind::kGlobal || ref.chat_form != ChatTokenForm::kNone) {
        VESK_RETURN_IF_ERROR(state.limits.ChargeWork(ScriptTextWork(value)));
      }
      return value;
    }
    case ExprKind::kCall:
      return EvaluateCall(expr.As<ScriptCall>(), state);
    case ExprKind::kMember: {
      const auto& member = expr.As<ScriptMember>();
      VESK_ASSIGN_OR_RETURN(ScriptValue target, EvaluateExpr(*member.target, state));
      const ScriptValue* found = target.Find(member.name);
      return found != nullptr ? *found : ScriptValue::Null();
    }
    case ExprKind::kUnary: {
      const auto& unary = expr.As<ScriptUnary>();
      VESK_ASSIGN_OR_RETURN(ScriptValue operand, EvaluateExpr(*unary.expr, state));
      if (unary.op == UnaryOp::kNot) {
        VESK_ASSIGN_OR_RETURN(bool truth, TruthOf(operand, state));
        return ScriptValue::FromBool(!truth);
      }
      return NegateScriptValue(operand);
    }
    case ExprKind::kBinary:
      return EvaluateBinary(expr.As<ScriptBinary>(), state);
  }
  return Failf("unsupported expression");
}

Result<ScriptValue> ResolveVariableRef(const VariablePath& ref, ScriptExecState* state) {
  if (state == nullptr) return ScriptValue::Null();
  switch (ref.kind) {
    case VariableRefKind::kLocal: {
      const ScriptValue* local = state->locals.Slot(ref.name);
      if (local == nullptr) return ScriptValue::Null();
      return ValueAt(local, ref.path);
    }
    case VariableRefKind::kParam: {
      if (!state->params) return ScriptValue::Null();
      auto it = state->params->find(ToLower(ref.name));
      if (it == state->params->end()) return ScriptValue::Null();
      return ValueAt(&it->second, ref.path);
    }
    case VariableRefKind::kToken: {
      if (ref.chat_form != ChatTokenForm::kNone) return ResolveChatToken(ref, *state);
      if (state->runtime_tokens != nullptr) {
        auto it = state->runtime_tokens->find(ref.name);
        if (it != state->runtime_tokens->end()) return ValueAt(&it->second, ref.path);
      }
      if (std::optional<ScriptValue> global = ResolveGlobalStateToken(*state, ref.name)) {
        return ValueAt(&*global, ref.path);
      }
      return ScriptValue::Null();
    }
    case VariableRefKind::kGlobal: {
      if (state->globals == nullptr) return ScriptValue::Null();
      std::optional<ScriptValue> global = state->globals->Find(ref.name);
      if (!global) return ScriptValue::Null();
      if (ref.path.empty()) return *std::move(global);
      return ScriptValue::Null();  // a global is a scalar: it has no members
    }
  }
  return ScriptValue::Null();
}

Status AssignVariable(ScriptExecState& state, const VariablePath& target, ScriptValue value) {
  switch (target.kind) {
    case VariableRefKind::kLocal:
      return AssignLocal(state, target, std::move(value));
    case VariableRefKind::kGlobal:
      return AssignGlobal(state, target, value);
    default:
      return Fail(AssignmentTargetError());
  }
}

Status UnsetVariable(ScriptExecState& state, const VariablePath& target) {
  switch (target.kind) {
    case VariableRefKind::kLocal: {
      if (target.path.empty()) {
        state.locals.Erase(target.name);
        return {};
      }
      if (ScriptValue* slot = state.locals.Slot(target.name)) {
        *slot = DeleteValuePath(target.path, std::move(*slot));
      }
      return {};
    }
    case VariableRefKind::kGlobal:
      VESK_RETURN_IF_ERROR(CheckAssignableTarget(target));
      if (state.globals == nullptr) return Failf("global values are unavailable in this run");
      state.globals->Unset(target.name);
      return {};
    default:
      return Fail(AssignmentTargetError());
  }
}

Result<ScriptValue> CallBuiltin(std::string_view name, std::span<const ScriptValue> args,
                                ScriptExecState& state) {
  if (const EventScriptFunctionSpec* spec = LookupEventScriptFunctionSpec(name)) {
    if (!spec->AcceptsArgCount(args.size())) return Fail(spec->ArityError());
    return spec->Invoke(&state, args);
  }
  if (state.functions != nullptr) {
    if (const CompiledFunction* function = state.functions->Lookup(name)) {
      return CallReusableFunction(*function, state, args);
    }
  }
  return Failf("unsupported function {}", GoQuote(name));
}

}  // namespace vesk::script
