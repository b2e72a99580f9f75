/*
 * Compiles event scripts against the tokens their event type offers. A compile first builds the
 * scope from the server-state tokens and the catalogue item's own, then adds the function library
 * and hands both to the script validator. The capability analysis goes through that same compile,
 * so it also raises the process-wide compile counter.
 */
#include "eventing/script_compile.h"

#include <atomic>
#include <utility>

namespace vesk::eventing {
namespace {

// Relaxed order is enough: the number stands alone and no other data is published through it.
std::atomic<uint64_t> compile_count{0};

}  // namespace

uint64_t EventScriptCompileCount() { return compile_count.load(std::memory_order_relaxed); }

using script::AddScopeToken;
using script::ScheduledScriptCapabilities;
using script::ScriptCapabilityAnalysis;
using script::ScriptCompilation;
using script::ScriptFunctionLibrary;
using script::ScriptValidationScope;
using script::ValidateAndCompileInScope;

ScriptValidationScope TokenScopeFor(std::span<const CatalogItem> catalog,
                                    std::string_view event_type_key) {
  ScriptValidationScope scope;
  for (const TokenDefinition& token : GlobalStateTokens()) {
    AddScopeToken(scope, token.name, token.kind);
  }
  // An unknown or blank key finds no item and is no error; the scope then holds the server-state
  // tokens alone.
  if (const CatalogItem* item = LookupCatalogItem(catalog, event_type_key)) {
    for (const TokenDefinition& token : item->tokens) AddScopeToken(scope, token.name, token.kind);
  }
  return scope;
}

ScriptCompilation ValidateAndCompileWithFunctions(std::string_view event_type_key,
                                                  std::string_view script,
                                                  std::span<const CatalogItem> catalog,
                                                  const ScriptFunctionLibrary* library) {
  compile_count.fetch_add(1, std::memory_order_relaxed);
  ScriptValidationScope scope = TokenScopeFor(catalog, event_type_key);
  // The scope takes the plain pointer, so the library must stay alive until the compile returns.
  scope.functions = library;
  return ValidateAndCompileInScope(script, scope);
}

ScriptCapabilityAnalysis AnalyzeEventScriptCapabilities(std::string_view event_type_key,
                                                        std::string_view script,
                                                        std::span<const CatalogItem> catalog,
                                                        const ScriptFunctionLibrary* library) {
  ScriptCompilation compiled =
      ValidateAndCompileWithFunctions(event_type_key, script, catalog, library);
  ScriptCapabilityAnalysis out;
  // The same library as in the compile is passed, so calls to its functions are judged against the
  // same definitions.
  out.capabilities = ScheduledScriptCapabilities(compiled.compiled.statements, library);
  out.validation = std::move(compiled.validation);
  return out;
}

}  // namespace vesk::eventing
