-- Online backups through rooksqlite3.db: to and from connections and
-- files, in one call or step by step with progress, while the source is
-- written; the destination held meanwhile; what a backup fails with;
-- misuse; and backups that the program abandons or a close ends.
local f = require "db.fixture"
local db, codes = f.db, f.codes

local HELD = "the connection is the destination of a backup that is not finished"

-- A connection whose table t holds n rows of 3000 bytes: a page each.
local function filled(name, n)
  local conn = f.open(name)
  assert(conn:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"))
  assert(conn:run("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?)"
    .. " INSERT INTO t(v) SELECT randomblob(3000) FROM c", n or 20))
  return conn
end

local function count(conn, text)
  return conn:first_value(text or "SELECT count(*) FROM t")
end

local function intact(conn)
  assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
end

describe("rooksqlite3.db backups", function()
  it("copy to and from connections and files, in one call", function()
    local source = filled()
    local copy = f.open()
    assert(copy:exec("CREATE TABLE old(x)"))
    assert.equal(true, source:backup(copy))
    assert.equal(20, count(copy))
    assert.is_nil(copy:first_value("SELECT name FROM sqlite_schema WHERE name = 'old'"))
    local file = f.h.tmpname("backup")
    assert.equal(true, source:backup(file))
    local reopened = f.open(file)
    assert.equal(20, count(reopened))
    assert(reopened:close())
    assert(copy:run("DELETE FROM t WHERE id > 5"))
    assert.equal(true, source:restore(copy))
    assert.equal(5, count(source))
    assert.equal(true, copy:restore(file))
    assert.equal(20, count(copy))
    -- Other databases of either side, by schema name.
    assert(source:exec("ATTACH ':memory:' AS side; CREATE TABLE side.s(x); INSERT INTO side.s VALUES (1)"))
    assert.equal(true, source:backup(copy, { schema = "side", target_schema = "temp" }))
    assert.equal(1, count(copy, "SELECT count(*) FROM temp.s"))
    assert.equal(true, source:restore(copy, { schema = "side", source_schema = "main" }))
    assert.equal(20, count(source, "SELECT count(*) FROM side.t"))
    for _, c in ipairs { source, copy } do intact(c) assert(c:close()) end
  end)

  it("copy step by step, calling progress, and the source may be written between steps", function()
    local name = f.h.tmpname("stepped")
    local source, writer = filled(name), f.open(name)
    local copy = f.open()
    local seen = {}
    local job = assert(source:start_backup(copy, { pages = 5, progress = function(remaining, total)
      seen[#seen + 1] = { remaining, total }
    end }))
    assert.equal(0, job:remaining())
    local left = job:step()
    assert.is_true(left > 0)
    assert.same({ { left, job:pagecount() } }, seen)
    assert.equal(left, job:remaining())
    -- The source's own connection writes: its change joins the copy.
    assert(source:run("DELETE FROM t WHERE id = 1"))
    left = job:step(2)
    assert.is_true(left > 0)
    assert.equal(left, job:remaining())
    -- Another connection writes: the copy starts again, and has it too.
    assert(writer:run("INSERT INTO t(v) VALUES ('late')"))
    while assert(job:step()) > 0 do end
    assert.is_true(job:finished())
    assert.same({ 0, job:pagecount() }, seen[#seen])
    assert.equal(20, count(copy))
    assert.equal(1, count(copy, "SELECT count(*) FROM t WHERE v = 'late'"))
    assert.equal(true, job:finish())
    assert.truthy(f.error_of(job.step, job):find("step: backup is finished", 1, true))
    -- In one call, pages at a time: progress counts down to 0.
    seen = {}
    assert(source:backup(copy, { pages = 4, progress = function(remaining) seen[#seen + 1] = remaining end }))
    assert.is_true(#seen > 2)
    for i = 2, #seen do assert.is_true(seen[i] < seen[i - 1]) end
    assert.equal(0, seen[#seen])
    for _, c in ipairs { source, writer, copy } do intact(c) assert(c:close()) end
  end)

  it("hold the destination until they finish", function()
    local source = filled()
    local copy = f.open()
    assert(copy:exec("CREATE TABLE before(x); CREATE TABLE files(data); INSERT INTO files VALUES ('x')"))
    local stmt = assert(copy:prepare("SELECT count(*) FROM before"))
    local job = assert(source:start_backup(copy, { pages = 1 }))
    assert.is_true(job:step() > 0)
    local HELD_FAILURE = { nil, HELD, codes.LOCKED, codes.LOCKED }
    local calls = {
      run = function() return copy:run("INSERT INTO before VALUES (1)") end,
      exec = function() return copy:exec("SELECT 1") end,
      prepare = function() return copy:prepare("SELECT 1") end,
      first_value = function() return copy:first_value("SELECT 1") end,
      step = function() return stmt:step() end,
      transaction = function() return copy:transaction(function() error("not reached") end) end,
      open_blob = function() return copy:open_blob("files", "data", 1) end,
      serialize = function() return copy:serialize() end,
      ["another backup into it"] = function() return source:backup(copy) end,
    }
    for label, call in pairs(calls) do assert.same(HELD_FAILURE, { call() }, label) end
    assert.same({ nil, "the source connection is the destination of a backup that is not finished", codes.LOCKED,
      codes.LOCKED }, { copy:backup(f.open()) })
    local err = f.error_of(function() for _ in copy:rows("SELECT 1") do end end)
    assert.equal(HELD, err)
    -- The source stays free.
    assert.equal(20, count(source))
    -- A statement dropped meanwhile is finalized once the backup ends.
    local handle = stmt.handle
    stmt = nil
    f.collect()
    while assert(job:step()) > 0 do end
    assert.equal(20, count(copy))
    assert.is_false(f.has_statement(handle))
    assert(copy:close() and source:close())
  end)

  it("fail with SQLite's reason, leaving the destination as it was", function()
    local source = filled(nil, 3)
    local copy = f.open()
    assert(copy:exec("CREATE TABLE kept(x); INSERT INTO kept VALUES (1), (2)"))
    local function unchanged()
      assert.equal(2, count(copy, "SELECT count(*) FROM kept"))
      assert.is_nil(copy:first_value("SELECT name FROM sqlite_schema WHERE name = 't'"))
    end
    local readonly_name = f.h.tmpname("readonly")
    assert(f.open(readonly_name):exec("CREATE TABLE r(x)"))
    local readonly = assert(db.open(readonly_name, { readonly = true }))
    local cases = {
      { "a reader of the destination", function()
          local it, loop = copy:urows("SELECT x FROM kept")
          it()
          local r = { source:backup(copy) }
          loop:close()
          return unpack(r, 1, 4)
        end, "destination database is in use", codes.ERROR },
      { "no such source database", function() return source:backup(copy, { schema = "nope" }) end,
        "unknown database nope", codes.ERROR },
      { "no such destination database", function() return source:backup(copy, { target_schema = "nope" }) end,
        "unknown database nope", codes.ERROR },
      { "a missing file to restore", function() return copy:restore("no-such-backup.db") end,
        "unable to open database file", codes.CANTOPEN },
      { "a read-only destination", function() return source:backup(readonly) end,
        "attempt to write a readonly database", codes.READONLY },
      { "the source's own connection writing", function()
          assert(source:exec("BEGIN; INSERT INTO t(v) VALUES (1)"))
          local r = { source:backup(copy) }
          assert(source:exec("ROLLBACK"))
          return unpack(r, 1, 4)
        end, "database is locked", codes.BUSY },
    }
    for _, case in ipairs(cases) do
      assert.same({ nil, case[3], case[4], case[4] }, { case[2]() }, case[1])
      unchanged()
    end
    assert.is_nil(io.open("no-such-backup.db"))
    -- BUSY and LOCKED leave a backup object open for another try.
    assert(source:exec("BEGIN; INSERT INTO t(v) VALUES (1)"))
    local job = assert(source:start_backup(copy))
    assert.same({ nil, "database is locked", codes.BUSY, codes.BUSY }, { job:step() })
    assert.is_false(job:finished())
    assert(source:exec("COMMIT"))
    assert.equal(0, job:step())
    assert.equal(4, count(copy))
    for _, c in ipairs { source, copy, readonly } do assert(c:close()) end
  end)

  it("end, and restore nothing, when progress raises or a connection closes", function()
    local source = filled()
    local copy = f.open()
    assert(copy:exec("CREATE TABLE kept(x)"))
    local err = f.error_of(source.backup, source, copy, { pages = 1, progress = function(remaining)
      if remaining < 15 then error("enough", 0) end
    end })
    assert.equal("enough", err)
    assert.equal(0, count(copy, "SELECT count(*) FROM kept"))
    for _, closing in ipairs { "source", "destination" } do
      local job = assert(source:start_backup(copy, { pages = 1 }))
      assert(job:step())
      local conn = closing == "source" and source or copy
      assert.equal(true, conn:close())
      assert.is_true(job:finished(), closing)
      if closing == "source" then
        assert.equal(0, count(copy, "SELECT count(*) FROM kept"))
        source = filled()
      end
    end
    -- The progress function may end its own backup by closing a connection.
    copy = f.open()
    local other = f.open()
    assert.same({ nil, "the backup was finished before its copy was complete", codes.ABORT, codes.ABORT },
      { source:backup(other, { pages = 1, progress = function() assert(other:close()) end }) })
    assert(source:close() and copy:close())
  end)

  it("cannot finish inside a callback of their own step", function()
    local name = f.h.tmpname("busy")
    local source, locker = filled(name, 3), f.open(name)
    local copy = f.open()
    local job = assert(source:start_backup(copy))
    local inside
    assert(source:busy_handler(function()
      inside = { job:finish() }
      return false
    end))
    assert(locker:exec("BEGIN EXCLUSIVE"))
    assert.same({ nil, "database is locked", codes.BUSY, codes.BUSY }, { job:step() })
    assert.same({ nil, "cannot finish the backup here (inside a callback of its own step, or of a call that seals"
      .. " either connection)", codes.MISUSE, codes.MISUSE }, inside)
    assert(locker:exec("COMMIT"))
    assert.equal(0, job:step())
    assert.equal(3, count(copy))
    for _, c in ipairs { source, locker, copy } do assert(c:close()) end
  end)

  it("raise for misuse", function()
    local source, copy = filled(nil, 1), f.open()
    local closed = f.open()
    assert(closed:close())
    local cases = {
      { function() return source:backup(source) end, "backup: the connection cannot be its own target" },
      { function() return source:restore(source) end, "restore: the connection cannot be its own source" },
      { function() return source:backup(42) end, "bad argument #1 to 'backup' (connection or file name expected, got number)" },
      { function() return source:backup(source.handle) end, "(connection or file name expected, got userdata)" },
      { function() return source:backup(closed) end, "backup: connection is closed" },
      { function() return source:backup(copy, 1) end, "bad argument #2 to 'backup' (table of options expected, got number)" },
      { function() return source:backup(copy, { page = 1 }) end, "(unknown option page)" },
      { function() return source:backup(copy, { pages = 0 }) end, "(option pages: a non-zero integer expected (negative: all))" },
      { function() return source:backup(copy, { progress = true }) end, "(option progress: function expected, got boolean)" },
      { function() return source:backup(copy, { source_schema = "main" }) end, "(unknown option source_schema)" },
      { function() return source:restore(copy, { target_schema = "main" }) end, "(unknown option target_schema)" },
      { function() return source:start_backup(copy, { schema = 1 }) end, "(option schema: schema name expected, got number)" },
    }
    for _, case in ipairs(cases) do
      local err = f.error_of(function() local _ = case[1]() end)
      assert.truthy(err:find(case[2], 1, true), err)
      assert.truthy(err:find("backup_test.lua:%d+:"), err)
    end
    local job = assert(source:start_backup(copy))
    local err = f.error_of(function() local _ = job:step(0) end)
    assert.truthy(err:find("bad argument #1 to 'step' (non-zero integer expected (negative: all))", 1, true), err)
    assert.equal("rooksqlite3.db backup (open)", tostring(job))
    assert(job:finish())
    assert.equal("rooksqlite3.db backup (finished)", tostring(job))
    assert(source:close() and copy:close())
  end)
end)
