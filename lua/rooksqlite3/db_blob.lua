-- rooksqlite3.db_blob: incremental blob I/O in Lua terms. conn:open_blob
-- gives a blob object that reads and writes one TEXT or BLOB value in
-- place, through the companion's blob handles; close, the connection's
-- close, the collector and (Lua 5.4) a to-be-closed variable end it.
local B = require "rooksqlite3.db_base"
B.layer_file()

local ext = B.ext
local blob_open, blob_read, blob_write, blob_bytes, blob_reopen, blob_close
if ext then
  blob_open, blob_read, blob_write, blob_bytes, blob_reopen, blob_close =
    ext.blob_open, ext.blob_read, ext.blob_write, ext.blob_bytes, ext.blob_reopen, ext.blob_close
end

local type, pairs, pcall, setmetatable, rawget, tostring = type, pairs, pcall, setmetatable, rawget, tostring
local format = string.format

local misuse, check_arg, failure, BLOBS = B.misuse, B.check_arg, B.failure, B.BLOBS

local OK, ABORT, LOCKED, MISUSE = 0, 4, 6, 21

local Bl = {}
local Connection = B.Connection

-- The class of blob objects. A blob object holds its record (rec) and its
-- connection object; the record, which the connection's state lists in
-- s.objects while the blob is open, holds:
--   h       the companion's blob handle (false until blob_open made it)
--   s       the connection's state
--   write   opened for writing
--   closed  true once the blob is closed
--   finish  closes it (for the connection's close and the collector)
local Blob = {}
Blob.__index = Blob
Bl.Blob = Blob

local EXPIRED = "blob expired: its row was changed or deleted, or a reopen failed"
local expired

local rethrow = B.rethrow_ext

-- Closes the blob of a record. Its code, and whether it is closed now:
-- the companion refuses (the blob stays open) inside a callback of the
-- blob's own call or one that seals its connection (MISUSE), and while a
-- backup holds the connection (LOCKED); a closed blob handle raises "blob
-- is closed" to all but its close. An error the close raised comes
-- third. Allocates nothing.
local function close_blob(rec)
  if rec.closed then return OK, true end
  local ok, rc = true, OK
  if rec.h then
    ok, rc = pcall(blob_close, rec.h)
    if (not ok or rc == MISUSE or rc == LOCKED) and pcall(blob_bytes, rec.h) then
      if not ok then return MISUSE, false, rc end
      return rc, false
    end
  end
  rec.closed = true
  rec.s.objects[rec] = nil
  return ok and rc or OK, true
end

local function finish(rec) close_blob(rec) end

-- The finalizer of a blob the program dropped; a close refused now is
-- tried again at the next collection.
local function collector(rec)
  local function collect()
    local _, closed = close_blob(rec)
    if not closed then B.finalizer(collect) end
  end
  return collect
end

local function name(v) return type(v) == "string" and not v:find("\0", 1, true) end
local function count(v) return type(v) == "number" and v >= 0 and v % 1 == 0 end

local BLOB_OPTIONS = { write = "boolean", schema = "string" }

-- open_blob(table, column, rowid [, options]): a blob object for the value
-- of `column` in row `rowid` of `table`, or nil, message, code. Options:
-- write = true opens it for writing, schema names the database ("main").
-- The record is listed before the blob is opened, so that nothing
-- allocates between the handle and the record of it.
function Connection:open_blob(tbl, column, rowid, options)
  local s = B.open_state(self, "open_blob")
  B.need_ext("open_blob")
  check_arg(name(tbl), "open_blob", 1, "table name expected", tbl)
  check_arg(name(column), "open_blob", 2, "column name expected", column)
  check_arg(type(rowid) == "number" and rowid % 1 == 0, "open_blob", 3, "integer row id expected", rowid)
  check_arg(options == nil or type(options) == "table", "open_blob", 4, "table of options expected", options)
  local write, schema = false, nil
  if options then
    for key, v in pairs(options) do
      local kind = BLOB_OPTIONS[key]
      check_arg(kind ~= nil, "open_blob", 4, "unknown option " .. tostring(key))
      check_arg(type(v) == kind and (kind ~= "string" or name(v)), "open_blob", 4,
        format("option %s: %s expected, got %s", key, kind, type(v)))
    end
    write, schema = options.write or false, options.schema
  end
  local rec = { h = false, s = s, write = write, closed = false, finish = finish }
  local guard = B.finalizer(collector(rec))
  local object = setmetatable({ handle = false, _rec = rec, _guard = guard, _connection = self }, Blob)
  s.objects[rec] = true
  s.cb_error = false
  local ok, rc, h = pcall(blob_open, s.h, schema, tbl, column, rowid, write)
  if not ok or rc ~= OK then
    rec.closed = true
    s.objects[rec] = nil
    if not ok then rethrow(s, "open_blob", rc) end
    if rc == MISUSE then misuse(B.refusal(s, nil, "open_blob")) end
    return failure(s, rc)
  end
  rec.h = h
  object.handle = h
  return object
end

-- The record and state of an open blob object; raises for anything else.
local function open_rec(self, method)
  local rec = self._rec
  if not rec then B.bad_self(self, method, "blob") end
  if rec.closed then misuse(method .. ": blob is closed") end
  local s = rec.s
  if s.owed then B.do_owed_work(s, method) end
  return rec, s
end

-- The failure of a blob call that answered rc.
local function blob_failure(s, rc, method)
  if rc == MISUSE then misuse(B.refusal(s, nil, method)) end
  local _, msg, code, xcode = failure(s, rc)
  if rc == ABORT then msg = EXPIRED end
  return nil, msg, code, xcode
end

-- Whether the blob expired: SQLite gives its size as 0 then, which the
-- range checks must not take for its size. A read of no bytes answers
-- ABORT for an expired blob only (and passes the guards as any read).
expired = function(rec)
  local ok, rc = pcall(blob_read, rec.h, 0, 0)
  return ok and rc == ABORT
end

local function check_offset(offset, method, n)
  check_arg(offset == nil or count(offset), method, n, "non-negative integer offset expected", offset)
  return offset or 0
end

-- read([n [, offset]]): n bytes from offset (0 when absent), fewer at the
-- end of the value; the rest of the value when n is absent. nil, message,
-- code for a blob that expired, also when no byte is to be read.
function Blob:read(n, offset)
  local rec, s = open_rec(self, "read")
  check_arg(n == nil or count(n), "read", 1, "non-negative integer expected", n)
  offset = check_offset(offset, "read", 2)
  local size = blob_bytes(rec.h)
  if offset > size then
    if expired(rec) then return blob_failure(s, ABORT, "read") end
    check_arg(false, "read", 2, format("offset from 0 to the blob's size, %d, expected", size))
  end
  if n == nil or n > size - offset then n = size - offset end
  s.cb_error = false
  local ok, rc, bytes = pcall(blob_read, rec.h, n, offset)
  if not ok then rethrow(s, "read", rc) end
  if rc == OK then return bytes end
  return blob_failure(s, rc, "read")
end

-- write(bytes [, offset]): writes the string (or db.blob) at offset (0
-- when absent). A blob keeps its size, so bytes that would end past it
-- raise. true, or nil, message, code.
function Blob:write(bytes, offset)
  local rec, s = open_rec(self, "write")
  if BLOBS[bytes] then bytes = bytes[1] end
  check_arg(type(bytes) == "string", "write", 1, "string or db.blob expected", bytes)
  offset = check_offset(offset, "write", 2)
  if not rec.write then misuse("write: the blob was opened for reading (open_blob's option write = true writes)") end
  local size = blob_bytes(rec.h)
  if offset + #bytes > size then
    if expired(rec) then return blob_failure(s, ABORT, "write") end
    misuse(format("write: %d bytes at offset %d end past the blob's %d bytes (a blob keeps its size: make room"
      .. " with zeroblob(n))", #bytes, offset, size))
  end
  s.cb_error = false
  local ok, rc = pcall(blob_write, rec.h, bytes, offset)
  if not ok then rethrow(s, "write", rc) end
  if rc == OK then return true end
  return blob_failure(s, rc, "write")
end

-- size(): the value's size in bytes (0 after a reopen failed).
function Blob:size()
  return blob_bytes((open_rec(self, "size")).h)
end

-- reopen(rowid): moves the blob to row rowid of the same table and
-- column. true, or nil, message, code; after a failure the blob is
-- expired.
function Blob:reopen(rowid)
  local rec, s = open_rec(self, "reopen")
  check_arg(type(rowid) == "number" and rowid % 1 == 0, "reopen", 1, "integer row id expected", rowid)
  s.cb_error = false
  local ok, rc = pcall(blob_reopen, rec.h, rowid)
  if not ok then rethrow(s, "reopen", rc) end
  if rc == OK then return true end
  return blob_failure(s, rc, "reopen")
end

-- close(): closes the blob; a writable one outside a transaction commits
-- what it wrote. true, also for a closed blob; nil, message, code when the
-- commit failed (the blob is closed all the same), or when the blob cannot
-- be closed here (inside a callback of one of its own calls, or one that
-- seals its connection; the collector closes it later).
function Blob:close()
  local rec = self._rec
  if not rec then B.bad_self(self, "close", "blob") end
  if rec.closed then return true end
  local s = rec.s
  s.cb_error = false
  local rc, closed, err = close_blob(rec)
  if err then rethrow(s, "close", err) end
  if closed and rc == OK then return true end
  if not closed and rc == MISUSE then
    return nil, "cannot close the blob here (inside a callback of one of its own calls, or of a call that"
      .. " seals its connection)", MISUSE, MISUSE
  end
  return failure(s, rc)
end

if B.CLOSING then
  function Blob:__close() self:close() end
end

function Blob:__tostring()
  local rec = rawget(self, "_rec")
  return format("rooksqlite3.db blob (%s)", rec and rec.closed and "closed" or "open")
end

return Bl
