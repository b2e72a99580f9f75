// The quento mod's configuration files: its generated config.lua and UE4SS's two mod lists,
// mods.json and mods.txt, in which the mod is switched on while every other entry is kept.
#include <re2/re2.h>

#include "base/directory.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"
#include "ue4ss/paths.h"

namespace vesk::install::internal {
namespace {

// Renders the mod's config.lua, switches on the Quento entry in both mod lists, and checks that a
// finished install matches. Each list is read whole, changed in memory and replaced whole, so an
// error while reading or decoding leaves the old file in place. The validator trusts no record of
// earlier writes: it renders the config again and compares the text, then asks the lists through
// the same parsers the edits use. It therefore passes only after the config and both lists have
// been written with the same instance id and output root.
constexpr std::string_view kModName = "Quento";
// Values go into the Lua text without quoting, so a string value would have to carry its own
// quotes.
struct ConfigKey {
  std::string_view key;
  std::string_view value;  // written as it stands; the instance id is quoted separately
};

// Order, names and values are all part of the text that ValidateManagedQuentoInstall compares.
// After a change here, a config.lua rendered earlier fails validation until it is written again.
constexpr ConfigKey kConfigKeys[] = {
    {"debug_logging", "false"},
    {"pending_file_threshold", "250"},
    {"reconciliation_poll_interval_ms", "3000"},
    {"initial_baseline_delay_ms", "3000"},
    {"join_enrichment_delay_ms", "1500"},
    {"leave_grace_period_seconds", "20"},
    {"respawn_confirmation_seconds", "4"},
    {"dedupe_ttl_seconds", "20"},
    {"death_dedupe_window_seconds", "5"},
    {"enable_possession_hook", "true"},
    {"enable_player_state_tracking", "true"},
    {"enable_death_hooks", "true"},
    {"enable_chat_hook", "true"},
};

struct EnabledEvent {
  std::string_view type;
  bool enabled;
};

// Events that are off are still written, as false, so the file names each event in this table.
constexpr EnabledEvent kEnabledEvents[] = {
    {"mod.ready", true},
    {"transport.backpressure", true},
    {"player.join", true},
    {"player.leave", true},
    {"player.death", true},
    {"player.respawn", true},
    {"player.chat", true},
    {"server.started", false},
    {"server.stopping", false},
    {"world.save", false},
    {"world.autosave_complete", false},
    {"guild.joined", false},
    {"guild.left", false},
    {"guild.created", false},
    {"base.created", false},
    {"base.destroyed", false},
    {"pal.captured", false},
    {"pal.released", false},
    {"pal.hatched", false},
    {"boss.defeated", false},
    {"player.fast_travel", false},
    {"player.teleport", false},
};

// What is carried from decoding to rewriting: NormalizeQuentoModsJSON writes these two fields for
// each entry and nothing else.
struct ModsJSONEntry {
  std::string name;
  bool enabled = false;
};

Result<std::vector<ModsJSONEntry>> DecodeModsJSON(const std::string& text) {
  VESK_ASSIGN_OR_RETURN(JSONValue doc, ParseJSON(text));
  std::vector<ModsJSONEntry> entries;
  // A document that is just null counts as an empty list, so normalizing it gives a list holding
  // only Quento.
  if (doc.is_null()) return entries;
  if (!doc.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []install.modsJSONEntry",
                 doc.is_object() ? "object" : doc.type_name());
  }
  for (const JSONValue& item : doc) {
    ModsJSONEntry entry;
    // A null element keeps its place as an entry with an empty name, switched off, and is written
    // back as an object.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Failf("json: cannot unmarshal {} into Go value of type install.modsJSONEntry",
                     item.type_name());
      }
      VESK_RETURN_IF_ERROR(JSONGet(item, "mod_name", &entry.name));
      VESK_RETURN_IF_ERROR(JSONGet(item, "mod_enabled", &entry.enabled));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

constexpr char kModsJSON[] = "mods.json";
constexpr char kModsTxt[] = "mods.txt";

// One of the mod lists, which may be missing: nullopt when it is.
Result<std::optional<std::string>> ReadModsList(Directory& mods, const std::string& name,
                                                const ProtectedItems& protect) {
  return ReadOptionalHeldFile(mods, name, kMaxModsListBytes, protect);
}

// One of the mod lists, which must be there.
Result<std::string> ReadRequiredModsList(Directory& mods, const std::string& name,
                                         const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadModsList(mods, name, protect));
  // Absence becomes an ENOENT error here, so a missing mods.json fails the enabled check, whereas
  // a missing mods.txt merely answers false.
  if (!data) return Fail(ErrnoError("open", mods.path() + "/" + name, ENOENT));
  return std::move(*data);
}

const RE2& ModsTxtEntry() {
  // The name may not start with a semicolon, which leaves comment lines unmatched, and may not
  // hold a colon; the value must be digits. "  Quento : 0" gives the indent of two spaces, the
  // name "Quento" and the value "0".
  static const RE2 re(R"(^(\s*)([^\s;][^:]*?)\s*:\s*(\d+)\s*$)");
  return re;
}

struct ModsTxtLine {
  std::string indent;
  std::string name;  // trimmed
  std::string value;
};

// A Lua string literal of `s`: GoQuote's form (a backslash before a double quote and a
// backslash, controls and non-printable characters as escapes), except that a code point GoQuote
// writes as \uXXXX or \UXXXXXXXX is written \u{XXXX}, the only form Lua reads. The mod loads
// the file with Lua, so a path holding such a character must still give a file it can read.
std::string LuaQuote(std::string_view s) {
  const std::string quoted = GoQuote(s);
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out.push_back(quoted[i]);
      continue;
    }
    const char kind = quoted[i + 1];
    const size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) {
      out.append(quoted, i, 2);
    } else {
      out += "\\u{";
      out.append(quoted, i + 2, digits);
      out += '}';
    }
    i += 1 + digits;
  }
  return out;
}

std::optional<ModsTxtLine> ParseModsTxtLine(std::string_view line) {
  ModsTxtLine out;
  if (!RE2::FullMatch(line, ModsTxtEntry(), &out.indent, &out.name, &out.value)) {
    return std::nullopt;
  }
  out.name = std::string(TrimSpace(out.name));
  return out;
}

}  // namespace

// The result depends on nothing but the two arguments and the tables above; validation needs that
// to compare for equality.
std::string RenderManagedQuentoConfig(std::string_view instance_id, std::string_view output_root) {
  std::string out = "local config = {\n";
  out += fmt::format("    server_instance_id = {},\n", LuaQuote(instance_id));
  // The outbox override reaches the mod here: a config that always said "" would send the mod's
  // events to its own folder while the consumer watched the override, and lose every one.
  out += fmt::format("    output_root = {},\n", LuaQuote(output_root));
  for (const ConfigKey& k : kConfigKeys) out += fmt::format("    {} = {},\n", k.key, k.value);
  out += "    enabled_events = {\n";
  for (const EnabledEvent& e : kEnabledEvents) {
    // The event names contain dots, so Lua accepts them as table keys only in the bracketed string
    // form.
    out += fmt::format("        [\"{}\"] = {},\n", e.type, e.enabled ? "true" : "false");
  }
  out += "    },\n}\n\nreturn config\n";
  return out;
}

Status WriteManagedQuentoConfig(Directory& mod_root, std::string_view instance_id,
                                std::string_view output_root) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> scripts, EnterFolder(mod_root, "Scripts"));
  return ReplaceHeldFile(*scripts, "config.lua",
                         RenderManagedQuentoConfig(instance_id, output_root), 0644);
}

Status NormalizeQuentoModsJSON(Directory& mods, const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadModsList(mods, kModsJSON, protect));
  std::vector<ModsJSONEntry> entries;
  if (data) {
    VESK_ASSIGN_OR_RETURN(entries, DecodeModsJSON(*data));
  }
  bool found = false;
  for (ModsJSONEntry& e : entries) {
    if (e.name == kModName) {
      e.enabled = true;
      found = true;
      // Only the first match is changed, which is enough because QuentoEnabledInModsJSON also
      // answers from the first. The comparison is case-sensitive.
      break;
    }
  }
  if (!found) entries.push_back(ModsJSONEntry{std::string(kModName), true});
  JSONWriter w(4);
  w.BeginArray();
  for (const ModsJSONEntry& e : entries) {
    w.BeginObject().Field("mod_name", e.name).Field("mod_enabled", e.enabled).EndObject();
  }
  w.EndArray();
  std::string text = w.Take();
  text += '\n';
  return ReplaceHeldFile(mods, kModsJSON, text, 0644);
}

Result<bool> QuentoEnabledInModsJSON(Directory& mods, const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(std::string data, ReadRequiredModsList(mods, kModsJSON, protect));
  VESK_ASSIGN_OR_RETURN(std::vector<ModsJSONEntry> entries, DecodeModsJSON(data));
  for (const ModsJSONEntry& e : entries) {
    if (e.name == kModName) return e.enabled;
  }
  return false;
}

// Works line by line, so comments, blank lines and other mods' entries keep their text and order.
Status NormalizeQuentoModsTxt(Directory& mods, const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadModsList(mods, kModsTxt, protect));
  std::vector<std::string> lines;
  if (data) {
    for (std::string_view line : Split(*data, "\n")) lines.emplace_back(line);
  }
  bool found = false;
  for (std::string& line : lines) {
    std::optional<ModsTxtLine> entry = ParseModsTxtLine(line);
    if (entry && entry->name == kModName) {
      // The line is rebuilt with its own indent: "  Quento : 0" becomes "  Quento : 1".
      line = entry->indent + "Quento : 1";
      found = true;
      break;
    }
  }
  // Blank lines at the end are dropped first, so the new entry follows the last line with text: "A
  // : 1" and two empty lines end as "A : 1" and "Quento : 1".
  if (!found) {
    while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
    lines.emplace_back("Quento : 1");
  }
  std::string text = JoinStrings(lines, "\n");
  // Guarantees a final newline without doubling one that the joined lines already end in.
  if (text.empty() || text.back() != '\n') text += '\n';
  return ReplaceHeldFile(mods, kModsTxt, text, 0644);
}

Result<bool> QuentoEnabledInModsTxt(Directory& mods, const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadModsList(mods, kModsTxt, protect));
  if (!data) return false;
  for (std::string_view line : Split(*data, "\n")) {
    std::optional<ModsTxtLine> entry = ParseModsTxtLine(line);
    // The first Quento line decides, and only the exact text "1" means on: "0", "2" and "01" all
    // count as off.
    if (entry && entry->name == kModName) return TrimSpace(entry->value) == "1";
  }
  return false;
}

// Changes nothing and stops at the first failure, going from the payload files to config.lua and
// then the two lists.
Status ValidateManagedQuentoInstall(Directory& mods, std::string_view instance_id,
                                    std::string_view output_root, const ProtectedItems& protect) {
  const std::string mod_path = mods.path() + "/Quento";
  auto missing = [&](std::string_view rel) {
    return Failf("managed Quento payload is missing {}/{}", mod_path, rel);
  };
  auto mod_root = mods.OpenDir("Quento");
  if (!mod_root) {
    // Something other than a folder under this name gets its own message; otherwise the failure is
    // reported by the first file the check would have looked for.
    if (IsError(mod_root.error(), kNotDirectory)) {
      return Fail(UnexpectedEntry(mods, "Quento", "a folder"));
    }
    return missing("enabled.txt");
  }
  // Three outcomes: true for a regular file, false when the name is absent, an error for anything
  // else. Lstat does not follow links, so a symbolic link is refused even if it leads to a regular
  // file.
  auto present = [](Directory& in, const std::string& name) -> Result<bool> {
    auto look = in.Lstat(name);
    if (look) {
      if (look->type != FileType::kRegular)
        return Fail(UnexpectedEntry(in, name, "a regular file"));
      return true;
    }
    if (IsError(look.error(), kFileNotExist)) return false;
    return Fail(look.error());
  };
  VESK_ASSIGN_OR_RETURN(bool enabled_txt, present(**mod_root, "enabled.txt"));
  if (!enabled_txt) return missing("enabled.txt");
  auto scripts = (*mod_root)->OpenDir("Scripts");
  if (!scripts) {
    if (IsError(scripts.error(), kNotDirectory)) {
      return Fail(UnexpectedEntry(**mod_root, "Scripts", "a folder"));
    }
    return missing("Scripts/main.lua");
  }
  for (const char* name : {"main.lua", "json.lua"}) {
    VESK_ASSIGN_OR_RETURN(bool there, present(**scripts, name));
    if (!there) return missing(std::string("Scripts/") + name);
  }
  Result<std::optional<std::string>> config =
      ReadOptionalHeldFile(**scripts, "config.lua", kMaxModsListBytes, protect);
  // Turning absence into an error lets a missing and an unreadable config.lua leave through the
  // same return, with the same "read config.lua" prefix.
  if (config && !*config) {
    config = Fail(ErrnoError("open", (*scripts)->path() + "/config.lua", ENOENT));
  }
  if (!config) return Fail(Wrap(config.error(), "read config.lua"));
  // The whole text must match, so a hand edit, another instance id or another output root each
  // fails here.
  if (**config != RenderManagedQuentoConfig(instance_id, output_root)) {
    return Failf("generated config.lua does not match the managed expected content");
  }
  VESK_ASSIGN_OR_RETURN(bool json_enabled, QuentoEnabledInModsJSON(mods, protect));
  if (!json_enabled) return Failf("mods.json does not enable Quento");
  VESK_ASSIGN_OR_RETURN(bool txt_enabled, QuentoEnabledInModsTxt(mods, protect));
  if (!txt_enabled) return Failf("mods.txt does not enable Quento");
  return {};
}

}  // namespace vesk::install::internal
