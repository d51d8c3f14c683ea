-- Function contexts and argument arrays used after their call, or where
-- they do not belong, and argument indexes out of range. SQLite's pointers
-- behind them may be dangling by then: each use is an argument error.
local harness = require "misuse.harness"
local typeerror, argerror = harness.typeerror, harness.argerror

local NOT_CONTEXT = argerror(1, "not the context of a running SQL function call")
local NOT_ARRAY = argerror(1, "not the argument array of a running SQL function call")
local OUT_OF_RANGE = argerror(2, "argument index out of range")

local CONTEXT = {
  { "result_null", "C" }, { "result_error", "C, 'x'" }, { "result_double", "C, 1.5" },
  { "result_int", "C, 1" }, { "result_number", "C, 1" }, { "result_blob", "C, 'x'" },
  { "result_text", "C, 'x'" }, { "result", "C, 1" }, { "aggregate_count", "C" },
  { "aggregate_context", "C" },
}
local ARRAY = { "value_int", "value_double", "value_number", "value_blob", "value_text", "value", "value_type" }

local PROLOGUE = [[
-- The contexts and argument arrays of finished calls of every kind. The
-- statement stays on its row, so SQLite's memory behind the scalar and
-- step contexts is still allocated and no later call can reuse it.
function stale()
  local db, saved = open(), {}
  sql.create_function(db, "keep", 1, function(ctx, n, args)
    saved.scalar, saved.scalar_args = ctx, args
    sql.result_null(ctx)
  end)
  sql.create_function(db, "agg", 1, nil,
    function(ctx, n, args) saved.step, saved.step_args = ctx, args end,
    function(ctx) saved.final = ctx sql.result_null(ctx) end)
  local stmt = prep(db, "SELECT keep(1), agg(1)")
  assert(sql.step(stmt) == 100)
  return saved
end

-- Runs `probe(ctx, n, args)` inside a call f(...) of the given SQL and
-- returns what it returned.
function inside(sql_text, probe)
  local db, got = open()
  sql.create_function(db, "f", -1, function(ctx, n, args) got = probe(ctx, n, args) sql.result_null(ctx) end)
  run(db, sql_text)
  return got
end
]]

local cases, add = harness.cases()

for _, kind in ipairs { "scalar", "step", "final" } do
  for _, entry in ipairs(CONTEXT) do
    local args = entry[2]:gsub("C", "s." .. kind)
    add(entry[1] .. " given the context of a finished " .. kind .. " call",
      "local s = stale() return try(sql." .. entry[1] .. ", " .. args .. ")", NOT_CONTEXT)
    if kind ~= "final" then
      -- A final call's context lives on SQLite's C stack, where a later
      -- call's may lie; scalar and step contexts are checked inside a call too.
      add(entry[1] .. " given the context of a finished " .. kind .. " call, inside another call",
        "local s = stale() return inside('SELECT f(1)', function() return try(sql." .. entry[1] .. ", " ..
        args .. ") end)", NOT_CONTEXT)
    end
  end
  if kind ~= "final" then
    for _, name in ipairs(ARRAY) do
      add(name .. " given the argument array of a finished " .. kind .. " call",
        "local s = stale() return try(sql." .. name .. ", s." .. kind .. "_args, 0)", NOT_ARRAY)
      add(name .. " given the argument array of a finished " .. kind .. " call, inside another call",
        "local s = stale() return inside('SELECT f(1)', function() return try(sql." .. name .. ", s." ..
        kind .. "_args, 0) end)", NOT_ARRAY)
    end
    add("result_value given the argument array of a finished " .. kind .. " call",
      "local s = stale() return inside('SELECT f(1)', function(ctx) return try(sql.result_value, ctx, s." ..
      kind .. "_args, 0) end)", argerror(2, "not the argument array of a running SQL function call"))
    add("result_value given the context of a finished " .. kind .. " call",
      "local s = stale() return inside('SELECT f(1)', function(ctx, n, args) return try(sql.result_value, s." ..
      kind .. ", args, 0) end)", NOT_CONTEXT)
  end
end

-- Indexes into the arguments of f(10, 'x'): the integer conversion applies,
-- then anything outside 0 to count-1 is refused.
local INDEXES = {
  { "-1", OUT_OF_RANGE }, { "2", OUT_OF_RANGE }, { "3", OUT_OF_RANGE },
  { "2^31", OUT_OF_RANGE }, { "-2^31", OUT_OF_RANGE }, { "2^31 - 1", OUT_OF_RANGE },
  { "2^32", "ok: 10" }, { "2^32 + 1", 'ok: "x"' }, { "0.9", "ok: 10" }, { "-0.9", "ok: 10" },
  { "1.9", 'ok: "x"' }, { "0/0", "ok: 10" }, { "1/0", "ok: 10" }, { "-1/0", "ok: 10" },
  { "1e300", "ok: 10" }, { "'1'", 'ok: "x"' }, { "' 1 '", 'ok: "x"' },
  { "'x'", typeerror(2, "number", "string") }, { "nil", typeerror(2, "number", "nil") },
  { "{}", typeerror(2, "number", "table") },
}
for _, index in ipairs(INDEXES) do
  add("value with index " .. index[1],
    "return inside('SELECT f(10, \\'x\\')', function(ctx, n, args) return try(sql.value, args, " .. index[1] .. ") end)",
    index[2])
end
for _, name in ipairs(ARRAY) do
  for _, index in ipairs { "-1", "2" } do
    add(name .. " with index " .. index,
      "return inside('SELECT f(10, \\'x\\')', function(ctx, n, args) return try(sql." .. name .. ", args, " ..
      index .. ") end)", OUT_OF_RANGE)
  end
end
add("value at index 0 of a call without arguments",
  "return inside('SELECT f()', function(ctx, n, args) return show(n) .. ' ' .. try(sql.value, args, 0) end)",
  "0 " .. OUT_OF_RANGE)
add("value past the arguments of a call of any arity",
  "return inside('SELECT f(1, 2, 3)', function(ctx, n, args) return try(sql.value, args, 2) .. ' ' .. try(sql.value, args, 3) end)",
  "ok: 3 " .. OUT_OF_RANGE)
for _, index in ipairs { "-1", "2", "2^31" } do
  add("result_value with index " .. index,
    "return inside('SELECT f(10, 20)', function(ctx, n, args) return try(sql.result_value, ctx, args, " .. index .. ") end)",
    argerror(3, "argument index out of range"))
end
add("value past the arguments of an aggregate step", [[
  local db, got = open(), {}
  sql.create_function(db, "agg", 1, nil, function(ctx, n, args) got[#got + 1] = try(sql.value, args, 1) end,
    function(ctx) sql.result_null(ctx) end)
  run(db, "SELECT agg(1)")
  return got[1] ]], OUT_OF_RANGE)

-- Aggregate helpers refuse a scalar call's context: SQLite's accessors
-- would read aggregate state that a scalar call does not have.
for _, name in ipairs { "aggregate_count", "aggregate_context" } do
  add(name .. " given the context of a running scalar call",
    "return inside('SELECT f()', function(ctx) return try(sql." .. name .. ", ctx) end)",
    argerror(1, "not the context of an aggregate's step or final call"))
end

-- Things that look like contexts and arrays but are not.
add("a group key used as context and as argument array", [[
  local db, got = open()
  sql.create_function(db, "agg", 1, nil, function(ctx, n, args)
    local key = sql.aggregate_context(ctx)
    got = try(sql.result, key, 1) .. " " .. try(sql.value, key, 0)
  end, function(ctx) sql.result_null(ctx) end)
  run(db, "SELECT agg(1)")
  return got]], NOT_CONTEXT .. " " .. NOT_ARRAY)

-- A coroutine outlives the call that started it.
add("a context used by a coroutine resumed after its call", [[
  local co
  inside("SELECT f(1)", function(ctx, n, args)
    co = coroutine.create(function()
      coroutine.yield(try(sql.result, ctx, 1))
      return try(sql.result, ctx, 2), try(sql.value, args, 0)
    end)
    return select(2, coroutine.resume(co))
  end)
  local _, late, value = coroutine.resume(co)
  return late .. " " .. value]], NOT_CONTEXT .. " " .. NOT_ARRAY)

-- While a call runs, its context and arguments stay usable from the calls
-- nested inside it, on any connection: SQLite's memory is alive then.
add("an outer call's context and arguments used inside a nested call", [[
  local db, other = open(), open()
  sql.create_function(other, "guest", 0, function(ctx)
    OUTER_RESULT = try(sql.result_value, OUTER_CTX, OUTER_ARGS, 0)
    sql.result_null(ctx)
  end)
  sql.create_function(db, "host", 1, function(ctx, n, args)
    OUTER_CTX, OUTER_ARGS = ctx, args
    run(other, "SELECT guest()")
  end)
  local stmt = prep(db, "SELECT host('set from inside')")
  return show(sql.step(stmt), sql.column(stmt, 0)) .. " " .. OUTER_RESULT]], '100, "set from inside" ok: ')

-- A context of a call whose statement and connection are gone.
add("a context whose statement was finalized and connection closed", [[
  local _, db = sql.open(":memory:")
  local saved
  sql.create_function(db, "keep", 0, function(ctx) saved = ctx sql.result_null(ctx) end)
  sql.exec(db, "SELECT keep()")
  sql.close(db)
  db = nil
  collectgarbage() collectgarbage()
  return try(sql.result_text, saved, "late")]], NOT_CONTEXT)

harness.describe("contexts and argument arrays", cases, PROLOGUE)

-- A function added to the API must be added to the lists above.
describe("the context and argument-array lists", function()
  it("cover every function of the API that takes one", function()
    local api = require "api"
    assert.same({ "result_value" }, api.missing(CONTEXT, "ctx"))
    assert.same({ "result_value" }, api.missing(ARRAY, "args"))
  end)
end)
