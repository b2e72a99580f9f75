/*
 * Turns the script limits into errors whose messages are filled from the constants, so a changed
 * limit shows up in the text; a size equal to the limit still passes.
 */
#include "eventing/script_limits.h"

namespace vesk::eventing {

Status CheckTextSize(size_t bytes, std::string_view label) {
  if (bytes <= kMaxScriptTextBytes) return {};
  return Failf("{} exceeded the {} byte text limit", label, kMaxScriptTextBytes);
}

Error ValueNestingError() {
  return Errorf("script exceeded the {} level value nesting limit", kMaxValueDepth);
}

Error ContainerEntriesError() {
  return Errorf("script exceeded the {} entry container limit", kMaxContainerEntries);
}

}  // namespace vesk::eventing
