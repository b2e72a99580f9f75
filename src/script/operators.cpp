/*
 * Evaluates script operators on already computed values and holds the coercions they share. An
 * operation first charges for the operand text it may read, then dispatches: arithmetic accepts
 * text that parses as a number, ordering tries numbers before bytes, and `+` goes to PlusChain
 * unless both sides are numbers. A chain starts with its left value, takes the rest through Add
 * from left to right, and ends with Finish, which moves the result out. The first failure stops
 * the operation and is returned.
 */
#include "script/operators.h"

#include <boost/container/small_vector.hpp>
#include <cmath>
#include <memory>

#include "base/number.h"
#include "base/text.h"
#include "script/limits.h"
#include "script/mentions.h"

namespace vesk::script {
namespace {

constexpr std::string_view kComparisonError =
    "comparison requires both values to be numbers or both values to be strings";

// "operator '+'" and so on, by operator.
std::string_view OperatorLabel(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd:
      return "operator '+'";
    case BinaryOp::kSub:
      return "operator '-'";
    case BinaryOp::kMul:
      return "operator '*'";
    case BinaryOp::kDiv:
      return "operator '/'";
    case BinaryOp::kMod:
      return "operator '%'";
    // Comparisons have their own error text, so the callers here pass only arithmetic operators.
    default:
      return "operator";
  }
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Up to 15 decimal digits with an optional sign read exactly as an integer; every other text
// goes to ParseFloat. Texts that cannot start a number are refused without it, so a failed
// coercion (comparisons of words) costs no error text.
std::optional<double> CoerceText(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  char first = t[i];
  if (!IsAsciiDigit(first) && first != '.' && first != 'i' && first != 'I' && first != 'n' &&
      first != 'N') {
    return std::nullopt;
  }
  // Fifteen digits reach at most 999,999,999,999,999, below 2^53, so neither the int64 sum nor the
  // conversion to double loses anything. "12.5" stops the loop at the point and falls through to
  // ParseFloat.
  if (t.size() - i <= 15) {
    int64_t n = 0;
    size_t j = i;
    for (; j < t.size() && IsAsciiDigit(t[j]); ++j) n = n * 10 + (t[j] - '0');
    if (j == t.size()) {
      double d = static_cast<double>(n);
      return t[0] == '-' ? -d : d;  // "-0" is negative zero, as ParseFloat reads it
    }
  }
  Result<double> parsed = ParseFloat(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

struct NumberPair {
  double left;
  double right;
};

// Text operands count when they parse, so "6" * "7" is 42, whereas `+` would join them.
Result<NumberPair> Numbers(BinaryOp op, const ScriptValue& left, const ScriptValue& right) {
  VESK_ASSIGN_OR_RETURN(double a, ExpectScriptNumber(OperatorLabel(op), left));
  VESK_ASSIGN_OR_RETURN(double b, ExpectScriptNumber(OperatorLabel(op), right));
  return NumberPair{a, b};
}

// Returns -1, 0 or 1. Numbers win when both sides coerce: "10" against "9" gives 1, though as text
// it would sort first. "10" against "9a" falls back to byte order and gives -1. A number against a
// word fails, since the fallback needs two strings.
Result<int> ThreeWay(const ScriptValue& left, const ScriptValue& right) {
  std::optional<double> a = CoerceScriptNumber(left);
  std::optional<double> b = a ? CoerceScriptNumber(right) : std::nullopt;
  if (a && b) {
    if (*a < *b) return -1;
    if (*b < *a) return 1;
    return 0;
  }
  if (left.IsString() && right.IsString()) {
    int c = left.Text().compare(right.Text());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return Fail(Error(std::string(kComparisonError)));
}

// What `op` may walk of its operands' texts before it has its answer (reading them as numbers,
// ordering them). `+` counts as it joins (PlusChain), `==` and `!=` as they compare (Equals).
size_t OperatorWork(BinaryOp op, const ScriptValue& left, const ScriptValue& right) {
  if (op == BinaryOp::kAdd || op == BinaryOp::kEq || op == BinaryOp::kNe) return 0;
  return ScriptTextWork(left) + ScriptTextWork(right);
}

// kAnd and kOr are not in the list, so their texts are refused as unsupported.
std::optional<BinaryOp> BinaryOpFromText(std::string_view text) {
  constexpr BinaryOp kOps[] = {BinaryOp::kEq,  BinaryOp::kNe,  BinaryOp::kLt,  BinaryOp::kLe,
                               BinaryOp::kGt,  BinaryOp::kGe,  BinaryOp::kAdd, BinaryOp::kSub,
                               BinaryOp::kMul, BinaryOp::kDiv, BinaryOp::kMod};
  for (BinaryOp op : kOps) {
    if (OpText(op) == text) return op;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> CoerceScriptNumber(const ScriptValue& value) {
  if (value.IsNumber()) return value.Number();
  if (value.IsString()) return CoerceText(value.Text());
  return std::nullopt;
}

Result<double> ExpectScriptNumber(std::string_view label, const ScriptValue& value) {
  if (value.IsNumber()) return value.Number();
  if (std::optional<double> n = CoerceScriptNumber(value)) return *n;
  return Failf("{} requires a numeric value", label);
}

Result<int64_t> ExpectScriptInteger(std::string_view label, const ScriptValue& value) {
  VESK_ASSIGN_OR_RETURN(double n, ExpectScriptNumber(label, value));
  // 2^63 is exact as a double; every integral double below it in magnitude fits an int64.
  constexpr double kLimit = 9223372036854775808.0;
  // The tests are negated so that NaN, which makes both comparisons false, is refused. Infinity
  // equals its own truncation and is caught by the range test, which keeps the cast below defined.
  // -2^63 is refused too, as its magnitude is not below the limit.
  if (!(n == std::trunc(n)) || !(std::fabs(n) < kLimit)) {
    return Failf("{} requires an integer value", label);
  }
  return static_cast<int64_t>(n);
}

Result<std::string> ExpectScriptText(std::string_view label, const ScriptValue& value) {
  if (value.IsObject() || value.IsArray()) {
    return Failf("{} cannot be used with object or array values", label);
  }
  std::string text = value.String();
  // The copy is charged as it is made; a failed charge ends the conversion here.
  VESK_RETURN_IF_ERROR(ChargeScriptWork(0));
  return text;
}

// Adds while everything so far is a number and joins from the first other value on, never going
// back. Starting from 1, adding 2 and then "a" gives "3a"; starting from "a", adding 1 and then 2
// gives "a12". Numeric text does not add: "1" and "2" give "12".
Status PlusChain::Add(ScriptValue right) {
  if (joining_) return Append(std::move(right));
  if (sum_.IsNumber() && right.IsNumber()) {
    sum_ = ScriptValue::FromNumber(sum_.Number() + right.Number());
    return {};
  }
  joining_ = true;
  // `sum_` is spent here; with `joining_` set, neither Add nor Finish reads it again.
  VESK_RETURN_IF_ERROR(Append(std::move(sum_)));
  return Append(std::move(right));
}

Status PlusChain::Append(ScriptValue part) {
  if (part.IsObject() || part.IsArray()) {
    return Failf("{} cannot be used with object or array values", OperatorLabel(BinaryOp::kAdd));
  }
  if (!part.IsString()) part = ScriptValue::FromString(part.String());
  // `bytes_` is the running length of the whole join. It is checked before the part is charged or
  // kept, so an oversized text is stopped before Finish builds it.
  bytes_ += part.Text().size();
  VESK_RETURN_IF_ERROR(CheckTextSize(bytes_, OperatorLabel(BinaryOp::kAdd)));
  // Each part is copied once into the joined text.
  VESK_RETURN_IF_ERROR(ChargeScriptWork(part.Text().size()));
  // This must be read before the move below. The flag lets Finish skip the merge when no part
  // carried a grant.
  has_grant_ = has_grant_ || part.Mentions() != nullptr;
  parts_.push_back(std::move(part));
  return {};
}

ScriptValue PlusChain::Finish() {
  if (!joining_) return std::move(sum_);
  // The parts no longer move, so views of their texts (inline ones included) stay valid.
  boost::container::small_vector<std::string_view, 8> views;
  views.reserve(parts_.size());
  for (const ScriptValue& part : parts_) views.push_back(part.Text());
  std::shared_ptr<const DiscordMentionGrant> grant;
  if (has_grant_) {
    DiscordMentionGrant merged =
        CollectMentionGrants(std::span<const ScriptValue>(parts_.data(), parts_.size()));
    // When the merge comes out empty the pointer stays null, so the joined text is given no grant
    // object.
    if (!merged.IsEmpty()) grant = std::make_shared<const DiscordMentionGrant>(std::move(merged));
  }
  return ScriptValue::FromStringParts(std::span<const std::string_view>(views.data(), views.size()),
                                      std::move(grant));
}

Result<ScriptValue> EvaluateBinaryOperation(BinaryOp op, const ScriptValue& left,
                                            const ScriptValue& right) {
  // The charge comes before the switch, so a refused charge means no operand text is parsed or
  // ordered.
  if (size_t work = OperatorWork(op, left, right); work != 0) {
    VESK_RETURN_IF_ERROR(ChargeScriptWork(work));
  }
  switch (op) {
    case BinaryOp::kAdd: {
      if (left.IsNumber() && right.IsNumber()) {
        return ScriptValue::FromNumber(left.Number() + right.Number());
      }
      PlusChain chain(left);
      VESK_RETURN_IF_ERROR(chain.Add(right));
      return chain.Finish();
    }
    case BinaryOp::kSub: {
      VESK_ASSIGN_OR_RETURN(NumberPair n, Numbers(op, left, right));
      return ScriptValue::FromNumber(n.left - n.right);
    }
    case BinaryOp::kMul: {
      VESK_ASSIGN_OR_RETURN(NumberPair n, Numbers(op, left, right));
      return ScriptValue::FromNumber(n.left * n.right);
    }
    case BinaryOp::kDiv: {
      VESK_ASSIGN_OR_RETURN(NumberPair n, Numbers(op, left, right));
      // This also catches -0.0 and text such as "0", since `n` holds the coerced values.
      if (n.right == 0) return Failf("division by zero");
      return ScriptValue::FromNumber(n.left / n.right);
    }
    case BinaryOp::kMod: {
      VESK_ASSIGN_OR_RETURN(int64_t a, ExpectScriptInteger(OperatorLabel(op), left));
      VESK_ASSIGN_OR_RETURN(int64_t b, ExpectScriptInteger(OperatorLabel(op), right));
      if (b == 0) return Failf("modulo by zero");
      if (b == -1) return ScriptValue::FromNumber(0);  // INT64_MIN % -1 would overflow
      // The remainder takes the sign of the left operand: -7 % 3 is -1.
      return ScriptValue::FromNumber(static_cast<double>(a % b));
    }
    case BinaryOp::kEq:
    case BinaryOp::kNe: {
      VESK_ASSIGN_OR_RETURN(bool equal, Equals(left, right));
      // For kNe the bracketed test is false, so unequal operands give true.
      return ScriptValue::FromBool(equal == (op == BinaryOp::kEq));
    }
    case BinaryOp::kLt:
    case BinaryOp::kLe:
    case BinaryOp::kGt:
    case BinaryOp::kGe: {
      VESK_ASSIGN_OR_RETURN(int c, ThreeWay(left, right));
      bool result = op == BinaryOp::kLt   ? c < 0
                    : op == BinaryOp::kLe ? c <= 0
                    : op == BinaryOp::kGt ? c > 0
                                          : c >= 0;
      return ScriptValue::FromBool(result);
    }
    case BinaryOp::kAnd:
    case BinaryOp::kOr:
      break;
  }
  return Failf("unsupported operator {}", GoQuote(OpText(op)));
}

// The text is resolved first, so an unknown operator fails before any work is charged.
Result<ScriptValue> EvaluateBinaryOperation(std::string_view op, const ScriptValue& left,
                                            const ScriptValue& right) {
  std::optional<BinaryOp> known = BinaryOpFromText(op);
  if (!known) return Failf("unsupported operator {}", GoQuote(op));
  return EvaluateBinaryOperation(*known, left, right);
}

// The predicate sees only -1, 0 or 1, so one testing `c <= 0` answers as kLe does.
Result<ScriptValue> CompareScriptValues(const std::function<bool(int)>& predicate,
                                        const ScriptValue& left, const ScriptValue& right) {
  VESK_ASSIGN_OR_RETURN(int c, ThreeWay(left, right));
  return ScriptValue::FromBool(predicate(c));
}

// Text is charged before it is parsed and negates as a number: "5" gives -5. Zero becomes -0.0.
Result<ScriptValue> NegateScriptValue(const ScriptValue& operand) {
  VESK_RETURN_IF_ERROR(ChargeScriptWork(ScriptTextWork(operand)));
  VESK_ASSIGN_OR_RETURN(double n, ExpectScriptNumber(OperatorLabel(BinaryOp::kSub), operand));
  return ScriptValue::FromNumber(-n);
}

// The kind is checked here, so a collection returned from this function wraps an array or an
// object; the check does not look at whether it is empty.
Result<ScriptCollection> ScriptCollectionValues(const ScriptValue& value) {
  if (!value.IsArray() && !value.IsObject()) {
    return Failf("for each requires an array or object collection");
  }
  return ScriptCollection(value);
}

}  // namespace vesk::script
