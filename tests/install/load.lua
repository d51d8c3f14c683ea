-- lua load.lua <module directory> <Lua directory>
-- Loads the module with require through package.cpath and the object layer
-- through package.path, checks that the files the searchers pick lie in
-- those directories (an installed copy elsewhere on the system must not
-- stand in for them), and runs a query with each.
local cdir = assert(arg[1], "usage: load.lua <module directory> <Lua directory>")
local ldir = assert(arg[2], "usage: load.lua <module directory> <Lua directory>")

-- The first file along a search path for a module name.
local function search(path, name)
  for template in path:gmatch("[^;]+") do
    local file = template:gsub("%?", (name:gsub("%.", "/")))
    local f = io.open(file)
    if f then
      f:close()
      return file
    end
  end
end

local function check(path, name, dir)
  local found = search(path, name)
  assert(found, name .. " is not on the search path " .. path)
  assert(found:sub(1, #dir + 1) == dir .. "/", name .. " on the search path is " .. found .. ", not the one in " .. dir)
  return found
end

local so = check(package.cpath, "rooksqlite3", cdir)
local ext_so = check(package.cpath, "rooksqlite3.ext", cdir)
local lua = check(package.path, "rooksqlite3.db", ldir)
for _, part in ipairs { "rooksqlite3.db_base", "rooksqlite3.db_statements", "rooksqlite3.db_callbacks",
  "rooksqlite3.db_connection", "rooksqlite3.db_backup", "rooksqlite3.db_blob", "rooksqlite3.db_sandbox",
  "rooksqlite3.db_migrate" } do
  check(package.path, part, ldir)
end

local sql = require "rooksqlite3"
local rc, db = sql.open(":memory:")
assert(rc == 0)
local _, stmt = sql.prepare(db, "SELECT 6 * 7")
assert(sql.step(stmt) == 100 and sql.column(stmt, 0) == 42)
sql.finalize(stmt)
assert(sql.close(db) == 0)

local ext = require "rooksqlite3.ext"
rc, db = ext.open_v2(":memory:", ext.open_flags.OPEN_READWRITE)
assert(rc == 0 and ext.db_readonly(db) == 0)
assert(sql.close(db) == 0)

local layer = require "rooksqlite3.db"
local conn = assert(layer.open(":memory:"))
assert(conn:first_value("SELECT ? * 7", 6) == 42)
-- The layer's companion methods, from the installed files.
assert(conn:migrate { "CREATE TABLE t(x)", "INSERT INTO t VALUES (zeroblob(2))" } == 2)
local copy = assert(layer.deserialize(assert(conn:serialize())))
local blob = assert(copy:open_blob("t", "x", 1))
assert(blob:size() == 2 and blob:close())
assert(conn:backup(copy) and copy:close())
local box = assert(layer.open(":memory:"):sandbox())
assert(box:first_value("SELECT 6 * 7") == 42 and box:close())
assert(conn:close())
print(("%s loaded %s, %s and %s"):format(jit and jit.version or _VERSION, so, ext_so, lua))
