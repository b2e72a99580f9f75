-- Quento: reports what happens in the game to the server that manages it, one JSON file per
-- event in an outbox folder (player joins, leaves, deaths, respawns and chat; its own start;
-- back-pressure when the server falls behind).
--
-- UE4SS runs this file when it loads the mod. It is the only file that touches UE4SS's global
-- functions and the process's clock and files: it hands them to the other modules, which are
-- plain Lua. The modules and config.lua are loaded from this file's own folder, so another
-- mod's json.lua or config.lua can never stand in for ours.

local function own_folder()
  local info = debug and debug.getinfo and debug.getinfo(1, "S")
  local source = info and info.source or ""
  if source:sub(1, 1) == "@" then
    local folder = source:sub(2):match("^(.*[/\\])[^/\\]*$")
    if folder ~= nil then
      return folder
    end
  end
  local found = package and package.searchpath and package.searchpath("mod", package.path)
  if found ~= nil then
    return found:match("^(.*[/\\])[^/\\]*$")
  end
  return nil
end

local folder = own_folder()
if folder == nil then
  print("[Quento] cannot tell the folder of main.lua; the mod stays off\n")
  return
end

local function load_module(name)
  local chunk, err = loadfile(folder .. name .. ".lua")
  if chunk == nil then
    error(err, 0)
  end
  return chunk()
end

local modules = {}
for _, name in ipairs({ "json", "clock", "settings", "envelope", "outbox", "players", "game", "mod" }) do
  modules[name] = load_module(name)
end

-- config.lua is data: it runs with no access to anything.
local config, config_error
do
  local chunk, err = loadfile(folder .. "config.lua", "t", {})
  if chunk == nil then
    config_error = tostring(err)
  else
    local ok, value = pcall(chunk)
    if ok and type(value) == "table" then
      config = value
    else
      config_error = ok and "config.lua did not return a table" or tostring(value)
    end
  end
end

return modules.mod.start({
  ue = {
    LoopAsync = LoopAsync,
    ExecuteInGameThread = ExecuteInGameThread,
    RegisterHook = RegisterHook,
    FindAllOf = FindAllOf,
    StaticFindObject = StaticFindObject,
  },
  sys = {
    time = os.time,
    clock = os.clock,
    date = os.date,
    open = io.open,
    rename = os.rename,
    remove = os.remove,
    random = math.random,
  },
  print = print,
  config = config,
  config_error = config_error,
  script_dir = folder,
  modules = modules,
})
