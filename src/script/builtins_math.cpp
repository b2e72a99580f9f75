// The logic, conversion, math and time built-ins. Every failure is a script error; arguments are
// converted in order and the first failure is reported.
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/time.h"
#include "script/builtins_pure.h"
#include "script/operators.h"
#include "script/random.h"
#include "script/runtime.h"
#include "script/value_shorthand.h"

namespace vesk::script {
namespace {

using Args = std::span<const ScriptValue>;

// Absence is narrower than falsiness: false and 0 are present values.
bool IsAbsent(const ScriptValue& value) { return value.IsNull() || value.IsNone(); }

// The platform's min and max (not std::fmin/fmax): an infinity in the direction of the
// operation decides, else NaN wins, and -0 counts as below 0.
double GoMin(double x, double y) {
  // The infinity tests must precede the NaN test: GoMin(NaN, -inf) is -inf.
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  // 0 and -0 compare equal, so only the sign bit can tell them apart: GoMin(0, -0) gives -0.
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

// Mirror of GoMin: +inf beats NaN, and of two zeros the positive one is returned.
double GoMax(double x, double y) {
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

// Needs at least one argument, as it reads args[0] unchecked. `operation` is a plain function
// pointer, so a lambda passed here cannot capture anything.
Result<ScriptValue> UnaryMath(Args args, std::string_view label, double (*operation)(double)) {
  VESK_ASSIGN_OR_RETURN(double x, ExpectScriptNumber(label, args[0]));
  return Num(operation(x));
}

// Folds from the left, starting with the first argument, so a single argument is its own result
// and an empty list is not allowed. For min(3, 1, 2) the running value goes 3, 1, 1.
Result<ScriptValue> FoldMath(Args args, std::string_view label,
                             double (*operation)(double, double)) {
  VESK_ASSIGN_OR_RETURN(double result, ExpectScriptNumber(label, args[0]));
  for (const ScriptValue& arg : args.subspan(1)) {
    VESK_ASSIGN_OR_RETURN(double x, ExpectScriptNumber(label, arg));
    result = operation(result, x);
  }
  return Num(result);
}

struct Range {
  double value, min, max;
};

Result<Range> RangeArgs(Args args, std::string_view label) {
  Range range{};
  VESK_ASSIGN_OR_RETURN(range.value, ExpectScriptNumber(label, args[0]));
  VESK_ASSIGN_OR_RETURN(range.min, ExpectScriptNumber(label, args[1]));
  VESK_ASSIGN_OR_RETURN(range.max, ExpectScriptNumber(label, args[2]));
  // Tested only once all three numbers are converted, so a conversion failure is reported first.
  // Equal bounds are accepted.
  if (range.min > range.max) return Failf("{} requires min to be less than or equal to max", label);
  return range;
}

Result<ScriptValue> EvalExists(Args args) { return ScriptValue::FromBool(!IsAbsent(args[0])); }

// Returns the first present argument unchanged, even a falsy one: coalesce(null, 0, 5) is 0. When
// all are absent the answer is null, not an error.
Result<ScriptValue> EvalCoalesce(Args args) {
  for (const ScriptValue& arg : args) {
    if (!IsAbsent(arg)) return arg;
  }
  return ScriptValue::Null();
}

Result<ScriptValue> EvalToString(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("to_string", args[0]));
  return ScriptValue::FromString(text);
}

Result<ScriptValue> EvalToNumber(Args args) {
  VESK_ASSIGN_OR_RETURN(double n, ExpectScriptNumber("to_number", args[0]));
  return Num(n);
}

Result<ScriptValue> EvalToBool(Args args) { return ScriptValue::FromBool(args[0].Truthy()); }

Result<ScriptValue> EvalAbs(Args args) {
  return UnaryMath(args, "abs", [](double x) { return std::fabs(x); });
}
// Halves away from zero; -0.4 gives -0.
Result<ScriptValue> EvalRound(Args args) {
  return UnaryMath(args, "round", [](double x) { return std::round(x); });
}
Result<ScriptValue> EvalFloor(Args args) {
  return UnaryMath(args, "floor", [](double x) { return std::floor(x); });
}
Result<ScriptValue> EvalCeil(Args args) {
  return UnaryMath(args, "ceil", [](double x) { return std::ceil(x); });
}
Result<ScriptValue> EvalMin(Args args) { return FoldMath(args, "min", GoMin); }
Result<ScriptValue> EvalMax(Args args) { return FoldMath(args, "max", GoMax); }

Result<ScriptValue> EvalClamp(Args args) {
  VESK_ASSIGN_OR_RETURN(Range range, RangeArgs(args, "clamp"));
  // Caps at max, then lifts to min. In the range 0 to 10, 12 becomes 10 and stays there, while -3
  // passes the cap and becomes 0.
  return Num(GoMax(GoMin(range.value, range.max), range.min));
}

Result<ScriptValue> EvalIsBetween(Args args) {
  VESK_ASSIGN_OR_RETURN(Range range, RangeArgs(args, "is_between"));
  // Both ends are inclusive: is_between(10, 1, 10) is true.
  return ScriptValue::FromBool(range.min <= range.value && range.value <= range.max);
}

Result<ScriptValue> EvalChance(ScriptExecState* state, Args args) {
  VESK_ASSIGN_OR_RETURN(double percent, ExpectScriptNumber("chance", args[0]));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(percent >= 0 && percent <= 100)) return Failf("chance percent must be between 0 and 100");
  // The two certain answers draw nothing, so they leave a preview's sequence where it was.
  if (percent == 0) return ScriptValue::FromBool(false);
  if (percent == 100) return ScriptValue::FromBool(true);
  // The draw lies in [0, 1), so scaled it stays below 100. With percent 25, a draw of 0.2 gives 20
  // and true; a draw of 0.25 gives 25 and false.
  return ScriptValue::FromBool(percent > ScriptRandomFloat(state) * 100);
}

Result<ScriptValue> EvalDurationSeconds(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("duration_seconds", args[0]));
  Result<Duration> duration = ParseDuration(TrimSpace(text));
  if (!duration) return Failf("duration_seconds requires a valid duration");
  // Zero is allowed; only durations below it are refused.
  if (duration->count() < 0) return Failf("duration_seconds does not allow negative durations");
  return Num(DurationSeconds(*duration));
}

Result<ScriptValue> EvalElapsedSeconds(ScriptExecState* state, Args args) {
  // An absent timestamp gives null instead of an error, so a script can supply a fallback with
  // coalesce.
  if (IsAbsent(args[0])) return ScriptValue::Null();
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("elapsed_seconds", args[0]));
  Result<WideInstant> since = ParseRFC3339Wide(TrimSpace(text));
  if (!since) return Failf("elapsed_seconds requires an RFC3339 timestamp");
  // Fetched after the argument is parsed, so a malformed argument is reported even when the event
  // time is missing as well. A timestamp later than the event gives a negative result.
  VESK_ASSIGN_OR_RETURN(WideInstant event_time, ScriptEventTime(state));
  // Beyond about 292 years either way the difference stays at the int64-nanosecond limit.
  return Num(DurationSeconds(SaturatingSub(event_time, *since)));
}

// The second column takes evaluators that need only the arguments. chance and elapsed_seconds also
// need the run's state, so they leave it null and fill the third.
constexpr ScriptBuiltinBinding kMathBindings[] = {
    {"exists", EvalExists},
    {"coalesce", EvalCoalesce},
    {"to_string", EvalToString},
    {"to_number", EvalToNumber},
    {"to_bool", EvalToBool},
    {"abs", EvalAbs},
    {"min", EvalMin},
    {"max", EvalMax},
    {"round", EvalRound},
    {"floor", EvalFloor},
    {"ceil", EvalCeil},
    {"clamp", EvalClamp},
    {"chance", nullptr, EvalChance},
    {"is_between", EvalIsBetween},
    {"duration_seconds", EvalDurationSeconds},
    {"elapsed_seconds", nullptr, EvalElapsedSeconds},
};

}  // namespace

std::span<const ScriptBuiltinBinding> MathBuiltinBindings() { return kMathBindings; }

double ScriptRandomFloat(ScriptExecState* state) {
  // A generator already held by the run is used whether or not it is a preview; the process-wide
  // one serves only when there is neither.
  if (state == nullptr || (!state->rng && !state->preview)) return ProcessRandomFloat();
  // Seeded once and kept in the state, so later draws continue the sequence rather than repeating
  // its first number.
  if (!state->rng) state->rng.emplace(kPreviewRandomSeed);
  return state->rng->NextFloat();
}

Result<WideInstant> ScriptEventTime(const ScriptExecState* state) {
  static const std::string kToken = "$occurred_at_utc";
  if (state == nullptr) return Failf("elapsed_seconds current event time is unavailable");
  std::string text;
  if (state->runtime_tokens != nullptr) {
    auto it = state->runtime_tokens->find(kToken);
    if (it != state->runtime_tokens->end()) text = TrimSpace(it->second.String());
  }
  // Reached also when the value form exists but is blank, since trimming leaves nothing to use.
  if (text.empty() && state->tokens != nullptr) {
    auto it = state->tokens->find(kToken);
    if (it != state->tokens->end()) text = TrimSpace(it->second);
  }
  if (text.empty()) return Failf("elapsed_seconds current event time is unavailable");
  // A value form that is present but malformed ends here as invalid; the flat text is not tried in
  // its place.
  Result<WideInstant> at = ParseRFC3339Wide(text);
  if (!at) return Failf("elapsed_seconds current event time is invalid");
  return *at;
}

}  // namespace vesk::script
