-- The companion's hooks through rooksqlite3.db: the update hook with its
-- operations by name, the rollback hook, the WAL hook and SQLite's
-- automatic checkpoints, what a Lua error in each does to its statement,
-- and what the connection refuses inside them.
local f = require "db.fixture"
local db, codes = f.db, f.codes

describe("rooksqlite3.db update and rollback hooks", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE k(id PRIMARY KEY, v) WITHOUT ROWID"))
  end)
  after_each(function()
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)

  it("report each changed row by operation, database, table and row id", function()
    local seen = {}
    assert.equal(true, conn:update_hook(function(...) seen[#seen + 1] = { ... } end))
    assert(conn:exec("ATTACH ':memory:' AS side; CREATE TABLE side.s(x)"))
    local big = f.h.integers and math.maxinteger or 2 ^ 53
    assert(conn:run("INSERT INTO t VALUES (?, 'a')", big))
    assert(conn:run("UPDATE t SET v = 'b'"))
    assert(conn:run("INSERT INTO side.s VALUES (1)"))
    assert(conn:run("INSERT INTO k VALUES (1, 1)"))       -- WITHOUT ROWID: not reported
    assert(conn:run("DELETE FROM t WHERE id = ?", big))
    assert.same({
      { "insert", "main", "t", big }, { "update", "main", "t", big }, { "insert", "side", "s", 1 },
      { "delete", "main", "t", big },
    }, seen)
    assert.equal(true, conn:update_hook(nil))
    assert(conn:run("INSERT INTO t VALUES (1, 'c')"))
    assert.equal(4, #seen)
  end)

  it("report each rollback, by SQL, by a failure and by transaction()", function()
    local rollbacks = 0
    assert.equal(true, conn:rollback_hook(function() rollbacks = rollbacks + 1 end))
    assert(conn:exec("BEGIN; INSERT INTO t VALUES (1, 1); ROLLBACK"))
    assert(not pcall(conn.transaction, conn, function() error("undo") end))
    assert(conn:commit_hook(function() return true end))
    assert.is_nil(conn:run("INSERT INTO t VALUES (2, 2)"))
    assert(conn:commit_hook(nil))
    assert.equal(3, rollbacks)
    assert(conn:rollback_hook(nil))
    assert(conn:exec("BEGIN; ROLLBACK"))
    assert.equal(3, rollbacks)
  end)

  it("fail the statement that ran them with a Lua error, and undo its writes", function()
    local cases = {
      -- label, hook, what runs, whether rows of it are left
      { "update hook, one row", "update_hook", function() return conn:run("INSERT INTO t VALUES (1, 1)") end },
      { "update hook, several rows", "update_hook", function() return conn:exec("INSERT INTO t VALUES (1, 1), (2, 2)") end },
      { "update hook, a prepared statement", "update_hook", function()
          local stmt = assert(conn:prepare("INSERT INTO t VALUES (?, 1)"))
          local r = { stmt:run(5) }
          assert(stmt:finalize())
          return unpack(r, 1, 4)
        end },
      { "update hook, in a transaction", "update_hook", function()
          return conn:transaction(function() conn:run("INSERT INTO t VALUES (1, 1)") end)
        end },
      { "rollback hook", "rollback_hook", function() return conn:exec("BEGIN; INSERT INTO t VALUES (1, 1); ROLLBACK") end },
    }
    for _, case in ipairs(cases) do
      assert(conn[case[2]](conn, function() error("hook failed", 0) end))
      local ok, msg = case[3]()
      assert.same({ nil, "hook failed" }, { ok, msg }, case[1])
      assert(conn[case[2]](conn, nil))
      assert.equal(0, conn:first_value("SELECT count(*) FROM t"), case[1])
      -- Nothing is left armed: the next statement runs.
      assert(conn:run("INSERT INTO t VALUES (9, 9)"))
      assert(conn:run("DELETE FROM t"))
    end
  end)

  it("refuse the connection's calls inside them, and the installers work", function()
    assert(conn:exec("CREATE TABLE b(x); INSERT INTO b VALUES ('abc')"))
    local other = f.open()
    local calls = {
      { "run", function() return conn:run("SELECT 1") end, "run: SQL cannot run on this connection here" },
      { "first_value", function() return conn:first_value("SELECT 1") end, "first_value: SQL cannot run" },
      { "prepare", function() return conn:prepare("SELECT 1") end, "prepare: SQL cannot run" },
      { "exec", function() return conn:exec("SELECT 1") end, "exec: SQL cannot run" },
      { "transaction", function() return conn:transaction(function() end) end, "transaction: SQL cannot run" },
      { "open_blob", function() return conn:open_blob("b", "x", 1) end, "open_blob: SQL cannot run" },
      { "backup", function() return conn:backup(other) end, "backup: SQL cannot run" },
      { "serialize", function() return conn:serialize() end, "serialize: SQL cannot run" },
    }
    for _, hook in ipairs { "update_hook", "rollback_hook" } do
      for _, call in ipairs(calls) do
        local err
        assert(conn[hook](conn, function()
          local ok, e = pcall(call[2])
          err = ok and "no error" or e
        end))
        assert(conn:exec("BEGIN; INSERT INTO t VALUES (1, 1); ROLLBACK"))
        assert.truthy(err:find(call[3], 1, true), hook .. ", " .. call[1] .. ": " .. err)
        assert(conn[hook](conn, nil))
        assert(conn:exec("DELETE FROM t"))
      end
      -- close is refused; the hook may replace or remove itself.
      local closed, replaced
      assert(conn[hook](conn, function()
        closed = { conn:close() }
        replaced = conn[hook](conn, nil)
      end))
      assert(conn:exec("BEGIN; INSERT INTO t VALUES (1, 1); ROLLBACK"))
      assert.same({ nil, "cannot close a connection from inside one of its own callbacks", codes.BUSY }, closed)
      assert.is_true(replaced)
      assert.is_true(conn:isopen())
    end
    assert(other:close())
  end)

  it("meet the connection's installers, which change nothing they refuse", function()
    local REFUSED = { nil, "refused inside one of the connection's own callbacks", codes.BUSY, codes.BUSY }
    local installers = {
      { "create_function", function() return conn:create_function("g", 0, function() return 1 end) end, REFUSED },
      { "create_collation", function() return conn:create_collation("c", function() return 0 end) end, REFUSED },
      { "trace", function() return conn:trace(function() end) end, REFUSED },
      { "authorizer", function() return conn:authorizer(function() return true end) end, REFUSED },
      { "commit_hook", function() return conn:commit_hook(function() end) end, { true } },
      { "progress_handler", function() return conn:progress_handler(10, function() end) end, { true } },
      { "busy_timeout", function() return conn:busy_timeout(10) end, { true } },
      { "wal_hook", function() return conn:wal_hook(function() end) end, { true } },
      { "rollback_hook", function() return conn:rollback_hook(function() end) end, { true } },
      { "cache_size", function() return conn:cache_size(0) end, { 32 } },
      { "limit", function() return conn:limit("column", 100) end,
        { false, "limit: a limit cannot change inside a call on its connection" } },
    }
    for _, case in ipairs(installers) do
      local got
      assert(conn:update_hook(function() got = { pcall(case[2]) } end))
      assert(conn:run("INSERT INTO t(v) VALUES (1)"))
      assert(conn:update_hook(nil))
      if got[1] then table.remove(got, 1) else got[2] = got[2]:match("limit: .*") end
      assert.same(case[3], got, case[1])
      assert(conn:commit_hook(nil) and conn:progress_handler(0, nil) and conn:wal_hook(nil))
      assert(conn:rollback_hook(nil) and conn:cache_size(32))
    end
    assert.equal(#installers, conn:first_value("SELECT count(*) FROM t"))
    assert.is_nil(conn:first_value("SELECT g()"))
  end)

  it("raise for what is not a function", function()
    for _, hook in ipairs { "update_hook", "rollback_hook", "wal_hook" } do
      local err = f.error_of(function() conn[hook](conn, 5) end)
      assert.truthy(err:find(("bad argument #1 to '%s' (function or nil expected, got number)"):format(hook), 1, true), err)
      err = f.error_of(conn[hook], {}, print)
      assert.truthy(err:find(hook .. ": bad self (connection expected, got table", 1, true), err)
    end
  end)
end)

describe("rooksqlite3.db WAL hook", function()
  local name, conn
  before_each(function()
    name = f.h.tmpname("wal")
    conn = f.open(name)
    assert(conn:exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)"))
  end)
  after_each(function()
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)

  it("runs after each commit, may checkpoint, and gives SQLite's checkpoints back when removed", function()
    assert(conn:exec("PRAGMA wal_autocheckpoint = 7"))
    local seen = {}
    assert.equal(true, conn:wal_hook(function(database, pages)
      seen[#seen + 1] = database
      if pages >= 3 then
        -- The hook may use its connection.
        assert.equal(0, conn:first_row("PRAGMA wal_checkpoint(TRUNCATE)").busy)
      end
    end))
    assert.equal(0, conn:first_value("PRAGMA wal_autocheckpoint"))
    for i = 1, 5 do assert(conn:run("INSERT INTO t VALUES (?)", i)) end
    assert.same({ "main", "main", "main", "main", "main" }, seen)
    assert(conn:wal_hook(nil))
    assert.equal(7, conn:first_value("PRAGMA wal_autocheckpoint"))
    -- Checkpoints the program turned off stay off.
    assert(conn:exec("PRAGMA wal_autocheckpoint = 0"))
    assert(conn:wal_hook(function() end))
    assert(conn:wal_hook(nil))
    assert.equal(0, conn:first_value("PRAGMA wal_autocheckpoint"))
  end)

  it("fails the committing statement with its error, though the commit stands", function()
    assert(conn:wal_hook(function() error("log full", 0) end))
    assert.same({ nil, "log full", codes.ERROR, codes.ERROR }, { conn:run("INSERT INTO t VALUES (1)") })
    assert(conn:wal_hook(nil))
    assert.equal(1, conn:first_value("SELECT count(*) FROM t"))
    local other = f.open(name)
    assert.equal(1, other:first_value("SELECT count(*) FROM t"))
    assert(other:close())
  end)
end)
