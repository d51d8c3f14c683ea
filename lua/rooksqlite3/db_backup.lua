-- rooksqlite3.db_backup: online backups in Lua terms, through the
-- companion's backup handles. conn:backup copies a database of the
-- connection into another connection or a file, conn:restore copies one
-- back; start_backup and start_restore give a backup object that copies
-- step by step, while the source stays in use.
--
-- From its start to its finish a backup holds its destination: the
-- companion refuses every other use of that connection with LOCKED (the
-- layer's failures then say so). So a backup object ends itself once the
-- copy is complete or has failed for good, and close, the collector and
-- (Lua 5.4) a to-be-closed variable end one left unfinished, which leaves
-- the destination as it was.
local B = require "rooksqlite3.db_base"
B.layer_file()

local ext = B.ext
local backup_init, backup_step, backup_remaining, backup_pagecount, backup_finish
if ext then
  backup_init, backup_step, backup_remaining, backup_pagecount, backup_finish =
    ext.backup_init, ext.backup_step, ext.backup_remaining, ext.backup_pagecount, ext.backup_finish
end

local type, pairs, pcall, error, setmetatable, getmetatable, rawget, tostring =
  type, pairs, pcall, error, setmetatable, getmetatable, rawget, tostring
local format = string.format

local misuse, check_arg, failure = B.misuse, B.check_arg, B.failure

local OK, ABORT, BUSY, LOCKED, MISUSE, DONE = 0, 4, 5, 6, 21, 101

local Bk = {}
local Connection = B.Connection

-- The class of backup objects. A backup object holds its record and both
-- connection objects; the record, which both connections' states list in
-- s.objects while the backup is open, holds:
--   h          the companion's backup handle (false until backup_init)
--   from, to   the states of the source and the destination
--   file       the connection object the backup opened on a file name,
--              closed with the backup, or false
--   pages      the pages a step copies (negative: all)
--   progress   the program's function, or false
--   remaining, pagecount  as of the latest step
--   closed     true once finished
--   finish     finishes it (for the connections' close and the collector)
local Backup = {}
Backup.__index = Backup
Bk.Backup = Backup

local rethrow = B.rethrow_ext

-- Finishes the backup of a record, which rolls back a copy that is not
-- complete. Whether it is finished now, and the code when it is not: the
-- companion refuses inside a callback of the backup's own step or one that
-- seals either connection (MISUSE), and while a shared cache is in use
-- further up (LOCKED); a finished backup handle raises "backup is closed"
-- to all but its finish. An error the finish raised comes third.
local function finish_backup(rec)
  if rec.closed then return true end
  if rec.h then
    local ok, rc = pcall(backup_finish, rec.h)
    if (not ok or rc == MISUSE or rc == LOCKED) and pcall(backup_remaining, rec.h) then
      if not ok then return false, MISUSE, rc end
      return false, rc
    end
  end
  rec.closed = true
  rec.from.objects[rec], rec.to.objects[rec] = nil, nil
  if rec.to.held == rec then rec.to.held = false end
  local file = rec.file
  if file then pcall(B.shutdown, file._state) end
  return true
end

local function finish(rec) finish_backup(rec) end

-- The finalizer of a backup the program dropped; a finish refused now is
-- tried again at the next collection.
local function collector(rec)
  local function collect()
    if not finish_backup(rec) then B.finalizer(collect) end
  end
  return collect
end

local function name(v) return type(v) == "string" and not v:find("\0", 1, true) end

-- The options each form takes: the pages of a step, a progress function,
-- the schema of the connection and that of the other side.
local function backup_options(options, method, restore)
  check_arg(options == nil or type(options) == "table", method, 2, "table of options expected", options)
  local o = { pages = -1, progress = false, schema = "main", other = "main" }
  if not options then return o end
  local other_key = restore and "source_schema" or "target_schema"
  for key, v in pairs(options) do
    if key == "pages" then
      check_arg(type(v) == "number" and v % 1 == 0 and v ~= 0, method, 2,
        "option pages: a non-zero integer expected (negative: all)")
      o.pages = v
    elseif key == "progress" then
      check_arg(type(v) == "function", method, 2, "option progress: function expected, got " .. type(v))
      o.progress = v
    elseif key == "schema" or key == other_key then
      check_arg(name(v), method, 2, format("option %s: schema name expected, got %s", key, type(v)))
      if key == "schema" then o.schema = v else o.other = v end
    else
      check_arg(false, method, 2, "unknown option " .. tostring(key))
    end
  end
  return o
end

-- Starts a backup of this connection into `other` (restore: of `other`
-- into this connection): a backup object, or nil, message, code. `other`
-- is a connection object, or a file name, which the backup opens (for a
-- restore, read-only: the file must exist) and closes as it finishes.
local function start(self, other, options, restore, method)
  local s = B.open_state(self, method)
  B.need_ext(method)
  local o = backup_options(options, method, restore)
  local other_object, file = other, false
  if type(other) == "string" then
    local db = require "rooksqlite3.db"
    local msg, code, xcode
    other_object, msg, code, xcode = db.open(other, restore and { readonly = true } or nil)
    if not other_object then return nil, msg, code, xcode end
    file = other_object
  else
    check_arg(getmetatable(other) == Connection, method, 1, "connection or file name expected", other)
  end
  local other_state = B.open_state(other_object, method)
  if other_state == s then misuse(method .. ": the connection cannot be its own " .. (restore and "source" or "target")) end
  local from, to = s, other_state
  local from_schema, to_schema = o.schema, o.other
  if restore then from, to, from_schema, to_schema = other_state, s, o.other, o.schema end
  local rec = { h = false, from = from, to = to, file = file, pages = o.pages, progress = o.progress,
    remaining = 0, pagecount = 0, closed = false, finish = finish }
  local guard = B.finalizer(collector(rec))
  local object = setmetatable({ handle = false, _rec = rec, _guard = guard, _connection = self,
    _other = other_object }, Backup)
  from.objects[rec], to.objects[rec] = true, true
  from.cb_error, to.cb_error = false, false
  local ok, rc, h = pcall(backup_init, to.h, to_schema, from.h, from_schema)
  if not ok or rc ~= OK then
    finish_backup(rec)
    if not ok then rethrow(s, method, rc) end
    if rc == MISUSE then misuse(B.refusal(s, nil, method)) end
    if rc == LOCKED and from.held and not to.held then
      return nil, "the source connection is the destination of a backup that is not finished", LOCKED, LOCKED
    end
    return failure(to, rc)
  end
  rec.h = h
  to.held = rec
  object.handle = h
  return object
end

-- The failure of a step that answered rc: SQLite's text for the code, as
-- SQLite sets it on the destination only when the backup finishes (or,
-- first, a Lua error of a busy handler of either side). The destination
-- is held, but a LOCKED here comes from the source.
local function step_failure(rec, rc)
  local kept = rec.from.cb_error or rec.to.cb_error
  rec.from.cb_error, rec.to.cb_error = false, false
  return nil, kept or B.code_message(rc), rc, rc
end

-- One step of `pages` pages: the pages that remain, 0 once the copy is
-- complete (SQLite's DONE), or nil, message, code on a failure. The
-- backup is finished when it is complete and after a failure but BUSY and
-- LOCKED, which may go away. The progress function runs after each step
-- that copied; when it raises, the backup is finished and the error
-- raised again.
local function step(rec, pages, method)
  rec.from.cb_error, rec.to.cb_error = false, false
  local ok, rc = pcall(backup_step, rec.h, pages)
  if not ok then rethrow(rec.to, method, rc) end
  if rc == MISUSE then misuse(B.refusal(rec.to, nil, method)) end
  if rc ~= OK and rc ~= DONE then
    local _, msg, code, xcode = step_failure(rec, rc)
    if rc ~= BUSY and rc ~= LOCKED then finish_backup(rec) end
    return nil, msg, code, xcode
  end
  rec.remaining, rec.pagecount = backup_remaining(rec.h), backup_pagecount(rec.h)
  if rc == DONE then finish_backup(rec) end
  local progress = rec.progress
  if progress then
    local called, err = pcall(progress, rec.remaining, rec.pagecount)
    if not called then
      finish_backup(rec)
      error(err, 0)
    end
  end
  return rec.remaining
end

-- The record of a backup object that is not finished; raises otherwise.
local function open_rec(self, method)
  local rec = self._rec
  if not rec then B.bad_self(self, method, "backup") end
  if rec.closed then misuse(method .. ": backup is finished") end
  return rec
end

-- step([pages]): copies up to `pages` pages (the option pages when
-- absent; negative: all that remain). The pages that remain then, 0 when
-- the copy is complete and the backup finished.
function Backup:step(pages)
  local rec = open_rec(self, "step")
  check_arg(pages == nil or type(pages) == "number" and pages % 1 == 0 and pages ~= 0, "step", 1,
    "non-zero integer expected (negative: all)")
  return step(rec, pages or rec.pages, "step")
end

-- remaining(), pagecount(): the pages still to copy and the pages of the
-- source, as of the latest step (0 before the first).
function Backup:remaining()
  local rec = self._rec
  if not rec then B.bad_self(self, "remaining", "backup") end
  return rec.remaining
end

function Backup:pagecount()
  local rec = self._rec
  if not rec then B.bad_self(self, "pagecount", "backup") end
  return rec.pagecount
end

-- finish(): ends the backup; one that is not complete leaves the
-- destination as it was. true, also for a finished backup; nil, message,
-- code when it cannot finish here (inside a callback of its own step, or
-- one that seals either connection; the collector finishes it later).
function Backup:finish()
  local rec = self._rec
  if not rec then B.bad_self(self, "finish", "backup") end
  local done, rc, err = finish_backup(rec)
  if err then rethrow(rec.to, "finish", err) end
  if done then return true end
  if rc == MISUSE then
    return nil, "cannot finish the backup here (inside a callback of its own step, or of a call that seals"
      .. " either connection)", MISUSE, MISUSE
  end
  return failure(rec.to, rc)
end

-- Whether the backup is finished.
function Backup:finished()
  local rec = self._rec
  if not rec then B.bad_self(self, "finished", "backup") end
  return rec.closed
end

if B.CLOSING then
  function Backup:__close() self:finish() end
end

function Backup:__tostring()
  local rec = rawget(self, "_rec")
  return format("rooksqlite3.db backup (%s)", rec and rec.closed and "finished" or "open")
end

-- Runs a backup object to its end. true, or nil, message, code; the backup
-- is finished either way.
local function run(object, method)
  local rec = object._rec
  while true do
    local remaining, msg, code, xcode = step(rec, rec.pages, method)
    if remaining == 0 then return true end
    if not remaining then
      finish_backup(rec)
      return nil, msg, code, xcode
    end
    if rec.closed then
      -- The progress function finished it (closing a connection, say).
      return nil, "the backup was finished before its copy was complete", ABORT, ABORT
    end
  end
end

-- start_backup(target [, options]), start_restore(source [, options]): a
-- backup object, or nil, message, code.
function Connection:start_backup(target, options) return start(self, target, options, false, "start_backup") end
function Connection:start_restore(source, options) return start(self, source, options, true, "start_restore") end

-- backup(target [, options]), restore(source [, options]): the whole copy
-- in one call. true, or nil, message, code.
function Connection:backup(target, options)
  local object, msg, code, xcode = start(self, target, options, false, "backup")
  if not object then return nil, msg, code, xcode end
  return run(object, "backup")
end

function Connection:restore(source, options)
  local object, msg, code, xcode = start(self, source, options, true, "restore")
  if not object then return nil, msg, code, xcode end
  return run(object, "restore")
end

return Bk
