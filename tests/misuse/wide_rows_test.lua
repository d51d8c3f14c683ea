-- Rows at SQLite's limit on result columns (2000 in this build), read with
-- drow, irow and arow from every kind of place. drow asks Lua for stack
-- room first and refuses a row that Lua cannot take.
local harness = require "misuse.harness"

local PROLOGUE = [[
-- A query of n columns named c1..cn: even ones integers, odd ones texts.
function wide(n)
  local columns = {}
  for i = 1, n do columns[i] = (i % 2 == 0 and i or "'v" .. i .. "'") .. " AS c" .. i end
  return "SELECT " .. table.concat(columns, ", ")
end

-- Checks that the values in order are the row of wide(n).
function check(n, ...)
  if select("#", ...) ~= n then return "count " .. select("#", ...) end
  for i = 1, n do
    local v = select(i, ...)
    if v ~= (i % 2 == 0 and i or "v" .. i) then return "column " .. i .. " is " .. render(v) end
  end
  return "all " .. n
end

function wide_statement(n)
  local db = open()
  local stmt = prep(db, wide(n))
  assert(sql.step(stmt) == 100)
  return stmt, db
end

LIMIT = 2000
]]

local cases, add = harness.cases()

add("drow of a row with the most columns", [[
  local stmt = wide_statement(LIMIT)
  return check(LIMIT, sql.drow(stmt))]], "all 2000")
add("irow of a row with the most columns", [[
  local stmt = wide_statement(LIMIT)
  return check(LIMIT, unpack(sql.irow(stmt), 1, LIMIT))]], "all 2000")
add("arow of a row with the most columns", [[
  local stmt = wide_statement(LIMIT)
  local t, values = sql.arow(stmt), {}
  for i = 1, LIMIT do values[i] = t["c" .. i] end
  local keys = 0
  for _ in pairs(t) do keys = keys + 1 end
  return check(LIMIT, unpack(values, 1, LIMIT)) .. ", keys " .. keys]], "all 2000, keys 2000")
add("a row with one column too many", [[
  local db = open()
  local stmt, rc = prep(db, wide(LIMIT + 1))
  return show(rc, sql.errmsg(db), sql.drow(stmt))]], '1, "too many columns in result set"')

-- drow's room is counted on top of its own arguments; Lua 5.1 and LuaJIT
-- grant a C function at most 8000 slots, later versions a stack of a
-- million.
local BEYOND = _VERSION == "Lua 5.1" and 6500 or 998500
add("drow of the widest row with 5000 extra arguments", [[
  local stmt, extra = wide_statement(LIMIT), {}
  for i = 1, 5000 do extra[i] = i end
  return check(LIMIT, sql.drow(stmt, unpack(extra, 1, 5000)))]], "all 2000")
add("drow of the widest row with " .. BEYOND .. " extra arguments", [[
  local stmt, extra = wide_statement(LIMIT), {}
  for i = 1, ]] .. BEYOND .. [[ do extra[i] = i end
  local ok, err = pcall(sql.drow, stmt, unpack(extra, 1, ]] .. BEYOND .. [[))
  return ok and "ok" or "error: " .. err]],
  "error: quillet: row has more columns than the Lua stack can take")

-- Inside callbacks the reads run on the callback's stack.
add("all three readers of the widest row inside an SQL function", [[
  local stmt, db = wide_statement(LIMIT)
  local got
  sql.create_function(db, "f", 0, function(ctx)
    got = check(LIMIT, sql.drow(stmt)) .. " " .. check(LIMIT, unpack(sql.irow(stmt), 1, LIMIT)) .. " " ..
      sql.arow(stmt).c2000
    sql.result_null(ctx)
  end)
  run(db, "SELECT f()")
  return got]], "all 2000 all 2000 2000")
add("drow of the widest row in a coroutine", [[
  local stmt = wide_statement(LIMIT)
  return coroutine.wrap(function() return check(LIMIT, sql.drow(stmt)) end)()]], "all 2000")
add("exec's row callback with the most columns", [[
  local db, got = open()
  local rc = sql.exec(db, wide(LIMIT), function(values, names)
    got = #values .. " " .. #names .. " " .. values[LIMIT] .. " " .. names[LIMIT]
  end)
  return show(rc) .. " " .. got]], "0 2000 2000 2000 c2000")
add("irow of the widest row into a table with a __newindex metamethod", [[
  local stmt, calls = wide_statement(LIMIT), 0
  local t = setmetatable({}, { __newindex = function() calls = calls + 1 end })
  sql.irow(stmt, t)
  return check(LIMIT, unpack(t, 1, LIMIT)) .. ", metamethod calls " .. calls]], "all 2000, metamethod calls 0")

harness.describe("rows with the most columns", cases, PROLOGUE)
