-- The thin layer over the game's reflected classes, through the UE4SS functions it is given.
-- Everything here reads one object and answers plain Lua values; a read that fails (an object
-- gone, a property the running build lacks) answers nil rather than raising.
--
-- Names are those of the game's class headers: PalPlayerState (PlayerUId, PlayerId,
-- GetPlayerName, EnterChat_Receive and its FPalChatMessage), PalPlayerCharacter
-- (OnCompleteInitializeParameter, OnDeadPlayer_Server and the DeadType of its dead info).

local game = {}

game.player_state_class = "PalPlayerState"
game.player_state_path = "/Script/Pal.PalPlayerState"
game.character_path = "/Script/Pal.PalPlayerCharacter"
game.possession_hook = "/Script/Pal.PalPlayerCharacter:OnCompleteInitializeParameter"
game.death_hook = "/Script/Pal.PalPlayerCharacter:OnDeadPlayer_Server"
game.chat_hook = "/Script/Pal.PalPlayerState:EnterChat_Receive"
-- Where the death type's names are looked up; the first one the build has is used.
game.dead_type_enums = { "/Script/Pal.EPalPlayerDeadType", "/Script/Pal.EPalDeadType" }
-- EPalChatCategory by value.
game.chat_categories = { [0] = "None", [1] = "Global", [2] = "Guild", [3] = "Say" }

-- `ue`: the UE4SS functions (FindAllOf, StaticFindObject, RegisterHook); `make_uid` turns the
-- four parts of a player id into its text (envelope.player_uid).
function game.new(ue, make_uid)
  local g = setmetatable({}, { __index = game })

  local function try(f, ...)
    local ok, v = pcall(f, ...)
    if ok then
      return v
    end
    return nil
  end

  function g.valid(obj)
    if obj == nil then
      return false
    end
    return try(function()
      return obj:IsValid()
    end) == true
  end

  -- A hook's parameter (a RemoteUnrealParam) as the value it stands for.
  function g.param(p)
    if p == nil then
      return nil
    end
    local v = try(function()
      return p:get()
    end)
    if v == nil then
      return p
    end
    return v
  end

  -- FString, FText and FName values as Lua strings.
  function g.text(v)
    if v == nil then
      return nil
    end
    if type(v) == "string" then
      return v
    end
    local s = try(function()
      return v:ToString()
    end)
    if type(s) == "string" then
      return s
    end
    return nil
  end

  local function int(v)
    if type(v) ~= "number" then
      return nil
    end
    return math.tointeger(v) or math.floor(v)
  end

  -- The text of an FGuid, nil when unknown or all zero.
  function g.guid_text(guid)
    if guid == nil then
      return nil
    end
    local parts = try(function()
      return { int(guid.A), int(guid.B), int(guid.C), int(guid.D) }
    end)
    if parts == nil or parts[1] == nil or parts[2] == nil or parts[3] == nil or parts[4] == nil then
      return nil
    end
    return make_uid(parts[1], parts[2], parts[3], parts[4])
  end

  -- {uid, runtime_id, name, state} of a live player state, or nil.
  function g.read_state(st)
    if not g.valid(st) then
      return nil
    end
    local info = { state = st }
    info.uid = g.guid_text(try(function()
      return st.PlayerUId
    end))
    info.runtime_id = int(try(function()
      return st.PlayerId
    end))
    info.name = g.text(try(function()
      return st:GetPlayerName()
    end))
    if info.uid == nil and info.runtime_id == nil then
      return nil
    end
    return info
  end

  -- The class default object and the copies the engine keeps of players gone (inactive) are
  -- no players in the game.
  local function in_game(st)
    if not g.valid(st) then
      return false
    end
    local full = g.text(try(function()
      return st:GetFullName()
    end))
    if full ~= nil and full:find("Default__", 1, true) then
      return false
    end
    return try(function()
      return st.bIsInactive
    end) ~= true
  end

  -- The players in the game now, each read.
  function g.players()
    local found = ue.FindAllOf(game.player_state_class)
    local out = {}
    if type(found) ~= "table" then
      return out
    end
    for _, st in ipairs(found) do
      if in_game(st) then
        local info = g.read_state(st)
        if info ~= nil then
          out[#out + 1] = info
        end
      end
    end
    return out
  end

  function g.state_of(character)
    if not g.valid(character) then
      return nil
    end
    local st = try(function()
      return character.PlayerState
    end)
    if g.valid(st) then
      return st
    end
    return nil
  end

  -- true or false when the game says whether the player is dead, nil when it cannot tell.
  function g.is_dead(st, character)
    for _, obj in ipairs({ st, character }) do
      if g.valid(obj) then
        local v = try(function()
          return obj:IsPlayerDead()
        end)
        if type(v) == "boolean" then
          return v
        end
      end
    end
    return nil
  end

  local dead_type_enum
  -- The name of a death's DeadType ("FallDamage"), its number when the build has no names for
  -- it, "unknown" when there is none.
  function g.death_cause(dead_info)
    local value = int(try(function()
      return dead_info.DeadType
    end))
    if value == nil then
      return "unknown"
    end
    if dead_type_enum == nil then
      for _, path in ipairs(game.dead_type_enums) do
        local e = try(ue.StaticFindObject, path)
        if g.valid(e) then
          dead_type_enum = e
          break
        end
      end
    end
    if dead_type_enum ~= nil then
      local name = g.text(try(function()
        return dead_type_enum:GetNameByValue(value)
      end))
      if name ~= nil and name ~= "" and name ~= "None" then
        return (name:gsub("^.*::", ""))
      end
    end
    return tostring(value)
  end

  -- {message, sender, uid, category} of an FPalChatMessage.
  function g.chat(msg)
    local category = try(function()
      return msg.Category
    end)
    local category_text = game.chat_categories[int(category)] or g.text(category) or
        tostring(category)
    return {
      message = g.text(try(function()
        return msg.Message
      end)) or "",
      sender = g.text(try(function()
        return msg.Sender
      end)) or "",
      uid = g.guid_text(try(function()
        return msg.SenderPlayerUId
      end)),
      category = category_text,
    }
  end

  -- Registers `callback` on the function `path` of the class `class_path`: "ok", "retry" while
  -- the class is not loaded, or "missing" when the class is there without the function.
  function g.register(path, class_path, callback)
    local ok, err = pcall(ue.RegisterHook, path, callback)
    if ok then
      return "ok"
    end
    local class = try(ue.StaticFindObject, class_path)
    if g.valid(class) then
      return "missing", err
    end
    return "retry", err
  end

  return g
end

return game
