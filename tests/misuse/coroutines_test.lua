-- Coroutines and callbacks. A callback runs with SQLite's frames below it
-- on the C stack, so it can never yield out of the module call that made
-- SQLite call it: on every version the yield is refused as an error inside
-- the callback, which the module handles as that kind of callback's error,
-- and the connection and its statements go on as before. Under Lua 5.4
-- a coroutine inside a module call cannot be closed either, closing a
-- suspended one runs its to-be-closed variables, and a to-be-closed
-- variable of a callback that closes the running statement or connection
-- is refused like any such call. Each cell ends with PRAGMA integrity_check.
local harness = require "misuse.harness"
local h = require "helper"

local PROLOGUE = [[
-- A file database of one table, with a second connection to it.
function fixture()
  local name = file_db()
  local db = open(name)
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)")
  return db, name
end

-- "<integrity>, <rows of t>, <still usable>" of a connection.
function sound(db)
  return show(value_of(db, "PRAGMA integrity_check"), value_of(db, "SELECT count(*) FROM t"),
    value_of(db, "SELECT 6 * 7"))
end

-- Runs f in a coroutine: "<what f returned> | <what resume gave back>".
function in_coroutine(f)
  local results
  local co = coroutine.create(function() results = show(f()) end)
  local resumed = { coroutine.resume(co) }
  return tostring(results) .. " | " .. show(unpack(resumed)) .. " " .. coroutine.status(co)
end

-- Whether an error message is Lua's refusal to yield out of a C call, as
-- each version words it.
function refused(err)
  return type(err) == "string" and err:find("yield across") ~= nil
end
]]

local cases, add = harness.cases()

-- Every kind of callback yields in the middle of the statement that makes
-- SQLite call it; SQLite gets the answer the module gives for that kind's
-- error. `make` installs it on db and returns what runs the statement (its
-- answer and the value of the row, if any).
local YIELDING = {
  { "a scalar function", [[
    sql.create_function(db, "cb", 0, function(ctx) coroutine.yield() sql.result(ctx, 1) end)
    return function()
      local stmt = prep(db, "SELECT cb()")
      return sql.step(stmt), sql.finalize(stmt), sql.errmsg(db):find("yield across") ~= nil
    end]], "1, 1, true" },
  { "an aggregate's step", [[
    sql.create_function(db, "cb", 1, nil, function() coroutine.yield() end, function(ctx) sql.result(ctx, 1) end)
    return function()
      local stmt = prep(db, "SELECT cb(x) FROM t")
      return sql.step(stmt), sql.finalize(stmt), sql.errmsg(db):find("yield across") ~= nil
    end]], "1, 1, true" },
  { "a collation", [[
    sql.create_collation(db, "cb", function(a, b) coroutine.yield() return a < b and -1 or 1 end)
    return function()
      local stmt = prep(db, "SELECT 'a' = 'b' COLLATE cb")
      return sql.step(stmt), sql.column(stmt, 0)
    end]], "100, 1" },
  { "collation_needed", [[
    sql.collation_needed(db, function() coroutine.yield() end)
    return function()
      local stmt, rc = prep(db, "SELECT 'a' = 'b' COLLATE missing")
      return rc, sql.errmsg(db)
    end]], '1, "no such collation sequence: missing"' },
  { "the authorizer", [[
    sql.set_authorizer(db, function() coroutine.yield() return 0 end)
    return function()
      local stmt, rc = prep(db, "SELECT x FROM t")
      return rc, sql.set_authorizer(db, nil)
    end]], "23, 0" },
  { "the progress handler", [[
    sql.progress_handler(db, 1, function() coroutine.yield() return 0 end)
    return function()
      local stmt = prep(db, "SELECT count(*) FROM t")
      return sql.step(stmt), sql.finalize(stmt), sql.progress_handler(db, 1, nil)
    end]], "1, 9, 9" },
  { "the commit hook", [[
    sql.commit_hook(db, function() coroutine.yield() return 0 end)
    return function() return sql.exec(db, "INSERT INTO t VALUES (4)"), sql.commit_hook(db, nil) end]], "19, 19" },
  { "the busy handler", [[
    local _, holder = sql.open(name)
    run(holder, "BEGIN EXCLUSIVE")
    sql.busy_handler(db, function() coroutine.yield() return 1 end)
    return function()
      local rc = sql.exec(db, "SELECT * FROM t")
      run(holder, "COMMIT")
      return rc, sql.close(holder)
    end]], "5, 0" },
  { "trace", [[
    sql.trace(db, function() coroutine.yield() end)
    return function()
      local stmt = prep(db, "SELECT 7")
      return sql.step(stmt), sql.column(stmt, 0)
    end]], "100, 7" },
  { "exec's row callback", [[
    return function() return sql.exec(db, "SELECT x FROM t", function() coroutine.yield() return 0 end) end]], "4" },
}
for _, case in ipairs(YIELDING) do
  add(case[1] .. " that yields inside a coroutine", [[
    local db, name = fixture()
    local go = (function() ]] .. case[2] .. [[ end)()
    return in_coroutine(go) .. " | " .. sound(db)]],
    case[3] .. " | true dead | \"ok\", 3, 42")
end

-- A callback may catch the refusal, and use coroutines of its own: a
-- generator, and one that runs statements on the callback's connection
-- between its yields, which it resumes once more after the call.
add("a scalar function that catches the refused yield", [[
  local db = fixture()
  local caught
  sql.create_function(db, "cb", 0, function(ctx)
    local ok, err = pcall(coroutine.yield)
    caught = not ok and refused(err)
    sql.result(ctx, 5)
  end)
  return in_coroutine(function() return value_of(db, "SELECT cb()"), caught end) .. " | " .. sound(db)]],
  '5, true | true dead | "ok", 3, 42')
add("a scalar function whose own coroutines yield, one running SQL on its connection", [[
  local db = fixture()
  local worker = coroutine.wrap(function()
    for _ = 1, 3 do coroutine.yield(value_of(db, "SELECT sum(x) FROM t")) end
    run(db, "INSERT INTO t VALUES (10)")
    coroutine.yield("inserted")
  end)
  sql.create_function(db, "cb", 0, function(ctx)
    local numbers = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)
    sql.result(ctx, numbers() + numbers() + numbers() + worker())
  end)
  local got = in_coroutine(function() return value_of(db, "SELECT cb()"), value_of(db, "SELECT cb()") end)
  return got .. " " .. show(worker(), worker(), value_of(db, "SELECT max(x) FROM t"))]],
  '12, 12 | true dead 6, "inserted", 10')

-- A coroutine as the SQL function itself: it yields back to the callback
-- at the end of each call and gets the next call's context from the yield.
add("an SQL function made with coroutine.wrap", [[
  local db = fixture()
  sql.create_function(db, "counter", 0, coroutine.wrap(function(ctx)
    local n = 0
    while true do
      n = n + 1
      sql.result(ctx, n)
      ctx = coroutine.yield()
    end
  end))
  return show(value_of(db, "SELECT group_concat(counter()) FROM t")) .. " | " .. sound(db)]],
  '"1,2,3" | "ok", 3, 42')

-- Each version's own traps, under Lua 5.4.
if _VERSION == "Lua 5.4" then
  add("coroutine.close of the coroutine whose module call runs the callback", [[
    local db = fixture()
    local co, inner
    sql.create_function(db, "cb", 0, function(ctx)
      local own = { pcall(coroutine.close, co) }
      inner = { coroutine.resume(coroutine.create(function() return pcall(coroutine.close, co) end)) }
      sql.result(ctx, show(unpack(own)))
    end)
    co = coroutine.create(function() return value_of(db, "SELECT cb()") end)
    local resumed = { coroutine.resume(co) }
    return show(unpack(resumed)) .. " | " .. show(unpack(inner)) .. " | " .. sound(db)]],
    'true, "false, \\34cannot close a running coroutine\\34" | true, false, "cannot close a normal coroutine"'
      .. ' | "ok", 3, 42')
  add("coroutine.close of a coroutine suspended on a row runs its to-be-closed statement guard", [[
    local db = fixture()
    local stmt = prep(db, "SELECT x FROM t")
    local co = coroutine.create(function()
      local guard <close> = setmetatable({}, { __close = function() log = sql.finalize(stmt) end })
      while sql.step(stmt) == 100 do coroutine.yield(sql.column(stmt, 0)) end
    end)
    local first = { coroutine.resume(co) }
    local closed = { coroutine.close(co) }
    return show(unpack(first)) .. " | " .. show(unpack(closed)) .. " " .. coroutine.status(co) .. " " ..
      show(log, sql.step(stmt), sql.close(db))]],
    'true, 1 | true dead 0, 21, 0')
  add("to-be-closed variables of a callback that finalize its statement and close its connection", [[
    local db = fixture()
    local stmt, closes = nil, {}
    sql.create_function(db, "cb", 0, function(ctx)
      local a <close> = setmetatable({}, { __close = function() closes[#closes + 1] = sql.finalize(stmt) end })
      local b <close> = setmetatable({}, { __close = function() closes[#closes + 1] = sql.close(db) end })
      sql.result(ctx, 1)
    end)
    stmt = prep(db, "SELECT cb() FROM t")
    return show(sql.step(stmt), unpack(closes)) .. " " .. show(sql.step(stmt), sql.finalize(stmt)) ..
      " | " .. sound(db)]],
    '100, 5, 21 100, 0 | "ok", 3, 42')
  add("a callback that raises with a to-be-closed variable, and one whose closing raises", [[
    local db = fixture()
    local ran
    sql.create_function(db, "raises", 0, function(ctx)
      local guard <close> = setmetatable({}, { __close = function(_, err) ran = err end })
      error("from the function", 0)
    end)
    sql.create_function(db, "close_raises", 0, function(ctx)
      local guard <close> = setmetatable({}, { __close = function() error("from __close", 0) end })
      sql.result(ctx, 1)
    end)
    local out = {}
    for _, f in ipairs { "raises", "close_raises" } do
      local stmt = prep(db, "SELECT " .. f .. "()")
      out[#out + 1] = show(sql.step(stmt), sql.finalize(stmt), sql.errmsg(db))
    end
    return table.concat(out, " ") .. " " .. show(ran) .. " | " .. sound(db)]],
    '1, 1, "from the function" 1, 1, "from __close" "from the function" | "ok", 3, 42')
  add("callbacks that run the generational collector's minor and major collections", [[
    local db = fixture()
    collectgarbage("generational")
    sql.create_function(db, "cb", 1, function(ctx, n, args)
      local garbage = {}
      for i = 1, 50 do garbage[i] = { sql.value(args, 0) } end
      collectgarbage("step")
      sql.result(ctx, sql.value(args, 0) * 2)
    end)
    sql.create_collation(db, "c", function(a, b) collectgarbage() return a < b and -1 or a > b and 1 or 0 end)
    run(db, "CREATE INDEX i ON t(x COLLATE c); INSERT INTO t SELECT cb(x) FROM t")
    local got = value_of(db, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x COLLATE c)")
    collectgarbage("incremental")
    return show(got, value_of(db, "PRAGMA integrity_check"))]],
    '"1,2,2,3,4,6", "ok"')
end

harness.describe("coroutines and callbacks", cases, PROLOGUE)

-- Under Lua 5.4 an error in a finalizer is a warning: one that a module
-- call's allocation runs leaves the call to finish, and warn itself works
-- inside a callback.
if _VERSION == "Lua 5.4" then
  describe("warnings", function()
    it("of a finalizer that raises inside a module call leave the call to finish", function()
      local ok, out = h.child([[
        warn("@on")
        local _, db = sql.open(":memory:")
        sql.create_function(db, "cb", 0, function(ctx) warn("inside ", "the callback") sql.result(ctx, 1) end)
        gc_eager()
        collectgarbage()
        setmetatable({}, { __gc = function() error("from __gc", 0) end })
        local _, stmt = sql.prepare(db, "SELECT cb(), 'a long text to allocate'")
        print("step", sql.step(stmt), sql.column(stmt, 0), sql.column(stmt, 1))
        print("finalize", sql.finalize(stmt), "close", sql.close(db))
      ]])
      assert.is_true(ok, out)
      assert.truthy(out:find("Lua warning: error in __gc (from __gc)", 1, true), out)
      assert.truthy(out:find("Lua warning: inside the callback", 1, true), out)
      assert.truthy(out:find("step\t100\t1\ta long text to allocate", 1, true), out)
      assert.truthy(out:find("finalize\t0\tclose\t0", 1, true), out)
    end)
  end)
end
