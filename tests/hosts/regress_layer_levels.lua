-- Regression, under sticky failures.
--  * A transaction() level inside the program's own transaction whose
--    function raised could fail to roll its savepoint back (SQLite out of
--    memory, or from Lua 5.2 on a call without memory for its record) and
--    owed nothing: the savepoint stayed in the program's transaction, whose
--    COMMIT then wrote what the level had undone.
--  * An SQL function without arguments (an aggregate's final call too)
--    counted itself as running before a pcall that could not start for
--    lack of memory (Lua 5.4): the count stayed up, and the connection
--    refused to close.
-- The harness checks each connection with memory back (no transaction,
-- in SQLite or the layer's record, no callback counted, it closes); the
-- program's transaction commits first, through the layer, and the check
-- set here reads the file.
local H = ...
local check = H.check

local db = require "rooksqlite3.db"

-- The connection whose own transaction is open, for the wind-up.
local OWN = false

H.set_wind_up(function()
  if OWN then
    OWN:exec("COMMIT")
    OWN = false
  end
end)

H.set_final_check(function()
  local sql = require "rooksqlite3"
  local rc, h = sql.open(H.file)
  local stmt
  if rc == 0 then rc, stmt = sql.prepare(h, "SELECT count(*) FROM p WHERE v = 'undone'") end
  if rc == 0 and sql.step(stmt) == 100 and sql.column(stmt, 0) ~= 0 then rc = "undone" end
  if stmt then sql.finalize(stmt) end
  sql.close(h)
  if rc == "undone" then return "the program's commit wrote what a level of the layer's had undone" end
end)

local function setup()
  local conn = H.open_layer(db)
  check(conn:exec("PRAGMA synchronous = OFF; DROP TABLE IF EXISTS p; CREATE TABLE p(k INTEGER PRIMARY KEY, v);"
    .. " INSERT INTO p(v) VALUES (1), (2), (3), (4)"))
  return conn
end

local function done(conn)
  H.forget_layer(conn)
  check(conn:close() == true, "close")
end

H.run_parts({
  {"a level inside the program's transaction", function()
    local conn = setup()
    check(conn:exec("BEGIN"))
    OWN = conn
    check(conn:run("INSERT INTO p(v) VALUES ('own')"))
    check(not pcall(conn.transaction, conn, function()
      assert(conn:run("INSERT INTO p(v) VALUES ('undone')"))
      error("undo")
    end), "the level raised")
    check(conn:exec("COMMIT"))
    OWN = false
    check(conn:first_value("SELECT count(*) FROM p WHERE v = 'undone'") == 0, "undone")
    done(conn)
  end},
  {"callbacks without arguments", function()
    local conn = setup()
    check(conn:create_function("one", 0, function() return 1 end))
    check(conn:create_aggregate("rows", 0, function(n) return (n or 0) + 1 end, function(n) return n end))
    check(conn:first_value("SELECT sum(one()) + rows() FROM p") == 8, "the functions ran")
    done(conn)
  end},
})
