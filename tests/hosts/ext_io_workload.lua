-- The companion's backups, blobs and serialization under allocation
-- failures: backups between the database file and memory, in steps, with
-- the source written meanwhile; blobs read and written in short and long
-- pieces, moved and closed; databases serialized and deserialized, grown,
-- and replaced by garbage. Every result is checked exactly.
local H = ...
local check, open, close, run, rows, new_connection = H.check, H.open, H.close, H.run, H.rows, H.new_connection
local backup_init, blob_open, release = H.backup_init, H.blob_open, H.release

local OK, ERROR, READONLY, NOTADB, DONE = 0, 1, 8, 26, 101

local parts = {}

local FILL = "WITH RECURSIVE n(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
  .. " INSERT INTO k SELECT i, printf('%%0100d', i) FROM n"

-- A backup from the file into memory in steps, with rows written through
-- the source meanwhile, and back into the file.
parts[#parts + 1] = {"backup", function(sql, ext)
  local db = new_connection()
  run(db, "CREATE TABLE k(a INTEGER PRIMARY KEY, b TEXT); " .. FILL:format(1, 150))
  local memory = open(nil, nil, ":memory:")
  local rc, b = backup_init(memory, "main", db, "main")
  check(rc == OK, "backup_init")
  local steps, step = 0, OK
  repeat
    step = ext.backup_step(b, 2)
    steps = steps + 1
    if steps == 2 then run(db, FILL:format(1000, 1025)) end
  until step ~= OK
  check(step == DONE and ext.backup_remaining(b) == 0 and ext.backup_pagecount(b) > 4, "stepped")
  check(release(b) == OK, "backup_finish")
  check(rows(memory, "SELECT count(*), sum(a) FROM k") == "176,37650", "copied")
  run(memory, "DELETE FROM k WHERE a >= 1000")
  rc, b = backup_init(db, nil, memory)
  check(rc == OK and ext.backup_step(b, -1) == DONE and release(b) == OK, "back into the file")
  check(rows(db, "SELECT count(*), sum(a) FROM k") == "150,11325", "restored")
  check(close(memory) == OK and close(db) == OK, "close")
end}

-- Blob I/O: short and long reads and writes, past the end, read-only,
-- moved to another row and back, closed with a commit.
parts[#parts + 1] = {"blob", function(sql, ext)
  local db = new_connection()
  run(db, "CREATE TABLE bl(x); INSERT INTO bl VALUES (zeroblob(5000)); INSERT INTO bl VALUES ('short')")
  local rc, blob = blob_open(db, "main", "bl", "x", 1, true)
  check(rc == OK and ext.blob_bytes(blob) == 5000, "blob_open")
  local long = ("ab"):rep(1500)
  check(ext.blob_write(blob, long, 100) == OK and ext.blob_write(blob, "xyz", 0) == OK, "writes")
  local got, bytes = ext.blob_read(blob, 3000, 100)
  check(got == OK and bytes == long, "long read")
  got, bytes = ext.blob_read(blob, 4, 0)
  check(got == OK and bytes == "xyz\0", "short read")
  check(ext.blob_read(blob, 10, 4995) == ERROR and ext.blob_write(blob, "toolong", 4996) == ERROR, "past the end")
  check(ext.blob_reopen(blob, 2) == OK and select(2, ext.blob_read(blob)) == "short", "reopen")
  check(ext.blob_reopen(blob, 1) == OK and release(blob) == OK, "blob_close")
  check(rows(db, "SELECT length(x), substr(x, 1, 3), substr(x, 101, 2) FROM bl WHERE rowid = 1") == "5000,xyz,ab",
    "committed")
  rc, blob = blob_open(db, nil, "bl", "x", 2)
  check(rc == OK and ext.blob_write(blob, "S") == READONLY, "read-only")
  release(blob)
  check(close(db) == OK, "close")
end}

-- A database to a string and back: the file serialized, deserialized in
-- memory, grown there and serialized again; garbage, then the copy again.
parts[#parts + 1] = {"serialize", function(sql, ext)
  local db = new_connection()
  run(db, "CREATE TABLE IF NOT EXISTS k(a INTEGER PRIMARY KEY, b TEXT); DELETE FROM k; " .. FILL:format(1, 100))
  local rc, bytes = ext.serialize(db)
  check(rc == OK and #bytes % 4096 == 0 and bytes:sub(1, 15) == "SQLite format 3", "serialize")
  local memory = open(nil, nil, ":memory:")
  check(ext.deserialize(memory, nil, bytes) == OK, "deserialize")
  run(memory, FILL:format(1000, 1200))
  check(rows(memory, "SELECT count(*) FROM k") == "301", "grown")
  local again
  rc, again = ext.serialize(memory)
  check(rc == OK and #again > #bytes, "serialize the copy")
  check(ext.deserialize(memory, nil, ("garbage"):rep(600)) == OK and sql.exec(memory, "SELECT * FROM k") == NOTADB,
    "garbage")
  check(ext.deserialize(memory, nil, again, true) == OK and rows(memory, "SELECT count(*) FROM k") == "301", "again")
  check(sql.exec(memory, "DELETE FROM k") == READONLY, "read-only")
  check(close(memory) == OK and close(db) == OK, "close")
end}

H.run_parts(parts)
