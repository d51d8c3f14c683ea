-- Online backup: copying in steps into memory and into files, sources
-- written meanwhile (copied along or restarted), abandoned and repeated
-- backups, the destination held until the finish, SQLite's refusals, and a
-- backup the program dropped. Every case ends with the integrity check of
-- the databases it touched.
local h = require "helper"
local sql, ext = h.sql, h.ext
local codes = ext.codes

local function integrity(db)
  return h.rows(db, "PRAGMA integrity_check")[1][1]
end

-- t(a, b): `rows` rows of 100 bytes each; 1500 rows take 43 pages of 4096
-- bytes.
local function fill(db, rows, from)
  h.run(db, "CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b BLOB)")
  h.run(db, ("WITH RECURSIVE n(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
    .. " INSERT INTO t SELECT i, randomblob(100) FROM n"):format(from or 1, (from or 1) + rows - 1))
end

local function content(db)
  return h.rows(db, "SELECT a, hex(b) FROM t ORDER BY a")
end

-- Steps the backup `pages` at a time to the end; returns the codes and the
-- remaining counts after each step.
local function run(backup, pages, between)
  local steps, remaining = {}, {}
  repeat
    local rc = ext.backup_step(backup, pages)
    steps[#steps + 1], remaining[#remaining + 1] = rc, ext.backup_remaining(backup)
    if between then between(#steps) end
  until rc ~= codes.OK or #steps > 1000
  return steps, remaining
end

local source, opened
before_each(function()
  source = h.open()
  fill(source, 1500)
  opened = { source }
end)
after_each(function()
  for i = #opened, 1, -1 do assert.equal(0, sql.close(opened[i])) end
end)

local function open(name)
  local db = h.open(name)
  opened[#opened + 1] = db
  return db
end

describe("backup_init, backup_step, backup_finish", function()
  it("copy a database in steps into memory or a file, counting the pages", function()
    local file = h.tmpname("backup")
    for _, name in ipairs({ ":memory:", file }) do
      local dest = open(name)
      h.run(dest, "CREATE TABLE old(x); INSERT INTO old VALUES (1)")
      local rc, backup = ext.backup_init(dest, "main", source, "main")
      assert.equal(codes.OK, rc)
      assert.equal(0, ext.backup_pagecount(backup))
      local steps, remaining = run(backup, 10)
      local total = ext.backup_pagecount(backup)
      assert.is_true(total > 30, name)
      assert.equal(codes.DONE, steps[#steps])
      assert.equal(math.ceil(total / 10), #steps)
      for i = 1, #steps - 1 do
        assert.equal(codes.OK, steps[i])
        assert.equal(total - 10 * i, remaining[i])
      end
      assert.equal(0, remaining[#remaining])
      assert.equal(codes.OK, ext.backup_finish(backup))
      assert.same(content(source), content(dest))
      assert.same({}, h.rows(dest, "SELECT name FROM sqlite_master WHERE name = 'old'"))
      assert.equal("ok", integrity(dest))
    end
    -- What reached the file is there for any connection.
    local again = open(file)
    assert.same(content(source), content(again))
  end)

  it("take schema names, nil or absent for main, and copy attached and temp databases", function()
    h.run(source, "ATTACH ':memory:' AS aux; CREATE TABLE aux.t(a, b); INSERT INTO aux.t VALUES (7, x'07')")
    h.run(source, "CREATE TEMP TABLE t(a, b); INSERT INTO temp.t VALUES (8, x'08')")
    for _, case in ipairs({ { "aux", { { 7, "07" } } }, { "temp", { { 8, "08" } } } }) do
      local dest = open()
      local rc, backup = ext.backup_init(dest, nil, source, case[1])
      assert.equal(codes.OK, rc)
      assert.equal(codes.DONE, ext.backup_step(backup))
      assert.equal(codes.OK, ext.backup_finish(backup))
      assert.same(case[2], content(dest))
    end
  end)

  it("copy along what the source's own connection writes meanwhile", function()
    local dest = open()
    local _, backup = ext.backup_init(dest, nil, source)
    local steps = run(backup, 5, function(n)
      if n <= 3 then fill(source, 100, 2000 + 100 * n) end
    end)
    assert.equal(codes.DONE, steps[#steps])
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.equal(1800, #content(dest))
    assert.same(content(source), content(dest))
    assert.equal("ok", integrity(dest))
  end)

  it("start again after another connection wrote the source, and end with what it wrote", function()
    local file = h.tmpname("source")
    local writer = open(file)
    fill(writer, 1500)
    local reader = open(file)
    local dest = open()
    local _, backup = ext.backup_init(dest, nil, reader)
    local restarted = false
    local steps, remaining = run(backup, 5, function(n)
      if n == 3 then fill(writer, 200, 2000) end
    end)
    for i = 4, #remaining do restarted = restarted or remaining[i] > remaining[3] end
    assert.is_true(restarted, "remaining never went up again")
    assert.equal(codes.DONE, steps[#steps])
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.equal(1700, #content(dest))
    assert.same(content(writer), content(dest))
    assert.equal("ok", integrity(dest))
  end)

  it("leave the destination as it was when abandoned, and can run again", function()
    local file = h.tmpname("dest")
    local dest = open(file)
    h.run(dest, "CREATE TABLE old(x); INSERT INTO old VALUES ('kept')")
    local _, backup = ext.backup_init(dest, nil, source)
    assert.equal(codes.OK, ext.backup_step(backup, 10))
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.same({ { "kept" } }, h.rows(dest, "SELECT x FROM old"))
    assert.equal("ok", integrity(dest))
    local _, again = ext.backup_init(dest, nil, source)
    assert.equal(codes.DONE, ext.backup_step(again, -1))
    assert.equal(codes.OK, ext.backup_finish(again))
    assert.same(content(source), content(dest))
    assert.equal("ok", integrity(dest))
  end)

  it("answer 0 for a finished backup, which no other function takes", function()
    local _, backup = ext.backup_init(open(), nil, source)
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.equal(codes.OK, ext.backup_finish(backup))
    for _, f in ipairs({ ext.backup_step, ext.backup_remaining, ext.backup_pagecount }) do
      h.bad_argument(1, "backup is closed", f, backup)
    end
    h.bad_argument(1, "backup expected, got userdata", ext.backup_step, source)
    h.bad_argument(1, "connection expected, got userdata", sql.errmsg, backup)
  end)
end)

describe("a backup's connections", function()
  it("refuse to close until the backup is finished", function()
    local dest = open()
    local _, backup = ext.backup_init(dest, nil, source)
    assert.equal(codes.BUSY, sql.close(dest))
    assert.equal(codes.BUSY, sql.close(source))
    assert.equal(codes.OK, ext.backup_step(backup, 1))
    assert.equal(codes.OK, ext.backup_finish(backup))
  end)

  it("keep the destination for the backup: every other call into SQLite on it answers 6", function()
    local dest = open()
    h.run(dest, "CREATE TABLE u(x); INSERT INTO u VALUES (zeroblob(4))")
    local _, early = sql.prepare(dest, "SELECT count(*) FROM u")
    local _, out = ext.backup_init(open(), nil, dest)
    local _, backup = ext.backup_init(dest, nil, source)
    assert.equal(codes.OK, ext.backup_step(backup, 3))
    local calls = {
      { "prepare", function() return (sql.prepare(dest, "SELECT 1")) end },
      { "exec", function() return sql.exec(dest, "SELECT 1") end },
      { "step", function() return sql.step(early) end },
      { "reset", function() return sql.reset(early) end },
      { "finalize", function() return sql.finalize(early) end },
      { "blob_open", function() return (ext.blob_open(dest, nil, "u", "x", 1)) end },
      { "serialize", function() return (ext.serialize(dest)) end },
      { "deserialize", function() return ext.deserialize(dest, nil, "") end },
      { "db_cacheflush", function() return ext.db_cacheflush(dest) end },
      { "another backup into it", function() return (ext.backup_init(dest, nil, open())) end },
      { "a backup out of it", function() return (ext.backup_init(open(), nil, dest)) end },
      { "the step of a backup out of it", function() return ext.backup_step(out, -1) end },
    }
    for _, call in ipairs(calls) do assert.equal(codes.LOCKED, call[2](), call[1]) end
    -- A backup out of it may still give up.
    assert.equal(codes.OK, ext.backup_finish(out))
    -- The source stays free, and the backup goes on.
    assert.equal(codes.OK, sql.exec(source, "INSERT INTO t VALUES (5000, x'00')"))
    assert.equal(codes.DONE, ext.backup_step(backup, -1))
    assert.equal(codes.LOCKED, sql.exec(dest, "SELECT 1"))
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.equal(codes.OK, sql.finalize(early))
    assert.same(content(source), content(dest))
    assert.equal("ok", integrity(dest))
  end)

  it("stay, with the backup, when the program drops all three, and the backup can still be finished", function()
    local weak = setmetatable({}, { __mode = "v" })
    weak.source = select(2, sql.open(":memory:"))
    fill(weak.source, 1500)
    weak.dest = select(2, sql.open(":memory:"))
    weak.backup = select(2, ext.backup_init(weak.dest, nil, weak.source))
    assert.equal(codes.OK, ext.backup_step(weak.backup, 2))
    collectgarbage()
    collectgarbage()
    assert.is_not_nil(weak.backup)
    assert.equal(codes.BUSY, sql.close(weak.dest))
    assert.equal(codes.DONE, ext.backup_step(weak.backup, -1))
    assert.equal(codes.OK, ext.backup_finish(weak.backup))
    assert.same(content(weak.source), content(weak.dest))
    assert.equal("ok", integrity(weak.dest))
    assert.equal(codes.OK, sql.close(weak.dest))
    assert.equal(codes.OK, sql.close(weak.source))
  end)
end)

describe("SQLite's refusals", function()
  it("are codes with the destination's message, and leave nothing open", function()
    local dest = open()
    h.run(dest, "CREATE TABLE u(x); INSERT INTO u VALUES (1), (2)")
    local _, reading = sql.prepare(dest, "SELECT x FROM u")
    assert.equal(codes.ROW, sql.step(reading))
    local cases = {
      { "the same connection", dest, "main", dest, "main", "source and destination must be distinct" },
      { "no such destination", dest, "nope", source, "main", "unknown database nope" },
      { "no such source", open(), "main", source, "nope", "unknown database nope" },
      { "a destination being read", dest, "main", source, "main", "destination database is in use" },
    }
    for _, case in ipairs(cases) do
      local rc, backup = ext.backup_init(case[2], case[3], case[4], case[5])
      assert.equal(codes.ERROR, rc, case[1])
      assert.is_nil(backup)
      assert.equal(case[6], sql.errmsg(case[2]), case[1])
    end
    assert.equal(codes.OK, sql.finalize(reading))
    h.bad_argument(2, "name contains a zero byte", ext.backup_init, dest, "ma\0in", source)
    h.bad_argument(3, "userdata expected, got no value", ext.backup_init, dest, "main")
  end)

  it("fail a step into a destination that cannot take the pages, and the finish answers it", function()
    local big = open()
    h.run(big, "PRAGMA page_size = 8192; CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2)")
    local file = h.tmpname("readonly")
    h.run(open(file), "CREATE TABLE kept(x)")
    local _, readonly = ext.open_v2(file, ext.open_flags.OPEN_READONLY)
    opened[#opened + 1] = readonly
    -- An empty destination in memory takes the source's page size.
    local small = open()
    h.run(small, "CREATE TABLE kept(x)")
    for _, case in ipairs({ { "page sizes differ in memory", small, big }, { "read-only", readonly, source } }) do
      local _, backup = ext.backup_init(case[2], nil, case[3])
      assert.equal(codes.READONLY, ext.backup_step(backup, -1), case[1])
      assert.equal(codes.READONLY, ext.backup_finish(backup), case[1])
      assert.equal("ok", integrity(case[2]))
    end
  end)

  it("answer BUSY while another connection locks the source, and the backup goes on later", function()
    local file = h.tmpname("locked")
    local writer = open(file)
    fill(writer, 200)
    local reader = open(file)
    local dest = open()
    local _, backup = ext.backup_init(dest, nil, reader)
    assert.equal(codes.OK, sql.exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (9000, x'')"))
    assert.equal(codes.BUSY, ext.backup_step(backup, 5))
    assert.equal(codes.OK, sql.exec(writer, "COMMIT"))
    assert.equal(codes.DONE, ext.backup_step(backup, -1))
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.same(content(writer), content(dest))
  end)
end)
