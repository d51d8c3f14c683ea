-- SQL functions, aggregates, collations and hooks of rooksqlite3.db, in
-- Lua terms: Lua values in and out, and Lua errors that become the failure
-- of the SQL that ran them.
local f = require "db.fixture"
local db = f.db

describe("rooksqlite3.db callbacks", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (3, NULL)"))
  end)
  after_each(function() assert(conn:close()) end)

  it("passes SQL arguments as Lua values and returns Lua values as SQL", function()
    local seen
    assert(conn:create_function("echo", -1, function(...)
      seen = { n = select("#", ...), ... }
      return (...)
    end))
    local row = conn:first_row("SELECT echo(1, 2.5, 'x', x'00ff', NULL) AS v")
    assert.same({ n = 5, 1, 2.5, "x", "\0\255" }, seen)
    assert.same({ v = 1 }, row)
    local cases = {
      -- result, typeof() in SQL, value read back
      { nil, "null", nil }, { true, "integer", 1 }, { 7, "integer", 7 }, { 2 ^ 31, "real", 2 ^ 31 },
      { "s", "text", "s" }, { db.blob("\1"), "blob", "\1" },
    }
    for i, case in ipairs(cases) do
      assert(conn:create_function("give", 0, function() return case[1] end))
      local r = conn:first_row("SELECT typeof(give()) AS kind, give() AS v")
      assert.equal(case[2], r.kind, "case " .. i)
      assert.equal(case[3], r.v, "case " .. i)
    end
    assert(conn:create_function("give", 0, function() return {} end))
    local _, msg, code = conn:first_value("SELECT give()")
    assert.same({ "quillet: an SQL function returns nil, a boolean, a number, a string or a blob", db.codes.ERROR },
      { msg, code })
    assert(conn:create_function("give", 0, function() return db.null end))
    assert.equal("null", conn:first_value("SELECT typeof(give())"))
  end)

  it("keeps functions of one name apart by argument count, and removes them", function()
    assert(conn:create_function("f", 1, function(a) return "one" end))
    assert(conn:create_function("f", 2, function(a, b) return "two" end))
    assert(conn:create_aggregate("f", 3, function(s) return (s or 0) + 1 end, function(s) return s end))
    assert.same({ "one", "two" }, { conn:first_value("SELECT f(1)"), conn:first_value("SELECT f(1, 2)") })
    assert.equal(4, conn:first_value("SELECT f(g, x, 0) FROM t"))
    assert(conn:create_function("f", 2, nil))
    assert.equal("wrong number of arguments to function f()", select(2, conn:first_value("SELECT f(1, 2)")))
    assert.equal("one", conn:first_value("SELECT f(1)"))
    assert.equal(4, conn:first_value("SELECT f(g, x, 0) FROM t"))
  end)

  it("turns a function's Lua error into the SQL error, without a warning line", function()
    assert(conn:create_function("fails", 1, function(x) error("bad " .. tostring(x), 0) end))
    local ok, msg, code = conn:first_value("SELECT fails(3)")
    assert.same({ nil, "bad 3", db.codes.ERROR }, { ok, msg, code })
    assert.equal("bad 4", f.loop_error(conn.rows, conn, "SELECT fails(4)"))
    assert(conn:create_function("fails", 0, function() error(42, 0) end))
    assert.equal("42", select(2, conn:first_value("SELECT fails()")))
    assert(conn:create_function("fails", 0, function() error({}) end))
    assert.equal("quillet: an SQL function raised an error that is not a string or a number",
      select(2, conn:first_value("SELECT fails()")))
    -- The module's warning goes to standard error when a Lua SQL function
    -- raises; the layer catches the error first.
    local ok2, out = f.child [[
      local conn = assert(db.open(":memory:"))
      conn:create_function("fails", 0, function() error("quiet", 0) end)
      print((select(2, conn:first_value("SELECT fails()"))))
    ]]
    assert.is_true(ok2, out)
    assert.equal("quiet\n", out)
  end)

  it("keeps an aggregate's state per group, from nil to final", function()
    local finals = {}
    assert(conn:create_aggregate("collect", 1,
      function(state, x)
        state = state or {}
        state[#state + 1] = x == nil and "null" or x
        return state
      end,
      function(state)
        finals[#finals + 1] = state == nil and "none" or #state
        return state and table.concat(state, "+")
      end))
    local got = {}
    for g, v in conn:urows("SELECT g, collect(x) FROM t GROUP BY g ORDER BY g") do got[#got + 1] = g .. "=" .. v end
    assert.same({ "1=1+2", "2=10", "3=null" }, got)
    -- A group without rows gets final(nil).
    assert.is_nil(conn:first_value("SELECT collect(x) FROM t WHERE g = 99"))
    assert.same({ 2, 1, 1, "none" }, finals)
    -- Two groups side by side in one statement.
    assert.equal("1+2|1+2+10+null",
      conn:first_value("SELECT (SELECT collect(x) FROM t WHERE g = 1) || '|' || collect(x) FROM t"))
  end)

  it("fails the query with an aggregate's Lua error", function()
    assert(conn:create_aggregate("picky", 1,
      function(s, x) if x == 10 then error("ten", 0) end return (s or 0) + 1 end,
      function(s) return s end))
    local ok, msg, code = conn:first_value("SELECT picky(x) FROM t")
    assert.same({ nil, "ten", db.codes.ERROR }, { ok, msg, code })
    assert.equal(2, conn:first_value("SELECT picky(x) FROM t WHERE g = 1"))
    assert(conn:create_aggregate("picky", 1, function(s) return s end, function() error("at the end", 0) end))
    assert.equal("at the end", select(2, conn:first_value("SELECT picky(x) FROM t")))
    assert(conn:create_aggregate("picky", 1, nil))
    assert.equal("no such function: picky", select(2, conn:first_value("SELECT picky(x) FROM t")))
  end)

  it("sorts with a Lua collation, and fails the query when it raises", function()
    assert(conn:create_collation("backwards", function(a, b) return a < b and 1 or a > b and -1 or 0 end))
    local got = {}
    for v in conn:urows("SELECT CAST(x AS TEXT) AS v FROM t WHERE x IS NOT NULL ORDER BY v COLLATE backwards") do
      got[#got + 1] = v
    end
    assert.same({ "2", "10", "1" }, got)
    assert(conn:create_collation("backwards", function() error("cannot compare", 0) end))
    local ok, msg, code = conn:first_value("SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE backwards")
    assert.same({ nil, "cannot compare", db.codes.INTERRUPT }, { ok, msg, code })
    assert(conn:create_collation("backwards", function() return true end))
    assert.equal("collation backwards answered a boolean value, not a number",
      f.loop_error(conn.rows, conn, "SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE backwards"))
    -- Supplied on demand.
    assert(conn:collation_needed(function(name)
      assert(conn:create_collation(name, function(a, b) return a < b and -1 or a > b and 1 or 0 end))
    end))
    assert.equal(1, conn:first_value("SELECT x FROM t WHERE x IS NOT NULL ORDER BY CAST(x AS TEXT) COLLATE fresh"))
  end)

  it("names the authorizer's actions and takes Lua answers", function()
    assert(conn:exec("CREATE TABLE secret(s); INSERT INTO secret VALUES ('hidden')"))
    local actions = {}
    assert(conn:authorizer(function(action, a, b)
      actions[#actions + 1] = action .. ":" .. tostring(a) .. ":" .. tostring(b)
      if action == "READ" and a == "t" and b == "x" then return "ignore" end
      if a == "secret" then return false end
      return true
    end))
    assert.same({ g = 1 }, conn:first_row("SELECT g, x FROM t WHERE g = 1 LIMIT 1"))
    assert.same({ "SELECT:nil:nil", "READ:t:g", "READ:t:x", "READ:t:g" }, actions)
    local ok, msg, code = conn:first_value("SELECT s FROM secret")
    assert.same({ nil, "access to secret.s is prohibited", db.codes.AUTH }, { ok, msg, code })
    actions = {}
    assert(conn:run("DELETE FROM t WHERE g = 3"))
    assert.equal("DELETE:t:nil", actions[1])
    -- A wrong answer or an error denies, and the failure says why.
    assert(conn:authorizer(function() return "maybe" end))
    assert.equal('the authorizer answered maybe (true, false, nil or "ignore" expected)',
      select(2, conn:first_value("SELECT 1")))
    assert(conn:authorizer(function() error("no access today", 0) end))
    ok, msg, code = conn:prepare("SELECT 1")
    assert.same({ nil, "no access today", db.codes.AUTH }, { ok, msg, code })
    assert(conn:authorizer(nil))
    assert.equal(1, conn:first_value("SELECT 1"))
  end)

  it("runs trace, commit and progress hooks with Lua answers", function()
    local traced = {}
    assert(conn:trace(function(text) traced[#traced + 1] = text end))
    assert(conn:run("INSERT INTO t VALUES (?, ?)", 4, 4))
    assert.same({ "INSERT INTO t VALUES (4, 4)" }, traced)
    assert(conn:trace(function() error("trace failed", 0) end))
    assert.same({ nil, "trace failed", db.codes.INTERRUPT, db.codes.INTERRUPT }, { conn:first_value("SELECT 1") })
    assert(conn:trace(nil))

    local commits = 0
    assert(conn:commit_hook(function() commits = commits + 1 return commits > 1 end))
    assert(conn:run("INSERT INTO t VALUES (5, 5)"))
    assert.same({ nil, "constraint failed", db.codes.CONSTRAINT, db.codes.CONSTRAINT_COMMITHOOK },
      { conn:run("INSERT INTO t VALUES (6, 6)") })
    assert(conn:commit_hook(function() error("no commits", 0) end))
    assert.same({ nil, "no commits", db.codes.CONSTRAINT, db.codes.CONSTRAINT_COMMITHOOK },
      { conn:run("INSERT INTO t VALUES (6, 6)") })
    assert(conn:commit_hook(nil))
    assert.equal(0, conn:first_value("SELECT count(*) FROM t WHERE g = 6"))

    local ticks = 0
    assert(conn:progress_handler(10, function() ticks = ticks + 1 return ticks >= 5 end))
    local loop = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c"
    assert.same({ nil, "interrupted", db.codes.INTERRUPT, db.codes.INTERRUPT }, { conn:first_value(loop) })
    assert.equal(5, ticks)
    assert(conn:progress_handler(10, function() error("too slow", 0) end))
    assert.equal("too slow", f.loop_error(conn.rows, conn, loop))
    assert(conn:progress_handler(0, nil))
  end)

  it("refuses to close a connection from inside its own callbacks", function()
    local answer
    assert(conn:create_function("close_me", 0, function()
      answer = { conn:close() }
      return 1
    end))
    assert.equal(1, conn:first_value("SELECT close_me()"))
    assert.same({ nil, "cannot close a connection from inside one of its own callbacks", db.codes.BUSY }, answer)
    assert.is_true(conn:isopen())
    -- SQL that SQLite forbids in a hook raises there, and the error denies.
    assert(conn:authorizer(function() return conn:first_value("SELECT 2") end))
    local _, msg = conn:first_value("SELECT 1")
    assert.truthy(msg:find("SQL cannot run on this connection here", 1, true), msg)
    assert(conn:authorizer(nil))
  end)
end)

describe("rooksqlite3.db callback errors in nested statements", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES ('a'), ('b'), ('c');"
      .. " CREATE TABLE w(y); CREATE TABLE p(id INTEGER PRIMARY KEY)"))
  end)
  after_each(function()
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)

  -- Each kind of callback, made to raise while one nested statement runs:
  -- install(raising) arms it, `nested` is that statement, `message` what
  -- its failure says.
  local failing = false
  local function raise_now() if failing then error("callback failed", 0) end end
  local kinds = {
    { "SQL function", function() return conn:create_function("fails", 0, function() raise_now() return 1 end) end,
      "SELECT fails()" },
    { "aggregate", function()
        return conn:create_aggregate("fails", 1, function() raise_now() return 1 end, function(s) return s end)
      end, "SELECT fails(x) FROM t" },
    { "collation", function()
        return conn:create_collation("fails", function(a, b) raise_now() return a < b and -1 or a > b and 1 or 0 end)
      end, "SELECT x FROM t ORDER BY x COLLATE fails" },
    { "collation, writing an index", function()
        return conn:create_collation("fails", function(a, b) raise_now() return a < b and -1 or a > b and 1 or 0 end)
      end, "CREATE INDEX wi ON t(x COLLATE fails)" },
    { "trace", function() return conn:trace(function(text) if text:find("SELECT 42", 1, true) then raise_now() end end) end,
      "SELECT 42" },
    { "trace, writing", function()
        return conn:trace(function(text) if text:find("INSERT INTO w", 1, true) then raise_now() end end)
      end, "INSERT INTO w VALUES (1)" },
    { "progress handler", function() return conn:progress_handler(1, function() raise_now() end) end,
      "SELECT count(*) FROM t" },
    { "commit hook", function() return conn:commit_hook(function() raise_now() end) end,
      "INSERT INTO w VALUES (2)" },
    { "authorizer", function() return conn:authorizer(function() raise_now() return true end) end, "SELECT 7" },
    { "collation needed", function() return conn:collation_needed(function() raise_now() end) end,
      "SELECT x FROM t ORDER BY x COLLATE missing" },
  }

  it("fail only the statement whose callback raised; the loop around goes on", function()
    for _, kind in ipairs(kinds) do
      assert(kind[2]())
      for _, where in ipairs { "loop", "function" } do
        local label = kind[1] .. ", in a " .. where
        local outcome
        local function nested()
          failing = true
          outcome = { conn:run(kind[3]) }
          failing = false
        end
        local seen = {}
        if where == "loop" then
          for x in conn:urows("SELECT x FROM t ORDER BY x") do
            if x == "b" then nested() end
            seen[#seen + 1] = x
          end
        else
          assert(conn:create_function("around", 1, function(x)
            if x == "b" then nested() end
            return x
          end))
          for x in conn:urows("SELECT around(x) FROM t ORDER BY x") do seen[#seen + 1] = x end
        end
        assert.same({ "a", "b", "c" }, seen, label)
        assert.is_nil(outcome[1], label)
        assert.equal("callback failed", outcome[2], label)
        -- Nothing of the failed statement stays.
        assert.equal(0, conn:first_value("SELECT count(*) FROM w"), label)
        assert.is_nil(conn:first_value("SELECT name FROM sqlite_master WHERE name = 'wi'"), label)
      end
    end
  end)
end)

describe("rooksqlite3.db callback errors in nested statements that write", function()
  it("fail the layer's transaction they changed rows in", function()
    local conn = f.open()
    local failing = false
    assert(conn:create_collation("fails", function(a, b)
      if failing then error("callback failed", 0) end
      return a < b and -1 or a > b and 1 or 0
    end))
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES ('a'), ('b'); CREATE TABLE w(y COLLATE fails); CREATE INDEX wy ON w(y)"))
    local ok, msg = conn:transaction(function()
      assert(conn:run("INSERT INTO w VALUES ('first')"))
      for x in conn:urows("SELECT x FROM t ORDER BY x") do
        failing = x == "b"
        local inserted, why = conn:run("INSERT INTO w VALUES (?)", "z" .. x)
        failing = false
        if x == "b" then assert.same({ nil, "callback failed" }, { inserted, why }) end
      end
    end)
    assert.same({ nil, "callback failed" }, { ok, msg })
    assert.equal(0, conn:first_value("SELECT count(*) FROM w"))
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)
end)

describe("rooksqlite3.db functions of a name defined through the function table too", function()
  it("stay beside the layer's, by argument count", function()
    local conn = f.open()
    assert.equal(0, f.sql.create_function(conn.handle, "twin", 2, function(ctx) f.sql.result(ctx, 2) end))
    assert(conn:create_function("twin", 1, function() return 1 end))
    assert.same({ 1, 2 }, { conn:first_value("SELECT twin(0)"), conn:first_value("SELECT twin(0, 0)") })
    assert(conn:create_function("twin", 1, nil))
    assert.equal(2, conn:first_value("SELECT twin(0, 0)"))
    assert(conn:close())
  end)
end)

describe("rooksqlite3.db collation answers", function()
  it("count by their sign, whatever their size", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE n(v); INSERT INTO n VALUES ('3'), ('1.5'), ('2'), ('1'), ('1e12'), ('4294967295')"))
    for _, scale in ipairs { 1, 0.5, 1e-3, 2 ^ 32 - 1, 1e12 } do
      assert(conn:create_collation("numeric", function(a, b) return (tonumber(a) - tonumber(b)) * scale end))
      local got = {}
      for v in conn:urows("SELECT v FROM n ORDER BY v COLLATE numeric") do got[#got + 1] = v end
      assert.same({ "1", "1.5", "2", "3", "4294967295", "1e12" }, got, "scale " .. scale)
    end
    assert(conn:create_collation("nan", function() return 0 / 0 end))
    -- NaN answers "equal": every value is one.
    assert.equal(1, conn:first_value("SELECT count(DISTINCT v COLLATE nan) FROM n"))
    assert(conn:close())
  end)
end)
