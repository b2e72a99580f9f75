-- Event envelopes, schema 1, as the server's outbox reader takes them: a fresh UUID v4 per
-- event, a producer session per load of the mod with sequences from 1, the time in UTC, the
-- configured server instance id and, for player events, the player block.

local envelope = {}

envelope.schema_version = 1
envelope.source = "palworld.ue4ss.lua"

-- A random UUID v4 ("6f1c2a9e-3b7d-4e51-9a2c-0d8e4f7b1c23") from `random(lo, hi)`.
function envelope.uuid4(random)
  local w = {}
  for i = 1, 8 do
    w[i] = random(0, 0xFFFF)
  end
  w[4] = (w[4] & 0x0FFF) | 0x4000 -- version 4
  w[5] = (w[5] & 0x3FFF) | 0x8000 -- variant 10
  return string.format("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", table.unpack(w))
end

-- A producer session: its id ("ps-20260620T173500123Z-4c1e9a0b"), the part that starts its
-- file names ("20260620T173500123Z-4c1e9a0b") and the next sequence.
function envelope.new_session(stamp, random)
  local tag = string.format("%s-%04x%04x", stamp, random(0, 0xFFFF), random(0, 0xFFFF))
  return { id = "ps-" .. tag, tag = tag, next_sequence = 1 }
end

-- The file name of an event without its extension: the session's start and random part, the
-- sequence in 20 digits, the type. Byte order of these names is the order of emission, also
-- across sessions, since a later session starts later; the random part keeps two sessions
-- started within the same millisecond from ever writing the same name.
function envelope.file_name(session, sequence, event_type)
  return string.format("%s-%020d-%s", session.tag, sequence, event_type)
end

-- The 32 upper-case hex digits of a player id given as its four 32-bit parts, the form of the
-- game's HTTP API "playerId"; nil for the all-zero id (not assigned yet).
function envelope.player_uid(a, b, c, d)
  if a == 0 and b == 0 and c == 0 and d == 0 then
    return nil
  end
  return string.format("%08X%08X%08X%08X", a & 0xFFFFFFFF, b & 0xFFFFFFFF, c & 0xFFFFFFFF,
    d & 0xFFFFFFFF)
end

-- What names a player in keys: the player id, else the runtime id, else the name.
function envelope.subject(p)
  if p.uid ~= nil then
    return p.uid
  end
  if p.runtime_id ~= nil then
    return string.format("runtime-%d", p.runtime_id)
  end
  return "name-" .. (p.name or "")
end

-- The player block: "stable" only when the game's player id is known.
local function player_block(p)
  local block = {}
  if p.name ~= nil and p.name ~= "" then
    block.name = p.name
  end
  if p.uid ~= nil then
    block.playerUid = p.uid
  end
  if p.runtime_id ~= nil then
    block.runtimeId = string.format("%d", p.runtime_id)
  end
  block.identityConfidence = p.uid ~= nil and "stable" or "provisional"
  return block
end

-- The envelope of one event. `e` holds: type, observed_via, confidence, payload (a table), and
-- for player events `player` ({name, uid, runtime_id}). Takes the session's next sequence.
function envelope.build(session, e, now_text, instance_id, random)
  local sequence = session.next_sequence
  session.next_sequence = sequence + 1
  local subject = session.id
  if e.player ~= nil then
    subject = envelope.subject(e.player)
  end
  local env = {
    schemaVersion = envelope.schema_version,
    eventId = envelope.uuid4(random),
    sequence = sequence,
    producerSessionId = session.id,
    observedVia = e.observed_via,
    observationConfidence = e.confidence,
    dedupeKey = string.format("%s:%s:%d", e.type, subject, sequence),
    eventType = e.type,
    eventTimeUtc = now_text,
    source = envelope.source,
    payload = e.payload or {},
  }
  if instance_id ~= nil and instance_id ~= "" then
    env.server = { instanceId = instance_id }
  end
  if e.player ~= nil then
    env.player = player_block(e.player)
  end
  return env, sequence
end

return envelope
