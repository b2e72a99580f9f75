// The table of the managed settings keys: INI key, JSON name, kind and record field.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "games/palworld/settings_values.h"

namespace vesk::palworld::internal {

enum class SettingKind {
  kBool,
  kInt,
  kFloat,
  kQuotedText,       // written as a double-quoted literal
  kRawText,          // non-empty, written as is
  kOptionalRawText,  // may be empty, written as is
};

using V = ManagedSettingsValues;
using SettingField = std::variant<bool V::*, int64_t V::*, double V::*, std::string V::*>;

struct SettingDescriptor {
  std::string_view ini_key;
  std::string_view json_name;
  SettingKind kind;
  SettingField field;
};

inline constexpr size_t kManagedSettingCount = 119;

// In the order of the managed key list.
std::span<const SettingDescriptor> SettingSpecs();
// Positions into SettingSpecs() in the record's field (and JSON member) order.
std::span<const uint8_t> FieldOrder();
// Positions into SettingSpecs() in the order the decoder visits them.
std::span<const uint8_t> DecodeOrder();
// nullptr for a key that is not managed.
const SettingDescriptor* FindSettingSpec(std::string_view ini_key);

}  // namespace vesk::palworld::internal
