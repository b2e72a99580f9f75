// The managed server's stored startup arguments and the document built from them with the
// public port of the game settings.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "db/managed_settings.h"
#include "db/managed_startup_args_internal.h"
#include "db/store.h"

namespace vesk::db::internal {
namespace {

// json.Unmarshal into []string: null is no list, an element null stays "".
Result<std::vector<std::string>> DecodeExtraArguments(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(JsonValue value, ParseJson(text));
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type []string",
                       value.is_object()    ? "object"
                       : value.is_string()  ? "string"
                       : value.is_boolean() ? "bool"
                                            : "number"));
  }
  out.reserve(value.size());
  for (const JsonValue& element : value) {
    std::string arg;
    VESK_RETURN_IF_ERROR(JsonDecode(element, "extra startup argument", &arg));
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

Result<palworld::ManagedStartupArgsValues> LoadManagedStartupArgsValuesTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st,
      conn.Query(
          "SELECT public_lobby_enabled, extra_arguments_json FROM startup_arguments LIMIT 1"));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  palworld::ManagedStartupArgsValues values;
  if (!row) return values;
  values.public_lobby = st.Int(0) == 1;
  std::string json = st.Text(1);
  if (TrimSpace(json).empty()) return values;
  VESK_ASSIGN_OR_RETURN(values.extra_arguments, DecodeExtraArguments(json));
  return palworld::NormalizeManagedStartupArgsValues(values);
}

Result<palworld::ManagedStartupArgsDocument> BuildManagedStartupArgsDocument(
    Store& store, const std::optional<ManagedServerRecord>& record) {
  if (!record) return Fail(palworld::kManagedStartupArgsUnavailable);
  palworld::ManagedStartupArgsValues values;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(values, LoadManagedStartupArgsValuesTx(conn));
  }  // the connection is free again before the settings file is read
  std::optional<int64_t> public_port;
  auto settings = GetManagedSettingsDocument(store);
  if (settings) {
    public_port = settings->values.PublicPort;
  } else if (!IsError(settings.error(), palworld::kManagedSettingsUnavailable) &&
             !IsError(settings.error(), palworld::kManagedSettingsRepairRequired)) {
    return Fail(settings.error());
  }
  return palworld::BuildManagedStartupArgsDocument(record->managed_paths.executable_path,
                                                   public_port, values);
}

}  // namespace vesk::db::internal
