-- Module calls made by __gc finalizers. Lua runs a finalizer wherever it
-- may collect garbage, which includes the allocations inside module
-- functions; a finalizer that closes the connection or finalizes or steps
-- the statement that the interrupted call is working on must not leave it
-- holding SQLite pointers that went away. Each case arms a finalizer that
-- runs at the first collection point of the call and logs what it did.
local harness = require "misuse.harness"
local argerror = harness.argerror

local CLOSED = argerror(1, "connection is closed")

local PROLOGUE = [[
LOG = {}
function log(...) LOG[#LOG + 1] = show(...) end
function logged(result)
  local line = result .. " | " .. table.concat(LOG, " ")
  LOG = {}
  return line
end
]]

local cases, add = harness.cases()

-- Installing a callback allocates (the anchor, the callback table) before
-- handing the connection to SQLite. Regression: a finalizer closing the
-- connection there made the installer pass SQLite a null connection
-- (a crash in sqlite3_trace and the other registrations).
for _, install in ipairs {
  { "trace", "db, print" }, { "commit_hook", "db, print" }, { "progress_handler", "db, 1, print" },
  { "busy_handler", "db, print" }, { "set_authorizer", "db, print" }, { "collation_needed", "db, print" },
  { "create_function", "db, 'f', 0, print" }, { "create_collation", "db, 'c', print" },
} do
  add(install[1] .. " on a connection a finalizer closes", string.format([[
    local keys = registry_keys()
    local _, db = sql.open(":memory:")
    arm(function() log("close", sql.close(db)) end)
    local got = try(sql.%s, %s)
    return logged(got .. ", registry keys left " .. (registry_keys() - keys))]], install[1], install[2]),
    CLOSED .. ', registry keys left 0 | "close", 0')
end

-- prepare allocates the statement block, exec may turn a number into its
-- text: the connection is checked again after both.
add("prepare on a connection a finalizer closes", [[
  local _, db = sql.open(":memory:")
  arm(function() log("close", sql.close(db)) end)
  return logged(try(sql.prepare, db, "SELECT 1"))]], CLOSED .. ' | "close", 0')
add("exec of a number on a connection a finalizer closes", [[
  local _, db = sql.open(":memory:")
  arm(function() log("close", sql.close(db)) end)
  return logged(try(sql.exec, db, 12345))]], CLOSED .. ' | "close", 0')

-- Regression: bind_text and bind_blob took the statement before turning a
-- number argument into text, and bound into the statement a finalizer had
-- finalized meanwhile.
for _, bind in ipairs { "bind_text", "bind_blob" } do
  add(bind .. " of a number into a statement a finalizer finalizes", string.format([[
    local stmt = prep(open(), "SELECT ?")
    arm(function() log("finalize", sql.finalize(stmt)) end)
    return logged(try(sql.%s, stmt, 1, 12))]], bind), 'ok: 21 | "finalize", 0')
end

-- Reads hand Lua bytes that SQLite owns. Regression: they were pushed
-- with lua_pushlstring, which may run a finalizer before it copies, and a
-- finalizer that finalized, stepped or reset the statement (or closed the
-- connection, for errmsg) freed the bytes first (a use after free). Now a
-- short value is copied out before Lua runs; a long one is looked up again
-- after its buffer was made, and reads as what the finalizer left.
for _, read in ipairs {
  { "column_text of a short text", "SELECT 'hello'", "sql.column_text, stmt, 0", 'ok: "hello"' },
  { "column_blob of a short blob", "SELECT x'00ff'", "sql.column_blob, stmt, 0", 'ok: "\\0\\255"' },
  { "column of a short text", "SELECT 'hello'", "sql.column, stmt, 0", 'ok: "hello"' },
  { "column_text of a long text", "SELECT ?", "sql.column_text, stmt, 0", 'ok: ""' },
  { "column of a long blob", "SELECT CAST(? AS BLOB)", "sql.column, stmt, 0", 'ok: ""' },
  { "column_name", "SELECT 1 AS c", "sql.column_name, stmt, 0", 'ok: "c"' },
  { "column_decltype", "SELECT x FROM t", "sql.column_decltype, stmt, 0", 'ok: "TEXT"' },
  { "bind_parameter_name", "SELECT :p", "sql.bind_parameter_name, stmt, 1", 'ok: ":p"' },
  { "bind_parameter_name_x", "SELECT :p", "sql.bind_parameter_name_x, stmt, 1", 'ok: "p"' },
  { "drow", "SELECT 'a', 'b'", "sql.drow, stmt", 'ok: "a", nil' },
  { "irow", "SELECT 'a', 'b'", "sql.irow, stmt", "ok: {}" },
  { "arow", "SELECT 'a', 'b'", "sql.arow, stmt", "ok: {}" },
} do
  add(read[1] .. " of a statement a finalizer finalizes", string.format([[
    local db = open()
    run(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('v')")
    local stmt = prep(db, %q)
    sql.bind_text(stmt, 1, ('A'):rep(2000))
    sql.step(stmt)
    arm(function() log("finalize", sql.finalize(stmt)) end)
    return logged(try(%s))]], read[2], read[3]), read[4] .. ' | "finalize", 0')
end
add("column_text of a long text whose statement a finalizer steps", [[
  local stmt = prep(open(), "SELECT ?1 UNION ALL SELECT ?2")
  sql.bind_text(stmt, 1, ("A"):rep(2000))
  sql.bind_text(stmt, 2, ("B"):rep(2000))
  sql.step(stmt)
  arm(function() log("step", sql.step(stmt)) end)
  return logged(try(sql.column_text, stmt, 0))]], 'ok: "BBBBBBBBBBBBBBBB"..(2000 bytes) | "step", 100')
add("column_text of a long text whose statement a finalizer steps to a longer one", [[
  local stmt = prep(open(), "SELECT ?1 UNION ALL SELECT ?2")
  sql.bind_text(stmt, 1, ("A"):rep(2000))
  sql.bind_text(stmt, 2, ("B"):rep(4000))
  sql.step(stmt)
  arm(function() log("step", sql.step(stmt)) end)
  return logged(try(sql.column_text, stmt, 0))]], 'ok: "BBBBBBBBBBBBBBBB"..(4000 bytes) | "step", 100')
add("drow of a statement a finalizer resets", [[
  local stmt = prep(open(), "SELECT 'a', 'b'")
  sql.step(stmt)
  arm(function() log("reset", sql.reset(stmt)) end)
  return logged(try(sql.drow, stmt))]], 'ok: "a", nil | "reset", 0')

for _, message in ipairs {
  { "a short", "bogus", 'ok: "near \\34bogus\\34: syntax error"' },
  { "a long", "bogus" .. ("_"):rep(2000), 'ok: ""' },
} do
  add("errmsg of " .. message[1] .. " message on a connection a finalizer closes", string.format([[
    local _, db = sql.open(":memory:")
    sql.exec(db, %q)
    arm(function() log("close", sql.close(db)) end)
    return logged(try(sql.errmsg, db))]], message[2]), message[3] .. ' | "close", 0')
end
add("errmsg of a long message that a finalizer replaces", [[
  local db = open()
  sql.exec(db, "bogus" .. ("_"):rep(2000))
  arm(function() log("exec", sql.exec(db, "wrong")) end)
  return logged(try(sql.errmsg, db))]], 'ok: "near \\34wrong\\34: syntax error" | "exec", 1')

-- Argument values belong to the running call, which a finalizer cannot end.
add("value_text while a finalizer tries to finalize the running statement", [[
  local db, stmt, got = open()
  sql.create_function(db, "f", 1, function(ctx, n, args)
    arm(function() log("finalize", sql.finalize(stmt)) end)
    got = try(sql.value_text, args, 0)
    sql.result_null(ctx)
  end)
  stmt = prep(db, "SELECT f('argument')")
  local rc = sql.step(stmt)
  return logged(got .. " " .. show(rc))]], 'ok: "argument" 100 | "finalize", 21')

-- An error a finalizer raises comes out of the interrupted call as Lua's
-- own would, and leaves the statement usable.
add("a finalizer that raises inside column_text", [[
  local stmt = prep(open(), "SELECT 'v' UNION ALL SELECT 'w'")
  sql.step(stmt)
  local ok, own = pcall(function()
    arm(function() error("gc failed", 0) end)
    return ("x"):rep(10) .. "y"
  end)
  arm(function() error("gc failed", 0) end)
  local got = try(sql.column_text, stmt, 0)
  return show(not ok, got == "error: " .. own) .. " " .. show(sql.column_text(stmt, 0), sql.step(stmt), sql.column(stmt, 0))]],
  'true, true "v", 100, "w"')

-- Regression: registering a name created its anchor (or the name table)
-- and stored it over the one a finalizer had registered meanwhile; SQLite
-- kept calling the finalizer's registration (another argument count) with
-- the lost anchor, which the collector then freed (a use after free).
add("create_function of a name a finalizer registers meanwhile", [[
  local db = open()
  local two = function(ctx) sql.result(ctx, "two") end
  arm(function() log("inner", sql.create_function(db, "f", 1, function(ctx) sql.result(ctx, "one") end)) end)
  local got = try(sql.create_function, db, "f", 2, two)
  collectgarbage() collectgarbage()
  return logged(got .. " " .. show(value_of(db, "SELECT f(1)"), value_of(db, "SELECT f(1, 2)")))]],
  'ok: 0 "two", "two" | "inner", 0')

harness.describe("module calls from finalizers", cases, PROLOGUE)
