-- One-shot execution with exec and its row callback.
local h = require "helper"
local sql, codes = h.sql, h.codes

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- Every row exec reports, as {values, names} pairs.
local function collect(text)
  local rows = {}
  local rc = sql.exec(db, text, function(values, names)
    rows[#rows + 1] = { values, names }
  end)
  return rc, rows
end

describe("exec", function()
  it("runs every statement of a script", function()
    assert.equal(0, sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"))
    assert.same({ { 1 }, { 2 } }, h.rows(db, "SELECT x FROM t ORDER BY x"))
  end)

  it("calls back once per row with fresh tables of strings", function()
    local rc, rows = collect("SELECT 7 AS n, 'x' AS s UNION ALL SELECT 8.5, 'y'")
    assert.equal(0, rc)
    assert.same({ { { "7", "x" }, { "n", "s" } }, { { "8.5", "y" }, { "n", "s" } } }, rows)
    assert.are_not.equal(rows[1][1], rows[2][1])
    assert.are_not.equal(rows[1][2], rows[2][2])
  end)

  it("leaves the key of a NULL column empty and names every column", function()
    local _, rows = collect("SELECT 1 AS a, NULL AS b, 3 AS c")
    assert.same({ [1] = "1", [3] = "3" }, rows[1][1])
    assert.same({ "a", "b", "c" }, rows[1][2])
  end)

  it("cuts text and blobs at their first zero byte", function()
    local _, rows = collect("SELECT 'a' || x'00' || 'b', x'6100'")
    assert.same({ "a", "a" }, rows[1][1])
  end)

  it("sees the rows of every statement with that statement's names", function()
    local _, rows = collect("SELECT 1 AS one; SELECT 2 AS two")
    assert.same({ { { "1" }, { "one" } }, { { "2" }, { "two" } } }, rows)
  end)

  -- exec reuses a statement's name strings from row to row; names of the
  -- next statement, of other lengths or at the same addresses, are not
  -- taken for them.
  it("gives every row of each statement that statement's names", function()
    local _, rows = collect("SELECT 1 AS ab, 2 AS c UNION ALL SELECT 3, 4; SELECT 5 AS a, 6 AS cd, 7 AS e;"
      .. "SELECT 8 AS ab, 9 AS c")
    local names = {}
    for i, r in ipairs(rows) do names[i] = table.concat(r[2], ",") end
    assert.same({ "ab,c", "ab,c", "a,cd,e", "ab,c" }, names)
  end)

  it("runs the text only up to a zero byte", function()
    assert.equal(0, sql.exec(db, "CREATE TABLE a(x);\0CREATE TABLE b(x);"))
    assert.same({ { "a" } }, h.rows(db, "SELECT name FROM sqlite_master"))
  end)

  it("does nothing for the empty string", function()
    local row, ran = h.expect(nil, 0)
    assert.equal(0, sql.exec(db, "", row))
    ran()
  end)

  it("reports SQL errors as codes, with the message on the connection", function()
    assert.equal(codes.ERROR, sql.exec(db, "SELEC 1"))
    assert.matches("syntax error", sql.errmsg(db))
  end)

  it("finds its callback whatever extra arguments it was given", function()
    local seen = {}
    assert.equal(0, sql.exec(db, "SELECT 1", function(v) seen[#seen + 1] = v[1] end, "extra", {}, 3))
    assert.same({ "1" }, seen)
  end)

  it("calls back with names only when empty results are reported", function()
    sql.exec(db, "PRAGMA empty_result_callbacks = 1; CREATE TABLE t(a, b)")
    local rc, rows = collect("SELECT a, b FROM t")
    assert.equal(0, rc)
    assert.same({ { {}, { "a", "b" } } }, rows)
  end)

  it("raises for a callback of the wrong type and runs nothing", function()
    local err = h.error_of(sql.exec, db, "CREATE TABLE t(x)", 5)
    h.bad_argument(3, "nil, none or function expected, got number", err)
    assert.same({}, h.rows(db, "SELECT name FROM sqlite_master"))
    assert.matches("string expected, got nil", h.error_of(sql.exec, db, nil))
  end)
end)

describe("the row callback's answer", function()
  -- What the callback returns, and whether exec goes on (0) or stops (4).
  local answers = {
    { "nothing", function() end, 0 }, { "nil", function() return nil end, 0 },
    { "false", function() return false end, 0 }, { "0", function() return 0 end, 0 },
    { "0.5", function() return 0.5 end, 0 }, { "'0'", function() return "0" end, 0 },
    { "true", function() return true end, 4 }, { "1", function() return 1 end, 4 },
    { "2.7", function() return 2.7 end, 4 }, { "-1", function() return -1 end, 4 },
    { "'3'", function() return "3" end, 4 }, { "'abc'", function() return "abc" end, 4 },
    { "a table", function() return {} end, 4 }, { "a function", function() return print end, 4 },
    { "2^32", function() return 2 ^ 32 end, 0 },
  }
  for _, case in ipairs(answers) do
    it(case[1] .. (case[3] == 0 and " goes on" or " stops"), function()
      local row, ran = h.expect(case[2], case[3] == 0 and 2 or 1)
      local rc = sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2); SELECT x FROM t; CREATE TABLE after(x)",
        row)
      assert.equal(case[3], rc)
      ran()
      assert.equal(case[3] == 0 and 2 or 1, #h.rows(db, "SELECT name FROM sqlite_master"))
    end)
  end

  for _, case in ipairs {
    { "a message", function() error("boom") end },
    { "nil", function() error(nil) end },
    { "a table", function() error({}) end },
    { "a yield", function() coroutine.yield() end },
  } do
    it("stops the execution on an error with " .. case[1] .. " and raises nothing", function()
      local rc = sql.exec(db, "SELECT 1 UNION ALL SELECT 2", case[2])
      assert.equal(codes.ABORT, rc)
      assert.equal("query aborted", sql.errmsg(db))
    end)
  end
end)

describe("nested execution", function()
  it("lets the row callback run exec and statements on the same connection", function()
    sql.exec(db, "CREATE TABLE src(x); INSERT INTO src VALUES (1), (2), (3); CREATE TABLE dst(x)")
    local counts = {}
    local rc = sql.exec(db, "SELECT x FROM src ORDER BY x", function(values)
      assert.equal(0, sql.exec(db, "INSERT INTO dst VALUES (" .. values[1] .. ")"))
      local _, stmt = sql.prepare(db, "SELECT count(*) FROM dst")
      sql.step(stmt)
      counts[#counts + 1] = sql.column(stmt, 0)
      sql.finalize(stmt)
      local inner = 0
      sql.exec(db, "SELECT 1 UNION ALL SELECT 2", function() inner = inner + 1 end)
      assert.equal(2, inner)
    end)
    assert.equal(0, rc)
    assert.same({ 1, 2, 3 }, counts)
  end)

  it("refuses to close the connection from inside its own callback", function()
    local got
    assert.equal(0, sql.exec(db, "SELECT 1", function() got = sql.close(db) end))
    assert.equal(codes.BUSY, got)
    assert.equal(0, sql.exec(db, "SELECT 1"))
  end)
end)
