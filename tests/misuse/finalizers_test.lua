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
-- own would (5.2 and 5.3 wrap it; 5.4 makes it a warning, and the call
-- goes on), and leaves the statement usable.
add("a finalizer that raises inside column_text", [[
  local stmt = prep(open(), "SELECT 'v' UNION ALL SELECT 'w'")
  sql.step(stmt)
  arm(function() error("gc failed", 0) end)
  local got = try(sql.column_text, stmt, 0)
  return got .. " " .. show(sql.column_text(stmt, 0), sql.step(stmt), sql.column(stmt, 0))]],
  (({ ["Lua 5.2"] = "error: error in __gc metamethod (gc failed)",
      ["Lua 5.3"] = "error: error in __gc metamethod (gc failed)", ["Lua 5.4"] = 'ok: "v"' })[_VERSION]
    or "error: gc failed") .. ' "v", 100, "w"')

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

-- Finalizers at the n-th allocation inside a module call (found while
-- fuzzing, with the probe scripts written to give the fuzzer its finalizer
-- inputs).
-- Most of them need a finalizer to run at one particular allocation inside
-- a module call: a __gc metamethod (pure Lua gets one through newproxy)
-- runs when the collector reaches its garbage, at any allocation, and may
-- do anything there, raise included. HAUNTING sets the collector to run a
-- whole cycle at every allocation and keeps a finalizer pending at every
-- cycle, so that a case can act at the n-th allocation of the function
-- under test.
local HAUNTING = [[
target, seen = nil, 0
-- Before each case: the collector at its most eager.
function haunting()
  target, seen = nil, 0
  gc_eager()
  collectgarbage("collect")
end
-- Each time the collector runs inside `target` (in its own frame, or in
-- the protected frame it called) the finalizer counts that in `seen` and
-- calls act(seen).
function haunt(act)
  finalizer(function()
    if not target then return end
    haunt(act)
    local f2, f3 = debug.getinfo(2, "f"), debug.getinfo(3, "f")
    if (f2 and f2.func == target) or (f3 and f3.func == target) then
      seen = seen + 1
      act(seen)
    end
    gc_owe()
  end)
end
-- pcall(target, ...) with `seen` counted from 0. An error raised by a
-- finalizer leaves Lua 5.1's collector slowed down; a full collection puts
-- it back to its most eager.
function attempt(...)
  seen = 0
  collectgarbage("collect")
  return pcall(target, ...)
end
]]

local haunted, haunt_case = harness.cases()
-- The statement was compiled, then the error unwound before prepare
-- returned it: nobody could finalize it, and close answered BUSY forever.
haunt_case("a finalizer raising while prepare pushes the SQL tail no longer leaks the new statement", [[
  haunting()
  local _, db = sql.open(":memory:")
  target = sql.prepare
  -- The first allocation is the statement block, the second the tail.
  haunt(function(n) if n == 2 then error("from __gc") end end)
  local raised = 0
  for _ = 1, 20 do
    local ok, _, stmt = attempt(db, "SELECT 1; SELECT 2")
    if ok then sql.finalize(stmt) else raised = raised + 1 end
  end
  target = nil
  -- Lua 5.4 turns a finalizer's error into a warning: nothing raises there.
  if LUA54 then
    assert(raised == 0, "a finalizer's error raised under Lua 5.4")
  else
    assert(raised > 0, "the finalizer never raised inside prepare")
  end
  assert(sql.close(db) == 0, "a statement was left behind")
  return "ok"]], "ok")

-- errmsg pushed SQLite's message pointer; a finalizer run by that push
-- could use the connection (which replaces and frees the message) or
-- close it, and the push read freed memory.
haunt_case("a finalizer that changes or frees the error message does not break errmsg", [[
  haunting()
  local _, db = sql.open(":memory:")
  target = sql.errmsg
  local step = 0
  haunt(function()
    step = step + 1
    sql.exec(db, "SELEC " .. string.rep("x", step % 2 == 0 and 10 or 400))
  end)
  for _, length in ipairs { 10, 400 } do
    for _ = 1, 5 do
      sql.exec(db, "SELEC " .. string.rep("y", length))
      local ok, message = attempt(db)
      assert(ok and message:match("syntax error"), tostring(message))
    end
  end
  assert(seen > 0, "no finalizer ran inside errmsg")
  target = sql.errmsg
  haunt(function() sql.close(db) end)
  local ok, message = attempt(db)
  target = nil
  assert(ok or message:match("connection is closed"), message)
  sql.close(db)
  return "ok"]], "ok")

-- create_function's new anchor replaced the one the finalizer had just
-- made and given to SQLite, which then called through freed memory.
haunt_case("a finalizer that registers the same SQL function meanwhile keeps its anchor alive", [[
  haunting()
  for nth = 1, 3 do
    local _, db = sql.open(":memory:")
    target = sql.create_function
    haunt(function(n)
      if n == nth then sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, "inner") end) end
    end)
    assert(attempt(db, "f", 1, function(ctx) sql.result(ctx, "outer") end))
    target = nil
    collectgarbage("collect")
    collectgarbage("collect")
    for _, text in ipairs { "SELECT f()", "SELECT f(1)" } do
      local _, stmt = sql.prepare(db, text)
      sql.step(stmt)
      sql.finalize(stmt)
    end
    assert(sql.close(db) == 0)
  end
  return "ok"]], "ok")

-- busy_timeout dropped the anchor busy_handler was about to give SQLite;
-- the collector freed it and the next busy wait called through it.
haunt_case("a finalizer running busy_timeout inside busy_handler leaves SQLite a live anchor", [[
  haunting()
  os.remove("busy.db")
  local _, holder = sql.open("busy.db")
  assert(sql.exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)") == 0)
  local waits = 0
  for nth = 1, 3 do
    local _, db = sql.open("busy.db")
    target = sql.busy_handler
    haunt(function(n) if n == nth then sql.busy_timeout(db, 1) end end)
    assert(attempt(db, function() waits = waits + 1 return false end))
    target = nil
    collectgarbage("collect")
    collectgarbage("collect")
    assert(sql.exec(db, "SELECT * FROM t") == codes.BUSY)
    assert(sql.close(db) == 0)
  end
  assert(waits == 3, waits)
  sql.exec(holder, "COMMIT")
  assert(sql.close(holder) == 0)
  os.remove("busy.db")
  return "ok"]], "ok")
haunt_case("a finalizer that finalizes the statement while bind_text turns a number into text", [[
  haunting()
  local _, db = sql.open(":memory:")
  for _, binder in ipairs { "bind_text", "bind_blob" } do
    for nth = 1, 2 do
      local _, stmt = sql.prepare(db, "SELECT ?")
      target = sql[binder]
      haunt(function(n) if n == nth then sql.finalize(stmt) end end)
      local ok, rc = attempt(stmt, 1, 12345)
      target = nil
      assert(ok and (rc == 0 or rc == codes.MISUSE), tostring(rc))
      sql.finalize(stmt)
    end
  end
  assert(seen > 0)
  assert(sql.close(db) == 0)
  return "ok"]], "ok")

-- These functions allocate (anchors, the callback table, a number turned
-- into a string) between checking the connection and calling SQLite; a
-- finalizer that closed the connection there made the SQLite call get a
-- null connection, a crash for the installers (found with
-- create_function), and left registry entries behind for a closed
-- connection. Such a call now raises "connection is closed" and leaves
-- nothing behind.
local closing = {
  { "create_function", "db, 5, 1, function() end" }, { "create_collation", "db, 5, function() end" },
  { "collation_needed", "db, function() end" }, { "trace", "db, function() end" },
  { "commit_hook", "db, function() end" }, { "progress_handler", "db, 1, function() end" },
  { "busy_handler", "db, function() end" }, { "set_authorizer", "db, function() end" },
  { "exec", "db, 12345" }, { "prepare", "db, 12345" },
}
for _, case in ipairs(closing) do
  haunt_case("a finalizer that closes the connection inside " .. case[1] .. " makes it raise, not crash",
    "haunting() " .. string.format([[
  local function keys()
    local n = 0
    for k in pairs(debug.getregistry()) do if type(k) == "userdata" then n = n + 1 end end
    return n
  end
  local before, closed = keys(), 0
  for nth = 1, 4 do
    local _, db = sql.open(":memory:")
    target = sql.%s
    haunt(function(n) if n == nth then sql.close(db) end end)
    local ok, err = attempt(%s)
    target = nil
    if ok then
      assert(sql.close(db) == 0)
    else
      assert(err:match("connection is closed"), err)
      closed = closed + 1
    end
  end
  assert(closed > 0, "no finalizer closed the connection inside the call")
  assert(keys() == before, "registry entries were left behind")
  return "ok"]], case[1], case[2]), "ok")
end

-- Reads that push strings or tables held SQLite's pointers into the row
-- (or the statement's names) across the allocation that pushes them; a
-- finalizer that finalized, reset or stepped the statement there freed
-- what they point to, and the push read freed memory (found with
-- column_text). The sanitizer builds see a use after free.
local readers = {
  { "column_text", 0 }, { "column_blob", 1 }, { "column", 0 }, { "drow" }, { "irow" }, { "arow" },
  { "column_name", 2 }, { "column_decltype", 0 }, { "bind_parameter_name", 1 }, { "bind_parameter_name_x", 1 },
}
for _, reader in ipairs(readers) do
  haunt_case("a finalizer may finalize, reset or step the statement that " .. reader[1] .. " is reading",
    "haunting() " .. string.format([[
  local reader, index = %q, %s
  local _, db = sql.open(":memory:")
  sql.exec(db, "CREATE TABLE t(a TEXT_DECLARED, b BLOB); INSERT INTO t VALUES (hex(randomblob(64)), x'0102')")
  for _, action in ipairs { "finalize", "reset", "step" } do
    local _, stmt = sql.prepare(db, "SELECT a, b, a || :p_param AS c_alias FROM t")
    assert(sql.step(stmt) == 100)
    local answers = {}
    target = sql[reader]
    haunt(function() answers[#answers + 1] = sql[action](stmt) end)
    for _ = 1, 3 do assert(attempt(stmt, index)) end
    target = nil
    assert(#answers > 0, "no finalizer ran inside " .. reader)
    assert(sql.finalize(stmt) == 0)
  end
  assert(sql.close(db) == 0)
  return "ok"]], reader[1], tostring(reader[2])), "ok")
end

harness.describe("finalizers at the n-th allocation inside a module call", haunted, HAUNTING)
