-- Incremental blob I/O through rooksqlite3.db: reading and writing in
-- place, moving to another row, a blob that expires, what opening fails
-- with, misuse, and closing (by close, by the connection's close).
local f = require "db.fixture"
local db, codes = f.db, f.codes

local EXPIRED = "blob expired: its row was changed or deleted, or a reopen failed"

describe("rooksqlite3.db blobs", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE files(id INTEGER PRIMARY KEY, name UNIQUE, data);"
      .. " INSERT INTO files VALUES (1, 'a', zeroblob(8)), (2, 'b', 'second'), (3, 'c', 42), (4, 'd', x'00ff00')"))
  end)
  after_each(function()
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)

  it("read and write in place, at any offset, and move to another row", function()
    local blob = assert(conn:open_blob("files", "data", 1, { write = true }))
    assert.equal(8, blob:size())
    assert.equal(true, blob:write("head"))
    assert.equal(true, blob:write(db.blob("\1\2"), 6))
    local reads = {
      { {}, "head\0\0\1\2" }, { { 4 }, "head" }, { { 2, 6 }, "\1\2" }, { { 100, 5 }, "\0\1\2" },
      { { nil, 4 }, "\0\0\1\2" }, { { 0, 3 }, "" }, { { nil, 8 }, "" },
    }
    for _, case in ipairs(reads) do
      assert.equal(case[2], blob:read(case[1][1], case[1][2]), tostring(case[1][1]) .. ", " .. tostring(case[1][2]))
    end
    assert.equal(true, blob:reopen(4))
    assert.equal("\0\255\0", blob:read())
    assert.equal(true, blob:reopen(2))
    assert.equal("second", blob:read())
    assert.equal(true, blob:close())
    assert.equal("head\0\0\1\2", conn:first_value("SELECT data FROM files WHERE id = 1"))
    -- In a transaction, its writes are the transaction's.
    assert.is_false(pcall(conn.transaction, conn, function()
      local w = assert(conn:open_blob("files", "data", 4, { write = true, schema = "main" }))
      assert(w:write("x", 1))
      assert(w:close())
      assert.equal("\0x\0", conn:first_value("SELECT data FROM files WHERE id = 4"))
      error("undo")
    end))
    assert.equal("\0\255\0", conn:first_value("SELECT data FROM files WHERE id = 4"))
  end)

  it("expires when its row changes or a reopen fails", function()
    local cases = {
      { "update of another column", "UPDATE files SET name = 'z' WHERE id = 1" },
      { "update of the value", "UPDATE files SET data = zeroblob(8) WHERE id = 1" },
      { "delete", "DELETE FROM files WHERE id = 1" },
      { "replace", "REPLACE INTO files VALUES (1, 'a', zeroblob(8))" },
    }
    for _, case in ipairs(cases) do
      local blob = assert(conn:open_blob("files", "data", 1, { write = true }))
      assert(conn:exec(case[2]))
      -- SQLite may give an expired blob's size as 0; it fails as expired all the same.
      for _, call in ipairs { { "read", 1 }, { "read", 2, 3 }, { "write", "x" }, { "write", "y", 7 } } do
        assert.same({ nil, EXPIRED, codes.ABORT, codes.ABORT }, { blob[call[1]](blob, call[2], call[3]) }, case[1])
      end
      assert.equal(true, blob:close(), case[1])
      assert(conn:exec("INSERT OR REPLACE INTO files VALUES (1, 'a', zeroblob(8))"))
    end
    local blob = assert(conn:open_blob("files", "data", 1))
    assert.same({ nil, "no such rowid: 9", codes.ERROR, codes.ERROR }, { blob:reopen(9) })
    assert.equal(0, blob:size())
    assert.same({ nil, EXPIRED, codes.ABORT, codes.ABORT }, { blob:read() })
    assert.same({ nil, EXPIRED, codes.ABORT, codes.ABORT }, { blob:reopen(2) })
    assert.equal(true, blob:close())
    blob = assert(conn:open_blob("files", "data", 1))
    assert.same({ nil, "cannot open value of type integer", codes.ERROR, codes.ERROR }, { blob:reopen(3) })
    assert(blob:close())
  end)

  it("fail to open with SQLite's reason", function()
    assert(conn:exec("CREATE TABLE k(id PRIMARY KEY, v) WITHOUT ROWID; CREATE INDEX by_data ON files(data)"))
    local cases = {
      { { "nope", "data", 1 }, "no such table: main.nope" },
      { { "files", "nope", 1 }, 'no such column: "nope"' },
      { { "files", "data", 9 }, "no such rowid: 9" },
      { { "files", "data", 3 }, "cannot open value of type integer" },
      { { "files", "data", 1, { write = true } }, "cannot open indexed column for writing" },
      { { "k", "v", 1 }, "cannot open table without rowid: k" },
      { { "files", "data", 1, { schema = "side" } }, "no such table: side.files" },
    }
    for _, case in ipairs(cases) do
      assert.same({ nil, case[2], codes.ERROR, codes.ERROR }, { conn:open_blob(unpack(case[1], 1, 4)) }, case[2])
    end
  end)

  it("raise for misuse", function()
    local reader = assert(conn:open_blob("files", "data", 1))
    local closed = assert(conn:open_blob("files", "data", 2))
    assert(closed:close())
    local cases = {
      { function() return conn:open_blob(1, "data", 1) end, "bad argument #1 to 'open_blob' (table name expected, got number)" },
      { function() return conn:open_blob("files", "da\0ta", 1) end, "bad argument #2 to 'open_blob' (column name expected, got string)" },
      { function() return conn:open_blob("files", "data", 1.5) end, "bad argument #3 to 'open_blob' (integer row id expected, got number)" },
      { function() return conn:open_blob("files", "data", "1") end, "bad argument #3 to 'open_blob' (integer row id expected, got string)" },
      { function() return conn:open_blob("files", "data", 1, true) end, "bad argument #4 to 'open_blob' (table of options expected, got boolean)" },
      { function() return conn:open_blob("files", "data", 1, { writable = true }) end, "bad argument #4 to 'open_blob' (unknown option writable)" },
      { function() return conn:open_blob("files", "data", 1, { write = 1 }) end, "(option write: boolean expected, got number)" },
      { function() return reader:read(-1) end, "bad argument #1 to 'read' (non-negative integer expected, got number)" },
      { function() return reader:read(1, 9) end, "bad argument #2 to 'read' (offset from 0 to the blob's size, 8, expected)" },
      { function() return reader:read(1, 0.5) end, "bad argument #2 to 'read' (non-negative integer offset expected, got number)" },
      { function() return reader:write("x") end, "write: the blob was opened for reading (open_blob's option write = true writes)" },
      { function() return reader:write(5) end, "bad argument #1 to 'write' (string or db.blob expected, got number)" },
      { function() return reader:reopen("2") end, "bad argument #1 to 'reopen' (integer row id expected, got string)" },
      { function() return closed:read() end, "read: blob is closed" },
      { function() return closed:write("x") end, "write: blob is closed" },
      { function() return closed:size() end, "size: blob is closed" },
      { function() return closed:reopen(1) end, "reopen: blob is closed" },
      { function() return reader.read({}) end, "read: bad self (blob expected, got table; call methods with ':')" },
    }
    for _, case in ipairs(cases) do
      local err = f.error_of(function() local _ = case[1]() end)
      assert.truthy(err:find(case[2], 1, true), err)
      assert.truthy(err:find("blob_test.lua:%d+:"), err)
    end
    local writer = assert(conn:open_blob("files", "data", 1, { write = true }))
    local err = f.error_of(writer.write, writer, "123", 6)
    assert.truthy(err:find("write: 3 bytes at offset 6 end past the blob's 8 bytes", 1, true), err)
    assert.equal(("\0"):rep(8), writer:read())
    assert(writer:close() and reader:close())
    assert.equal("rooksqlite3.db blob (closed)", tostring(reader))
  end)

  it("commit at close outside a transaction, and report a commit that fails", function()
    local blob = assert(conn:open_blob("files", "data", 1, { write = true }))
    assert(blob:write("kept"))
    assert.equal(true, blob:close())
    assert.equal("kept", conn:first_value("SELECT substr(data, 1, 4) FROM files WHERE id = 1"))
    assert(conn:commit_hook(function() return true end))
    blob = assert(conn:open_blob("files", "data", 1, { write = true }))
    assert(blob:write("lost"))
    assert.same({ nil, "constraint failed", codes.CONSTRAINT, codes.CONSTRAINT_COMMITHOOK }, { blob:close() })
    assert.equal(true, blob:close())
    assert(conn:commit_hook(nil))
    assert.equal("kept", conn:first_value("SELECT substr(data, 1, 4) FROM files WHERE id = 1"))
  end)

  it("are closed by their connection's close", function()
    local other = f.open(f.h.tmpname("blobs"))
    assert(other:exec("CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(4))"))
    local blob = assert(other:open_blob("t", "x", 1, { write = true }))
    local handle = blob.handle
    assert(blob:write("abcd"))
    assert.equal(true, other:close())
    assert.is_false(other:isopen())
    assert.truthy(f.error_of(blob.read, blob):find("read: blob is closed", 1, true))
    assert.equal(true, blob:close())
    assert.truthy(f.error_of(f.h.ext.blob_bytes, handle):find("blob is closed", 1, true))
  end)
end)
