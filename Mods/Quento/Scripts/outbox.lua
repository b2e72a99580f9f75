-- The outbox: one file per event in the "pending" folder of the outbox root, where the server
-- picks them up in byte order of their names.
--
-- A file is written as "<name>.tmp", closed, then renamed to "<name>.json": the server reads
-- every ".json" file it lists at once and sets a half-written one aside for good. The mod
-- creates no folder (the server does): while "pending" cannot be written, events wait in a queue
-- of at most `max_queue`, the oldest dropped first, and each flush tries again, in order.
--
-- The outbox also counts its own files still in "pending" (the server moves each one away once
-- read), for the back-pressure event.

local outbox = {}
outbox.__index = outbox

-- `o`: root, sep (path separator), open (io.open), rename (os.rename), remove (os.remove),
-- log(text), max_queue.
function outbox.new(o)
  local self = setmetatable({}, outbox)
  self.root = o.root
  self.pending = o.root .. o.sep .. "pending"
  self.sep = o.sep
  self.open = o.open
  self.rename = o.rename
  self.remove = o.remove
  self.log = o.log
  self.max_queue = o.max_queue or 1000
  self.queue = {} -- {name, text}, oldest first, from queue_head
  self.queue_head = 1
  self.queue_tail = 0
  self.own = {} -- names written and maybe still in "pending", oldest first, from own_head
  self.own_head = 1
  self.own_tail = 0
  self.dropped = 0 -- events dropped from a full queue since "pending" could last be written
  self.blocked = false
  return self
end

function outbox:queued()
  return self.queue_tail - self.queue_head + 1
end

-- Writes one file; true, or nil and the reason.
function outbox:write_file(name, text)
  local tmp = self.pending .. self.sep .. name .. ".tmp"
  local final = self.pending .. self.sep .. name .. ".json"
  local f, err = self.open(tmp, "wb")
  if not f then
    return nil, err
  end
  local ok, werr = f:write(text)
  local closed, cerr = f:close()
  if not ok or not closed then
    self.remove(tmp)
    return nil, werr or cerr
  end
  local renamed, rerr = self.rename(tmp, final)
  if not renamed then
    self.remove(tmp)
    return nil, rerr
  end
  return true
end

-- Queues one event file and writes what the queue holds.
function outbox:submit(name, text)
  self.queue_tail = self.queue_tail + 1
  self.queue[self.queue_tail] = { name, text }
  while self:queued() > self.max_queue do
    self.queue[self.queue_head] = nil
    self.queue_head = self.queue_head + 1
    if self.dropped == 0 then
      self.log(string.format("%d events wait for %s: dropping the oldest from now on",
        self.max_queue, self.pending))
    end
    self.dropped = self.dropped + 1
  end
  return self:flush()
end

-- Writes the queued files in order until one fails; true when the queue is empty.
function outbox:flush()
  local written = 0
  while self.queue_head <= self.queue_tail do
    local item = self.queue[self.queue_head]
    local ok, err = self:write_file(item[1], item[2])
    if not ok then
      if not self.blocked then
        self.blocked = true
        self.log(string.format("cannot write to %s (%s); events wait in memory until it can",
          self.pending, tostring(err)))
      end
      return false
    end
    self.queue[self.queue_head] = nil
    self.queue_head = self.queue_head + 1
    self.own_tail = self.own_tail + 1
    self.own[self.own_tail] = item[1] .. ".json"
    written = written + 1
  end
  if self.blocked then
    self.blocked = false
    self.log(string.format("%s is writable again; wrote %d waiting events, dropped %d", self.pending,
      written, self.dropped))
    self.dropped = 0
  end
  return true
end

function outbox:exists(name)
  local f = self.open(self.pending .. self.sep .. name, "rb")
  if f then
    f:close()
    return true
  end
  return false
end

-- How many of the mod's own files are still in "pending", counted exactly up to `limit`.
-- The server takes files in name order, so the ones gone are mostly the oldest: they are
-- forgotten from the front; only when what is left could reach `limit` is every one looked at.
function outbox:pending_count(limit)
  while self.own_head <= self.own_tail and not self:exists(self.own[self.own_head]) do
    self.own[self.own_head] = nil
    self.own_head = self.own_head + 1
  end
  local left = self.own_tail - self.own_head + 1
  if left < limit then
    return left
  end
  local kept = {}
  for i = self.own_head, self.own_tail do
    local name = self.own[i]
    self.own[i] = nil
    if i == self.own_head or self:exists(name) then
      kept[#kept + 1] = name
    end
  end
  self.own = kept
  self.own_head = 1
  self.own_tail = #kept
  return #kept
end

return outbox
