-- Runs the deployed mod under the stub for the end-to-end test (tests/quento/quento_mod_e2e_test):
--
--   lua5.4 scenario.lua <Mods/Quento of the tree> <this folder> <deployed mod folder> <mode>
--
-- The mod is used as deployed (its config.lua as the installer rendered it) and writes into
-- whatever outbox that config names, where the server's consumer reads it.
--
-- mode "settings": prints the settings the mod read from config.lua, as JSON.
-- mode "session": one session of play (see below); prints the number of events written.
local source_dir, test_dir, deployed, mode = arg[1], arg[2], arg[3], arg[4]
package.path = test_dir .. "/?.lua;" .. package.path
local stub = require("stub")
stub.source_dir = source_dir
local json = dofile(deployed .. "/Scripts/json.lua")

local w = stub.world({ deployed = deployed })
local handle = w:load()

if mode == "settings" then
  local s = handle.settings
  io.write(json.encode({ server_instance_id = s.server_instance_id, output_root = s.output_root,
    root = handle.root, logs = w.logs }))
  return
end
assert(mode == "session", "unknown mode " .. tostring(mode))

-- Ann, a stable player, is in the game when the mod loads.
local ann = w:add_player({ name = "Ann", uid = "28F2DED7000000000000000000000000", id = 12 })
w:run_for(4500) -- baseline pass at 3 s, her join at 4.5 s
w:chat(ann, "Ann", "!give Ann 5", 1)
w:chat(ann, "Ann", 'ctl\1\31 "q" \\ bad\255 \226\128\168 end', 2)
w:die(ann, 1)
w:fire(stub.possession_hook, w:character(ann))
ann.dead = false
w:run_for(4000) -- respawn confirmed
-- Bob joins through his character; the game has not given him his player id yet.
local bob = w:add_player({ name = "Bob", id = 13 })
w:fire(stub.possession_hook, w:character(bob))
w:run_for(1500)
-- Ann leaves; Bob keeps chatting until the files waiting reach the threshold (250).
w:remove_player(ann)
w:run_for(21000)
for i = 1, 245 do
  w:chat({ A = 0, B = 0, C = 0, D = 0 }, "Bob", "msg " .. i, 3)
end
w:tick()
io.write(tostring(handle.session.next_sequence - 1))
