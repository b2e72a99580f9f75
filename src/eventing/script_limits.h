// Bounds on what one script can build, shared by the parser, the values and (later) the
// operators and built-ins, so that no script text or run can exhaust memory or the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vesk::eventing {

// Longest text any script operation may produce.
inline constexpr size_t kMaxScriptTextBytes = 1048576;
// Containers nested inside one value (an object holding an object is two levels).
inline constexpr int kMaxValueDepth = 64;
// Members of one object, items of one array.
inline constexpr size_t kMaxContainerEntries = 10000;
// Levels of one expression tree (parentheses count as a level).
inline constexpr int kMaxExpressionDepth = 200;
// if / for each blocks nested inside one another.
inline constexpr int kMaxBlockDepth = 200;

// The one check for every operation that makes a text: call it with the result's length
// before allocating it. Fails with "<label> exceeded the 1048576 byte text limit".
Status CheckTextSize(size_t bytes, std::string_view label);

// "script exceeded the 64 level value nesting limit".
Error ValueNestingError();
// "script exceeded the 10000 entry container limit".
Error ContainerEntriesError();

}  // namespace vesk::eventing
