-- A stand-in for UE4SS and the game around the quento mod, for its tests.
--
-- A world deploys the mod's Scripts into a private folder (as the installer does), writes its
-- config.lua, and runs main.lua with UE4SS's functions replaced: registrations are recorded,
-- hooks are fired with fake game objects, FindAllOf answers the fake players in the game, and
-- the process clock (os.time, os.clock) is a fake that only the test moves. The timer's
-- callbacks run when the test ticks, each scheduled pass on a fake game thread; the stub fails
-- the test when the mod reads the game or registers a hook anywhere else.

local stub = {}

stub.start_ms = 1781976600000 -- 2026-06-20T17:30:00Z
stub.player_state_class = "/Script/Pal.PalPlayerState"
stub.character_class = "/Script/Pal.PalPlayerCharacter"
stub.possession_hook = "/Script/Pal.PalPlayerCharacter:OnCompleteInitializeParameter"
stub.death_hook = "/Script/Pal.PalPlayerCharacter:OnDeadPlayer_Server"
stub.chat_hook = "/Script/Pal.PalPlayerState:EnterChat_Receive"
stub.dead_type_enum = "/Script/Pal.EPalPlayerDeadType"

local function sh_quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

local function run(cmd)
  local ok = os.execute(cmd)
  assert(ok, "command failed: " .. cmd)
end

function stub.read_file(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("a")
  f:close()
  return s
end

function stub.write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function stub.mkdir(path)
  run("mkdir -p " .. sh_quote(path))
end

function stub.exists(path)
  local f = io.open(path, "rb")
  if f then
    f:close()
    return true
  end
  return false
end

-- Entry names of a folder in byte order (empty when it is missing).
function stub.list(dir)
  local p = io.popen("LC_ALL=C ls -1A " .. sh_quote(dir) .. " 2>/dev/null")
  local names = {}
  for line in p:lines() do
    names[#names + 1] = line
  end
  p:close()
  table.sort(names)
  return names
end

-- ---- A JSON reader, to look at what the mod wrote -------------------------------------------

local function decode_error(s, i, what)
  error(string.format("json: %s at byte %d of %q", what, i, s), 0)
end

local function skip(s, i)
  return s:match("^[ \t\r\n]*()", i)
end

local decode_value

local function decode_string(s, i)
  local out = {}
  i = i + 1
  while true do
    local c = s:sub(i, i)
    if c == "" then
      decode_error(s, i, "unterminated string")
    elseif c == '"' then
      return table.concat(out), i + 1
    elseif c == "\\" then
      local e = s:sub(i + 1, i + 1)
      local simple = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n",
        r = "\r", t = "\t" }
      if simple[e] then
        out[#out + 1] = simple[e]
        i = i + 2
      elseif e == "u" then
        local cp = tonumber(s:sub(i + 2, i + 5), 16)
        i = i + 6
        if cp >= 0xD800 and cp <= 0xDBFF and s:sub(i, i + 1) == "\\u" then
          local lo = tonumber(s:sub(i + 2, i + 5), 16)
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)
          i = i + 6
        end
        out[#out + 1] = utf8.char(cp)
      else
        decode_error(s, i, "bad escape")
      end
    elseif c:byte() < 0x20 then
      decode_error(s, i, "control character in string")
    else
      out[#out + 1] = c
      i = i + 1
    end
  end
end

decode_value = function(s, i)
  i = skip(s, i)
  local c = s:sub(i, i)
  if c == "{" then
    local obj = {}
    i = skip(s, i + 1)
    if s:sub(i, i) == "}" then
      return obj, i + 1
    end
    while true do
      local key
      key, i = decode_string(s, skip(s, i))
      i = skip(s, i)
      if s:sub(i, i) ~= ":" then
        decode_error(s, i, "expected ':'")
      end
      obj[key], i = decode_value(s, i + 1)
      i = skip(s, i)
      local d = s:sub(i, i)
      i = i + 1
      if d == "}" then
        return obj, i
      elseif d ~= "," then
        decode_error(s, i, "expected ',' or '}'")
      end
    end
  elseif c == "[" then
    local arr = {}
    i = skip(s, i + 1)
    if s:sub(i, i) == "]" then
      return arr, i + 1
    end
    while true do
      arr[#arr + 1], i = decode_value(s, i)
      i = skip(s, i)
      local d = s:sub(i, i)
      i = i + 1
      if d == "]" then
        return arr, i
      elseif d ~= "," then
        decode_error(s, i, "expected ',' or ']'")
      end
    end
  elseif c == '"' then
    return decode_string(s, i)
  elseif s:sub(i, i + 3) == "true" then
    return true, i + 4
  elseif s:sub(i, i + 4) == "false" then
    return false, i + 5
  elseif s:sub(i, i + 3) == "null" then
    return stub.null, i + 4
  else
    local num = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", i)
    if num == nil or num == "" then
      decode_error(s, i, "unexpected character")
    end
    return math.tointeger(tonumber(num)) or tonumber(num), i + #num
  end
end

stub.null = setmetatable({}, { __tostring = function()
  return "null"
end })

function stub.decode(s)
  local v, i = decode_value(s, 1)
  if skip(s, i) <= #s then
    decode_error(s, i, "trailing data")
  end
  return v
end

-- ---- Fake game objects ------------------------------------------------------------------------

local function fstring(s)
  return setmetatable({}, { __index = { ToString = function()
    return s
  end } })
end
stub.fstring = fstring

local Object = {}
Object.__index = Object
function Object:IsValid()
  return not self.destroyed
end
function Object:GetFullName()
  return fstring(self.full_name)
end
function Object:GetPlayerName()
  return fstring(self.player_name)
end
function Object:IsPlayerDead()
  if self.dead == nil then
    error("IsPlayerDead is not a function of " .. self.full_name)
  end
  return self.dead
end

local function param(v)
  return { get = function()
    return v
  end }
end

-- The four parts of a player id from its 32 hex digits, as the engine has them (signed).
function stub.guid(hex)
  local parts = {}
  for i = 0, 3 do
    local v = tonumber(hex:sub(i * 8 + 1, i * 8 + 8), 16)
    if v >= 0x80000000 then
      v = v - 0x100000000
    end
    parts[#parts + 1] = v
  end
  return { A = parts[1], B = parts[2], C = parts[3], D = parts[4] }
end

-- ---- The world ---------------------------------------------------------------------------------

local World = {}
World.__index = World
local worlds = {}

-- The text of a config.lua in the installer's form, from the shipped one: `id` and `root` as the
-- installer writes them, `set` replacing the values of other keys (Lua text), `drop` removing
-- the lines of keys.
function stub.config_text(o)
  o = o or {}
  local text = stub.read_file(stub.source_dir .. "/Scripts/config.lua")
  local function replace_line(key, value)
    local pattern = "\n(%s*)" .. key:gsub("[%.%[%]\"%-]", "%%%0") .. " = [^\n]*,\n"
    local found
    text, found = text:gsub(pattern, function(indent)
      if value == nil then
        return "\n"
      end
      return "\n" .. indent .. key .. " = " .. value .. ",\n"
    end, 1)
    assert(found == 1, "no line for " .. key)
  end
  if o.id ~= nil then
    replace_line("server_instance_id", string.format("%q", o.id))
  end
  if o.root ~= nil then
    replace_line("output_root", string.format("%q", o.root))
  end
  for key, value in pairs(o.set or {}) do
    replace_line(key, value)
  end
  for _, key in ipairs(o.drop or {}) do
    replace_line(key, nil)
  end
  return text
end

-- `o`: config (the text of config.lua, false for none; default: the shipped one with `id`), id,
-- pending (false: no "pending" folder), deployed (the folder of a mod the installer deployed:
-- used as it is, config included), output_root (where the config sends the files), start_ms.
function stub.world(o)
  o = o or {}
  local w = setmetatable({}, World)
  if o.deployed then
    -- A mod the installer deployed, used as it is, its config.lua and outbox included.
    w.mod_dir = o.deployed
    w.scripts = o.deployed .. "/Scripts"
  else
    local tmp = os.tmpname()
    os.remove(tmp)
    w.dir = tmp .. "-quento"
    w.owned = true
    w.mod_dir = w.dir .. "/Mods/Quento"
    w.scripts = w.mod_dir .. "/Scripts"
    stub.mkdir(w.scripts)
    run("cp -R " .. sh_quote(stub.source_dir) .. "/. " .. sh_quote(w.mod_dir))
    if o.config == false then
      os.remove(w.scripts .. "/config.lua")
    else
      stub.write_file(w.scripts .. "/config.lua",
        o.config or stub.config_text({ id = o.id or "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4" }))
    end
    w.root = o.output_root or (w.mod_dir .. "/Runtime/Outbox")
    w.pending = w.root .. "/pending"
    if o.pending ~= false then
      stub.mkdir(w.pending)
    end
  end
  w.ms = o.start_ms or stub.start_ms
  w.hooks = {}
  w.registrations = {}
  w.register_attempts = {}
  w.missing = {}
  w.unloaded = {}
  w.enums = { [stub.dead_type_enum] = { [0] = "None", [1] = "FallDamage", [2] = "Attack" } }
  w.states = {}
  w.logs = {}
  w.loops = {}
  w.game_queue = {}
  w.in_game_thread = false
  w.next_player_id = 1
  w.find_calls = 0
  worlds[#worlds + 1] = w
  return w
end

function stub.cleanup()
  for _, w in ipairs(worlds) do
    if w.owned then
      run("rm -rf " .. sh_quote(w.dir))
    end
  end
  worlds = {}
end

function World:on_game_thread(what)
  if not self.in_game_thread then
    error(what .. " called off the game thread", 2)
  end
end

function World:ue4ss_env()
  local w = self
  local fake_os = setmetatable({
    time = function(t)
      if t ~= nil then
        return os.time(t)
      end
      return w.ms // 1000
    end,
    clock = function()
      return w.ms / 1000
    end,
  }, { __index = os })
  local invalid = setmetatable({ destroyed = true, full_name = "None" }, Object)
  local env = {
    os = fake_os,
    print = function(text)
      w.logs[#w.logs + 1] = (text:gsub("^%[Quento%] ", ""):gsub("\n$", ""))
    end,
    RegisterHook = function(path, callback)
      w:on_game_thread("RegisterHook")
      w.register_attempts[path] = (w.register_attempts[path] or 0) + 1
      local class = path:match("^(.*):")
      if w.unloaded[class] or w.missing[path] then
        error("Tried to register a hook with Lua function 'RegisterHook' but no UFunction with "
          .. "the specified name was found.")
      end
      assert(type(callback) == "function", "hook callback is not a function")
      w.hooks[path] = callback
      w.registrations[#w.registrations + 1] = path
      return 1, 2
    end,
    FindAllOf = function(name)
      w:on_game_thread("FindAllOf")
      w.find_calls = w.find_calls + 1
      assert(name == "PalPlayerState", "FindAllOf of " .. tostring(name))
      local out = {}
      for _, st in ipairs(w.states) do
        if not st.destroyed then
          out[#out + 1] = st
        end
      end
      if #out == 0 then
        return nil
      end
      return out
    end,
    StaticFindObject = function(path)
      if w.enums[path] then
        local names = w.enums[path]
        local e = setmetatable({ full_name = path }, Object)
        e.GetNameByValue = function(_, v)
          local short = path:match("([^.]+)$")
          return fstring(names[v] and (short .. "::" .. names[v]) or "None")
        end
        return e
      end
      if (path == stub.player_state_class or path == stub.character_class) and
          not w.unloaded[path] then
        return setmetatable({ full_name = "Class " .. path }, Object)
      end
      return invalid
    end,
    LoopAsync = function(ms, callback)
      w.loops[#w.loops + 1] = { ms = ms, fn = callback }
    end,
    ExecuteInGameThread = function(callback)
      w.game_queue[#w.game_queue + 1] = callback
    end,
  }
  return setmetatable(env, { __index = _G })
end

-- Runs main.lua as UE4SS does when it loads the mod; answers what main.lua returned.
function World:load()
  self.hooks = {}
  self.loops = {}
  self.game_queue = {}
  local chunk = assert(loadfile(self.scripts .. "/main.lua", "t", self:ue4ss_env()))
  self.in_game_thread = true
  local ok, handle = pcall(chunk)
  self.in_game_thread = false
  assert(ok, handle)
  self.handle = handle
  return handle
end

-- One tick of the timer: its callbacks, then what they scheduled on the game thread.
function World:tick()
  for _, loop in ipairs(self.loops) do
    local done = loop.fn()
    assert(done == false, "the timer callback must answer false to keep running")
  end
  local queue = self.game_queue
  self.game_queue = {}
  self.in_game_thread = true
  for _, f in ipairs(queue) do
    f()
  end
  self.in_game_thread = false
end

-- Moves the clock by `ms` and ticks once.
function World:advance(ms)
  self.ms = self.ms + ms
  self:tick()
end

-- Ticks every `step` ms until `ms` have passed.
function World:run_for(ms, step)
  step = step or 250
  local left = ms
  while left > 0 do
    local d = math.min(step, left)
    self:advance(d)
    left = left - d
  end
end

-- Calls the hook registered for `path` with each argument wrapped as a hook parameter.
function World:fire(path, ...)
  local callback = self.hooks[path]
  assert(callback, "no hook registered for " .. path)
  local args = { ... }
  for i, v in ipairs(args) do
    args[i] = param(v)
  end
  self.in_game_thread = true
  callback(table.unpack(args))
  self.in_game_thread = false
end

-- A player in the game: `o` name, uid (32 hex digits; nil: not assigned yet), id (runtime id),
-- dead (nil: IsPlayerDead missing on the state).
function World:add_player(o)
  local id = o.id or self.next_player_id
  self.next_player_id = math.max(self.next_player_id, id) + 1
  local st = setmetatable({
    full_name = "BP_PalPlayerState_C /Game/Pal/Maps/MainWorld.MainWorld:PersistentLevel."
      .. "BP_PalPlayerState_C_" .. id,
    player_name = o.name or "",
    PlayerUId = o.uid and stub.guid(o.uid) or { A = 0, B = 0, C = 0, D = 0 },
    PlayerId = id,
    bIsInactive = false,
    dead = o.dead,
  }, Object)
  if o.dead == nil then
    st.dead = false
  end
  self.states[#self.states + 1] = st
  return st
end

function World:remove_player(st)
  st.destroyed = true
end

function World:character(st)
  return setmetatable({ full_name = "BP_Player_Female_C_" .. st.PlayerId, PlayerState = st },
    Object)
end

-- A chat line from a player state, a player id (32 hex digits) or an FGuid-like table.
function World:chat(st_or_uid, name, text, category)
  local uid
  if type(st_or_uid) == "string" then
    uid = stub.guid(st_or_uid)
  else
    uid = st_or_uid.PlayerUId or st_or_uid
  end
  self:fire(stub.chat_hook, self.states[1] or {}, {
    Category = category or 1,
    Sender = fstring(name),
    SenderPlayerUId = uid,
    Message = fstring(text),
    ReceiverPlayerUId = { A = 0, B = 0, C = 0, D = 0 },
  })
end

function World:die(st, dead_type)
  st.dead = true
  self:fire(stub.death_hook, self:character(st), { DeadType = dead_type or 1 })
end

-- Names of the files in "pending", in byte order.
function World:files()
  return stub.list(self.pending)
end

-- The envelopes in "pending", decoded, in name order; `consume` removes the files as the
-- server would.
function World:events(consume)
  local out = {}
  for _, name in ipairs(self:files()) do
    if name:match("%.json$") then
      local path = self.pending .. "/" .. name
      local e = stub.decode(stub.read_file(path))
      e._file = name
      out[#out + 1] = e
      if consume then
        os.remove(path)
      end
    end
  end
  return out
end

-- The event types in "pending", in name order, the files consumed.
function World:take_types()
  local out = {}
  for _, e in ipairs(self:events(true)) do
    out[#out + 1] = e.eventType
  end
  return out
end

function World:log_count(fragment)
  local n = 0
  for _, line in ipairs(self.logs) do
    if line:find(fragment, 1, true) then
      n = n + 1
    end
  end
  return n
end

return stub
