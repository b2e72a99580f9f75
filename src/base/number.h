// Number parsing and text forms with Go's strconv grammar (no locale).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// strconv.ParseInt(s, 10, 64): optional sign, ASCII digits only, no trimming.
Result<int64_t> ParseInt(std::string_view s);
// strconv.ParseFloat(s, 64): decimal or hex-with-p-exponent, inf/infinity/nan, underscores
// only between digits (or after a base prefix); overflow fails, underflow gives 0.
Result<double> ParseFloat(std::string_view s);

// strconv.FormatFloat(f, 'f', -1, 64): shortest digits, fixed notation; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f);
// The JSON number form: shortest digits, fixed unless |f| < 1e-6 or >= 1e21 (then "1e+21",
// "1e-7"). Not defined for NaN/Inf (callers check std::isfinite first).
std::string FormatFloatJSON(double f);
// strconv.FormatFloat(f, 'g', -1, 64) (%v of a float64).
std::string FormatFloatG(double f);

}  // namespace vesk
