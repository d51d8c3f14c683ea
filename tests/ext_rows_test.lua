-- The companion's fast paths: a whole row bound from values or a table,
-- one run of a statement in the same call, and a step that reads the row.
local h = require "helper"
local sql, ext = h.sql, h.ext
local unpack = unpack or table.unpack

local function prep(db, text)
  local rc, stmt = sql.prepare(db, text)
  assert(rc == 0, sql.errmsg(db))
  return stmt
end

describe("binding a whole row", function()
  local db
  before_each(function() db = h.open() end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("binds values by position, NULL after the last, and blobs as blobs", function()
    local stmt = prep(db, "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, typeof(?4), ?4")
    -- { values, the row read back }
    local CASES = {
      { { 1, 2.5, "x", ext.blob("\0\1") }, { "integer", 1, "real", 2.5, "text", "x", "blob", "\0\1" } },
      { { true, false }, { "integer", 1, "integer", 0, "null", nil, "null", nil } },
      { { nil, "a\0b" }, { "null", nil, "text", "a\0b", "null", nil, "null", nil } },
      { {}, { "null", nil, "null", nil, "null", nil, "null", nil } },
    }
    if h.integers then
      CASES[#CASES + 1] = { { 9007199254740993, 2.0 }, { "integer", 9007199254740993, "real", 2.0, "null", nil, "null", nil } }
    else
      CASES[#CASES + 1] = { { 2147483648, 3 }, { "real", 2147483648, "integer", 3, "null", nil, "null", nil } }
    end
    for i, c in ipairs(CASES) do
      assert.equal(0, ext.bind_values(stmt, unpack(c[1], 1, 4)), "case " .. i)
      local got = { ext.step_drow(stmt) }
      assert.equal(100, got[1])
      for k = 1, 8 do assert.equal(c[2][k], got[k + 1], "case " .. i .. " column " .. k) end
      sql.reset(stmt)
    end
    -- More values than parameters: SQLITE_RANGE, nothing bound.
    assert.equal(0, ext.bind_values(stmt, 7))
    assert.equal(25, ext.bind_values(stmt, 1, 2, 3, 4, 5))
    local rc, t1, v1, t2 = ext.step_drow(stmt)
    assert.same({ 100, "integer", 7, "null" }, { rc, t1, v1, t2 })
    sql.finalize(stmt)
  end)

  it("binds a table by name and position", function()
    local stmt = prep(db, "SELECT :a, @b, $c, ?, ?5, :a")
    -- A named parameter takes t.name, else t[full name], else t[i].
    assert.equal(0, ext.bind_table(stmt, { a = 1, ["@b"] = ext.blob("b"), [3] = "third", [4] = 4, [5] = false }))
    local rc, a, b, c, d, e, a2 = ext.step_drow(stmt)
    assert.same({ 100, 1, "b", "third", 4, 0, 1 }, { rc, a, b, c, d, e, a2 })
    sql.reset(stmt)
    -- What the table lacks is NULL; reads are raw.
    local proxy = setmetatable({}, { __index = function() error("metamethod ran") end })
    assert.equal(0, ext.bind_table(stmt, proxy))
    assert.same({ 100 }, { ext.step_drow(stmt) })
    sql.finalize(stmt)
  end)

  it("refuses what cannot be bound, and statements that take no binding", function()
    local stmt = prep(db, "SELECT ?, ?")
    local marked = setmetatable({ 5 }, ext.blob_metatable())
    for _, bad in ipairs({ {}, print, marked, io.stdout }) do
      h.bad_argument(3, "nil, boolean, number, string or blob expected", ext.bind_values, stmt, 1, bad)
      h.bad_argument(2, "nil, boolean, number, string or blob expected", ext.bind_table, stmt, { 1, bad })
      h.bad_argument(3, "nil, boolean, number, string or blob expected", ext.run_values, stmt, 1, bad)
    end
    h.bad_argument(2, "table expected, got number", ext.bind_table, stmt, 1)
    h.bad_argument(2, "table expected, got string", ext.step_irow, stmt, "t")
    -- On a row, SQLite refuses bindings.
    assert.equal(100, sql.step(stmt))
    assert.equal(21, ext.bind_values(stmt, 1, 2))
    assert.equal(21, ext.bind_table(stmt, {}))
    sql.finalize(stmt)
    local empty = prep(db, "")
    assert.same({ 21, 21 }, { ext.bind_values(empty), ext.bind_table(empty, {}) })
    sql.finalize(empty)
  end)
end)

describe("running a statement once", function()
  local db
  before_each(function()
    db = h.open()
    h.run(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v UNIQUE)")
  end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("answers the code and the change count, and leaves the statement reset", function()
    local insert = prep(db, "INSERT INTO t(v) VALUES (?)")
    local update = prep(db, "UPDATE t SET v = v || ? WHERE k > ?")
    local select_ = prep(db, "SELECT count(*) FROM t")
    local create = prep(db, "CREATE TABLE u(x)")
    local returning = prep(db, "INSERT INTO t(v) VALUES (:v) RETURNING k")
    -- { call, the code and changes it answers }
    local CASES = {
      { function() return ext.run_values(insert, "a") end, { 101, 1 } },
      { function() return ext.run_values(insert, "b") end, { 101, 1 } },
      { function() return ext.run_table(insert, { "c" }) end, { 101, 1 } },
      { function() return ext.run_values(update, "!", 1) end, { 101, 2 } },
      { function() return ext.run_values(update, "!", 10) end, { 101, 0 } },
      { function() return ext.run_values(select_) end, { 100, 0 } },
      { function() return ext.run_table(returning, { v = "d" }) end, { 100, 1 } },
      -- A failure answers the reason, as reset gives it.
      { function() return ext.run_values(insert, "a") end, { 19, 0 } },
      { function() return ext.run_values(insert, 1, 2) end, { 25, 0 } },
      { function() return ext.run_values(create) end, { 101, 0 } },
    }
    for i, c in ipairs(CASES) do assert.same(c[2], { c[1]() }, "case " .. i) end
    -- Every statement is ready to run again.
    for _, stmt in ipairs({ insert, update, select_, returning }) do assert.is_false(ext.stmt_busy(stmt)) end
    assert.same({ { 4 } }, h.rows(db, "SELECT count(*) FROM t"))
    assert.equal(1, #h.rows(db, "SELECT 1 FROM t WHERE v = 'b!'"))
    for _, stmt in ipairs({ insert, update, select_, create, returning }) do assert.equal(0, sql.finalize(stmt)) end
  end)

  it("answers what step answers when the module's guards refuse it", function()
    local stmt = prep(db, "INSERT INTO t(v) VALUES (?)")
    local answers
    sql.commit_hook(db, function()
      answers = { ext.run_values(stmt, "inner") }
      return false
    end)
    assert.equal(0, sql.exec(db, "INSERT INTO t(v) VALUES ('outer')"))
    assert.same({ 21, 0 }, answers)
    sql.commit_hook(db, nil)
    assert.same({ 101, 1 }, { ext.run_values(stmt, "after") })
    sql.finalize(stmt)
  end)
end)

describe("stepping and reading the row", function()
  local db
  before_each(function()
    db = h.open()
    h.run(db, "CREATE TABLE t(a, b, a2); INSERT INTO t VALUES (1, 'x', NULL), (2, x'00', 2.5)")
  end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("answers the code and the row in the three forms", function()
    local stmt = prep(db, "SELECT a, b, a2 AS a FROM t ORDER BY a")
    assert.same({ 100, 1, "x" }, { ext.step_drow(stmt) })
    assert.same({ 100, 2, "\0", 2.5 }, { ext.step_drow(stmt) })
    sql.reset(stmt)
    local rc, r = ext.step_irow(stmt)
    assert.same({ 100, { 1, "x" } }, { rc, r })
    local kept = { "old", "old", "old", "old" }
    rc, r = ext.step_irow(stmt, kept)
    assert.equal(kept, r)
    assert.same({ 2, "\0", 2.5, "old" }, kept)
    assert.same({ 101 }, { ext.step_irow(stmt, kept) })
    sql.reset(stmt)
    -- Named: a later column of the same name wins.
    rc, r = ext.step_arow(stmt)
    assert.same({ 100, { b = "x" } }, { rc, r })
    rc, r = ext.step_arow(stmt, { c = 1 })
    assert.same({ 100, { a = 2.5, b = "\0", c = 1 } }, { rc, r })
    assert.same({ 101 }, { ext.step_arow(stmt) })
    assert.equal(0, sql.finalize(stmt))
  end)

  it("answers the step's code alone without a row", function()
    local bad = prep(db, "SELECT a / 0, abs(-9223372036854775807 - 1) FROM t")
    for _, f in ipairs({ ext.step_drow, ext.step_irow, ext.step_arow }) do
      assert.same({ 1 }, { f(bad) })
      sql.reset(bad)
    end
    sql.finalize(bad)
    local empty = prep(db, "")
    assert.same({ 21 }, { ext.step_drow(empty) })
    sql.finalize(empty)
  end)

  it("reads a row whose statement a finalizer took meanwhile as NULLs", function()
    local ok, out = h.child([[
      local _, db = sql.open(":memory:")
      local _, stmt = sql.prepare(db, "SELECT 1 AS a, 'two' AS b, 3 AS c")
      local armed = true
      local function arm() return finalizer(function() if armed then armed = false sql.finalize(stmt) end end) end
      for _ = 1, 50 do arm() end
      gc_eager()
      local rc, row = ext.step_arow(stmt)
      gc_default()
      -- The finalizer ran before the step (no statement: 21) or while the
      -- row was read (what it read before stays, the rest is NULL).
      local n = 0
      for k, v in pairs(row or {}) do n = n + 1 end
      local coherent = (rc == 21 and row == nil) or (rc == 100 and n <= 3)
      io.write(tostring(coherent), " ", sql.finalize(stmt), " ", sql.close(db))
    ]])
    assert.is_true(ok, out)
    assert.equal("true 0 0", out)
  end)
end)
