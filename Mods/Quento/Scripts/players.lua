-- The players the mod tracks, and when their joins, leaves and respawns are reported.
--
-- A player is first seen in a pass over the game's player states or when a character of an
-- untracked player finishes initialising. The join is reported `enrich_ms` later, from the
-- player state read again then (the name and the player id are often not filled in at first
-- sight). A tracked player that no pass has seen for `grace_ms` has left. A dead player's new
-- character is confirmed alive `respawn_ms` after it initialised before the respawn is
-- reported. Players are matched by the game's player id, else (until it is known) by the
-- engine's runtime id, so a reconnect within the grace period is no leave and no new join.
--
-- Plain Lua: times come in as arguments, the game is read through `refresh(record)`, and the
-- reports go out through `report(kind, record, via)`.

local players = {}
players.__index = players

-- `o`: enrich_ms, grace_ms, respawn_ms, report(kind, record, via), refresh(record) -> info or nil,
-- is_dead(record) -> boolean or nil.
function players.new(o)
  local self = setmetatable({}, players)
  self.enrich_ms = o.enrich_ms
  self.grace_ms = o.grace_ms
  self.respawn_ms = o.respawn_ms
  self.report = o.report
  self.refresh = o.refresh
  self.is_dead = o.is_dead
  self.list = {} -- records in the order first seen
  self.by_uid = {}
  self.by_runtime = {}
  return self
end

function players:find(info)
  if info.uid ~= nil and self.by_uid[info.uid] ~= nil then
    return self.by_uid[info.uid]
  end
  if info.runtime_id ~= nil then
    return self.by_runtime[info.runtime_id]
  end
  return nil
end

function players:find_uid(uid)
  return self.by_uid[uid]
end

-- Takes what `info` knows into the record and its indexes.
function players:update(rec, info, now)
  if info.uid ~= nil and info.uid ~= rec.uid then
    if rec.uid ~= nil and self.by_uid[rec.uid] == rec then
      self.by_uid[rec.uid] = nil
    end
    rec.uid = info.uid
    self.by_uid[rec.uid] = rec
  end
  if info.runtime_id ~= nil and info.runtime_id ~= rec.runtime_id then
    if rec.runtime_id ~= nil and self.by_runtime[rec.runtime_id] == rec then
      self.by_runtime[rec.runtime_id] = nil
    end
    rec.runtime_id = info.runtime_id
    self.by_runtime[rec.runtime_id] = rec
  end
  if info.name ~= nil and info.name ~= "" then
    rec.name = info.name
  end
  if info.state ~= nil then
    rec.state = info.state
  end
  if now ~= nil then
    rec.last_seen = now
  end
end

-- The record of `info`, made when the player is new (`via` says how it was seen).
function players:sight(info, now, via)
  local rec = self:find(info)
  if rec == nil then
    rec = { first_seen = now, join_due = now + self.enrich_ms, via = via, joined = false }
    self.list[#self.list + 1] = rec
  end
  self:update(rec, info, now)
  return rec
end

function players:forget(rec)
  for i, r in ipairs(self.list) do
    if r == rec then
      table.remove(self.list, i)
      break
    end
  end
  if rec.uid ~= nil and self.by_uid[rec.uid] == rec then
    self.by_uid[rec.uid] = nil
  end
  if rec.runtime_id ~= nil and self.by_runtime[rec.runtime_id] == rec then
    self.by_runtime[rec.runtime_id] = nil
  end
end

-- One pass over the players in the game (`infos`): new ones are tracked, the ones absent for
-- the grace period have left.
function players:pass(infos, now, via)
  local seen = {}
  for _, info in ipairs(infos) do
    seen[self:sight(info, now, via)] = true
  end
  local gone = {}
  for _, rec in ipairs(self.list) do
    if not seen[rec] and now - rec.last_seen >= self.grace_ms then
      gone[#gone + 1] = rec
    end
  end
  for _, rec in ipairs(gone) do
    self:forget(rec)
    -- A player whose join was never reported leaves without a word.
    if rec.joined then
      self.report("leave", rec)
    end
  end
end

-- A character finished initialising: an untracked player has joined, a dead one may be back.
function players:character_ready(info, character, now)
  local rec = self:find(info)
  if rec == nil then
    self:sight(info, now, "possession_hook")
    return
  end
  self:update(rec, info, now)
  if rec.dead then
    rec.character = character
    rec.respawn_due = now + self.respawn_ms
  end
end

-- A death of a tracked player (nil when untracked): its next character may be a respawn.
function players:died(rec)
  if rec ~= nil then
    rec.dead = true
    rec.respawn_due = nil
  end
end

-- Reports the joins and respawns whose time has come.
function players:due(now)
  local snapshot = {}
  for i, rec in ipairs(self.list) do
    snapshot[i] = rec
  end
  for _, rec in ipairs(snapshot) do
    if not rec.joined and now >= rec.join_due then
      local info = self.refresh(rec)
      -- A player state gone before the join was due: the player left again at once.
      if info ~= nil then
        self:update(rec, info, nil)
        rec.joined = true
        self.report("join", rec, rec.via)
      end
    end
    if rec.respawn_due ~= nil and now >= rec.respawn_due then
      rec.respawn_due = nil
      local dead = self.is_dead(rec)
      if dead ~= true then
        rec.dead = false
        self.report("respawn", rec)
      end
    end
  end
end

return players
