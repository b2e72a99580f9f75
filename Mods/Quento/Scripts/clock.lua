-- Time for the mod: one reading in milliseconds since 1970 (UTC), used for the events' times and
-- for every window (enrichment, grace, de-duplication), and the two text forms the files need.
--
-- Lua has no wall clock finer than a second (os.time). The C runtime of the game's platform
-- makes os.clock() the wall time since the process started, in milliseconds, so the clock reads
-- os.time() once as an anchor and adds what os.clock() moved since. When the two part by more
-- than two seconds (the wall clock was set, or clock() overflowed after weeks of uptime) it
-- anchors again. A reading never goes below the one before, so no window runs backwards.

local clock = {}

-- A clock over the given functions: `time` as os.time (seconds) and `cpu` as os.clock.
function clock.system(time, cpu)
  local anchor_s, anchor_c
  local last = 0
  local self = {}

  function self.now_ms()
    local s = time()
    local c = cpu()
    local ms
    if type(c) ~= "number" or c < 0 then
      -- No usable os.clock(): whole seconds.
      anchor_s = nil
      ms = s * 1000
    else
      if anchor_s == nil then
        anchor_s, anchor_c = s, c
      end
      ms = anchor_s * 1000 + math.floor((c - anchor_c) * 1000 + 0.5)
      if math.abs(ms - s * 1000) > 2000 then
        anchor_s, anchor_c = s, c
        ms = s * 1000
      end
    end
    ms = math.tointeger(ms) or math.floor(ms)
    if ms < last then
      ms = last
    end
    last = ms
    return ms
  end

  return self
end

-- "2026-06-20T17:37:01.250Z"
function clock.utc_text(date, ms)
  return date("!%Y-%m-%dT%H:%M:%S", ms // 1000) .. string.format(".%03dZ", ms % 1000)
end

-- "20260620T173701250Z": fixed width, so such stamps sort as the instants they name.
function clock.stamp(date, ms)
  return date("!%Y%m%dT%H%M%S", ms // 1000) .. string.format("%03dZ", ms % 1000)
end

return clock
