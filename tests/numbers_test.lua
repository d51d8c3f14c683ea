-- Numbers on each Lua version. From 5.3 on a Lua integer crosses to and
-- from SQLite as a 64-bit INTEGER, exactly, and a float as a REAL whatever
-- its value; under 5.1 (LuaJIT) and 5.2, whose numbers are doubles, whole
-- numbers from -2^31 to 2^31 - 1 bind as INTEGER and every other number
-- as REAL, and an INTEGER reads as the nearest double. The explicitly
-- 32-bit functions keep the low 32 bits on every version.
local h = require "helper"
local sql = h.sql

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

local nan = 0 / 0

-- The Lua type that matches an SQL type, as math.type names it.
local LUA_TYPE = { integer = "integer", real = "float" }

-- math.type of a number, or "number" where there is no such function.
local function kind(v)
  return type(v) == "number" and (math.type and math.type(v) or "number") or type(v)
end

-- What a value binds as, and reads back as: name, value, SQL type, the
-- value read back.
local CASES = h.integers and {
  { "math.mininteger", math.mininteger, "integer", math.mininteger },
  { "2^53 + 1", 9007199254740993, "integer", 9007199254740993 },
  { "math.maxinteger", math.maxinteger, "integer", math.maxinteger },
  { "1", 1, "integer", 1 },
  { "1.0", 1.0, "real", 1.0 },
  { "2.0", 2.0, "real", 2.0 },
  { "the float 2^53", 2 ^ 53, "real", 2 ^ 53 },
  { "-0.0", -0.0, "real", -0.0 },
  { "NaN", nan, "null", nil },
} or {
  { "-2^63", -2 ^ 63, "real", -2 ^ 63 },
  { "2^53 + 1 (the double 2^53)", 9007199254740993, "real", 2 ^ 53 },
  { "2^63 - 1 (the double 2^63)", 9223372036854775807, "real", 2 ^ 63 },
  { "1", 1, "integer", 1 },
  { "1.0", 1.0, "integer", 1 },
  { "-0.0", -0.0, "integer", 0 },
  { "2^31", 2 ^ 31, "real", 2 ^ 31 },
  { "NaN", nan, "null", nil },
}

-- The value of `text` with ?1 bound to v by `binder`, and its typeof().
local function selected(text, binder, v)
  local rc, stmt = sql.prepare(db, "SELECT typeof(v), v FROM (SELECT " .. text .. " AS v)")
  assert.equal(0, rc, sql.errmsg(db))
  assert.equal(0, sql[binder](stmt, 1, v))
  assert.equal(100, sql.step(stmt))
  local got = { sql.column(stmt, 0), sql.column(stmt, 1), sql.column_number(stmt, 1), (select(2, sql.drow(stmt))),
    sql.irow(stmt)[2], sql.arow(stmt).v }
  sql.finalize(stmt)
  return got
end

describe(h.integers and "integers and floats" or "doubles", function()
  -- Every reader of a column gives the same value, of the Lua type that
  -- matches typeof() (math.type from 5.3 on).
  local function check(got, case, how)
    assert.equal(case[3], got[1], how .. ": typeof")
    for i = 2, #got do
      -- column_number (reader 3) reads NULL as 0.
      assert.equal(case[4] == nil and i == 3 and 0 or case[4], got[i], how .. ": reader " .. i)
      if case[4] ~= nil then
        assert.equal(h.integers and LUA_TYPE[case[3]] or "number", kind(got[i]), how .. ": Lua type of reader " .. i)
      end
    end
    if case[4] == 0 and 1 / case[4] < 0 then assert.equal(-1 / 0, 1 / got[2], how .. ": sign of -0.0") end
  end

  for _, case in ipairs(CASES) do
    it(case[1] .. " binds as " .. case[3] .. " and reads back through every path", function()
      check(selected("?1", "bind", case[2]), case, "bind")
      check(selected("?1", "bind_number", case[2]), case, "bind_number")
      -- Through an SQL function's argument and result, both ways.
      sql.create_function(db, "same", 1, function(ctx, n, args) sql.result(ctx, sql.value(args, 0)) end)
      sql.create_function(db, "same_number", 1, function(ctx, n, args)
        sql.result_number(ctx, sql.value_number(args, 0))
      end)
      check(selected("same(?1)", "bind", case[2]), case, "value and result")
      -- (value_number reads NULL as 0.)
      if case[4] ~= nil then
        check(selected("same_number(?1)", "bind", case[2]), case, "value_number and result_number")
      end
    end)
  end

  it("reads SQL's integers and reals by their type", function()
    local _, stmt = sql.prepare(db, "SELECT -9223372036854775808, 9007199254740993, 9223372036854775807, 1.0, 1, "
      .. "-0.0, 2.5")
    assert.equal(100, sql.step(stmt))
    local want = h.integers and { math.mininteger, 9007199254740993, math.maxinteger, 1.0, 1, -0.0, 2.5 }
      or { -2 ^ 63, 2 ^ 53, 2 ^ 63, 1, 1, 0, 2.5 }
    local types = { "integer", "integer", "integer", "real", "integer", "real", "real" }
    for i = 0, 6 do
      assert.equal(want[i + 1], sql.column(stmt, i), i)
      assert.equal(h.integers and LUA_TYPE[types[i + 1]] or "number", kind(sql.column(stmt, i)), i)
      -- column_double reads every number as a float.
      assert.equal(h.integers and "float" or "number", kind(sql.column_double(stmt, i)), i)
    end
    sql.finalize(stmt)
  end)

  -- The nearest double under 5.1 and 5.2, as tonumber reads the digits there.
  it("reads a row id exactly, and the counters as integers", function()
    h.run(db, "CREATE TABLE t(x)")
    for _, id in ipairs { "9223372036854775807", "-9223372036854775807", "9007199254740993" } do
      h.run(db, "INSERT INTO t(rowid, x) VALUES (" .. id .. ", 1)")
      assert.equal(tonumber(id), sql.last_insert_rowid(db))
      assert.equal(h.integers and "integer" or "number", kind(sql.last_insert_rowid(db)))
    end
    assert.equal(h.integers and "integer" or "number", kind(sql.changes(db)))
    local _, stmt = sql.prepare(db, "SELECT 1")
    assert.equal(h.integers and "integer" or "number", kind(sql.column_count(stmt)))
    sql.finalize(stmt)
  end)
end)

describe("the explicitly 32-bit functions", function()
  -- The low 32 bits of a value, as a signed number: exact for a Lua
  -- integer from 5.3 on; through the nearest double before.
  local cases = h.integers and {
    { 9007199254740993, 1 }, { math.maxinteger, -1 }, { math.mininteger, 0 }, { 4294967301, 5 },
    { "9007199254740993", 1 }, { 2.9, 2 }, { 2 ^ 53 + 2.0, 2 },
  } or {
    { 9007199254740993, 0 }, { 2 ^ 63 - 1, 0 }, { 4294967301, 5 }, { "9007199254740993", 0 }, { 2.9, 2 },
  }
  for _, case in ipairs(cases) do
    it("keep the low 32 bits of " .. tostring(case[1]), function()
      local got = selected("?1", "bind_int", case[1])
      assert.same({ "integer", case[2] }, { got[1], got[2] })
      sql.create_function(db, "low", 1, function(ctx, n, args) sql.result_int(ctx, sql.value(args, 0)) end)
      local _, stmt = sql.prepare(db, "SELECT ?1, low(?1)")
      sql.bind(stmt, 1, case[1])
      assert.equal(100, sql.step(stmt))
      assert.equal(case[2], sql.column_int(stmt, 1))
      if sql.column_type(stmt, 0) == 1 then assert.equal(case[2], sql.column_int(stmt, 0)) end
      sql.finalize(stmt)
    end)
  end

  it("convert integer arguments and callback answers exactly", function()
    local _, stmt = sql.prepare(db, "SELECT 10, 20")
    assert.equal(100, sql.step(stmt))
    -- An index of 2^32 + 1 is index 1 by its low 32 bits, on every version.
    assert.equal(20, sql.column(stmt, 4294967297))
    sql.finalize(stmt)
    h.run(db, "CREATE TABLE t(x)")
    -- A commit hook's answer of 2^32 is 0 by its low bits: the commit goes on.
    sql.commit_hook(db, function() return 4294967296 end)
    assert.equal(0, sql.exec(db, "INSERT INTO t VALUES (1)"))
    -- An authorizer's answer outside the 32-bit range denies, exactly so
    -- for a Lua integer whose double would round to an allowed one.
    sql.commit_hook(db, nil)
    sql.set_authorizer(db, function() return h.integers and math.mininteger or 2 ^ 32 end)
    assert.equal(23, (sql.prepare(db, "SELECT x FROM t")))
    sql.set_authorizer(db, nil)
  end)
end)

if h.integers then
  describe("numeric strings", function()
    it("bind through bind_number as the number Lua reads", function()
      assert.same({ "integer", 9007199254740993 }, { unpack(selected("?1", "bind_number", "9007199254740993"), 1, 2) })
      assert.same({ "real", 1.0 }, { unpack(selected("?1", "bind_number", "1.0"), 1, 2) })
      assert.same({ "integer", 16 }, { unpack(selected("?1", "bind_number", "0x10"), 1, 2) })
      assert.same({ "text", "12" }, { unpack(selected("?1", "bind", "12"), 1, 2) })
    end)
  end)
end
