#include "script/diagnostic.h"

namespace vesk::script {

void WriteDiagnosticJSON(JSONWriter& w, const EventScriptDiagnostic& diagnostic) {
  w.BeginObject();
  w.Field("severity", diagnostic.severity);
  if (diagnostic.line != 0) w.Field("line", diagnostic.line);
  if (diagnostic.column != 0) w.Field("column", diagnostic.column);
  w.Field("message", diagnostic.message);
  if (!diagnostic.code.empty()) w.Field("code", diagnostic.code);
  w.EndObject();
}

}  // namespace vesk::script
