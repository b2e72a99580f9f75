/*
 * Turns the operator's launch settings into a checked set of values, a revision hash, an argument
 * list and JSON, and reads them back from JSON. Normalisation is the common first step:
 * validation, hashing and argument building each run it themselves, so callers may pass raw
 * values. Building the document joins these steps and is where invalid values are stopped;
 * decoding and argument building do not validate. Nothing is kept between calls.
 */
#include "games/palworld/startup_args.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace vesk::palworld {
namespace {

Error InvalidArgs(std::string_view detail) {
  return WithDetail(kManagedStartupArgsInvalid, detail);
}

}  // namespace

// Works on a copy and leaves v untouched. Normalising twice gives the same result, so functions
// here can repeat it on values that are already normalised.
ManagedStartupArgsValues NormalizeManagedStartupArgsValues(const ManagedStartupArgsValues& v) {
  ManagedStartupArgsValues out;
  out.public_lobby = v.public_lobby;
  out.extra_arguments.reserve(v.extra_arguments.size());
  for (const std::string& arg : v.extra_arguments) {
    std::string_view trimmed = TrimSpace(arg);
    if (!trimmed.empty()) out.extra_arguments.emplace_back(trimmed);
  }
  return out;
}

Status ValidateManagedStartupArgsValues(const ManagedStartupArgsValues& v) {
  ManagedStartupArgsValues normalized = NormalizeManagedStartupArgsValues(v);
  std::unordered_set<std::string> seen;
  for (const std::string& arg : normalized.extra_arguments) {
    if (arg.find_first_of("\r\n") != std::string::npos) {
      return Fail(InvalidArgs("extra startup arguments cannot contain newlines"));
    }
    // The lower-case copy serves comparison only; the launch keeps the operator's spelling.
    // "-Port=1" is refused, while "-portable" passes because the prefix test includes the equals
    // sign.
    std::string lower = ToLower(arg);
    if (lower == "-publiclobby") {
      return Fail(
          InvalidArgs("-publiclobby is server-owned by the managed startup-argument model"));
    }
    if (lower == "-port" || HasPrefix(lower, "-port=")) {
      return Fail(
          InvalidArgs("-port is derived from managed settings and cannot be supplied as an extra "
                      "argument"));
    }
    // Whole arguments are compared without regard to case: "-Log" repeats "-log", but "-a=1" and
    // "-a=2" may stand together. The message quotes arg, since lower has been moved from.
    if (!seen.insert(std::move(lower)).second) {
      return Fail(InvalidArgs(fmt::format("duplicate extra startup argument {}", GoQuote(arg))));
    }
  }
  return {};
}

std::string ManagedStartupArgsRevision(const ManagedStartupArgsValues& v) {
  // Hashing the normalised form gives " -log " and "-log" the same revision. Argument order and
  // letter case still change it; the port and executable path play no part.
  return Sha256Hex(EncodeManagedStartupArgsValues(NormalizeManagedStartupArgsValues(v)));
}

std::vector<std::string> BuildManagedLaunchArguments(std::optional<int64_t> public_port,
                                                     const ManagedStartupArgsValues& v) {
  ManagedStartupArgsValues normalized = NormalizeManagedStartupArgsValues(v);
  std::vector<std::string> args;
  args.reserve(normalized.extra_arguments.size() + 2);
  if (normalized.public_lobby) args.emplace_back("-publiclobby");
  // Presence decides, not the value: a port of 0 still yields "-port=0", and an absent one yields
  // no switch.
  if (public_port) args.push_back(fmt::format("-port={}", *public_port));
  for (std::string& arg : normalized.extra_arguments) args.push_back(std::move(arg));
  return args;
}

Result<ManagedStartupArgsDocument> BuildManagedStartupArgsDocument(
    std::string_view executable_path, std::optional<int64_t> public_port,
    const ManagedStartupArgsValues& v) {
  ManagedStartupArgsValues normalized = NormalizeManagedStartupArgsValues(v);
  VESK_RETURN_IF_ERROR(ValidateManagedStartupArgsValues(normalized));
  ManagedStartupArgsDocument doc;
  doc.revision = ManagedStartupArgsRevision(normalized);
  doc.executable_path = std::string(TrimSpace(executable_path));
  doc.derived_public_port = public_port;
  doc.launch_preview = BuildManagedLaunchArguments(public_port, normalized);
  // Moved last, because the revision and the launch preview above are computed from normalized.
  doc.values = std::move(normalized);
  return doc;
}

// These bytes are also the revision's hash input, so renaming or reordering members changes every
// revision.
void WriteManagedStartupArgsValues(JSONWriter& w, const ManagedStartupArgsValues& v) {
  w.BeginObject();
  w.Field("publicLobby", v.public_lobby);
  w.FieldStrings("extraArguments", v.extra_arguments);
  w.EndObject();
}

std::string EncodeManagedStartupArgsValues(const ManagedStartupArgsValues& v) {
  JSONWriter w;
  WriteManagedStartupArgsValues(w, v);
  return w.Take();
}

void WriteManagedStartupArgsDocument(JSONWriter& w, const ManagedStartupArgsDocument& doc) {
  w.BeginObject();
  w.Field("revision", doc.revision);
  w.Field("executablePath", doc.executable_path);
  if (doc.derived_public_port) w.Field("derivedPublicPort", *doc.derived_public_port);
  w.Key("values");
  WriteManagedStartupArgsValues(w, doc.values);
  w.FieldStrings("launchPreview", doc.launch_preview);
  w.EndObject();
}

std::string EncodeManagedStartupArgsDocument(const ManagedStartupArgsDocument& doc) {
  JSONWriter w;
  WriteManagedStartupArgsDocument(w, doc);
  return w.Take();
}

Status DecodeManagedStartupArgsValues(const nlohmann::ordered_json& obj,
                                      ManagedStartupArgsValues* out) {
  return DecodeObject(obj, "managed startup args values", [&]() -> Status {
    // Members are written straight into out, so a failure on the second leaves the first already
    // changed.
    VESK_RETURN_IF_ERROR(JSONGet(obj, "publicLobby", &out->public_lobby));
    return JSONGet(obj, "extraArguments", &out->extra_arguments);
  });
}

Status DecodeManagedStartupArgsUpdateInput(const nlohmann::ordered_json& obj,
                                           ManagedStartupArgsUpdateInput* out) {
  return DecodeObject(obj, "managed startup args update", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "baseRevision", &out->base_revision));
    // Matches are decoded in turn into the same values: a later one overrides just the members it
    // carries, and with none the values stay as they were.
    for (const JSONValue* values : JSONFields(obj, "values")) {
      VESK_RETURN_IF_ERROR(DecodeManagedStartupArgsValues(*values, &out->values));
    }
    return {};
  });
}

}  // namespace vesk::palworld
