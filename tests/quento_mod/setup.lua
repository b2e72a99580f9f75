-- Shared start of every Lua test file: `lua5.4 <file> <Mods/Quento of the tree> <this folder>`.
local source_dir, test_dir = arg[1], arg[2]
assert(source_dir and test_dir, "usage: lua5.4 <test file> <Mods/Quento folder> <test folder>")
package.path = test_dir .. "/?.lua;" .. package.path
local testing = require("testing")
local stub = require("stub")
stub.source_dir = source_dir
testing.after_each[#testing.after_each + 1] = stub.cleanup
return testing, stub
