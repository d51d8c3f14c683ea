-- Function results and argument values.
local h = require "helper"
local sql, codes, types = h.sql, h.codes, h.types

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- Registers f as the one-argument-or-more scalar "f" and returns the SQL type
-- and value of "SELECT f(args)".
local function call(f, args)
  sql.create_function(db, "f", -1, f)
  local rows = h.rows(db, "SELECT typeof(v), v FROM (SELECT f(" .. (args or "") .. ") AS v)")
  return rows[1][1], rows[1][2]
end

-- The error message of "SELECT f(args)".
local function failure(f, args)
  sql.create_function(db, "f", -1, f)
  local _, stmt = sql.prepare(db, "SELECT f(" .. (args or "") .. ")")
  local rc = sql.step(stmt)
  sql.finalize(stmt)
  return rc, sql.errmsg(db)
end

describe("result", function()
  local cases = {
    { "absent", function(ctx) sql.result(ctx) end, "null", nil },
    { "nil", function(ctx) sql.result(ctx, nil) end, "null", nil },
    { "true", function(ctx) sql.result(ctx, true) end, "integer", 1 },
    { "false", function(ctx) sql.result(ctx, false) end, "integer", 0 },
    { "3", function(ctx) sql.result(ctx, 3) end, "integer", 3 },
    { "3.5", function(ctx) sql.result(ctx, 3.5) end, "real", 3.5 },
    { "2^31", function(ctx) sql.result(ctx, 2 ^ 31) end, "real", 2 ^ 31 },
    { "-2147483648", function(ctx) sql.result(ctx, -2147483648) end, "integer", -2147483648 },
    { "a string with a zero byte", function(ctx) sql.result(ctx, "a\0b") end, "text", "a\0b" },
    { "a numeric string", function(ctx) sql.result(ctx, "12") end, "text", "12" },
  }
  for _, case in ipairs(cases) do
    it("sets " .. case[1], function()
      assert.same({ case[3], case[4] }, { call(case[2]) })
    end)
  end

  it("fails the call for a value it cannot set", function()
    for _, bad in ipairs { {}, print, io.stdout, coroutine.create(function() end) } do
      local rc, msg = failure(function(ctx) sql.result(ctx, bad) end)
      assert.equal(codes.ERROR, rc)
      assert.equal("quillet: Api usage error: Invalid argument to l_sqlite3_result:", msg)
    end
  end)

  it("raises its usage error with an emptied stack and no position", function()
    local err
    call(function(ctx)
      err = select(2, pcall(sql.result, ctx, {}))
      sql.result(ctx, 1)
    end)
    assert.equal("quillet: Api usage error: Invalid argument to l_sqlite3_result:", err)
  end)

  it("returns no values", function()
    local n
    call(function(ctx) n = select("#", sql.result(ctx, 1)) end)
    assert.equal(0, n)
  end)
end)

describe("typed results", function()
  local cases = {
    { "result_null", nil, "null", nil },
    { "result_int", 2.9, "integer", 2 },
    { "result_int", 2 ^ 32 + 7, "integer", 7 },
    { "result_int", "12", "integer", 12 },
    { "result_double", 3, "real", 3 },
    { "result_number", 3, "integer", 3 },
    { "result_number", 2 ^ 31, "real", 2 ^ 31 },
    { "result_number", 0 / 0, "null", nil },
    { "result_text", 12, "text", "12" },
    { "result_text", "x\0y", "text", "x\0y" },
    { "result_text", "", "text", "" },
    { "result_blob", "\0\255", "blob", "\0\255" },
    { "result_blob", "", "blob", "" },
  }
  for _, case in ipairs(cases) do
    it(case[1] .. " sets " .. tostring(case[2]), function()
      assert.same({ case[3], case[4] }, { call(function(ctx) sql[case[1]](ctx, case[2]) end) })
    end)
  end

  it("result_error fails the call with the whole message", function()
    local rc, msg = failure(function(ctx) sql.result_error(ctx, "bad input") end)
    assert.equal(codes.ERROR, rc)
    assert.equal("bad input", msg)
    sql.create_function(db, "g", 0, function(ctx) sql.result_error(ctx, "a\0b") end)
    local _, stmt = sql.prepare(db, "SELECT g()")
    assert.equal(codes.ERROR, sql.step(stmt))
    sql.finalize(stmt)
  end)

  it("result_value copies an argument with its own type", function()
    for _, arg in ipairs { { "1099511627776", "integer", 2 ^ 40 }, { "x'00ff'", "blob", "\0\255" },
      { "2.5", "real", 2.5 }, { "'t'", "text", "t" }, { "NULL", "null", nil } } do
      assert.same({ arg[2], arg[3] }, { call(function(ctx, n, args) sql.result_value(ctx, args, 0) end, arg[1]) })
    end
    assert.same({ "integer", 2 }, { call(function(ctx, n, args) sql.result_value(ctx, args, 1.9) end, "1, 2") })
  end)

  it("check the value before the context", function()
    local errs = {}
    call(function(ctx, n, args)
      errs[1] = select(2, pcall(sql.result_int, nil, "x"))
      errs[2] = select(2, pcall(sql.result_text, nil, {}))
      errs[3] = select(2, pcall(sql.result_value, nil, nil, 0))
      errs[4] = select(2, pcall(sql.result_value, ctx, args, 5))
      sql.result(ctx, 1)
    end, "1")
    h.bad_argument(2, "number expected, got string", errs[1])
    h.bad_argument(2, "string expected, got table", errs[2])
    h.bad_argument(2, "userdata expected, got nil", errs[3])
    h.bad_argument(3, "argument index out of range", errs[4])
  end)
end)

describe("argument values", function()
  local READERS = { "value_type", "value", "value_int", "value_double", "value_number", "value_text", "value_blob" }

  -- Reads argument 0 of f(expr) with every reader (a fresh call each: a read may convert in place).
  local function read_all(expr)
    local out = {}
    for i, reader in ipairs(READERS) do
      sql.create_function(db, "f", 1, function(ctx, n, args)
        out[i] = { n = select("#", sql[reader](args, 0)), sql[reader](args, 0) }
        sql.result(ctx, 1)
      end)
      h.rows(db, "SELECT f(" .. expr .. ")")
    end
    return out
  end

  local cases = {
    { "1", types.INTEGER, 1, 1, 1, 1, "1", "1" },
    { "'x'", types.TEXT, "x", 0, 0, 0, "x", "x" },
    { "NULL", types.NULL, nil, 0, 0, 0, "", "" },
    { "2.5", types.FLOAT, 2.5, 2, 2.5, 2.5, "2.5", "2.5" },
    { "x'00ff'", types.BLOB, "\0\255", 0, 0, 0, "\0\255", "\0\255" },
    { "4294967297", types.INTEGER, 4294967297, 1, 4294967297, 4294967297, "4294967297", "4294967297" },
    -- Read exactly from Lua 5.3 on: the literal 9007199254740993 is 2^53 under 5.1 and 5.2.
    { "9007199254740993", types.INTEGER, 9007199254740993, 1, 2 ^ 53, 9007199254740993, "9007199254740993",
      "9007199254740993" },
    { "'a' || x'00' || 'b'", types.TEXT, "a\0b", 0, 0, 0, "a\0b", "a\0b" },
    { "''", types.TEXT, "", 0, 0, 0, "", "" },
    { "x''", types.BLOB, "", 0, 0, 0, "", "" },
  }
  for _, case in ipairs(cases) do
    it("read " .. case[1], function()
      local got = read_all(case[1])
      for i, reader in ipairs(READERS) do
        assert.equal(1, got[i].n, reader)
        assert.equal(case[i + 1], got[i][1], reader)
      end
    end)
  end

  it("read the arguments of f(1, 'x', NULL, 2.5, x'00ff') by index", function()
    local kinds, values = {}, {}
    sql.create_function(db, "f", 5, function(ctx, n, args)
      for i = 0, n - 1 do
        kinds[i + 1] = sql.value_type(args, i)
        values[i + 1] = sql.value(args, i)
      end
      sql.result(ctx, sql.value(args, 1.9))
    end)
    assert.same({ { "x" } }, h.rows(db, "SELECT f(1, 'x', NULL, 2.5, x'00ff')"))
    assert.same({ 1, 3, 5, 2, 4 }, kinds)
    assert.same({ 1, "x", nil, 2.5, "\0\255" }, values)
  end)

  it("check the array, then the index and its range", function()
    local errs = {}
    sql.create_function(db, "f", 2, function(ctx, n, args)
      errs[1] = select(2, pcall(sql.value, args))
      errs[2] = select(2, pcall(sql.value, args, 2))
      errs[3] = select(2, pcall(sql.value_text, args, -1))
      errs[4] = select(2, pcall(sql.value_type, ctx, 0))
      sql.result(ctx, 1)
    end)
    h.rows(db, "SELECT f(1, 2)")
    h.bad_argument(2, "number expected, got no value", errs[1])
    h.bad_argument(2, "argument index out of range", errs[2])
    h.bad_argument(2, "argument index out of range", errs[3])
    h.bad_argument(1, "not the argument array of a running SQL function call", errs[4])
  end)
end)
