-- Incremental blob I/O: reading and writing at offsets, ranges past the
-- end, read-only blobs, rows that change or go while a blob is open,
-- reopening, committing on close, SQLite's refusals, and the connection
-- kept open while a blob is.
local h = require "helper"
local sql, ext = h.sql, h.ext
local codes = ext.codes

local db
before_each(function()
  db = h.open()
  h.run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(16)), ('hello'), (42), (x'0001')")
end)
after_each(function()
  assert.equal("ok", h.rows(db, "PRAGMA integrity_check")[1][1])
  assert.equal(0, sql.close(db))
end)

local function open(rowid, writable)
  local rc, blob = ext.blob_open(db, "main", "t", "x", rowid, writable)
  assert.equal(codes.OK, rc, sql.errmsg(db))
  return blob
end

local function value(rowid)
  return h.rows(db, "SELECT x FROM t WHERE rowid = ?", rowid)[1][1]
end

describe("blob_open, blob_read, blob_write, blob_bytes, blob_close", function()
  it("read and write in place at any offset, the size fixed", function()
    local blob = open(1, true)
    assert.equal(16, ext.blob_bytes(blob))
    assert.equal(codes.OK, ext.blob_write(blob, "abc", 2))
    assert.equal(codes.OK, ext.blob_write(blob, "\0z\0", 13))
    assert.equal(codes.OK, ext.blob_write(blob, "A"))
    local rc, bytes = ext.blob_read(blob)
    assert.equal(codes.OK, rc)
    assert.equal("A\0abc" .. ("\0"):rep(8) .. "\0z\0", bytes)
    assert.same({ codes.OK, "bc\0" }, { ext.blob_read(blob, 3, 3) })
    assert.same({ codes.OK, "\0z\0" }, { ext.blob_read(blob, nil, 13) })
    assert.same({ codes.OK, "" }, { ext.blob_read(blob, 0, 16) })
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal("A\0abc" .. ("\0"):rep(8) .. "\0z\0", value(1))
  end)

  it("stream a large blob in pieces", function()
    h.run(db, "INSERT INTO t(rowid, x) VALUES (10, zeroblob(200000))")
    local blob = open(10, true)
    local pieces = {}
    for i = 0, 3 do
      pieces[i + 1] = string.char(65 + i):rep(50000)
      assert.equal(codes.OK, ext.blob_write(blob, pieces[i + 1], 50000 * i))
    end
    local whole = table.concat(pieces)
    assert.same({ codes.OK, whole }, { ext.blob_read(blob) })
    assert.same({ codes.OK, whole:sub(49001, 151000) }, { ext.blob_read(blob, 102000, 49000) })
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal(whole, value(10))
  end)

  it("refuse ranges outside the blob with 1, reading and writing nothing", function()
    local blob = open(2, true)
    local reads = { { 6, 0 }, { 1, 5 }, { 3, 3 }, { -1, 0 }, { 1, -1 }, { 2 ^ 31, 0 } }
    for _, r in ipairs(reads) do
      assert.same({ codes.ERROR }, { ext.blob_read(blob, r[1], r[2]) }, r[1] .. " at " .. r[2])
    end
    assert.same({ codes.ERROR }, { ext.blob_read(blob, nil, 6) })
    for _, w in ipairs({ { "123456", 0 }, { "x", 5 }, { "xyz", 3 }, { "x", -1 } }) do
      assert.equal(codes.ERROR, ext.blob_write(blob, w[1], w[2]), w[1] .. " at " .. w[2])
    end
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal("hello", value(2))
  end)

  it("read a text as its bytes and write a number as its text", function()
    local blob = open(2, true)
    assert.same({ codes.OK, "hello" }, { ext.blob_read(blob) })
    assert.equal(codes.OK, ext.blob_write(blob, 12, 3))
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal("hel12", value(2))
  end)

  it("answer 8 for a write through a blob opened read-only", function()
    for _, off in ipairs({ false, 0, nil }) do
      local blob = open(2, off)
      assert.equal(codes.READONLY, ext.blob_write(blob, "j"))
      ext.blob_close(blob)
    end
    assert.equal("hello", value(2))
  end)

  it("answer 0 for a closed blob, which no other function takes", function()
    local blob = open(1)
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.equal(codes.OK, ext.blob_close(blob))
    for _, call in ipairs({ { ext.blob_read }, { ext.blob_write, "x" }, { ext.blob_bytes }, { ext.blob_reopen, 2 } }) do
      h.bad_argument(1, "blob is closed", call[1], blob, call[2])
    end
    h.bad_argument(1, "blob expected, got userdata", ext.blob_read, db)
    h.bad_argument(1, "statement expected, got userdata", sql.step, blob)
  end)
end)

describe("a blob whose row changes", function()
  local changes = {
    { "is deleted", "DELETE FROM t WHERE rowid = 1" },
    { "is updated in another column", "ALTER TABLE t ADD COLUMN y; UPDATE t SET y = 1 WHERE rowid = 1" },
    { "is replaced", "INSERT OR REPLACE INTO t(rowid, x) VALUES (1, x'ff')" },
  }
  for _, change in ipairs(changes) do
    it("answers 4 when its row " .. change[1] .. ", and closes", function()
      local blob = open(1, true)
      assert.equal(codes.OK, ext.blob_write(blob, "before"))
      assert.equal(codes.OK, sql.exec(db, change[2]))
      assert.same({ codes.ABORT }, { ext.blob_read(blob, 1) })
      assert.equal(codes.ABORT, ext.blob_write(blob, "after"))
      assert.equal(codes.ABORT, ext.blob_reopen(blob, 2))
      assert.equal(codes.OK, ext.blob_close(blob))
    end)
  end
end)

describe("blob_reopen", function()
  it("moves to another row of the table, and a failed move aborts the blob", function()
    local blob = open(1)
    assert.equal(codes.OK, ext.blob_reopen(blob, 2))
    assert.equal(5, ext.blob_bytes(blob))
    assert.same({ codes.OK, "hello" }, { ext.blob_read(blob) })
    assert.equal(codes.OK, ext.blob_reopen(blob, 4))
    assert.same({ codes.OK, "\0\1" }, { ext.blob_read(blob) })
    assert.equal(codes.OK, ext.blob_close(blob))
    for _, rowid in ipairs({ 99, 3 }) do
      blob = open(1, true)
      assert.equal(codes.ERROR, ext.blob_reopen(blob, rowid))
      assert.equal(0, ext.blob_bytes(blob))
      assert.same({ codes.ABORT }, { ext.blob_read(blob, 0) })
      assert.equal(codes.ABORT, ext.blob_write(blob, ""))
      assert.equal(codes.ABORT, ext.blob_reopen(blob, 2))
      assert.equal(codes.OK, ext.blob_close(blob))
    end
  end)

  it("takes 64-bit row ids exactly where Lua has integers", function()
    local big = h.integers and math.tointeger(2 ^ 53) + 1 or 2 ^ 53
    h.run(db, "INSERT INTO t(rowid, x) VALUES (" .. ("%d"):format(big) .. ", 'far')")
    local blob = open(1)
    assert.equal(codes.OK, ext.blob_reopen(blob, big))
    assert.same({ codes.OK, "far" }, { ext.blob_read(blob) })
    assert.equal(codes.OK, ext.blob_close(blob))
    blob = open(big)
    assert.equal(3, ext.blob_bytes(blob))
    assert.equal(codes.OK, ext.blob_close(blob))
  end)
end)

describe("a writable blob", function()
  it("commits on close outside a transaction, and rolls back with its transaction", function()
    local file = h.tmpname("blob")
    local writer, reader = h.open(file), h.open(file)
    h.run(writer, "CREATE TABLE f(x); INSERT INTO f VALUES (zeroblob(4))")
    local _, blob = ext.blob_open(writer, nil, "f", "x", 1, true)
    assert.equal(codes.OK, ext.blob_write(blob, "abcd"))
    assert.same({ { "00000000" } }, h.rows(reader, "SELECT hex(x) FROM f"))
    assert.equal(codes.OK, ext.blob_close(blob))
    assert.same({ { "61626364" } }, h.rows(reader, "SELECT hex(x) FROM f"))
    h.run(writer, "BEGIN")
    _, blob = ext.blob_open(writer, nil, "f", "x", 1, true)
    assert.equal(codes.OK, ext.blob_write(blob, "wxyz"))
    assert.equal(codes.OK, ext.blob_close(blob))
    h.run(writer, "ROLLBACK")
    assert.same({ { "61626364" } }, h.rows(reader, "SELECT hex(x) FROM f"))
    assert.equal(0, sql.close(writer))
    assert.equal(0, sql.close(reader))
  end)
end)

describe("blob_open", function()
  it("answers SQLite's refusals with the connection's message", function()
    h.run(db, "CREATE TABLE u(k UNIQUE, v); INSERT INTO u VALUES ('key', 'v');"
      .. "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES (1, 'v')")
    local cases = {
      { "main", "t", "x", 99, false, "no such rowid: 99" },
      { "main", "t", "x", 3, false, "cannot open value of type integer" },
      { "main", "t", "y", 1, false, 'no such column: "y"' },
      { "main", "nope", "x", 1, false, "no such table: main.nope" },
      { "aux", "t", "x", 1, false, "no such table: aux.t" },
      { "main", "u", "k", 1, true, "cannot open indexed column for writing" },
      { "main", "w", "v", 1, false, "cannot open table without rowid: w" },
    }
    for _, case in ipairs(cases) do
      local rc, blob = ext.blob_open(db, case[1], case[2], case[3], case[4], case[5])
      assert.equal(codes.ERROR, rc, case[6])
      assert.is_nil(blob)
      assert.equal(case[6], sql.errmsg(db))
    end
    h.bad_argument(3, "name contains a zero byte", ext.blob_open, db, nil, "t\0", "x", 1)
    h.bad_argument(5, "number expected, got no value", ext.blob_open, db, nil, "t", "x")
  end)

  it("keeps its connection from closing until the blob is closed, also when the program drops it", function()
    local weak = setmetatable({ open(2) }, { __mode = "v" })
    collectgarbage()
    collectgarbage()
    assert.equal(codes.BUSY, sql.close(db))
    assert.same({ codes.OK, "hello" }, { ext.blob_read(weak[1]) })
    assert.equal(codes.OK, ext.blob_close(weak[1]))
  end)
end)
