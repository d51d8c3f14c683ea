-- rooksqlite3.db: connection and statement objects over the rooksqlite3
-- function table, for everyday code.
--
-- This file is the face that programs require: db.open, blobs, the
-- constants, and the two classes' method tables, put together from
--   rooksqlite3.db_base        connection state, failures and misuse,
--                              the rules for finalizers
--   rooksqlite3.db_statements  the statement cache, binding, what a step's
--                              answer means, row loops, statement objects
--   rooksqlite3.db_callbacks   SQL functions, aggregates, collations, hooks
--   rooksqlite3.db_connection  open options, serialization, limits and
--                              extensions
--   rooksqlite3.db_backup      online backups
--   rooksqlite3.db_blob        incremental blob I/O
--   rooksqlite3.db_sandbox     conn:sandbox, for untrusted SQL
--   rooksqlite3.db_migrate     conn:migrate, schema migrations
-- and, here, the methods of the connection itself: close, exec,
-- transactions and the connection-wide queries.
local B = require "rooksqlite3.db_base"
B.layer_file()
local statements = require "rooksqlite3.db_statements"
local callbacks = require "rooksqlite3.db_callbacks"
local connection = require "rooksqlite3.db_connection"
local backup = require "rooksqlite3.db_backup"
local blob = require "rooksqlite3.db_blob"
require "rooksqlite3.db_sandbox"
require "rooksqlite3.db_migrate"

local sql = B.sql
local exec, errmsg, errcode, close = sql.exec, sql.errmsg, sql.errcode, sql.close

local type, select, error, pcall, rawget = type, select, error, pcall, rawget
local setmetatable = setmetatable
local running = coroutine.running
local find, sub, format = string.find, string.sub, string.format

local misuse, check_arg, failure = B.misuse, B.check_arg, B.failure

local OK, ERROR, BUSY, NOMEM, INTERRUPT, MISUSE = 0, 1, 5, 7, 9, 21
local NO_CACHE, PENDING = B.NO_CACHE, B.PENDING

local Connection, Statement = B.Connection, B.Statement

local M = {
  codes = B.codes, types = B.types, actions = B.actions, sql = sql,
  code_names = B.code_names, action_names = callbacks.action_names,
  ROW = 100, DONE = 101,
  complete = sql.complete, libversion = sql.libversion,
  blob = B.blob, null = B.null,
  Connection = Connection, Statement = Statement, Backup = backup.Backup, Blob = blob.Blob,
}

function M.is_blob(v)
  return B.BLOBS[v] == true
end

-- code_name(code): the name of a result code, primary or extended
-- ("CONSTRAINT", "CONSTRAINT_UNIQUE"), or nil.
function M.code_name(code)
  return B.code_names[code]
end

-- ---------------------------------------------------------------------------
-- Opening and closing
-- ---------------------------------------------------------------------------

-- Opens a connection with checked settings (rooksqlite3.db_connection): a
-- connection, or nil, message, code. Everything the connection object needs
-- is made before the connection, so that a memory error cannot lose it:
-- its finalizer closes what open made. `bytes`, when given, becomes its
-- database (deserialize).
local function open(method, filename, settings, bytes, readonly)
  local s = B.new_state()
  local collect = B.connection_finalizer(s)
  local guard = B.finalizer(collect)
  local conn = setmetatable({ handle = false, _state = s, _guard = guard, _callbacks = {} }, Connection)
  local ok, rc, h = pcall(connection.open_handle, filename, settings)
  if not ok then connection.rethrow(nil, method, rc) end
  s.h = h or false
  if rc ~= OK then
    local msg = h and errmsg(h) or B.code_message(rc)
    local xcode = h and B.extended_code(s, rc) or rc
    if h then close(h) end
    s.closed = true
    return nil, msg, settings and settings.extended_codes and xcode or rc, xcode
  end
  B.keep_spare(s, collect)
  if not B.FINISHED then
    local _, finished = sql.prepare(h, "")
    B.FINISHED = finished
  end
  local done, msg, code, xcode = true, nil, nil, nil
  if settings then done, msg, code, xcode = connection.apply(s, settings) end
  if done and bytes then done, msg, code, xcode = connection.deserialize(s, bytes, readonly) end
  if not done then
    B.shutdown(s)
    return nil, msg, code, xcode
  end
  conn.handle = h
  return conn
end

-- open(filename [, options]): a connection, or nil, message, code,
-- extended code. The options are those of rooksqlite3.db_connection.
function M.open(filename, options, ...)
  check_arg(type(filename) == "string", "open", 1, "string expected", filename)
  for i = 1, select("#", ...) do
    check_arg(select(i, ...) == nil, "open", i + 2, "open takes a file name and a table of options")
  end
  return open("open", filename, connection.settings(options, "open", 2))
end

-- deserialize(bytes [, options]): a connection whose main database, in
-- memory, is made from the string `bytes` (SQLite's file format); with
-- readonly = true it refuses every write.
function M.deserialize(bytes, options, ...)
  check_arg(type(bytes) == "string", "deserialize", 1, "string expected", bytes)
  for i = 1, select("#", ...) do
    check_arg(select(i, ...) == nil, "deserialize", i + 2, "deserialize takes a string and a table of options")
  end
  B.need_ext("deserialize")
  local settings = connection.settings(options, "deserialize", 2, true) or {}
  local readonly = settings.readonly
  settings.readonly = nil
  return open("deserialize", ":memory:", settings, bytes, readonly)
end

-- Under Lua 5.4, `local conn <close> = db.open(...)` closes the connection
-- when conn goes out of scope; a close refused then (from inside one of its
-- own callbacks) leaves it to the collector.
if B.CLOSING then
  function Connection:__close() self:close() end
  function Statement:__close() self:finalize() end
end

function Connection:__tostring()
  local s = rawget(self, "_state")
  return format("rooksqlite3.db connection (%s)", s and s.closed and "closed" or "open")
end

function Statement:__tostring()
  local e = rawget(self, "_entry")
  return format("rooksqlite3.db statement (%s)", e and e.dead and "finalized" or "ready")
end

-- Whether the connection's own callbacks run now, where the module refuses
-- to close it (and changes nothing): a close of the bare connection tells,
-- before any statement is finalized. An empty compilation clears the
-- connection's error code first; SQLite's own refusal (statements not
-- finalized yet) sets it, the module's leaves it clear. Where the
-- connection cannot run SQL at all (an authorizer, a collation, ...), the
-- compilation is refused already. true, false, or "closed" when that close
-- closed it (nothing was left to finalize).
--
-- The module refuses too while a blob or a backup is open on the
-- connection, so the layer's own are ended before that close, and only
-- where no callback of the layer's runs (s.incall) and SQL may run.
local function inside_callbacks(s)
  if callbacks.settle_incall(s) > 0 then return true end
  local ok, rc = pcall(sql.prepare, s.h, "")
  if not ok then return false end
  if rc == MISUSE then return true end
  B.end_objects(s)
  ok, rc = pcall(close, s.h)
  if not ok then return false end
  if rc == OK then return "closed" end
  local known, code = pcall(errcode, s.h)
  return known and code == OK
end

-- close(): finalizes every statement the layer made on the connection, then
-- closes it. true, or nil, message, code; closing again answers true.
function Connection:close()
  local s = self._state
  if not s then B.bad_self(self, "close", "connection") end
  if s.closed then return true end
  local inside = inside_callbacks(s)
  if inside == true then
    return nil, "cannot close a connection from inside one of its own callbacks", BUSY
  end
  local closed, code = B.shutdown(s)
  if closed then return true end
  return failure(s, code)
end

-- isopen(): whether the connection is open, also after its handle was
-- closed through the function table.
function Connection:isopen()
  local s = self._state
  if not s then B.bad_self(self, "isopen", "connection") end
  return not B.closed_underneath(s)
end

-- exec(script): runs every statement of the text. true, or nil, message,
-- code. SQLite reads a script to its first zero byte only, so SQL after
-- one is refused.
function Connection:exec(script)
  local s = B.open_state(self, "exec")
  check_arg(type(script) == "string", "exec", 1, "string expected", script)
  local zero = find(script, "\0", 1, true)
  if zero and statements.more_sql(s, sub(script, zero)) then
    misuse("exec: the text holds SQL after a zero byte, where SQLite stops reading")
  end
  s.cb_error = false
  local ok, rc = pcall(exec, s.h, script)
  if not ok then B.rethrow(s, "exec", rc) end
  if not s.cb_error then
    if rc == OK then return true end
    if rc == MISUSE then misuse(B.refusal(s, nil, "exec")) end
  elseif rc == OK then
    rc = INTERRUPT
  end
  return failure(s, rc)
end

-- The connection-wide queries; for a handle closed underneath they raise
-- "connection is closed" at the program's line.
local function query(method, fn)
  return function(self)
    local s = B.open_state(self, method)
    local ok, v = pcall(fn, s.h)
    if not ok then B.rethrow(s, method, v) end
    return v
  end
end

Connection.changes = query("changes", sql.changes)
Connection.total_changes = query("total_changes", sql.total_changes)
Connection.last_insert_rowid = query("last_insert_rowid", sql.last_insert_rowid)
Connection.errcode = query("errcode", errcode)
Connection.errmsg = query("errmsg", errmsg)
Connection.interrupt = query("interrupt", function(h) sql.interrupt(h) end)

-- ---------------------------------------------------------------------------
-- Transactions
-- ---------------------------------------------------------------------------
--
-- transaction([mode,] fn, ...) runs fn(...) inside a transaction, or a
-- savepoint when one runs already, and commits; when fn raises, it rolls
-- back and raises the error again. Its state (s.tx, a record tx) says:
--   owner     the coroutine that opened the transaction: another one cannot
--             nest into it (under LuaJIT a coroutine may yield inside fn)
--   depth     how many levels run now; each level puts back its own depth
--             when it ends, so the count cannot drift
--   owned     true when the layer's BEGIN opened the outermost level; false
--             when it is a savepoint inside the program's own transaction
--   failed    the transaction fails as a whole (SQLite rolled it back by
--             itself, or a level could not be rolled back alone): every
--             level then fails with failed_msg, failed_code, and the
--             outermost rolls everything back
--   replaced  SQLite's own rollback took the savepoints with it; the
--             probe's BEGIN stands in for the transaction (rooksqlite3.db_base)
--
-- After a failed commit the connection is never left inside a transaction
-- it did not have before the call: the outermost level rolls back for
-- real.
--
-- A level that fails records first, by assignments, what must follow if
-- its end cannot finish (a call may find no memory, see db_base): the
-- outermost level a rollback due at the connection's next call (of the
-- layer's transaction, or of its savepoint inside the program's), a nested
-- level a PENDING failure of the whole transaction. Its rollback then puts
-- the record away.

local MODES = { deferred = "BEGIN DEFERRED", immediate = "BEGIN IMMEDIATE", exclusive = "BEGIN EXCLUSIVE" }
local MAIN = {}  -- the main coroutine, for which Lua 5.1 answers nil

-- The SQL of each level's savepoint, made once for each depth.
local LEVELS = setmetatable({}, { __index = function(levels, depth)
  local name = "rooksqlite3_db_" .. depth
  local texts = { begin = "SAVEPOINT " .. name, commit = "RELEASE " .. name, rollback = "ROLLBACK TO " .. name,
    undo = "ROLLBACK TO " .. name .. "; RELEASE " .. name }
  levels[depth] = texts
  return texts
end })

-- Runs SQL of the layer's own for a transaction; its code. Raises misuse
-- where the connection cannot run SQL, and what the module raised.
local function control(s, text)
  local ok, rc = pcall(exec, s.h, text)
  if not ok then B.rethrow(s, "transaction", rc) end
  if rc == MISUSE and not s.cb_error then misuse(B.refusal(s, nil, "transaction")) end
  return rc
end

-- The same while a level ends: nothing raises there before the level is
-- rolled back. A raised error counts as a failure.
local function attempt(s, text)
  local ok, rc = pcall(exec, s.h, text)
  return ok and rc or ERROR
end

-- Rolls back level `depth`. The outermost level of the layer's own
-- transaction rolls back for real, once more when the first one failed and
-- SQLite still holds it, and owes it to the connection's next call when
-- that fails too; so does the outermost savepoint inside the program's
-- transaction. A nested level whose rollback fails cannot be undone
-- alone: the transaction fails as a whole. A rollback done puts away what
-- end_level recorded.
local function roll_back(s, tx, depth)
  if depth == 1 and tx.owned then
    if attempt(s, "ROLLBACK") ~= OK and B.in_transaction(s) ~= false and attempt(s, "ROLLBACK") ~= OK then
      B.owe_work(s)
    else
      s.rollback_due = false
    end
    return
  end
  if tx.replaced then return end
  local texts = LEVELS[depth]
  local rc = attempt(s, texts.rollback)
  if rc == OK then rc = attempt(s, texts.commit) end
  if rc == OK then
    if depth == 1 then
      s.rollback_due = false
    elseif tx.failed == PENDING then
      tx.failed, tx.failed_msg, tx.failed_code, tx.failed_xcode = false, false, false, false
    end
    return
  end
  local _, msg, code, xcode = failure(s, rc)
  B.fail_transaction(tx, msg, code, xcode)
end

-- Ends level `depth` once its function returned (ok) or raised: commits
-- it, or rolls it back. Its depth is put back first. true and the
-- function's results; nil, message, code when the level could not commit
-- or the transaction failed meanwhile; the function's error again when it
-- raised, or the commit's when that raised.
local function end_level(s, tx, depth, ok, ...)
  tx.depth = depth - 1
  if s.tx ~= tx then
    if not ok then error((...), 0) end
    misuse("transaction: the connection was closed inside the transaction's function")
  end
  local outermost = depth == 1
  local msg, code, xcode, rc, raised
  if ok and not tx.failed then
    s.cb_error = false
    -- A pcall of this function's own, whose call record the function's
    -- pcall left (attempt would need one more).
    local done
    done, rc = pcall(exec, s.h, outermost and tx.owned and "COMMIT" or LEVELS[depth].commit)
    if done and rc == OK then
      if outermost then s.tx = false end
      return true, ...
    end
    if not done then raised, rc = rc, false end
  end
  if not outermost then
    if not tx.failed then
      tx.failed, tx.failed_msg, tx.failed_code, tx.failed_xcode = PENDING, "out of memory", NOMEM, NOMEM
    end
  else
    s.rollback_due, s.owed, s.fast = tx.owned and "ROLLBACK" or LEVELS[1].undo, true, NO_CACHE
  end
  if rc then
    if rc == ERROR and not s.cb_error and (not (outermost and tx.owned) or not B.in_transaction(s)) then
      roll_back(s, tx, depth)
      if outermost then s.tx = false end
      misuse("transaction: the transaction was ended inside its function (by a COMMIT, ROLLBACK or RELEASE"
        .. " of the program's, or by SQLite after a failure of a function-table call)")
    end
    local _
    _, msg, code, xcode = failure(s, rc)
  end
  roll_back(s, tx, depth)
  if outermost then s.tx = false end
  if raised then B.rethrow(s, "transaction", raised) end
  if not ok then error((...), 0) end
  if msg then return nil, msg, code, xcode end
  return B.transaction_failure(s, tx)
end

local function transaction(s, mode, fn, ...)
  local co = running() or MAIN
  local tx = s.tx
  if tx and tx.owner ~= co then misuse("transaction: a transaction of another coroutine is open on this connection") end
  s.cb_error = false
  local depth
  if not tx then
    tx = { owner = co, depth = 0, owned = false, failed = false, failed_msg = false, failed_code = false,
      failed_xcode = false, replaced = false }
    local rc = control(s, MODES[mode] or "BEGIN")
    if rc == OK then
      tx.owned = true
    elseif mode == nil and rc == ERROR then
      -- Inside the program's own transaction: a savepoint.
      rc = control(s, LEVELS[1].begin)
      if rc ~= OK then return failure(s, rc) end
    else
      return failure(s, rc)
    end
    s.tx, depth = tx, 1
  else
    if tx.failed then return B.transaction_failure(s, tx) end
    depth = tx.depth + 1
    local rc = control(s, LEVELS[depth].begin)
    if rc ~= OK then return failure(s, rc) end
  end
  tx.depth = depth
  return end_level(s, tx, depth, pcall(fn, ...))
end

function Connection:transaction(mode, fn, ...)
  local s = B.open_state(self, "transaction")
  if type(mode) == "function" then return transaction(s, nil, mode, fn, ...) end
  check_arg(MODES[mode] ~= nil, "transaction", 1, "function, or deferred, immediate or exclusive expected")
  check_arg(type(fn) == "function", "transaction", 2, "function expected", fn)
  return transaction(s, mode, fn, ...)
end

return M
