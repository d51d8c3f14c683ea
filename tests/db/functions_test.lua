-- SQL functions of rooksqlite3.db in the companion's values mode: function
-- flags, window functions, and what a Lua error in them leaves behind.
local f = require "db.fixture"
local db = f.db

describe("rooksqlite3.db function flags", function()
  local conn
  before_each(function() conn = f.open() end)
  after_each(function() assert(conn:close()) end)

  it("let a deterministic function index, and keep a direct-only one out of the schema", function()
    assert(conn:create_function("twice", 1, function(x) return x * 2 end, { deterministic = true }))
    assert(conn:create_function("plain", 1, function(x) return x end))
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"))
    assert(conn:run("CREATE INDEX by_twice ON t(twice(x))"))
    local _, msg, code = conn:run("CREATE INDEX by_plain ON t(plain(x))")
    assert.same({ "non-deterministic functions prohibited in index expressions", db.codes.ERROR }, { msg, code })
    assert(conn:create_function("secret", 0, function() return "s" end, { "directonly" }))
    assert.equal("s", conn:first_value("SELECT secret()"))
    assert(conn:exec("CREATE VIEW v AS SELECT secret() AS s"))
    _, msg = conn:first_value("SELECT s FROM v")
    assert.equal("unsafe use of secret()", msg)
    assert(conn:create_aggregate("total", 1, function(s, x) return (s or 0) + x end, function(s) return s end,
      { innocuous = true, deterministic = true }))
    assert.equal(3, conn:first_value("SELECT total(x) FROM t"))
  end)

  it("raise for a value that names no flag", function()
    local cases = {
      -- method, arguments, message
      { "create_function", { "g", 0, function() end, "deterministic" },
        "bad argument #4 to 'create_function' (table of function flags expected, got string)" },
      { "create_function", { "g", 0, function() end, { pure = true } },
        "create_function: unknown function flag pure (deterministic, directonly or innocuous expected)" },
      { "create_aggregate", { "g", 0, function() end, function() end, { "fast" } },
        "create_aggregate: unknown function flag fast (deterministic, directonly or innocuous expected)" },
      { "create_window", { "g", 0, nil, 7 },
        "bad argument #4 to 'create_window' (table of function flags expected, got number)" },
    }
    for _, case in ipairs(cases) do
      local ok, err = pcall(conn[case[1]], conn, unpack(case[2], 1, 5))
      assert.is_false(ok)
      assert.equal(case[3], err:gsub("^[^:]*:%d+: ", ""), case[1])
    end
    -- A false flag is no flag.
    assert(conn:create_function("g", 0, function() return 1 end, { deterministic = false }))
    assert(conn:exec("CREATE TABLE t(x)"))
    assert.is_nil((conn:run("CREATE INDEX gi ON t(g())")))
  end)
end)

describe("rooksqlite3.db window functions", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(k, x); INSERT INTO t VALUES (1, 1), (2, 2), (3, 4), (4, 8), (5, NULL)"))
  end)
  after_each(function() assert(conn:close()) end)

  local function column(text)
    local got = {}
    for row in conn:rows(text) do got[#got + 1] = row[1] == nil and "null" or row[1] end
    return got
  end

  it("add, take out and answer for each frame", function()
    local calls = {}
    assert(conn:create_window("wsum", 1, {
      step = function(s, x) calls[#calls + 1] = "step" return (s or 0) + (x or 0) end,
      inverse = function(s, x) calls[#calls + 1] = "inverse" return s - (x or 0) end,
      value = function(s) return s or 0 end,
      final = function(s) calls[#calls + 1] = "final" return s or 0 end,
    }))
    local sums = column("SELECT wsum(x) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t ORDER BY k")
    assert.same({ 1, 3, 6, 12, 8 }, sums)
    local inverses = 0
    for _, c in ipairs(calls) do if c == "inverse" then inverses = inverses + 1 end end
    assert.equal(3, inverses)
    assert.equal("final", calls[#calls])
    -- As a plain aggregate, final gives the result.
    assert.equal(15, conn:first_value("SELECT wsum(x) FROM t"))
    -- Without final, value gives the last result too; db.null is NULL.
    assert(conn:create_window("wlast", 1, {
      step = function(_, x) return x end, inverse = function(s) return s end,
      value = function(s) if s == nil then return db.null end return s end,
    }))
    assert.same({ 1, 2, 4, 8, "null" }, column("SELECT wlast(x) OVER (ORDER BY k ROWS CURRENT ROW) FROM t ORDER BY k"))
    assert.same({ "null" }, column("SELECT wlast(x) FROM t WHERE k = 5"))
    -- Without arguments, the state still reaches value and final.
    assert(conn:create_window("wcount", 0, {
      step = function(n) return (n or 0) + 1 end, inverse = function(n) return n - 1 end,
      value = function(n) return n end,
    }))
    assert(conn:create_aggregate("count_rows", 0, function(n) return (n or 0) + 1 end, function(n) return n end))
    assert.same({ 1, 2, 2, 2, 2 }, column("SELECT wcount() OVER (ORDER BY k ROWS 1 PRECEDING) FROM t ORDER BY k"))
    assert.same({ 5, 5 }, { conn:first_value("SELECT wcount() FROM t"), conn:first_value("SELECT count_rows() FROM t") })
    -- nil removes it.
    assert(conn:create_window("wlast", 1, nil))
    assert.equal("no such function: wlast", select(2, conn:first_value("SELECT wlast(x) FROM t")))
  end)

  it("fail their query with a Lua error's message, in every role", function()
    for _, role in ipairs { "step", "inverse", "value", "final" } do
      local roles = {
        step = function(s, x) return (s or 0) + (x or 0) end,
        inverse = function(s, x) return s - (x or 0) end,
        value = function(s) return s end,
        final = function(s) return s end,
      }
      roles[role] = function() error(role .. " failed", 0) end
      assert(conn:create_window("w", 1, roles))
      local ok, msg, code = conn:first_value("SELECT group_concat(v) FROM (SELECT w(x) OVER (ORDER BY k ROWS 1 PRECEDING) AS v FROM t)")
      if role == "final" then
        -- A window's rows end with value, never with final.
        assert.truthy(ok, role)
        ok, msg, code = conn:first_value("SELECT w(x) FROM t")
      end
      assert.same({ nil, role .. " failed", db.codes.ERROR }, { ok, msg, code }, role)
    end
  end)

  it("refuse a change while a statement uses them, keeping the functions they had", function()
    assert(conn:create_window("wpair", 2, {
      step = function(s, a, b) return (s or 0) + a * (b or 1) end,
      inverse = function(s, a, b) return s - a * (b or 1) end,
      value = function(s) return s end,
    }))
    assert(conn:create_function("tag", 1, function(x) return "old" .. x end))
    local seen = {}
    for k, tag, sum in conn:urows("SELECT k, tag(k), wpair(k, 2) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t ORDER BY k") do
      if k == 2 then
        for _, change in ipairs {
          function() return conn:create_function("tag", 1, function() return "new" end) end,
          function() return conn:create_function("tag", 1, nil) end,
          function() return conn:create_window("wpair", 2, nil) end,
        } do
          local ok, msg, code = change()
          assert.same({ nil, db.codes.BUSY }, { ok, code })
          assert.equal(1, msg:find("unable to delete/modify user-function due to active statements", 1, true))
        end
      end
      seen[#seen + 1] = tag .. "=" .. sum
    end
    assert.same({ "old1=2", "old2=6", "old3=10", "old4=14", "old5=18" }, seen)
    assert(conn:create_function("tag", 1, function() return "new" end))
    assert.equal("new", conn:first_value("SELECT tag(1)"))
  end)

  it("raise for misuse", function()
    local step, value = function() end, function() end
    local cases = {
      { { 1, 1, {} }, "bad argument #1 to 'create_window' (string expected, got number)" },
      { { "w", 200, {} }, "bad argument #2 to 'create_window' (argument count from -1 to 127 expected)" },
      { { "w", 1, step }, "bad argument #3 to 'create_window' (table of step, inverse, value and final expected, got function)" },
      { { "w", 1, { step = step, value = value } }, "create_window: no inverse function" },
      { { "w", 1, { inverse = step, value = value } }, "create_window: no step function" },
      { { "w", 1, { step = step, inverse = step } }, "create_window: no value function" },
      { { "w", 1, { step = step, inverse = step, value = value, final = 1 } },
        "create_window: final is a number value, not a function" },
      { { "w", 1, { step = step, inverse = step, value = value, finish = value } },
        "create_window: unknown role finish (step, inverse, value or final expected)" },
    }
    for i, case in ipairs(cases) do
      local ok, err = pcall(conn.create_window, conn, unpack(case[1], 1, 3))
      assert.is_false(ok, "case " .. i)
      assert.equal(case[2], err:gsub("^[^:]*:%d+: ", ""), "case " .. i)
    end
  end)
end)

describe("rooksqlite3.db SQL functions that raise", function()
  it("leave the connection closable, and a sandbox possible, after the failure", function()
    for _, depth in ipairs { "top", "nested" } do
      local conn = f.open()
      assert(conn:create_function("fails", 0, function() error("no", 0) end))
      assert(conn:create_aggregate("fails_late", 1, function(s) return s end, function() error("late", 0) end))
      if depth == "top" then
        assert.equal("no", select(2, conn:first_value("SELECT fails()")))
        assert.equal("late", select(2, conn:first_value("SELECT fails_late(1)")))
      else
        assert(conn:create_function("around", 0, function()
          assert.equal("no", select(2, conn:first_value("SELECT fails()")))
          -- Still inside a call on the connection: close is refused.
          assert.same({ nil, "cannot close a connection from inside one of its own callbacks", db.codes.BUSY },
            { conn:close() })
          return 1
        end))
        assert.equal(1, conn:first_value("SELECT around()"))
      end
      assert.equal(conn, conn:sandbox())
      assert(conn:close(), depth)
      assert.is_false(conn:isopen())
    end
  end)

  it("leave no count behind when they fail through the function table", function()
    local sql = f.sql
    for _, closed_underneath in ipairs { false, true } do
      local conn = f.open()
      assert(conn:create_function("fails", 0, function() error("no", 0) end))
      local _, stmt = sql.prepare(conn.handle, "SELECT fails()")
      assert.equal(db.codes.ERROR, sql.step(stmt))
      sql.finalize(stmt)
      if closed_underneath then
        assert.equal(db.codes.OK, sql.close(conn.handle))
      else
        assert.equal(conn, conn:sandbox())
      end
      assert.is_true(conn:close())
    end
  end)

  it("let a connection that their functions refer to be collected", function()
    local handle = f.aside(function()
      local conn = f.open()
      assert(conn:create_function("me", 0, function() return tostring(conn) end))
      assert(conn:create_window("wme", 0, { step = function() return conn end, inverse = function() return conn end,
        value = function() return 1 end }))
      assert.truthy(conn:first_value("SELECT me()"))
      return conn.handle
    end)
    f.collect()
    assert.is_false(f.is_open(handle))
  end)
end)
