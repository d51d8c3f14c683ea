-- The companion's SQL functions: window functions and function flags in
-- the context-and-array form, and SQL functions, aggregates, window
-- functions and collations in values mode, with the blob marker.
local h = require "helper"
local sql, ext = h.sql, h.ext
local F = ext.function_flags
local unpack = unpack or table.unpack

local function pack(...) return { n = select("#", ...), ... } end

-- The first row of a query, as values; asserts it has one.
local function row(db, text)
  local rc, stmt = sql.prepare(db, text)
  assert(rc == 0, sql.errmsg(db))
  local out = pack(ext.step_drow(stmt))
  sql.finalize(stmt)
  assert(out[1] == 100, "no row: " .. tostring(out[1]) .. " " .. sql.errmsg(db))
  return unpack(out, 2, out.n)
end

-- The code and message of SQL that must fail (prepare or step).
local function failure(db, text)
  local rc, stmt = sql.prepare(db, text)
  if rc ~= 0 then return rc, sql.errmsg(db) end
  local step
  repeat step = sql.step(stmt) until step ~= 100
  local reset = sql.reset(stmt)
  local msg = sql.errmsg(db)
  sql.finalize(stmt)
  assert(step ~= 101, text .. " did not fail")
  return reset, msg
end

describe("window functions", function()
  local db
  before_each(function()
    db = h.open()
    h.run(db, "CREATE TABLE t(x, p); INSERT INTO t VALUES (1, 1), (2, 0), (2, 0), (3, 1), (5, 1), (8, 0), (8, 0), (9, 1)")
  end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  -- A sum with a count: NULL over an empty frame, as sum() answers.
  local function register_all()
    -- Context form: the state per group under the group key.
    local states = {}
    local function add(ctx, n, args, sign)
      local key = sql.aggregate_context(ctx)
      local s = states[key] or { 0, 0 }
      s[1], s[2] = s[1] + sign * sql.value(args, 0), s[2] + sign
      states[key] = s
    end
    local function current(ctx)
      local s = states[sql.aggregate_context(ctx)]
      sql.result(ctx, s and s[2] > 0 and s[1] or nil)
    end
    assert.equal(0, ext.create_window_function(db, "csum", 1, 0,
      function(ctx, n, args) add(ctx, n, args, 1) end,
      function(ctx) current(ctx) states[sql.aggregate_context(ctx)] = nil end,
      current,
      function(ctx, n, args) add(ctx, n, args, -1) end))
    -- Values mode, with a table as the state and with a number.
    assert.equal(0, ext.create_window_function_values(db, "vsum", 1, F.DETERMINISTIC,
      function(s, x) s = s or { 0, 0 } s[1], s[2] = s[1] + x, s[2] + 1 return s end,
      function(s) return s and s[2] > 0 and s[1] or nil end,
      function(s) return s and s[2] > 0 and s[1] or nil end,
      function(s, x) s[1], s[2] = s[1] - x, s[2] - 1 return s end))
    assert.equal(0, ext.create_window_function_values(db, "vcount", 1, nil,
      function(n) return (n or 0) + 1 end, function(n) return n or 0 end, function(n) return n or 0 end,
      function(n) return n - 1 end))
  end

  local FRAMES = {
    "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
    "ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING",
    "ROWS BETWEEN 3 PRECEDING AND 1 PRECEDING",
    "ROWS BETWEEN 1 FOLLOWING AND 3 FOLLOWING",
    "ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING",
    "RANGE BETWEEN 2 PRECEDING AND 2 FOLLOWING",
    "RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
    "RANGE BETWEEN CURRENT ROW AND 3 FOLLOWING",
    "GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW",
    "GROUPS BETWEEN CURRENT ROW AND 1 FOLLOWING EXCLUDE CURRENT ROW",
    "ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING EXCLUDE GROUP",
    "RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE TIES",
  }

  it("compute every kind of frame as the built-in sum and count do, in both forms", function()
    register_all()
    for _, partition in ipairs({ "", "PARTITION BY p" }) do
      for _, frame in ipairs(FRAMES) do
        local over = string.format("OVER (%s ORDER BY x %s)", partition, frame)
        local text = string.format("SELECT csum(x) %s, vsum(x) %s, vcount(x) %s, sum(x) %s, count(x) %s FROM t",
          over, over, over, over, over)
        local got = h.rows(db, text)
        assert.equal(8, #got, text)
        for i, r in ipairs(got) do
          assert.same({ r[4], r[4], r[5] }, { r[1], r[2], r[3] }, text .. " row " .. i)
        end
      end
    end
  end)

  it("work as aggregates too, and without value and inverse are plain aggregates", function()
    register_all()
    assert.same({ 38, 38, 8 }, { row(db, "SELECT csum(x), vsum(x), vcount(x) FROM t") })
    assert.equal(0, ext.create_window_function_values(db, "plain", 1, nil,
      function(s, x) return (s or 0) + x end, function(s) return s end))
    assert.same({ 38 }, { row(db, "SELECT plain(x) FROM t") })
    -- Only one of value and inverse is a combination SQLite refuses.
    assert.equal(21, ext.create_window_function(db, "half", 1, 0, print, print, print, nil))
    assert.equal(21, ext.create_window_function_values(db, "half", 1, 0, print, print, nil, print))
  end)

  it("report a Lua error in inverse or value as the statement's error", function()
    for _, role in ipairs({ "inverse", "value" }) do
      local f = function() error(role .. " failed", 0) end
      local s = function(n) return (n or 0) + 1 end
      assert.equal(0, ext.create_window_function_values(db, "w_" .. role, 1, nil, s, s,
        role == "value" and f or s, role == "inverse" and f or s))
      local rc, msg = failure(db, "SELECT w_" .. role .. "(x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM t")
      assert.equal(1, rc)
      assert.equal(role .. " failed", msg)
    end
  end)
end)

describe("function flags", function()
  local db
  before_each(function()
    db = h.open()
    h.run(db, "CREATE TABLE t(x)")
  end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  local function scalar(ctx, n, args) sql.result(ctx, sql.value(args, 0)) end
  local function value(x) return x end
  local CREATORS = {
    { "create_function_v2", function(name, flags) return ext.create_function_v2(db, name, 1, flags, scalar) end },
    { "create_function_values", function(name, flags) return ext.create_function_values(db, name, 1, flags, value) end },
  }

  -- { flags, SQL using f, the error without the flag or nil, with it or nil }
  local CASES = {
    { F.DETERMINISTIC, "CREATE INDEX i ON t(f(x))", "non-deterministic functions prohibited", nil },
    { F.DIRECTONLY, "CREATE VIEW v AS SELECT f(1) AS y; SELECT y FROM v", nil, "unsafe use of f()" },
    { F.INNOCUOUS, "PRAGMA trusted_schema = 0; CREATE VIEW v AS SELECT f(1) AS y; SELECT y FROM v",
      "unsafe use of f()", nil },
  }

  it("reach SQLite from both forms", function()
    for _, creator in ipairs(CREATORS) do
      for _, c in ipairs(CASES) do
        for _, flagged in ipairs({ false, true }) do
          h.run(db, "DROP VIEW IF EXISTS v; DROP INDEX IF EXISTS i; PRAGMA trusted_schema = 1")
          assert.equal(0, creator[2]("f", flagged and c[1] or 0))
          local want = flagged and c[4] or not flagged and c[3]
          local rc = sql.exec(db, c[2])
          local what = creator[1] .. " " .. c[2] .. (flagged and " flagged" or "")
          if want then
            assert.equal(1, rc, what)
            assert.truthy(sql.errmsg(db):find(want, 1, true), what .. ": " .. sql.errmsg(db))
          else
            assert.equal(0, rc, what .. ": " .. sql.errmsg(db))
          end
        end
      end
    end
  end)

  it("refuse other bits", function()
    for _, bad in ipairs({ 1, 0x800 + 1, -1, 0x100000 }) do
      h.bad_argument(4, "not a combination of function flags", ext.create_function_v2, db, "f", 1, bad, scalar)
      h.bad_argument(4, "not a combination of function flags", ext.create_window_function_values, db, "f", 1, bad,
        value, value)
    end
    assert.equal(0, ext.create_function_v2(db, "f", 1, F.DETERMINISTIC + F.INNOCUOUS, scalar))
    assert.equal(0, ext.create_function_v2(db, "f", 1, nil, scalar))
  end)
end)

describe("values mode", function()
  local db
  before_each(function() db = h.open() end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("hands SQL arguments over as Lua values", function()
    local seen
    assert.equal(0, ext.create_function_values(db, "look", -1, nil, function(...)
      seen = { n = select("#", ...), ... }
    end))
    -- Short calls of numbers go straight to the function, others through
    -- the trampoline: both give the same.
    for _, text in ipairs({ "SELECT look(NULL, 1, 2.5, 'x', x'00ff', 'a' || char(0) || 'b')",
                            "SELECT look(NULL, 1, 2.5)" }) do
      row(db, text)
      assert.equal(text:find("'x'") and 6 or 3, seen.n)
      assert.same({ nil, 1, 2.5 }, { seen[1], seen[2], seen[3] })
      if seen.n == 6 then assert.same({ "x", "\0\255", "a\0b" }, { seen[4], seen[5], seen[6] }) end
    end
    if h.integers then
      row(db, "SELECT look(9007199254740993, 2.0)")
      assert.equal(9007199254740993, seen[1])
      assert.equal("integer", math.type(seen[1]))
      assert.equal("float", math.type(seen[2]))
    end
  end)

  it("turns what the function returns into the result", function()
    local marked = setmetatable({ 5 }, ext.blob_metatable())
    -- { Lua value, typeof, the value read back }
    local CASES = {
      { nil, "null", nil }, { true, "integer", 1 }, { false, "integer", 0 }, { 42, "integer", 42 },
      { 2.5, "real", 2.5 }, { -2147483648, "integer", -2147483648 }, { "txt", "text", "txt" },
      { "a\0b", "text", "a\0b" }, { ext.blob("\0\1"), "blob", "\0\1" }, { ext.blob(""), "blob", "" },
    }
    if h.integers then
      CASES[#CASES + 1] = { 9007199254740993, "integer", 9007199254740993 }
      CASES[#CASES + 1] = { 3.0, "real", 3.0 }
    end
    for i, c in ipairs(CASES) do
      local v = c[1]
      assert.equal(0, ext.create_function_values(db, "r", 0, nil, function() return v end))
      local t, got = row(db, "SELECT typeof(r()), r()")
      assert.same({ c[2], c[3] }, { t, got }, "case " .. i)
    end
    for _, v in ipairs({ {}, print, marked, coroutine.create(function() end), io.stdout }) do
      assert.equal(0, ext.create_function_values(db, "r", 0, nil, function() return v end))
      local rc, msg = failure(db, "SELECT r()")
      assert.same({ 1, "quillet: an SQL function returns nil, a boolean, a number, a string or a blob" }, { rc, msg })
    end
  end)

  it("makes a Lua error the SQL error, with no warning line", function()
    local ok, out = h.child([[
      local _, db = sql.open(":memory:")
      -- { what it raises, the message }
      local CASES = { { "plain", "plain" }, { 42, "42" }, { {}, "quillet: an SQL function raised an error that is not a string or a number" } }
      for _, c in ipairs(CASES) do
        for _, args in ipairs({ "1", "'text'" }) do
          ext.create_function_values(db, "boom", 1, nil, function() error(c[1], 0) end)
          local _, stmt = sql.prepare(db, "SELECT boom(" .. args .. ")")
          local step, reset = sql.step(stmt), sql.reset(stmt)
          io.write(step, " ", reset, " ", sql.errmsg(db), "|")
          sql.finalize(stmt)
        end
      end
      io.write(sql.exec(db, "SELECT boom(1)"), "|", sql.close(db))
    ]])
    assert.is_true(ok, out)
    local m = "quillet: an SQL function raised an error that is not a string or a number"
    assert.equal("1 1 plain|1 1 plain|1 1 42|1 1 42|1 1 " .. m .. "|1 1 " .. m .. "|1|0", out)
  end)

  it("keeps an aggregate's state per group, and final sees it once", function()
    h.run(db, "CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (1, 'c'), (2, 'd'), (1, 'e')")
    local finals = 0
    -- A string state (kept in the callback table), a boolean and a number
    -- (kept in the group).
    assert.equal(0, ext.create_function_values(db, "cat", 1, nil, nil,
      function(s, x) return (s or "") .. x end, function(s) finals = finals + 1 return s end))
    assert.equal(0, ext.create_function_values(db, "seen", 1, nil, nil,
      function(s, x) return s or x == "c" end, function(s) return s end))
    assert.equal(0, ext.create_function_values(db, "n", 1, nil, nil,
      function(s) return (s or 0) + 1 end, function(s) return s end))
    assert.same({ { 1, "ace", 1, 3 }, { 2, "bd", 0, 2 } },
      h.rows(db, "SELECT g, cat(x), seen(x), n(x) FROM t GROUP BY g ORDER BY g"))
    assert.equal(2, finals)
    -- An empty group: final(nil) alone.
    assert.same({ { "none" } }, (function()
      ext.create_function_values(db, "empty", 1, nil, nil, function() return 1 end,
        function(s) return s == nil and "none" or "some" end)
      return h.rows(db, "SELECT empty(x) FROM t WHERE 0")
    end)())
  end)

  it("stops calling a group whose step failed", function()
    h.run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)")
    local steps, finals = 0, 0
    assert.equal(0, ext.create_function_values(db, "agg", 1, nil, nil, function(s, x)
      steps = steps + 1
      if x == 2 then error("bad row", 0) end
      return { x }
    end, function() finals = finals + 1 end))
    assert.same({ 1, "bad row" }, { failure(db, "SELECT agg(x) FROM t") })
    assert.same({ 2, 0 }, { steps, finals })
    -- The stored states of a statement reset in the middle of its groups are
    -- released with them: nothing of them is left in the callback table.
    local _, stmt = sql.prepare(db, "SELECT agg(x) FROM t WHERE x <> 2 GROUP BY x")
    assert.equal(100, sql.step(stmt))
    assert.equal(0, sql.finalize(stmt))
  end)

  it("registers per name and argument count", function()
    assert.equal(0, ext.create_function_values(db, "f", 1, nil, function() return "one" end))
    assert.equal(0, ext.create_function_values(db, "f", 2, nil, function() return "two" end))
    assert.equal(0, ext.create_function_values(db, "f", -1, nil, function(...) return select("#", ...) end))
    assert.same({ "one", "two", 3 }, { row(db, "SELECT f(1), f(1, 2), f(1, 2, 3)") })
    -- Removed, the name with that count is gone (SQLite's entry for it
    -- stays, so f(1, 2) does not fall back to f/-1); the others stay.
    assert.equal(0, ext.create_function_values(db, "f", 2, nil))
    assert.same({ "one", 3 }, { row(db, "SELECT f(1), f(1, 2, 3)") })
    assert.equal(1, (failure(db, "SELECT f(1, 2)")))
  end)

  it("refuses to change a function while SQLite may be compiling, or while it runs", function()
    assert.equal(0, ext.create_function_values(db, "f", 0, nil, function() return 1 end))
    local answers = {}
    sql.set_authorizer(db, function()
      answers[#answers + 1] = ext.create_function_values(db, "f", 0, nil, function() return 2 end)
      return 0
    end)
    assert.same({ 1 }, { row(db, "SELECT f()") })
    sql.set_authorizer(db, nil)
    assert.equal(5, answers[1])
    -- Inside the function itself: SQLite refuses (BUSY) and the function in
    -- use stays.
    local inner
    assert.equal(0, ext.create_function_values(db, "g", 0, nil, function()
      inner = ext.create_function_values(db, "g", 0, nil, nil)
      return "kept"
    end))
    assert.same({ "kept" }, { row(db, "SELECT g()") })
    assert.equal(5, inner)
    assert.same({ "kept" }, { row(db, "SELECT g()") })
  end)
end)

describe("values-mode collations", function()
  local db
  before_each(function()
    db = h.open()
    h.run(db, "CREATE TABLE t(k); INSERT INTO t VALUES ('b'), ('a'), ('c')")
  end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  local function order(name)
    local out = {}
    for _, r in ipairs(h.rows(db, "SELECT k FROM t ORDER BY k COLLATE " .. name)) do out[#out + 1] = r[1] end
    return table.concat(out)
  end

  it("order by the sign of the number answered", function()
    -- { answer for a < b, order }
    local CASES = { { -1, "abc" }, { -0.5, "abc" }, { 2.5, "cba" }, { 0, "bac" } }
    if h.integers then CASES[#CASES + 1] = { math.tointeger(2 ^ 32), "cba" } end
    for _, c in ipairs(CASES) do
      local v = c[1]
      assert.equal(0, ext.create_collation_values(db, "c", function(a, b)
        if a == b then return 0 elseif a < b then return v else return -v end
      end))
      assert.equal(c[2], order("c"), tostring(v))
    end
  end)

  it("interrupt the SQL on an error or an answer that is not a number, keeping the message", function()
    -- { the function's body, the message }
    local CASES = {
      { function() error("no order", 0) end, "no order" },
      { function() return "1" end, "quillet: a collation answers a number" },
      { function() return nil end, "quillet: a collation answers a number" },
      { function() error({}) end, "quillet: an SQL function raised an error that is not a string or a number" },
    }
    for _, c in ipairs(CASES) do
      assert.equal(0, ext.create_collation_values(db, "c", c[1]))
      assert.equal(9, sql.exec(db, "SELECT k FROM t ORDER BY k COLLATE c"))
      assert.equal(c[2], ext.collation_error(db))
      assert.is_nil(ext.collation_error(db))
      -- An index built with it stays whole: its statement was undone.
      assert.equal(9, sql.exec(db, "CREATE INDEX i ON t(k COLLATE c)"))
      assert.same({ { "ok" } }, h.rows(db, "PRAGMA integrity_check"))
      ext.collation_error(db)
    end
    assert.equal("abc", order("binary"))
  end)

  it("share the collation's name with the module's form", function()
    assert.equal(0, sql.create_collation(db, "c", function(a, b) return a < b and 1 or a > b and -1 or 0 end))
    assert.equal("cba", order("c"))
    assert.equal(0, ext.create_collation_values(db, "c", function(a, b) return a < b and -1 or a > b and 1 or 0 end))
    assert.equal("abc", order("c"))
    assert.equal(0, ext.create_collation_values(db, "c", nil))
    assert.equal(1, sql.exec(db, "SELECT k FROM t ORDER BY k COLLATE c"))
  end)
end)

describe("the blob marker", function()
  it("is one metatable per Lua state, which a layer may hand over", function()
    local mt = ext.blob_metatable()
    assert.equal(mt, getmetatable(ext.blob("x")))
    assert.equal(mt, ext.blob_metatable())
    assert.equal("x", ext.blob("x")[1])
    local ok, out = h.child([[
      local _, db = sql.open(":memory:")
      local old = ext.blob("old")
      local Blob = { __tostring = function(b) return "blob" end }
      assert(ext.blob_metatable(Blob) == Blob and ext.blob_metatable() == Blob)
      local _, stmt = sql.prepare(db, "SELECT typeof(?)")
      local new = setmetatable({ "new" }, Blob)
      assert(ext.bind_values(stmt, new) == 0)
      local _, t = ext.step_drow(stmt)
      sql.reset(stmt)
      local ok, err = pcall(ext.bind_values, stmt, old)
      io.write(t, " ", tostring(ok), " ", tostring(getmetatable(ext.blob("b")) == Blob))
      sql.finalize(stmt)
      sql.close(db)
    ]])
    assert.is_true(ok, out)
    assert.equal("blob false true", out)
    h.bad_argument(1, "string expected, got number", ext.blob, 5)
    h.bad_argument(1, "table expected, got string", ext.blob_metatable, "x")
  end)
end)
