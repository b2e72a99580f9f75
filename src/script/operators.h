// The operators of the script language over ScriptValue, the argument checks that built-ins
// share (number, integer, text) and the sequence of values that `for each` walks.
//
// Failures are error values (the failing expression yields null); the statement that holds
// the expression adds its line. Labels name the operator ("operator '-'") or the built-in.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "script/ast.h"
#include "script/value.h"

namespace vesk::script {

// A number's payload; a string's trimmed text when it reads as a 64-bit float (decimal,
// hexadecimal with a binary exponent, inf/infinity/nan in any case; out of range is not
// numeric); nothing for every other value.
std::optional<double> CoerceScriptNumber(const ScriptValue& value);

// The coerced number, else "<label> requires a numeric value".
Result<double> ExpectScriptNumber(std::string_view label, const ScriptValue& value);
// ExpectScriptNumber, then an integral value that fits a signed 64-bit integer, else
// "<label> requires an integer value" (NaN, the infinities and |x| >= 2^63 are refused).
Result<int64_t> ExpectScriptInteger(std::string_view label, const ScriptValue& value);
// The text form of a string, number or boolean, "" for null; objects and arrays fail with
// "<label> cannot be used with object or array values". Inside a run, the copy is charged and
// a failed charge is the conversion's failure.
Result<std::string> ExpectScriptText(std::string_view label, const ScriptValue& value);

// The work (ChargeWork) of walking a value's text once: reading it as a number, comparing it,
// taking its truth, copying it. Its text's bytes for a string; nothing for other kinds, whose
// text form, when one is needed, is charged as it is written (ScriptValue::String).
inline size_t ScriptTextWork(const ScriptValue& value) {
  return value.IsString() ? value.Text().size() : 0;
}

// + - * / % == != < <= > >= on two evaluated operands. `and` and `or` decide whether to
// evaluate their right operand and never come here. What an operator walks is charged to the
// run going on on the thread (ChargeScriptWork) before it does, and the charge's failure is
// the operator's.
Result<ScriptValue> EvaluateBinaryOperation(BinaryOp op, const ScriptValue& left,
                                            const ScriptValue& right);
// The same by operator text; any other text fails with "unsupported operator %q".
Result<ScriptValue> EvaluateBinaryOperation(std::string_view op, const ScriptValue& left,
                                            const ScriptValue& right);

// A chain of `+` taken left to right (a + b + c ...), each `+` applied as its right operand
// arrives, with the meaning of applying the operator pair by pair; only the texts are joined
// once, at the end, instead of copying every intermediate text. Add() fails as the pairwise
// `+` would at that step (an object or array operand, the text limit).
class PlusChain {
 public:
  explicit PlusChain(ScriptValue first) : sum_(std::move(first)) {}
  Status Add(ScriptValue right);
  ScriptValue Finish();

 private:
  Status Append(ScriptValue part);

  ScriptValue sum_;  // the result while no text has been joined
  bool joining_ = false;
  boost::container::small_vector<ScriptValue, 4> parts_;  // strings only, once joining
  size_t bytes_ = 0;
  bool has_grant_ = false;
};

// Orders two values: numbers when both coerce, else two strings byte-wise, else "comparison
// requires both values to be numbers or both values to be strings". The three-way result
// (-1, 0, 1; 0 when either number is NaN) goes through `predicate`.
Result<ScriptValue> CompareScriptValues(const std::function<bool(int)>& predicate,
                                        const ScriptValue& left, const ScriptValue& right);

// Unary `-`: the number negated ("operator '-' requires a numeric value"); a text read as a
// number is charged as the operators charge.
Result<ScriptValue> NegateScriptValue(const ScriptValue& operand);

// The values `for each` walks, taken once before the first iteration: the items of an array,
// or the member values of an object in ascending byte order of their names. It holds the
// collection, whose containers never change while held, so the walk needs no copy and what
// the loop body changes does not affect it.
class ScriptCollection {
 public:
  size_t size() const { return collection_.Size(); }
  const ScriptValue& operator[](size_t i) const {
    return collection_.IsArray() ? collection_.Items()[i] : collection_.Entries()[i].second;
  }

 private:
  friend Result<ScriptCollection> ScriptCollectionValues(const ScriptValue& value);
  explicit ScriptCollection(ScriptValue collection) : collection_(std::move(collection)) {}

  ScriptValue collection_;
};

// Anything but an array or object fails with "for each requires an array or object
// collection".
Result<ScriptCollection> ScriptCollectionValues(const ScriptValue& value);

}  // namespace vesk::script
