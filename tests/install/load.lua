-- lua load.lua <directory>
-- Loads the module with require through package.cpath, checks that the file
-- the C searcher picks lies in <directory> (an installed copy elsewhere on
-- the system must not stand in for it), and runs a query with it.
local expected = assert(arg[1], "usage: load.lua <directory>")

local found
for template in package.cpath:gmatch("[^;]+") do
  local path = template:gsub("%?", "rooksqlite3")
  local f = io.open(path)
  if f then
    f:close()
    found = path
    break
  end
end
assert(found, "rooksqlite3 is not on package.cpath: " .. package.cpath)
assert(found:sub(1, #expected + 1) == expected .. "/",
  "the module on package.cpath is " .. found .. ", not the one in " .. expected)

local sql = require "rooksqlite3"
local rc, db = sql.open(":memory:")
assert(rc == 0)
local _, stmt = sql.prepare(db, "SELECT 6 * 7")
assert(sql.step(stmt) == 100 and sql.column(stmt, 0) == 42)
sql.finalize(stmt)
assert(sql.close(db) == 0)
print(("%s loaded %s"):format(jit and jit.version or _VERSION, found))
