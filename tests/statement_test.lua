-- Statement lifecycle: prepare, step, reset, finalize.
local h = require "helper"
local sql, codes = h.sql, h.codes

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- Every function that takes a statement, with arguments that reach SQLite.
local STATEMENT_CALLS = {
  { "bind_null", 1 }, { "bind_text", 1, "x" }, { "bind_blob", 1, "x" }, { "bind_int", 1, 1 },
  { "bind_double", 1, 1 }, { "bind_number", 1, 1 }, { "bind", 1, 1 },
  { "bind_parameter_name", 1 }, { "bind_parameter_name_x", 1 }, { "bind_parameter_count" },
  { "column_blob", 0 }, { "column_text", 0 }, { "column_int", 0 }, { "column_double", 0 },
  { "column_number", 0 }, { "column", 0 }, { "column_type", 0 }, { "column_count" },
  { "column_decltype", 0 }, { "column_name", 0 }, { "data_count" }, { "finalize" },
  { "reset" }, { "step" }, { "drow" }, { "irow" }, { "arow" },
}

describe("the statement lists", function()
  it("cover every function of the API that takes a statement", function()
    local api = require "api"
    assert.same({}, api.missing(STATEMENT_CALLS, "stmt"))
  end)
end)

-- What each of them answers for a handle without statement.
local WITHOUT_STATEMENT = {
  bind_null = { 21 }, bind_text = { 21 }, bind_blob = { 21 }, bind_int = { 21 },
  bind_double = { 21 }, bind_number = { 21 }, bind = { 21 }, bind_parameter_name = { nil },
  bind_parameter_name_x = { nil }, bind_parameter_count = { 0 }, column_blob = { "" },
  column_text = { "" }, column_int = { 0 }, column_double = { 0 }, column_number = { 0 },
  column = { nil }, column_type = { 5 }, column_count = { 0 }, column_decltype = { "" },
  column_name = { "" }, data_count = { 0 }, finalize = { 0 }, reset = { 0 }, step = { 21 },
  drow = {}, irow = { {} }, arow = { {} },
}

local function results(...) return { n = select("#", ...), ... } end

local function assert_without_statement(stmt)
  for _, call in ipairs(STATEMENT_CALLS) do
    local name = call[1]
    local got = results(sql[name](stmt, unpack(call, 2)))
    local want = WITHOUT_STATEMENT[name]
    assert.equal(name == "drow" and 0 or 1, got.n, name)
    assert.same(want[1], got[1], name)
  end
end

describe("prepare", function()
  it("returns code, statement and tail", function()
    local r = results(sql.prepare(db, "SELECT 1; SELECT 2"))
    assert.equal(3, r.n)
    assert.equal(0, r[1])
    assert.equal("userdata", type(r[2]))
    assert.equal(" SELECT 2", r[3])
    sql.finalize(r[2])
  end)

  local tails = {
    { "SELECT 1;", nil },
    { "SELECT 1;\n", "\n" },
    { "SELECT 1", nil },
    { "SELECT 1; -- note", " -- note" },
    { "SELECT 1;\0SELECT 2", "\0SELECT 2" },
    { "SELECT 1\0 garbage", "\0 garbage" },
  }
  for _, case in ipairs(tails) do
    it("leaves the tail " .. string.format("%q", tostring(case[2])) .. " of " .. string.format("%q", case[1]), function()
      local rc, stmt, tail = sql.prepare(db, case[1])
      assert.equal(0, rc)
      assert.equal(case[2], tail)
      assert.equal(100, sql.step(stmt))
      assert.equal(1, sql.column(stmt, 0))
      sql.finalize(stmt)
    end)
  end

  for _, text in ipairs { "", "   \n\t", "-- only a comment", "/* block */ " } do
    it("gives a handle without statement for " .. string.format("%q", text), function()
      local rc, stmt, tail = sql.prepare(db, text)
      assert.equal(0, rc)
      assert.is_nil(tail)
      assert_without_statement(stmt)
    end)
  end

  it("gives a handle without statement for a syntax error", function()
    local rc, stmt = sql.prepare(db, "SELEC 1")
    assert.equal(codes.ERROR, rc)
    assert.matches("syntax error", sql.errmsg(db))
    assert_without_statement(stmt)
  end)

  it("compiles text with a zero byte inside a literal to its full length", function()
    local rc, stmt, tail = sql.prepare(db, "SELECT 'a' || x'00' || 'b';")
    assert.equal(0, rc)
    assert.is_nil(tail)
    sql.step(stmt)
    assert.equal("a\0b", sql.column_blob(stmt, 0))
    sql.finalize(stmt)
  end)

  it("takes a number as SQL text and raises for other types", function()
    local rc, stmt = sql.prepare(db, 5)
    assert.equal(codes.ERROR, rc)
    sql.finalize(stmt)
    h.bad_argument(2, "string expected, got table", sql.prepare, db, {})
    h.bad_argument(1, "connection expected, got userdata", sql.prepare, select(2, sql.prepare(db, "")), "SELECT 1")
  end)
end)

describe("step and reset", function()
  it("steps through rows to the end, and again after reset", function()
    local _, stmt = sql.prepare(db, "SELECT ? UNION ALL SELECT ?")
    sql.bind(stmt, 1, "a")
    sql.bind(stmt, 2, "b")
    for _ = 1, 2 do
      assert.equal(100, sql.step(stmt))
      assert.equal("a", sql.column(stmt, 0))
      assert.equal(100, sql.step(stmt))
      assert.equal("b", sql.column(stmt, 0))
      assert.equal(101, sql.step(stmt))
      assert.equal(0, sql.reset(stmt))
    end
    assert.equal(0, sql.finalize(stmt))
  end)

  it("runs two statements of one connection independently", function()
    h.run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);")
    local _, a = sql.prepare(db, "SELECT x FROM t ORDER BY x")
    local _, b = sql.prepare(db, "SELECT x FROM t ORDER BY x DESC")
    assert.equal(100, sql.step(a))
    assert.equal(100, sql.step(b))
    assert.equal(1, sql.column(a, 0))
    assert.equal(2, sql.column(b, 0))
    assert.equal(100, sql.step(a))
    assert.equal(2, sql.column(a, 0))
    sql.finalize(a)
    sql.finalize(b)
  end)

  it("reports a constraint failure through step and the following reset", function()
    h.run(db, "CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1);")
    local _, stmt = sql.prepare(db, "INSERT INTO t VALUES (1)")
    assert.equal(codes.ERROR, sql.step(stmt))
    assert.equal(codes.CONSTRAINT, sql.reset(stmt))
    assert.matches("UNIQUE", sql.errmsg(db))
    sql.finalize(stmt)
  end)

  it("steps in a coroutine a statement prepared in another", function()
    local stmt
    coroutine.wrap(function() stmt = select(2, sql.prepare(db, "SELECT 7")) end)()
    local got
    coroutine.wrap(function() got = sql.step(stmt) end)()
    assert.equal(100, got)
    assert.equal(7, sql.column(stmt, 0))
    sql.finalize(stmt)
  end)
end)

describe("finalize", function()
  it("turns the handle into a handle without statement", function()
    local _, stmt = sql.prepare(db, "SELECT 1, 2")
    assert.equal(100, sql.step(stmt))
    assert.equal(0, sql.finalize(stmt))
    assert_without_statement(stmt)
  end)

  it("answers 21 from step on a handle whose connection is gone", function()
    local other = h.open()
    local _, stmt = sql.prepare(other, "")
    assert.equal(0, sql.close(other))
    other = nil
    collectgarbage("collect")
    assert.equal(21, sql.step(stmt))
    assert.equal(0, sql.finalize(stmt))
  end)
end)

describe("statement handle checks", function()
  local bad = {
    { "a connection", function() return db end, "statement expected, got userdata" },
    { "a light userdata", function() return h.light end, "statement expected, got " .. h.light_name },
    { "a foreign userdata", function() return io.stdout end, "statement expected, got " .. h.file_name },
    { "nil", function() return nil end, "userdata expected, got nil" },
    { "a number", function() return 1 end, "userdata expected, got number" },
  }
  for _, case in ipairs(bad) do
    it("every statement function refuses " .. case[1], function()
      local value = case[2]()
      if value == nil and case[1] ~= "nil" then return end -- no light userdata to hand
      for _, call in ipairs(STATEMENT_CALLS) do
        local err = h.error_of(sql[call[1]], value, unpack(call, 2))
        h.bad_argument(1, case[3], err, call[1])
      end
    end)
  end
end)

describe("closing with statements", function()
  it("is refused while a statement lives, and the connection stays usable", function()
    local _, stmt = sql.prepare(db, "SELECT 1")
    assert.equal(codes.BUSY, sql.close(db))
    assert.equal(100, sql.step(stmt))
    assert.equal(1, sql.column(stmt, 0))
    local rc, other = sql.prepare(db, "SELECT 2")
    assert.equal(0, rc)
    sql.finalize(other)
    assert.equal(0, sql.finalize(stmt))
  end)
end)

describe("change counters", function()
  it("count changed rows and report the last row id", function()
    h.run(db, "CREATE TABLE t(x)")
    h.run(db, "INSERT INTO t VALUES (1), (2), (3)")
    assert.equal(3, sql.changes(db))
    h.run(db, "UPDATE t SET x = x + 1 WHERE x > 1")
    assert.equal(2, sql.changes(db))
    assert.equal(5, sql.total_changes(db))
    assert.equal(3, sql.last_insert_rowid(db))
  end)

  -- Exact from Lua 5.3 on, where the literal 9007199254740993 is an integer.
  it("reads a row id above 2^53 exactly, or as the nearest double under 5.1 and 5.2", function()
    h.run(db, "CREATE TABLE t(x); INSERT INTO t(rowid, x) VALUES (9007199254740993, 1)")
    assert.equal(9007199254740993, sql.last_insert_rowid(db))
    assert.equal(h.integers and 9007199254740993 or 2 ^ 53, sql.last_insert_rowid(db))
    h.run(db, "INSERT INTO t(rowid, x) VALUES (-9007199254740991, 1)")
    assert.equal(-(2 ^ 53 - 1), sql.last_insert_rowid(db))
  end)
end)
