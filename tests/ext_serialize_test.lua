-- serialize and deserialize: round trips between files, memory and
-- strings, growing and read-only copies, garbage and damaged bytes, and the
-- connections SQLite or the module refuse to replace a database under.
local h = require "helper"
local sql, ext = h.sql, h.ext
local codes = ext.codes

local function integrity(db)
  return table.concat(h.rows(db, "PRAGMA integrity_check")[1], "")
end

local function content(db, schema)
  return h.rows(db, ("SELECT a, hex(b) FROM %s.t ORDER BY a"):format(schema or "main"))
end

local opened
before_each(function() opened = {} end)
after_each(function()
  for i = #opened, 1, -1 do assert.equal(0, sql.close(opened[i])) end
end)
local function open(name)
  local db = h.open(name)
  opened[#opened + 1] = db
  return db
end

-- A file database with t(a, b): 500 rows, about 15 pages.
local function source()
  local db = open(h.tmpname("serialize"))
  h.run(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL"
    .. " SELECT i + 1 FROM n WHERE i < 500) INSERT INTO t SELECT i, randomblob(100) FROM n")
  return db
end

describe("serialize", function()
  it("gives a database's bytes as a string: the file's for a file, SQLite's format for memory", function()
    local db = source()
    local rc, bytes = ext.serialize(db)
    assert.equal(codes.OK, rc)
    assert.equal(h.rows(db, "PRAGMA page_count")[1][1] * 4096, #bytes)
    assert.equal("SQLite format 3\0", bytes:sub(1, 16))
    local f = assert(io.open(ext.db_filename(db), "rb"))
    assert.equal(f:read("*a"), bytes)
    f:close()
    assert.same({ codes.OK, bytes }, { ext.serialize(db, "main") })
  end)

  it("gives the empty string for a database without pages, and 1 for no such schema", function()
    local db = open()
    assert.same({ codes.OK, "" }, { ext.serialize(db) })
    assert.same({ codes.OK, "" }, { ext.serialize(db, "temp") })
    assert.same({ codes.ERROR }, { ext.serialize(db, "nope") })
    h.run(db, "CREATE TEMP TABLE t(a, b); ATTACH ':memory:' AS aux; CREATE TABLE aux.u(x)")
    for _, schema in ipairs({ "temp", "aux" }) do
      local rc, bytes = ext.serialize(db, schema)
      assert.equal(codes.OK, rc)
      assert.equal(8192, #bytes, schema)
    end
    h.bad_argument(2, "name contains a zero byte", ext.serialize, db, "ma\0in")
  end)

  it("answers 5 for a file another connection holds locked", function()
    local db = source()
    local other = open(ext.db_filename(db))
    h.run(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1000, x'')")
    assert.same({ codes.BUSY }, { ext.serialize(db) })
    h.run(other, "COMMIT")
    assert.equal(codes.OK, (ext.serialize(db)))
  end)
end)

describe("deserialize", function()
  it("reopens a database in memory from the bytes, which it copies and may grow", function()
    local db = source()
    local _, bytes = ext.serialize(db)
    local copy = open()
    h.run(copy, "CREATE TABLE gone(x)")
    assert.equal(codes.OK, ext.deserialize(copy, nil, bytes))
    assert.same(content(db), content(copy))
    assert.same({}, h.rows(copy, "SELECT name FROM sqlite_master WHERE name = 'gone'"))
    h.run(copy, "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
      .. " INSERT INTO t SELECT i, randomblob(200) FROM n")
    assert.equal(1501, #content(copy))
    assert.equal("ok", integrity(copy))
    local _, grown = ext.serialize(copy)
    assert.is_true(#grown > #bytes)
    assert.equal("SQLite format 3\0", bytes:sub(1, 16))
    -- The string given is left as it was, and so is the file.
    assert.same(content(db), (function()
      local again = open()
      ext.deserialize(again, "main", bytes)
      return content(again)
    end)())
    assert.equal(500, #content(db))
  end)

  it("reopens an attached database, and refuses temp and no such schema with 1", function()
    local _, bytes = ext.serialize(source())
    local db = open()
    h.run(db, "ATTACH ':memory:' AS aux")
    assert.equal(codes.OK, ext.deserialize(db, "aux", bytes))
    assert.equal(500, #content(db, "aux"))
    assert.equal(codes.ERROR, ext.deserialize(db, "temp", bytes))
    assert.equal(codes.ERROR, ext.deserialize(db, "nope", bytes))
    assert.equal("ok", integrity(db))
  end)

  it("refuses writes to a read-only copy with 8", function()
    local _, bytes = ext.serialize(source())
    local db = open()
    assert.equal(codes.OK, ext.deserialize(db, nil, bytes, true))
    assert.equal(codes.READONLY, sql.exec(db, "INSERT INTO t VALUES (9999, x'')"))
    assert.equal(500, #content(db))
    assert.equal(codes.OK, ext.deserialize(db, nil, bytes, false))
    assert.equal(codes.OK, sql.exec(db, "INSERT INTO t VALUES (9999, x'')"))
  end)

  it("takes the empty string as an empty database", function()
    local db = open()
    assert.equal(codes.OK, ext.deserialize(db, nil, ""))
    assert.equal(codes.OK, sql.exec(db, "CREATE TABLE n(x); INSERT INTO n VALUES (1)"))
    assert.same({ { 1 } }, h.rows(db, "SELECT x FROM n"))
    assert.equal("ok", integrity(db))
  end)

  it("takes garbage and damaged bytes, whose statements answer 26 or 11, and a good copy after them", function()
    local _, bytes = ext.serialize(source())
    local damaged = bytes:sub(1, 4096) .. ("\255"):rep(4096) .. bytes:sub(8193)
    local cases = {
      { "garbage", ("garbage!"):rep(1000), codes.NOTADB },
      { "a truncated header", bytes:sub(1, 50), codes.CORRUPT },
      { "half the pages", bytes:sub(1, math.floor(#bytes / 2)), codes.CORRUPT },
      { "a page overwritten", damaged, codes.CORRUPT },
    }
    local db = open()
    for _, case in ipairs(cases) do
      assert.equal(codes.OK, ext.deserialize(db, nil, case[2]), case[1])
      local rc = sql.exec(db, "SELECT count(*), sum(length(b)) FROM t")
      assert.equal(case[3], rc, case[1] .. ": " .. sql.errmsg(db))
      assert.equal(codes.OK, ext.deserialize(db, nil, bytes))
      assert.equal(500, #content(db))
      assert.equal("ok", integrity(db))
    end
  end)

  it("is refused with 5 while a statement runs or a transaction is open, and the database stays", function()
    local db = source()
    h.run(db, "ATTACH ':memory:' AS aux; CREATE TABLE aux.u(x); INSERT INTO aux.u VALUES (1), (2)")
    for _, case in ipairs({ "SELECT a FROM t", "SELECT x FROM aux.u" }) do
      local _, reading = sql.prepare(db, case)
      assert.equal(codes.ROW, sql.step(reading))
      assert.equal(codes.BUSY, ext.deserialize(db, nil, ""), case)
      assert.equal(codes.ROW, sql.step(reading), case)
      assert.equal(codes.OK, sql.finalize(reading))
    end
    for _, case in ipairs({ "BEGIN; SELECT count(*) FROM t", "BEGIN IMMEDIATE" }) do
      h.run(db, case)
      assert.equal(codes.BUSY, ext.deserialize(db, nil, ""), case)
      h.run(db, "COMMIT")
    end
    assert.equal(500, #content(db))
    assert.equal("ok", integrity(db))
  end)

  it("is refused with 5 while a blob or a backup uses the connection", function()
    local db = source()
    local _, bytes = ext.serialize(db)
    local _, blob = ext.blob_open(db, nil, "t", "b", 1)
    local _, backup = ext.backup_init(open(), nil, db)
    assert.equal(codes.OK, ext.backup_step(backup, 2))
    assert.equal(codes.BUSY, ext.deserialize(db, nil, ""))
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal(codes.BUSY, ext.deserialize(db, nil, ""))
    assert.equal(codes.DONE, ext.backup_step(backup, -1))
    assert.equal(codes.OK, ext.backup_finish(backup))
    assert.equal(500, #content(db))
    assert.equal("ok", integrity(db))
    assert.equal(codes.OK, ext.deserialize(db, nil, bytes))
    -- Compiled statements go on with the new database.
    local _, later = sql.prepare(db, "SELECT count(*) FROM t")
    assert.equal(codes.OK, ext.deserialize(db, nil, ""))
    h.run(db, "CREATE TABLE t(a, b)")
    assert.equal(codes.ROW, sql.step(later))
    assert.equal(0, sql.column(later, 0))
    assert.equal(codes.OK, sql.finalize(later))
  end)
end)
