/*
 * Converts the typed settings record to and from the tuple's text and JSON, and checks a record
 * before it is saved. Descriptors from the settings catalog drive the conversions: a descriptor's
 * kind picks the parser or writer, its member pointer picks the field. Loading runs from
 * DecodeManagedSettingsValues through DecodeOne to the helper for the kind; a record meant for the
 * file goes through ValidateManagedSettings, and ManagedSettingValueString gives the text for a
 * key. Text that cannot be decoded fails as repair required, a record that breaks a rule fails as
 * invalid.
 */
#include "games/palworld/settings_values.h"

#include <fmt/ranges.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "games/palworld/settings_catalog.h"

namespace vesk::palworld {
namespace {

using internal::SettingDescriptor;
using internal::SettingKind;

// fmt::runtime switches off the compile-time check, so `format_tail` must be a valid format that
// uses no argument besides `key`; otherwise fmt throws while the error is being built.
Error RepairError(std::string_view format_tail, std::string_view key) {
  return WithDetail(kManagedSettingsRepairRequired, fmt::format(fmt::runtime(format_tail), key));
}

// The returned view points into `entries` and holds only while that list is left unchanged. An
// index position past the end of the list counts as a missing key, the same test
// DecodeManagedSettingsValues uses to collect the absent ones.
Result<std::string_view> FindValue(const std::vector<SettingEntry>& entries,
                                   const SettingKeyIndex& index, std::string_view key) {
  auto it = index.find(key);
  if (it == index.end() || it->second >= entries.size()) {
    return Fail(RepairError("managed setting {} is missing", key));
  }
  return std::string_view(entries[it->second].value);
}

// A successful result has at least one character after trimming, which RequireString relies on
// when it reads front() and back().
Result<std::string_view> RequireRaw(const std::vector<SettingEntry>& entries,
                                    const SettingKeyIndex& index, std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, FindValue(entries, index, key));
  value = TrimSpace(value);
  if (value.empty()) return Fail(RepairError("managed setting {} is empty", key));
  return value;
}

// Only the value may be blank: the key itself must still be in the tuple, or FindValue's error is
// passed on.
Result<std::string_view> OptionalRaw(const std::vector<SettingEntry>& entries,
                                     const SettingKeyIndex& index, std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, FindValue(entries, index, key));
  return TrimSpace(value);
}

// A value that lacks a quote at either end is taken as written, so Abc and "Abc" both give Abc. A
// quoted value that GoUnquote rejects is an error and is not kept as raw text.
Result<std::string> RequireString(const std::vector<SettingEntry>& entries,
                                  const SettingKeyIndex& index, std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, RequireRaw(entries, index, key));
  if (value.front() != '"' || value.back() != '"') return std::string(value);
  auto unquoted = GoUnquote(value);
  if (!unquoted) return Fail(RepairError("managed setting {} could not be decoded", key));
  return std::move(*unquoted);
}

// Letter case is ignored, so TRUE and true both load, while 1 and 0 are refused. ValueString
// writes True or False, so the spelling is normalized when the value is written back.
Result<bool> RequireBool(const std::vector<SettingEntry>& entries, const SettingKeyIndex& index,
                         std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, RequireRaw(entries, index, key));
  std::string lower = ToLower(value);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return Fail(RepairError("managed setting {} must be True or False", key));
}

Result<int64_t> RequireInt(const std::vector<SettingEntry>& entries, const SettingKeyIndex& index,
                           std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, RequireRaw(entries, index, key));
  auto n = ParseInt(value);
  if (!n) return Fail(RepairError("managed setting {} must be a whole number", key));
  return *n;
}

// Decimal notation only: optional sign, digits with an optional fraction (".5" and "5." too),
// optional exponent. Hex forms, infinities and NaN are not settings values.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // `digits` counts both sides of the point: ".5" and "5." have one digit and go on, while "." and
  // "-" have none and fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs a digit after it: "1e3" and "1e-3" pass, "1e" and "1e+" do not.
    if (exp_digits == 0) return false;
  }
  // Leftover characters fail the whole value: "0x10" stops at the x after one digit, "1.5f" stops
  // at the f.
  return i == s.size();
}

Result<double> RequireFloat(const std::vector<SettingEntry>& entries, const SettingKeyIndex& index,
                            std::string_view key) {
  VESK_ASSIGN_OR_RETURN(std::string_view value, RequireRaw(entries, index, key));
  if (!IsDecimalFloat(value)) return Fail(RepairError("managed setting {} must be numeric", key));
  auto f = ParseFloat(value);
  // The notation check does not bound the size. "1e999" is well formed but has no finite double,
  // so it is refused here whether the parser reports a failure or an infinity.
  if (!f || !std::isfinite(*f)) {
    return Fail(RepairError("managed setting {} must be numeric", key));
  }
  return *f;
}

// std::get throws std::bad_variant_access when a descriptor's kind and the type of its member
// pointer disagree, so the catalog must keep the two paired. ValueString and
// WriteManagedSettingsValues depend on the same pairing.
Status DecodeOne(const SettingDescriptor& spec, const std::vector<SettingEntry>& entries,
                 const SettingKeyIndex& index, ManagedSettingsValues& out) {
  switch (spec.kind) {
    case SettingKind::kBool: {
      VESK_ASSIGN_OR_RETURN(out.*std::get<bool internal::V::*>(spec.field),
                            RequireBool(entries, index, spec.ini_key));
      return {};
    }
    case SettingKind::kInt: {
      VESK_ASSIGN_OR_RETURN(out.*std::get<int64_t internal::V::*>(spec.field),
                            RequireInt(entries, index, spec.ini_key));
      return {};
    }
    case SettingKind::kFloat: {
      VESK_ASSIGN_OR_RETURN(out.*std::get<double internal::V::*>(spec.field),
                            RequireFloat(entries, index, spec.ini_key));
      return {};
    }
    case SettingKind::kQuotedText: {
      VESK_ASSIGN_OR_RETURN(out.*std::get<std::string internal::V::*>(spec.field),
                            RequireString(entries, index, spec.ini_key));
      return {};
    }
    case SettingKind::kRawText: {
      // Raw kinds keep quotes and parentheses as part of the value, so (A,B) is stored whole. The
      // text is copied because the view points into `entries`.
      VESK_ASSIGN_OR_RETURN(std::string_view raw, RequireRaw(entries, index, spec.ini_key));
      out.*std::get<std::string internal::V::*>(spec.field) = std::string(raw);
      return {};
    }
    case SettingKind::kOptionalRawText: {
      VESK_ASSIGN_OR_RETURN(std::string_view raw, OptionalRaw(entries, index, spec.ini_key));
      out.*std::get<std::string internal::V::*>(spec.field) = std::string(raw);
      return {};
    }
  }
  return {};
}

// Produces spellings that DecodeOne accepts for the same kind: true becomes True, 2.5 becomes
// 2.500000. Raw texts go out unchanged, so their structure has to be checked by ValidateReadBack
// before the result is put into a tuple.
std::string ValueString(const SettingDescriptor& spec, const ManagedSettingsValues& v) {
  switch (spec.kind) {
    case SettingKind::kBool:
      return v.*std::get<bool internal::V::*>(spec.field) ? "True" : "False";
    case SettingKind::kInt:
      return fmt::format("{}", v.*std::get<int64_t internal::V::*>(spec.field));
    case SettingKind::kFloat:
      // Fixed point, six decimals, correctly rounded: the game's own spelling of its floats.
      return fmt::format("{:.6f}", v.*std::get<double internal::V::*>(spec.field));
    case SettingKind::kQuotedText:
      return GoQuote(v.*std::get<std::string internal::V::*>(spec.field));
    case SettingKind::kRawText:
    case SettingKind::kOptionalRawText:
      return v.*std::get<std::string internal::V::*>(spec.field);
  }
  return {};
}

Error Invalid(std::string_view detail) { return WithDetail(kManagedSettingsInvalid, detail); }

// A lone carriage return counts as a line break too.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The tuple scanner's view of a raw value written between two entry separators: it must not
// contain a comma at depth 0 outside quotes, must not close more parentheses than it opens and
// must end at depth 0 outside a quoted run, or the file would split or close differently.
bool KeepsTupleStructure(std::string_view s) {
  // (A,B) passes because its comma lies at depth 1 and the depth returns to 0, while A,B fails at
  // the comma. An empty value passes, which lets an optional raw text stay blank.
  int depth = 0;
  bool quoted = false;
  bool escaped = false;
  for (char c : s) {
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Tested at once and not just at the end: )( would finish at depth 0 although its first
      // character already closes the tuple.
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      return false;
    }
  }
  return depth == 0 && !quoted;
}

// `text` borrows a string of the record being checked, so a LabeledText must not outlive that
// record.
struct LabeledText {
  std::string_view label;
  const std::string* text;
};

// Guards that keep a saved file readable by the next load: the tuple is located by the single
// occurrence of "OptionSettings", and raw values are written into it unchanged.
Status ValidateReadBack(const ManagedSettingsValues& v) {
  // The other required texts (difficulty, randomizer type, death penalty and server name) were
  // already checked by ValidateManagedSettings before it calls this.
  if (Blank(v.CrossplayPlatforms)) return Fail(Invalid("crossplay platforms is required"));
  if (Blank(v.LogFormatType)) return Fail(Invalid("log format type is required"));

  const LabeledText raw[] = {
      {"difficulty", &v.Difficulty},         {"randomizer type", &v.RandomizerType},
      {"death penalty", &v.DeathPenalty},    {"crossplay platforms", &v.CrossplayPlatforms},
      {"log format type", &v.LogFormatType}, {"deny technology list", &v.DenyTechnologyList},
  };
  for (const LabeledText& f : raw) {
    if (HasLineBreak(*f.text)) {
      return Fail(Invalid(fmt::format("{} cannot contain newlines", f.label)));
    }
    // Loading trims raw values, so " Normal" would come back as "Normal" and differ from what was
    // saved. A text of spaces alone is refused here as well, while an empty one passes.
    if (TrimSpace(*f.text).size() != f.text->size()) {
      return Fail(Invalid(fmt::format("{} cannot begin or end with white space", f.label)));
    }
    if (!KeepsTupleStructure(*f.text)) {
      return Fail(Invalid(fmt::format(
          "{} cannot contain a comma outside parentheses or an unbalanced parenthesis or quote",
          f.label)));
    }
  }

  // Lists the string fields of the record by hand, quoted ones included, because quoting would not
  // hide the word from a plain text search. A string field added to the record needs a line here
  // too.
  const LabeledText all_text[] = {
      {"difficulty", &v.Difficulty},
      {"randomizer type", &v.RandomizerType},
      {"randomizer seed", &v.RandomizerSeed},
      {"death penalty", &v.DeathPenalty},
      {"server name", &v.ServerName},
      {"server description", &v.ServerDescription},
      {"admin password", &v.AdminPassword},
      {"server password", &v.ServerPassword},
      {"public IP", &v.PublicIP},
      {"region", &v.Region},
      {"ban list URL", &v.BanListURL},
      {"crossplay platforms", &v.CrossplayPlatforms},
      {"log format type", &v.LogFormatType},
      {"deny technology list", &v.DenyTechnologyList},
      {"additional drop item", &v.AdditionalDropItemWhenPlayerKillingInPvPMode},
  };
  for (const LabeledText& f : all_text) {
    if (f.text->find("OptionSettings") != std::string::npos) {
      return Fail(Invalid(fmt::format("{} cannot contain the text OptionSettings", f.label)));
    }
  }
  return {};
}

}  // namespace

// Fields are decoded in the catalog's decode order, which decides the error reported when several
// values are bad. The partly filled record is dropped on failure.
Result<ManagedSettingsValues> DecodeManagedSettingsValues(const std::vector<SettingEntry>& entries,
                                                          const SettingKeyIndex& index) {
  ManagedSettingsValues out;
  auto specs = internal::SettingSpecs();
  auto order = internal::DecodeOrder();
  auto missing = [&](std::string_view key) {
    auto it = index.find(key);
    return it == index.end() || it->second >= entries.size();
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const SettingDescriptor& spec = specs[order[i]];
    Status st = DecodeOne(spec, entries, index, out);
    if (st) continue;
    // A key that is present but malformed ends the decoding with its own error. Only an absent key
    // leads to the collection below, so a malformed value later in the order goes unreported until
    // the missing keys are there.
    if (!missing(spec.ini_key)) return Fail(st.error());
    // A file that lacks one managed key usually lacks others: every missing key is named in
    // one answer, so that the operator does not learn them one at a time.
    std::vector<std::string_view> absent;
    // Starting at `i` is enough, since the keys before it decoded and so were present. `absent`
    // holds at least the current key: with three keys gone the answer starts "3 managed settings
    // are missing:", with one it is FindValue's own message.
    for (size_t j = i; j < order.size(); ++j) {
      if (missing(specs[order[j]].ini_key)) absent.push_back(specs[order[j]].ini_key);
    }
    if (absent.size() == 1) return Fail(st.error());
    return Fail(WithDetail(kManagedSettingsRepairRequired,
                           fmt::format("{} managed settings are missing: {}", absent.size(),
                                       fmt::join(absent, ", "))));
  }
  return out;
}

// An empty result does not prove that the key is unknown, because a blank optional raw text gives
// one too.
std::string ManagedSettingValueString(std::string_view ini_key, const ManagedSettingsValues& v) {
  const SettingDescriptor* spec = internal::FindSettingSpec(ini_key);
  return spec ? ValueString(*spec, v) : std::string();
}

// Both ends are allowed. A record built with its defaults has port 0 and fails, so ports have to
// be filled in before a save.
Status ValidatePort(std::string_view label, int64_t port) {
  if (port < 1 || port > 65535) {
    return Fail(Invalid(fmt::format("{} must be between 1 and 65535", label)));
  }
  return {};
}

Status ValidateManagedSettings(const ManagedSettingsValues& v) {
  if (Blank(v.Difficulty)) return Fail(Invalid("difficulty is required"));
  if (Blank(v.RandomizerType)) return Fail(Invalid("randomizer type is required"));
  if (Blank(v.DeathPenalty)) return Fail(Invalid("death penalty is required"));
  if (Blank(v.ServerName)) return Fail(Invalid("server name is required"));
  // These fields share one message that does not name the field; the raw texts get their line
  // break check, with a label, in ValidateReadBack.
  for (const std::string* s :
       {&v.ServerName, &v.ServerDescription, &v.RandomizerSeed, &v.PublicIP, &v.Region,
        &v.BanListURL, &v.AdditionalDropItemWhenPlayerKillingInPvPMode}) {
    if (HasLineBreak(*s)) return Fail(Invalid("managed text fields cannot contain newlines"));
  }
  if (HasLineBreak(v.AdminPassword) || HasLineBreak(v.ServerPassword)) {
    return Fail(Invalid("managed password fields cannot contain newlines"));
  }
  if (HasLineBreak(v.DenyTechnologyList)) {
    return Fail(Invalid("deny technology list cannot contain newlines"));
  }
  // The ports are checked even when RCON or the REST API is switched off, so a disabled service
  // still needs a port in range.
  VESK_RETURN_IF_ERROR(ValidatePort("public port", v.PublicPort));
  VESK_RETURN_IF_ERROR(ValidatePort("REST API port", v.RESTAPIPort));
  VESK_RETURN_IF_ERROR(ValidatePort("RCON port", v.RCONPort));
  if (v.ServerPlayerMaxNum < 1 || v.ServerPlayerMaxNum > 1000) {
    return Fail(Invalid("max players must be between 1 and 1000"));
  }
  if (v.ChatPostLimitPerMinute < 0) return Fail(Invalid("chat post limit cannot be negative"));
  const std::pair<std::string_view, double> rates[] = {
      {"day time speed", v.DayTimeSpeedRate},
      {"night time speed", v.NightTimeSpeedRate},
      {"EXP rate", v.ExpRate},
      {"capture rate", v.PalCaptureRate},
      {"spawn rate", v.PalSpawnNumRate},
  };
  // Zero is accepted for these rates, as it is for the chat post limit.
  for (const auto& [label, rate] : rates) {
    if (rate < 0) return Fail(Invalid(fmt::format("{} cannot be negative", label)));
  }
  // Player authentication is not demanded here although EvaluateRESTReadiness requires it, so a
  // record can pass this validation and still be reported as not ready.
  if (v.RESTAPIEnabled && Blank(v.AdminPassword)) {
    return Fail(Invalid("admin password is required when REST API is enabled"));
  }
  // Runs last, so a plain field error is reported before a structural one.
  return ValidateReadBack(v);
}

// Reports only the first obstacle, in the order switch, port, password, player authentication. The
// port range is tested again because decoding accepts whole numbers without a range check, so a
// loaded record may hold 0 or 70000.
ReadinessResult EvaluateRESTReadiness(const ManagedSettingsValues& v) {
  if (!v.RESTAPIEnabled) {
    return {false, "The managed settings file still has REST API access disabled."};
  }
  if (v.RESTAPIPort < 1 || v.RESTAPIPort > 65535) {
    return {false, "The managed settings file does not contain a valid REST API port."};
  }
  if (Blank(v.AdminPassword)) {
    return {false,
            "The managed settings file still needs an admin password for REST authentication."};
  }
  if (!v.BUseAuth) {
    return {false, "The managed settings file still has player authentication disabled."};
  }
  return {true, ""};
}

void WriteManagedSettingsValues(JSONWriter& w, const ManagedSettingsValues& v) {
  auto specs = internal::SettingSpecs();
  w.BeginObject();
  // The positions index the descriptor table, whose own order need not be that of the JSON
  // members. They are held in eight bits, enough for the 119 settings but not for a table of more
  // than 256.
  for (uint8_t pos : internal::FieldOrder()) {
    const SettingDescriptor& spec = specs[pos];
    w.Key(spec.json_name);
    switch (spec.kind) {
      case SettingKind::kBool:
        w.Bool(v.*std::get<bool internal::V::*>(spec.field));
        break;
      case SettingKind::kInt:
        w.Int(v.*std::get<int64_t internal::V::*>(spec.field));
        break;
      case SettingKind::kFloat:
        w.Double(v.*std::get<double internal::V::*>(spec.field));
        break;
      // The three text kinds look alike in JSON: a quoted text appears decoded, without its tuple
      // quotes, while a raw one keeps whatever it contains.
      case SettingKind::kQuotedText:
      case SettingKind::kRawText:
      case SettingKind::kOptionalRawText:
        w.String(v.*std::get<std::string internal::V::*>(spec.field));
        break;
    }
  }
  w.EndObject();
}

std::string EncodeManagedSettingsValues(const ManagedSettingsValues& v) {
  JSONWriter w;
  WriteManagedSettingsValues(w, v);
  return w.Take();
}

// Fills the record without checking ranges or structure; that is left to ValidateManagedSettings.
// The first failing member stops the loop, and members handled before it may already be changed in
// `out`, so the record should not be used after an error.
Status DecodeManagedSettingsValuesJSON(const nlohmann::ordered_json& obj,
                                       ManagedSettingsValues* out) {
  return DecodeObject(obj, "managed settings values", [&]() -> Status {
    for (const SettingDescriptor& spec : internal::SettingSpecs()) {
      Status st;
      // std::visit hands over the member pointer with its concrete type, so JSONGet is called for
      // a bool, integer, double or string without a switch on the kind. The status leaves through
      // the captured `st`.
      std::visit([&](auto member) { st = JSONGet(obj, spec.json_name, &(out->*member)); },
                 spec.field);
      if (!st) return st;
    }
    return {};
  });
}

}  // namespace vesk::palworld
