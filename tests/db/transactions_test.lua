-- transaction() of rooksqlite3.db: commit, rollback with the error passed
-- on, nesting through savepoints with an error at each depth, modes, and
-- failures to begin or commit.
local f = require "db.fixture"
local db = f.db

describe("rooksqlite3.db transactions", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(x UNIQUE)"))
  end)
  after_each(function() assert(conn:close()) end)

  local function contents()
    local xs = {}
    for x in conn:urows("SELECT x FROM t ORDER BY x") do xs[#xs + 1] = x end
    return table.concat(xs, ",")
  end

  it("commits and returns true with the function's results", function()
    local results = { conn:transaction(function(a, b)
      assert(conn:run("INSERT INTO t VALUES (?)", a))
      assert(conn:run("INSERT INTO t VALUES (?)", b))
      return "done", nil, 3
    end, 1, 2) }
    assert.same({ true, "done", nil, 3 }, results)
    assert.equal(4, select("#", unpack(results, 1, 4)))
    assert.equal("1,2", contents())
  end)

  it("rolls back and raises the function's error again, whatever its value", function()
    for _, err in ipairs { "plain", { reason = "a table" }, 42 } do
      local ok, got = pcall(conn.transaction, conn, function()
        assert(conn:run("INSERT INTO t VALUES (1)"))
        error(err, 0)
      end)
      assert.is_false(ok)
      assert.equal(err, got)
      assert.equal("", contents())
    end
    -- A failure inside, raised by the function.
    local err = f.error_of(conn.transaction, conn, function()
      assert(conn:run("INSERT INTO t VALUES (1)"))
      local _, msg = conn:run("INSERT INTO t VALUES (1)")
      error(msg, 0)
    end)
    assert.equal("UNIQUE constraint failed: t.x", err)
    assert.equal("", contents())
  end)

  it("nests through savepoints, rolling back only the depth that raised", function()
    -- Three levels, each inserting its depth; the error is raised at depth
    -- k and caught just outside depth `caught` (0: not caught at all).
    local cases = {
      { k = 3, caught = 2, survives = "1,2" },
      { k = 3, caught = 1, survives = "1" },
      { k = 2, caught = 1, survives = "1" },
      { k = 3, caught = 0, survives = "" },
      { k = 2, caught = 0, survives = "" },
      { k = 1, caught = 0, survives = "" },
      { k = 0, caught = 0, survives = "1,2,3" },
    }
    for _, case in ipairs(cases) do
      assert(conn:exec("DELETE FROM t"))
      local function level(depth)
        assert(conn:run("INSERT INTO t VALUES (?)", depth))
        if depth < 3 then
          local inner = function() assert(conn:transaction(level, depth + 1)) end
          if depth == case.caught then pcall(inner) else inner() end
        end
        if depth == case.k then error("at depth " .. depth, 0) end
      end
      local ok, err = pcall(conn.transaction, conn, level, 1)
      local name = ("error at %d, caught at %d"):format(case.k, case.caught)
      assert.equal(case.caught == 0 and case.k == 0 or case.caught > 0, ok, name)
      if not ok then assert.equal("at depth " .. case.k, err, name) end
      assert.equal(case.survives, contents(), name)
    end
    -- Outside every transaction again: a plain BEGIN works.
    assert(conn:exec("BEGIN; COMMIT"))
  end)

  it("nests inside a transaction the program began itself", function()
    assert(conn:exec("BEGIN"))
    pcall(conn.transaction, conn, function()
      assert(conn:run("INSERT INTO t VALUES (1)"))
      error("undo")
    end)
    assert(conn:transaction(function() assert(conn:run("INSERT INTO t VALUES (2)")) end))
    assert(conn:exec("COMMIT"))
    assert.equal("2", contents())
  end)

  it("begins in the mode asked for, outermost only", function()
    local name = f.h.tmpname("modes")
    local a, b = f.open(name), f.open(name)
    assert(a:exec("CREATE TABLE m(x)"))
    assert(a:transaction("immediate", function()
      -- An immediate transaction holds the write lock from its start.
      local ok, msg, code = b:run("INSERT INTO m VALUES (1)")
      assert.same({ nil, "database is locked", db.codes.BUSY }, { ok, msg, code })
      -- Nested: a savepoint, the mode is not used.
      assert(a:transaction("exclusive", function() assert(a:run("INSERT INTO m VALUES (2)")) end))
    end))
    assert.equal(1, b:first_value("SELECT count(*) FROM m"))
    -- BEGIN inside the program's own transaction fails, as SQLite says.
    assert(a:exec("BEGIN"))
    local ok, msg, code = a:transaction("deferred", print)
    assert.same({ nil, "cannot start a transaction within a transaction", db.codes.ERROR }, { ok, msg, code })
    assert(a:exec("ROLLBACK"))
    assert(a:close())
    assert(b:close())
  end)

  it("rolls back and reports a commit that fails", function()
    assert(conn:commit_hook(function() return true end))
    local ran = false
    local ok, msg, code = conn:transaction(function()
      assert(conn:run("INSERT INTO t VALUES (1)"))
      ran = true
    end)
    assert.is_true(ran)
    assert.same({ nil, "constraint failed", db.codes.CONSTRAINT }, { ok, msg, code })
    assert(conn:commit_hook(nil))
    assert.equal("", contents())
    -- The connection is outside any transaction again.
    assert(conn:transaction("immediate", function() assert(conn:run("INSERT INTO t VALUES (5)")) end))
    assert.equal("5", contents())
  end)
end)

-- What the connection holds after transaction() returned: whether SQLite
-- still has a transaction open on it (a BEGIN fails only inside one).
local function in_transaction(conn)
  local rc = f.sql.exec(conn.handle, "BEGIN")
  if rc == 0 then assert(f.sql.exec(conn.handle, "ROLLBACK") == 0) end
  return rc ~= 0
end

describe("rooksqlite3.db transactions under failure", function()
  local name, a, b
  before_each(function()
    name = f.h.tmpname("txfail")
    a, b = f.open(name), f.open(name)
    assert(a:exec("CREATE TABLE t(x); CREATE TABLE r(y); INSERT INTO r VALUES (1), (2)"))
  end)
  after_each(function()
    assert(a:close())
    assert(b:close())
  end)

  -- A loop of b's that stands on its first row: b holds a read lock.
  local function reading()
    local it, loop = b:urows("SELECT y FROM r")
    assert.equal(1, it())
    return loop
  end

  local function count(conn) return conn:first_value("SELECT count(*) FROM t") end

  it("rolls back for real when the commit meets a reader, in every mode and at every depth", function()
    -- "exclusive" meets the reader at its BEGIN already.
    for _, mode in ipairs { false, "deferred", "immediate", "exclusive" } do
      for depth = 1, 3 do
        local label = ("%s, depth %d"):format(mode or "default", depth)
        local loop = reading()
        local function level(d)
          assert(a:run("INSERT INTO t VALUES (?)", d))
          if d < depth then assert(a:transaction(level, d + 1)) end
        end
        local results = { a:transaction(mode or level, mode and level or 1, mode and 1 or nil) }
        assert.same({ nil, "database is locked", db.codes.BUSY, db.codes.BUSY }, results, label)
        assert.is_false(in_transaction(a), label)
        loop:close()
        -- Nothing of it was committed; both connections can write again.
        assert.equal(0, count(b), label)
        assert(b:run("INSERT INTO t VALUES (0)"))
        assert(a:transaction(function() assert(a:run("DELETE FROM t")) end), label)
        assert.equal(0, count(b), label)
      end
    end
  end)

  it("reports the commit's failure for a transaction the program began itself", function()
    -- Inside BEGIN ... the layer's outermost level is a savepoint, which a
    -- reader cannot stop; the program's own COMMIT meets it instead.
    assert(a:exec("BEGIN"))
    assert(a:transaction(function() assert(a:run("INSERT INTO t VALUES (1)")) end))
    local loop = reading()
    assert.same({ nil, "database is locked", db.codes.BUSY, db.codes.BUSY }, { a:exec("COMMIT") })
    loop:close()
    assert(a:exec("COMMIT"))
    assert.equal(1, count(b))
  end)

  it("fails every level when SQLite rolls the whole transaction back by itself", function()
    -- An INSERT interrupted inside a transaction makes SQLite roll back all
    -- of it; the levels around must not commit what comes after.
    local armed = false
    assert(a:progress_handler(1, function() return armed end))
    local seen = {}
    local ok, msg, code, xcode = a:transaction(function()
      assert(a:run("INSERT INTO t VALUES (1)"))
      seen.inner = { a:transaction(function()
        assert(a:run("INSERT INTO t VALUES (2)"))
        armed = true
        seen.run = { a:run("INSERT INTO t VALUES (3)") }
        armed = false
        -- The program goes on as if nothing happened.
        assert(a:run("INSERT INTO t VALUES (4)"))
      end) }
      seen.later = { a:transaction(function() assert(a:run("INSERT INTO t VALUES (5)")) end) }
      assert(a:run("INSERT INTO t VALUES (6)"))
    end)
    assert(a:progress_handler(0, nil))
    local failed = { nil, "interrupted", db.codes.INTERRUPT, db.codes.INTERRUPT }
    assert.same(failed, seen.run)
    assert.same(failed, seen.inner)
    assert.same(failed, seen.later)
    assert.same(failed, { ok, msg, code, xcode })
    assert.is_false(in_transaction(a))
    assert.equal(0, count(b))
    assert(a:transaction(function() assert(a:run("INSERT INTO t VALUES (7)")) end))
    assert.equal(1, count(b))
  end)

  it("belongs to the coroutine that opened it", function()
    -- Under LuaJIT a coroutine may yield inside transaction's function;
    -- under Lua 5.1 the yield itself is an error inside it.
    local co = coroutine.create(function()
      return a:transaction(function()
        assert(a:run("INSERT INTO t VALUES (1)"))
        coroutine.yield("inside")
        assert(a:run("INSERT INTO t VALUES (2)"))
      end)
    end)
    local resumed, first = coroutine.resume(co)
    if first == "inside" then
      local err = f.error_of(function() local _ = a:transaction(function() end) end)
      assert.truthy(err:find("transaction: a transaction of another coroutine is open on this connection", 1, true), err)
      assert.truthy(err:find("transactions_test.lua:%d+:"), err)
      assert.same({ true, true }, { coroutine.resume(co) })
      assert.equal(2, count(b))
    else
      assert.is_false(resumed)
      assert.truthy(first:find("yield across", 1, true), first)
      assert.equal(0, count(b))
    end
    -- The count did not drift: immediate still takes the write lock.
    assert(a:transaction("immediate", function()
      assert.equal(db.codes.BUSY, select(3, b:run("INSERT INTO t VALUES (9)")))
    end))
  end)

  it("raises a clear error when its function closes the connection", function()
    local err = f.error_of(function()
      local _ = a:transaction(function()
        assert(a:run("INSERT INTO t VALUES (1)"))
        assert(a:close())
      end)
    end)
    assert.truthy(err:find("transactions_test.lua:%d+: transaction: the connection was closed inside the transaction's function"), err)
    assert.equal(0, count(b))
    a = f.open(name)
  end)

  it("raises when its function ends the transaction itself", function()
    for _, ending in ipairs { "COMMIT", "ROLLBACK" } do
      local err = f.error_of(a.transaction, a, function()
        assert(a:run("INSERT INTO t VALUES (1)"))
        assert(a:exec(ending))
      end)
      assert.truthy(err:find("transaction: the transaction was ended inside its function", 1, true), err)
      assert.is_false(in_transaction(a))
    end
    assert.equal(1, count(b))
  end)
end)
