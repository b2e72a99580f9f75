// The JSON value type by name only, for headers that pass JSON values along without reading
// them: nlohmann's full header is heavy, so only the .cpp files that look inside include
// base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vesk {

// Objects keep document order, so that "last key wins" can be applied.
using JSONValue = nlohmann::ordered_json;

}  // namespace vesk
