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
