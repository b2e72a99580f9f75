#include "games/palworld/settings_file.h"

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "base/directory.h"
#include "base/held_folder.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace vesk::palworld {
namespace {

constexpr std::string_view kOptionSettings = "OptionSettings";
constexpr mode_t kSettingsFileMode = 0644;

Error RepairRequired(std::string_view detail) {
  return WithDetail(kManagedSettingsRepairRequired, detail);
}

// Byte-by-byte scanner shared by the parenthesis match and the entry split.
struct TupleScanner {
  int depth = 0;
  bool quoted = false;
  bool escaped = false;

  // Returns true when `c` is structural (outside a quoted run).
  bool Step(char c) {
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      return false;
    }
    if (c == '"') {
      quoted = true;
      return false;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    return true;
  }
};

// The game's files hold a few kilobytes; nothing near this size is one of them.
constexpr uint64_t kMaxSettingsFileBytes = uint64_t{64} << 20;

// The settings file's bytes and who the file was when they were read: a rewrite writes only it.
struct SettingsRead {
  std::string bytes;
  FileInfo info;
};

Result<SettingsRead> ReadSettingsFile(const SettingsFileAt& file) {
  SettingsRead out;
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        ReadSettingsFileIfPresent(file, &out.info));
  if (!bytes) return Fail(kManagedSettingsUnavailable);
  out.bytes = std::move(*bytes);
  return out;
}

// The old text up to and including "(", the rendered entries, the old text from ")" on.
std::string RewriteTuple(const OptionSettingsEnvelope& env,
                         const std::vector<SettingEntry>& entries) {
  std::string rendered = RenderOptionSettings(entries);
  std::string out;
  out.reserve(env.body_start + rendered.size() + (env.raw.size() - env.body_end));
  out.append(env.raw, 0, env.body_start);
  out.append(rendered);
  out.append(env.raw, env.body_end, std::string::npos);
  return out;
}

// The file is rewritten in place, as the game and other tools expect it to keep its identity,
// and only where it lies in its held folder and only the very file that was read: a name that
// became a link, a FIFO or a device since it was read is refused unwritten, and so is another
// file put under the name meanwhile (a hard link to one of the server's own files, say) or the
// file written to meanwhile (the game saving it), either of which is a change since the read:
// the revision the save was based on no longer stands. If the
// write fails after truncating, the previous bytes are put back (one that did not exist is
// removed again) so that a failed save does not leave a damaged file.
Status WriteInPlace(const SettingsFileAt& file, std::string_view data,
                    const std::optional<FileRead>& previous) {
  if (file.folder == nullptr) return Fail(ErrnoError("open", file.path, ENOENT));
  auto refuse = [&file](const FileInfo& opened) -> Status {
    if (file.protect != nullptr && file.protect->IsDataFile(opened)) {
      return Fail(RepairRequired(fmt::format(
          "{} is one of the server's own data files under another name and is not written",
          file.path)));
    }
    return {};
  };
  Status st = file.folder->RewriteInPlace(file.name, data, previous, kSettingsFileMode, refuse);
  if (!st && IsError(st.error(), kNotRegularFile)) {
    return Fail(
        RepairRequired(fmt::format("{} is not a regular file and is not written", file.path)));
  }
  if (!st && IsError(st.error(), kFileReplaced)) {
    return Fail(WithDetail(kManagedSettingsRevisionConflict,
                           fmt::format("{} was replaced by another file since it was read and is "
                                       "not written",
                                       file.path)));
  }
  if (!st && IsError(st.error(), kFileChangedSinceRead)) {
    return Fail(
        WithDetail(kManagedSettingsRevisionConflict,
                   fmt::format("{} was changed since it was read and is not written", file.path)));
  }
  return st;
}

// A save must leave a file that the next load reads back as the values just saved.
Status CheckReadsBack(const std::string& text, const ManagedSettingsValues& values) {
  auto parsed = ParseSettingsDocument(text);
  if (!parsed) {
    return Fail(WithDetail(
        kManagedSettingsInvalid,
        fmt::format("the saved settings would not load again ({})", parsed.error().message())));
  }
  for (std::string_view key : ManagedSettingKeys()) {
    if (ManagedSettingValueString(key, parsed->values) != ManagedSettingValueString(key, values)) {
      return Fail(WithDetail(kManagedSettingsInvalid,
                             fmt::format("managed setting {} would not read back unchanged", key)));
    }
  }
  return {};
}

}  // namespace

Result<size_t> FindMatchingParen(std::string_view text, size_t open) {
  TupleScanner scan;
  for (size_t i = open; i < text.size(); ++i) {
    if (scan.Step(text[i]) && text[i] == ')' && scan.depth == 0) return i;
  }
  return Fail(RepairRequired("OptionSettings never closed"));
}

std::vector<std::string_view> SplitTopLevel(std::string_view body) {
  std::vector<std::string_view> pieces;
  TupleScanner scan;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (scan.Step(body[i]) && body[i] == ',' && scan.depth == 0) {
      pieces.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

Result<SettingEntries> ParseSettingEntries(std::string_view body) {
  SettingEntries out;
  std::vector<std::string_view> pieces = SplitTopLevel(body);
  out.entries.reserve(pieces.size());
  out.key_index.reserve(pieces.size());
  for (std::string_view raw_piece : pieces) {
    std::string_view piece = TrimSpace(raw_piece);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Fail(
          RepairRequired(fmt::format("malformed managed setting entry {}", GoQuote(piece))));
    }
    SettingEntry entry{std::string(TrimSpace(piece.substr(0, eq))),
                       std::string(TrimSpace(piece.substr(eq + 1)))};
    if (out.key_index.contains(entry.key)) {
      return Fail(RepairRequired(fmt::format("duplicate managed setting key {}", entry.key)));
    }
    out.key_index.emplace(entry.key, out.entries.size());
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::string RenderOptionSettings(const std::vector<SettingEntry>& entries) {
  size_t size = 0;
  for (const SettingEntry& e : entries) size += e.key.size() + e.value.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(entries[i].key);
    out.push_back('=');
    out.append(entries[i].value);
  }
  return out;
}

Result<OptionSettingsEnvelope> ParseOptionSettingsEnvelope(std::string bytes) {
  std::string_view text = bytes;
  size_t first = text.find(kOptionSettings);
  if (first == std::string_view::npos) {
    return Fail(RepairRequired("OptionSettings was not found"));
  }
  if (text.find(kOptionSettings, first + kOptionSettings.size()) != std::string_view::npos) {
    return Fail(RepairRequired("multiple OptionSettings definitions were found"));
  }
  size_t eq = text.find('=', first);
  if (eq == std::string_view::npos) return Fail(RepairRequired("OptionSettings is missing '='"));
  size_t open = eq + 1;
  while (open < text.size() && (text[open] == ' ' || text[open] == '\t')) ++open;
  if (open >= text.size() || text[open] != '(') {
    return Fail(RepairRequired("OptionSettings is missing '('"));
  }
  VESK_ASSIGN_OR_RETURN(size_t close, FindMatchingParen(text, open));
  VESK_ASSIGN_OR_RETURN(SettingEntries split,
                        ParseSettingEntries(text.substr(open + 1, close - open - 1)));
  OptionSettingsEnvelope env;
  env.body_start = open + 1;
  env.body_end = close;
  env.entries = std::move(split.entries);
  env.key_index = std::move(split.key_index);
  env.raw = std::move(bytes);
  return env;
}

Result<ParsedSettingsDocument> ParseSettingsDocument(std::string bytes) {
  VESK_ASSIGN_OR_RETURN(OptionSettingsEnvelope env, ParseOptionSettingsEnvelope(std::move(bytes)));
  VESK_ASSIGN_OR_RETURN(ManagedSettingsValues values,
                        DecodeManagedSettingsValues(env.entries, env.key_index));
  return ParsedSettingsDocument{std::move(env), std::move(values)};
}

Result<ManagedSettingsDocument> LoadManagedSettingsDocument(const SettingsFileAt& settings) {
  VESK_ASSIGN_OR_RETURN(SettingsRead read, ReadSettingsFile(settings));
  VESK_ASSIGN_OR_RETURN(ParsedSettingsDocument parsed,
                        ParseSettingsDocument(std::move(read.bytes)));
  return ManagedSettingsDocument{Sha256Hex(parsed.envelope.raw), settings.path,
                                 std::move(parsed.values)};
}

Result<std::vector<SettingEntry>> AddMissingManagedEntries(const OptionSettingsEnvelope& settings,
                                                           const OptionSettingsEnvelope& defaults) {
  std::vector<SettingEntry> entries = settings.entries;
  std::vector<std::string_view> absent;  // in neither file
  for (std::string_view key : ManagedSettingKeys()) {
    if (settings.key_index.contains(key)) continue;
    auto it = defaults.key_index.find(key);
    if (it == defaults.key_index.end()) {
      absent.push_back(key);
      continue;
    }
    entries.push_back(defaults.entries[it->second]);
  }
  // Every key that neither file holds is named in one answer, so that the operator does not
  // learn them one at a time.
  if (absent.size() == 1) {
    return Fail(RepairRequired(fmt::format("managed key {} is missing", absent.front())));
  }
  if (!absent.empty()) {
    return Fail(RepairRequired(
        fmt::format("{} managed keys are missing: {}", absent.size(), fmt::join(absent, ", "))));
  }
  return entries;
}

Result<ManagedSettingsValues> PreviewManagedSettingsValues(
    const std::optional<std::string>& settings, const std::optional<std::string>& defaults) {
  const bool has_content = settings && !TrimSpace(*settings).empty();
  const bool has_defaults = defaults && !TrimSpace(*defaults).empty();
  if (!has_content && has_defaults) {
    // Seeded with the defaults file's bytes as they are.
    VESK_ASSIGN_OR_RETURN(ParsedSettingsDocument seeded, ParseSettingsDocument(*defaults));
    return std::move(seeded.values);
  }
  if (!settings) return Fail(kManagedSettingsUnavailable);
  // Nothing to seed or repair from: the file is loaded as it is (a blank one fails to parse).
  VESK_ASSIGN_OR_RETURN(OptionSettingsEnvelope env, ParseOptionSettingsEnvelope(*settings));
  if (!has_defaults) return DecodeManagedSettingsValues(env.entries, env.key_index);
  VESK_ASSIGN_OR_RETURN(OptionSettingsEnvelope defaults_env,
                        ParseOptionSettingsEnvelope(*defaults));
  VESK_ASSIGN_OR_RETURN(std::vector<SettingEntry> entries,
                        AddMissingManagedEntries(env, defaults_env));
  SettingKeyIndex index;
  for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
  return DecodeManagedSettingsValues(entries, index);
}

Result<bool> RepairManagedSettingsDocument(const SettingsFileAt& settings,
                                           const SettingsFileAt& defaults) {
  VESK_ASSIGN_OR_RETURN(SettingsRead read, ReadSettingsFile(settings));
  if (TrimSpace(read.bytes).empty()) return false;  // seeding a blank file is the caller's

  VESK_ASSIGN_OR_RETURN(std::optional<std::string> defaults_bytes,
                        ReadSettingsFileIfPresent(defaults));
  if (!defaults_bytes || TrimSpace(*defaults_bytes).empty()) return false;

  VESK_ASSIGN_OR_RETURN(OptionSettingsEnvelope settings_env,
                        ParseOptionSettingsEnvelope(std::move(read.bytes)));
  VESK_ASSIGN_OR_RETURN(OptionSettingsEnvelope defaults_env,
                        ParseOptionSettingsEnvelope(std::move(*defaults_bytes)));

  VESK_ASSIGN_OR_RETURN(std::vector<SettingEntry> entries,
                        AddMissingManagedEntries(settings_env, defaults_env));
  if (entries.size() == settings_env.entries.size()) return false;
  VESK_RETURN_IF_ERROR(WriteInPlace(settings, RewriteTuple(settings_env, entries),
                                    FileRead{settings_env.raw, read.info}));
  return true;
}

Result<ApplyManagedSettingsResult> ApplyManagedSettings(const SettingsFileAt& settings,
                                                        const ManagedSettingsUpdateInput& input) {
  VESK_ASSIGN_OR_RETURN(SettingsRead read, ReadSettingsFile(settings));
  VESK_ASSIGN_OR_RETURN(ParsedSettingsDocument parsed,
                        ParseSettingsDocument(std::move(read.bytes)));
  const OptionSettingsEnvelope& env = parsed.envelope;
  std::string current_revision = Sha256Hex(env.raw);
  std::string_view base = TrimSpace(input.base_revision);
  if (base.empty() || base != current_revision) return Fail(kManagedSettingsRevisionConflict);

  VESK_RETURN_IF_ERROR(ValidateManagedSettings(input.values));

  std::vector<SettingEntry> entries = env.entries;
  for (std::string_view key : ManagedSettingKeys()) {
    // Loading succeeded, so every managed key has its entry.
    entries[env.key_index.find(key)->second].value = ManagedSettingValueString(key, input.values);
  }
  std::string text = RewriteTuple(env, entries);

  ApplyManagedSettingsResult result;
  result.document.settings_path = settings.path;
  result.document.values = input.values;
  if (text == env.raw) {
    result.document.revision = std::move(current_revision);
    return result;
  }
  VESK_RETURN_IF_ERROR(CheckReadsBack(text, input.values));
  VESK_RETURN_IF_ERROR(WriteInPlace(settings, text, FileRead{env.raw, read.info}));
  result.document.revision = Sha256Hex(text);
  result.changed = true;
  return result;
}

// The settings and defaults files lie where the game, a mod or a user may put anything under
// their names: only a regular file is read, never through a link, and a FIFO is never waited on;
// a file of the data directory reached under their name (a hard link) is never read.
Result<std::optional<std::string>> ReadSettingsFileIfPresent(const SettingsFileAt& file,
                                                             FileInfo* read_as) {
  if (file.folder == nullptr) return std::optional<std::string>();
  FileInfo info;
  auto bytes = file.folder->ReadRegularFile(file.name, kMaxSettingsFileBytes, &info);
  if (!bytes) {
    if (IsError(bytes.error(), kFileNotExist)) return std::optional<std::string>();
    if (IsError(bytes.error(), kNotRegularFile)) {
      return Fail(RepairRequired(fmt::format(
          "{} is not a regular file (a link, a folder, a FIFO or a device is never read or "
          "written)",
          file.path)));
    }
    if (IsError(bytes.error(), kFileTooLarge)) {
      return Fail(RepairRequired(fmt::format("{} is larger than {} bytes and is not read",
                                             file.path, kMaxSettingsFileBytes)));
    }
    return Fail(bytes.error());
  }
  if (file.protect != nullptr && file.protect->IsDataFile(info)) {
    return Fail(RepairRequired(fmt::format(
        "{} is one of the server's own data files under another name and is not read", file.path)));
  }
  if (read_as != nullptr) *read_as = info;
  return std::optional<std::string>(std::move(*bytes));
}

Status SeedSettingsFile(const SettingsFileAt& file, std::string_view seed,
                        const std::optional<FileRead>& blank) {
  return WriteInPlace(file, seed, blank);
}

void WriteManagedSettingsDocument(JSONWriter& w, const ManagedSettingsDocument& doc) {
  w.BeginObject();
  w.Field("revision", doc.revision);
  w.Field("settingsPath", doc.settings_path);
  w.Key("values");
  WriteManagedSettingsValues(w, doc.values);
  w.EndObject();
}

std::string EncodeManagedSettingsDocument(const ManagedSettingsDocument& doc) {
  JSONWriter w;
  WriteManagedSettingsDocument(w, doc);
  return w.Take();
}

Status DecodeManagedSettingsUpdateInput(const nlohmann::ordered_json& obj,
                                        ManagedSettingsUpdateInput* out) {
  return DecodeObject(obj, "managed settings update", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "baseRevision", &out->base_revision));
    for (const JSONValue* values : JSONFields(obj, "values")) {
      VESK_RETURN_IF_ERROR(DecodeManagedSettingsValuesJSON(*values, &out->values));
    }
    return {};
  });
}

}  // namespace vesk::palworld
