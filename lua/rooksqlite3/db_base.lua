-- rooksqlite3.db_base: what the files of rooksqlite3.db share. The module's
-- tables; misuse reports at the program's line; blobs and db.null; a
-- connection's state with the rules for finalizing what it made; failures
-- with SQLite's own code and message, and what a failure inside a
-- transaction says about that transaction.
--
-- Rules kept throughout the layer:
--  * A failure that comes from outside the program (SQL errors, constraints,
--    locks, I/O) returns nil, message, code, with SQLite's own code and
--    message. Misuse by the program (wrong types, closed objects, SQL run
--    where the connection cannot run it) raises, at the program's line and
--    naming the layer's method. Iterators raise SQLite's message as it is,
--    without a position.
--  * Every statement the layer prepares stays listed in its connection's
--    state until it is finalized, so that close and the collector can
--    finalize it: the module does not keep statement handles reachable, and
--    one that is collected unfinalized keeps its connection from closing.
--  * Finalizers (B.finalizer: proxies made with newproxy under Lua 5.1 and
--    LuaJIT, tables with __gc from 5.2 on) may run at any allocation, in
--    the middle of layer code or inside SQLite on the same connection. They
--    change the layer's tables only by single assignments to keys that
--    exist, and leave for later what the module refuses there (finalizing
--    a running statement, closing a connection that a call is using).
--  * Fields that change while a statement is in use or a transaction is
--    open hold false, never nil, when unset: assigning a key that exists
--    allocates nothing, so a memory error cannot strike between taking a
--    statement and giving it back, or between SQLite's answer and the
--    layer's record of it.
--  * From Lua 5.2 on a call itself may need memory: a call record, which
--    Lua frees as it collects and after every error a pcall catches,
--    keeping only every other one past the caller's. A function that
--    caught an error can always make calls of its own (the pcall's record
--    stays), but not count on what they call in turn. So a function that
--    caught one, or whose rewind or rollback failed, first records by
--    assignments what it still owes (left_held, a rollback due, a pending
--    failure of the transaction) and owes it to the connection: its calls
--    then only settle early what the connection's next call would do.
--  * Nothing the module's registry keeps (the callbacks it holds until
--    close) reaches a connection object, so a connection the program drops
--    is collected and closed even when its callbacks refer to it.

-- The C searcher: package.searchers from Lua 5.2 on, package.loaders in 5.1
-- and LuaJIT.
local entry = (package.searchers or package.loaders)[3]("rooksqlite3")
if type(entry) ~= "function" then
  local searched = entry
  entry = package.preload.rooksqlite3
  if not entry then
    error("rooksqlite3.db needs the rooksqlite3 module on package.cpath:" .. tostring(searched), 0)
  end
end
local sql, codes, types, actions = entry()

-- The companion module, for what the function table does not reach (open
-- flags, extended codes, backups, blobs, serialization, the other hooks);
-- false when it cannot be loaded, and the methods that need it say why.
local loaded, ext = pcall(require, "rooksqlite3.ext")
local EXT_ERROR = not loaded and tostring(ext)
if not loaded then ext = false end

local prepare, reset, finalize, close = sql.prepare, sql.reset, sql.finalize, sql.close
local errmsg, errcode, exec, bind_null, data_count = sql.errmsg, sql.errcode, sql.exec, sql.bind_null, sql.data_count

local type, select, error, pcall, pairs, next, tostring = type, select, error, pcall, pairs, next, tostring
local setmetatable, getmetatable, newproxy = setmetatable, getmetatable, rawget(_G, "newproxy")
local format = string.format

local OK, ERROR, ABORT, BUSY, LOCKED, NOMEM, INTERRUPT, IOERR, CORRUPT, FULL, MISUSE =
  0, 1, 4, 5, 6, 7, 9, 10, 11, 13, 21

local B = { sql = sql, codes = codes, types = types, actions = actions, ext = ext }
local xerrcode, ext_sql = ext and ext.extended_errcode, ext and ext.sql

-- An object whose collection runs f(object), and the metatable that holds
-- f as its __gc (more fields may join it): a userdata from newproxy under
-- Lua 5.1 and LuaJIT, whose tables have no __gc; a table from 5.2 on, which
-- has no newproxy (its metatable holds __gc before it is set, as 5.2 and
-- later require).
if newproxy then
  function B.finalizer(f)
    local object = newproxy(true)
    local mt = getmetatable(object)
    mt.__gc = f
    return object, mt
  end
else
  function B.finalizer(f)
    local mt = { __gc = f }
    return setmetatable({}, mt), mt
  end
end

-- Whether to-be-closed variables exist (Lua 5.4): the layer's objects and
-- loops then have __close.
B.CLOSING = _VERSION ~= "Lua 5.1" and _VERSION ~= "Lua 5.2" and _VERSION ~= "Lua 5.3"

-- The two classes. The layer's files define their methods, and
-- rooksqlite3.db puts them before programs.
local Connection, Statement = {}, {}
Connection.__index, Statement.__index = Connection, Statement
B.Connection, B.Statement = Connection, Statement

-- B.FINISHED: a statement handle without statement, made by the first
-- db.open. Stepping it answers MISUSE without reaching any connection: a
-- finished loop holds it in place of its statement, and answers nothing
-- from then on.
B.FINISHED = false

-- ---------------------------------------------------------------------------
-- Misuse, reported at the program's line
-- ---------------------------------------------------------------------------

local getinfo = debug and debug.getinfo
-- The layer's files, by the source name debug.getinfo gives them, and by
-- the short name that starts the position in their error messages.
local SOURCES, SHORT_NAMES = {}, {}

-- Counts the calling file as part of the layer, whose frames a misuse
-- report passes over.
function B.layer_file()
  if getinfo then
    local info = getinfo(2, "S")
    SOURCES[info.source], SHORT_NAMES[info.short_src] = true, true
  end
end
B.layer_file()

-- The level for error() of the program's frame that called into the layer:
-- the first frame above the caller of misuse that runs neither the layer's
-- code nor a C function (pcall, say). Level 1 of error() is misuse itself,
-- which is level 2 of getinfo here.
local function program_level()
  if not getinfo then return 2 end
  local level = 3
  while true do
    local info = getinfo(level, "S")
    if not info then return 2 end
    if not SOURCES[info.source] and info.what ~= "C" and info.what ~= "tail" then return level - 1 end
    level = level + 1
  end
end

local function misuse(msg)
  error(msg, program_level())
end
B.misuse = misuse

-- The companion, for a method that needs it; raises when it is missing.
function B.need_ext(method)
  if ext then return ext end
  misuse(method .. ": needs the companion module rooksqlite3.ext, which did not load: " .. EXT_ERROR)
end

-- The one argument check: unless ok, raises Lua's bad-argument error at the
-- program's line, "bad argument #n to 'method' (expected)", with ", got
-- <type>" when a value is given.
function B.check_arg(ok, method, n, expected, ...)
  if ok then return end
  if select("#", ...) > 0 then expected = expected .. ", got " .. type((...)) end
  misuse(format("bad argument #%d to '%s' (%s)", n, method, expected))
end

-- For a method called with '.' or on the wrong object.
function B.bad_self(self, method, what)
  misuse(format("%s: bad self (%s expected, got %s; call methods with ':')", method, what, type(self)))
end

function B.message_of(err)
  if type(err) == "string" then return err end
  local ok, text = pcall(tostring, err)
  if ok and type(text) == "string" then return text end
  return "(error object is a " .. type(err) .. " value)"
end

-- ---------------------------------------------------------------------------
-- Blobs and db.null
-- ---------------------------------------------------------------------------

-- With the companion, its blob marker: values mode and its fast paths then
-- take the layer's blobs as BLOBs.
local Blob = ext and ext.blob_metatable() or {}
if Blob.__tostring == nil then
  function Blob.__tostring(b) return format("blob(%d bytes)", #b[1]) end
end

-- Every blob value, as a weak set: one table lookup tells a blob from any
-- other value, where type() would cost a call.
local BLOBS = setmetatable({}, { __mode = "k" })
B.BLOBS = BLOBS

-- blob(bytes): a value that binds, or is returned by an SQL function, as a
-- BLOB instead of TEXT. Its bytes are b[1].
function B.blob(bytes)
  B.check_arg(type(bytes) == "string", "blob", 1, "string expected", bytes)
  local b = setmetatable({ bytes }, Blob)
  BLOBS[b] = true
  return b
end

-- db.null: binds NULL wherever a value binds, also by name in a table,
-- where nil would mean that no value was given.
B.null = setmetatable({}, {
  __tostring = function() return "db.null" end,
  __newindex = function() error("db.null is read only", 2) end,
  __metatable = false,
})

-- ---------------------------------------------------------------------------
-- Result codes by number
-- ---------------------------------------------------------------------------

-- The companion names the extended codes too (CONSTRAINT_UNIQUE, 2067):
-- db.codes and db.code_names hold them beside the primary ones.
if ext then
  for name, code in pairs(ext.codes) do
    if codes[name] == nil then codes[name] = code end
  end
end
local CODE_NAMES = {}
for name, code in pairs(codes) do
  -- The authorizer's answers share the numbers of ERROR and INTERNAL.
  if name ~= "DENY" and name ~= "IGNORE" then CODE_NAMES[code] = name end
end
B.code_names = CODE_NAMES

-- For the rare failure that leaves no message on its connection: SQLite's
-- text for the code.
local function code_message(code)
  if ext then return ext.errstr(code) end
  return format("SQLite result code %d (%s)", code, CODE_NAMES[code] or "unnamed")
end
B.code_message = code_message

-- ---------------------------------------------------------------------------
-- Connection state
-- ---------------------------------------------------------------------------
--
-- A connection's state (s) is what its finalizer, its callbacks and its
-- statements need; it never refers to the connection object. Fields:
--   h             the connection handle (false until open made it)
--   live          every statement handle the layer made and has not
--                 finalized: handle -> true, or RETRY while a finalize
--                 the module refused waits for the connection's next call
--   preparing     a handle prepare just made, until live lists it
--   cache, ncache, max, fast: the statement cache (rooksqlite3.db_statements)
--   owed          true while the layer owes the connection work at its
--                 next call (a finalize to try again, a rollback) or the
--                 connection is closed; every method but run()'s fast path
--                 looks at it first, and the fast path finds no cache then
--   rollback_due  the SQL that ends the layer's transaction, which the
--                 layer owes and could not run: "ROLLBACK" for its own
--                 transaction, the outermost savepoint's rollback and
--                 release inside the program's
--   closed        true once the connection is closed (by close, the
--                 collector, or underneath the layer)
--   incall        how many of the layer's SQL functions and trace hooks
--                 run on it now: other statements may run around a
--                 statement they start (values-mode functions count in
--                 `values`; B.settle_incall gives the sum)
--   values        the maker of the connection's values-mode wrappers,
--                 once it has one, or false (rooksqlite3.db_callbacks)
--   cb_error      a callback's Lua error, for the failure it caused
--   armed         while a callback's error waits for the statement it fails,
--                 what disarms the one-shot hooks (rooksqlite3.db_callbacks)
--   refs, hooks   the program's callbacks, weakly, and what the hook
--                 methods installed (rooksqlite3.db_callbacks)
--   tx            the transaction that transaction() keeps open, or false
--                 (rooksqlite3.db)
--   objects       the open blobs and backups that use the connection:
--                 record -> true; close and the collector end them first,
--                 since the connection cannot close while they are open
--                 (rooksqlite3.db_blob, rooksqlite3.db_backup)
--   held          the backup whose destination the connection is, from its
--                 start to its finish, or false
--   extended      failures answer the extended code third too (db.open's
--                 extended_codes)
--   extensions    load_extension is allowed (db.open's extensions)
--   spare         under Lua 5.2, the open connection's spare proxy, or false

local DEFAULT_CACHE_SIZE = 32
local RETRY = "retry"

-- Read in place of a connection's cache while work is owed to it.
local NO_CACHE = setmetatable({}, { __newindex = function() error("NO_CACHE is read only") end })
B.NO_CACHE = NO_CACHE

function B.new_state()
  local s = {
    h = false, live = {}, preparing = false, cache = {}, ncache = 0, max = DEFAULT_CACHE_SIZE, fast = false,
    owed = false, rollback_due = false, closed = false, incall = 0, values = false, cb_error = false,
    armed = false, refs = setmetatable({}, { __mode = "v" }), hooks = {}, tx = false, changes_at_error = false,
    objects = {}, held = false, extended = false, extensions = false, spare = false,
  }
  s.fast = s.cache
  return s
end

-- Owes the connection work: the next call of any method does it first.
local function owe_work(s)
  s.owed, s.fast = true, NO_CACHE
end
B.owe_work = owe_work

-- Binding answers MISUSE only for a handle without statement: a fresh
-- statement accepts bindings, and an index out of range answers RANGE.
function B.has_statement(h)
  return bind_null(h, 1) ~= MISUSE
end

-- Whether a finalize that answered LOCKED left the statement in place: the
-- module refuses with LOCKED while a backup holds the connection or a
-- shared cache is in use further up, and SQLite answers LOCKED too for a
-- statement whose last step met a shared-cache lock, finalizing it.
local function kept_statement(h)
  if ext_sql then return ext_sql(h) ~= nil end
  return bind_null(h, 1) ~= MISUSE
end

-- Finalizes a handle; false when the module refused (the statement runs
-- further up the stack, the connection is inside a callback that forbids
-- statements or is held by a backup, or calls nest too deeply). A refused
-- finalize answers MISUSE (LOCKED, held) and a second one does too; a
-- successful one leaves a handle without statement, which answers 0
-- (SQLite may answer MISUSE for its last step).
local function finalized(h)
  local ok, rc = pcall(finalize, h)
  return ok and rc ~= MISUSE and not (rc == LOCKED and kept_statement(h))
end
local function try_finalize(h)
  return finalized(h) or finalized(h)
end
B.try_finalize = try_finalize

-- Records that the use of entry e ended without giving it back (a call
-- failed for lack of memory): the connection's next call rewinds a cached
-- entry, which its use holds by "run" meanwhile, and finalizes one made
-- for that use alone. Assigns only, so that it cannot fail.
function B.left_held(s, e)
  if e.transient then
    s.live[e.h] = RETRY
  elseif not e.object then
    e.holder = "run"
  end
  s.owed, s.fast = true, NO_CACHE
end

-- Finalizes a handle that live lists, now or at the connection's next call.
function B.drop_handle(s, h)
  if try_finalize(h) then
    s.live[h] = nil
  else
    s.live[h] = RETRY
    owe_work(s)
  end
end

-- Lists the handle prepare just made (rooksqlite3.db_statements sets
-- preparing before anything that can fail).
function B.list_prepared(s)
  local h = s.preparing
  s.live[h] = true
  s.preparing = false
end

-- Whether SQLite has a transaction open on the connection: a BEGIN fails
-- only inside one. nil when the probe itself failed otherwise.
local function in_transaction(s)
  local ok, rc = pcall(exec, s.h, "BEGIN")
  if not ok then return nil end
  if rc == OK then
    pcall(exec, s.h, "ROLLBACK")
    return false
  end
  if rc == ERROR then return true end
  return nil
end
B.in_transaction = in_transaction

-- Does what waits for the connection's next call: lists a handle a memory
-- error kept from being listed, runs the rollback the layer owes (which
-- ends the layer's transaction; done too once SQLite has no transaction,
-- or no such savepoint), rewinds cached entries that a failed use left
-- held, tries refused finalizes again. Raises for a closed connection.
function B.do_owed_work(s, method)
  if s.closed then misuse(method .. ": connection is closed") end
  if s.preparing then B.list_prepared(s) end
  local due = s.rollback_due
  if due then
    s.tx = false
    local ok, rc = pcall(exec, s.h, due)
    if ok and (rc == OK or rc == ERROR and due ~= "ROLLBACK") or in_transaction(s) == false then
      s.rollback_due = false
    end
  end
  local waiting = s.rollback_due
  -- An entry held by "run" whose statement runs further up refuses the
  -- rewind; it is given back when that use ends.
  for _, e in pairs(s.cache) do
    if e.holder == "run" then
      local ok, rc = pcall(reset, e.h)
      if ok and rc ~= MISUSE then e.holder = false else waiting = true end
    end
  end
  for h, mark in pairs(s.live) do
    if mark == RETRY then
      if try_finalize(h) then s.live[h] = nil else waiting = true end
    end
  end
  if not waiting then s.owed, s.fast = false, s.cache end
end

-- The state of an open connection object; raises for anything else.
function B.open_state(self, method)
  local s = self._state
  if not s then B.bad_self(self, method, "connection") end
  if s.owed then B.do_owed_work(s, method) end
  return s
end

-- Whether the connection is closed, also when the program closed its
-- handle underneath the layer (through the function table): the state says
-- so from then on. SQLite closes a connection only once every statement
-- of it is finalized, so nothing of the layer's is left on it then.
function B.closed_underneath(s)
  if s.closed then return true end
  if not s.h or pcall(errcode, s.h) then return false end
  s.closed, s.live, s.tx, s.rollback_due = true, {}, false, false
  B.drop_spare(s)
  owe_work(s)
  return true
end

-- Ends the open blobs and backups that use the connection; those that
-- refuse now (inside a callback that seals a connection) stay listed.
function B.end_objects(s)
  local objects = s.objects
  local rec = next(objects)
  while rec ~= nil do
    rec.finish(rec)
    rec = next(objects, rec)
  end
end

-- Finalizes everything and closes. true when the connection is closed;
-- false and the code of a close that SQLite or the module refused.
--
-- Finalizers may clear or mark entries of these tables meanwhile, which a
-- traversal allows. Nothing here allocates until the connection is closed,
-- so that a finalizer can close it even while memory runs out.
function B.shutdown(s)
  if s.closed then return true end
  owe_work(s)
  B.end_objects(s)
  local cache = s.cache
  local k, e = next(cache)
  while k ~= nil do
    cache[k] = nil
    e.dead = true
    k, e = next(cache)
  end
  s.ncache = 0
  if s.preparing then B.list_prepared(s) end
  local live = s.live
  local h = next(live)
  while h ~= nil do
    if try_finalize(h) then live[h] = nil else live[h] = RETRY end
    h = next(live, h)
  end
  local ok, rc = pcall(close, s.h)
  if ok and rc == OK then
    s.closed = true
    B.drop_spare(s)
    s.live, s.tx, s.rollback_due = {}, false, false
    return true
  end
  if next(live) == nil and not s.rollback_due then s.owed, s.fast = false, s.cache end
  return false, ok and rc or BUSY
end

-- Whether a finalizer can mark its own object for finalization again:
-- from Lua 5.3 on; Lua 5.2 finalizes an object once.
local REMARKS = _VERSION ~= "Lua 5.1" and _VERSION ~= "Lua 5.2"

-- Under Lua 5.2, where a new proxy needs memory and a finalizer that finds
-- none (not even for its call record) is not run again, each open
-- connection has a spare proxy with its finalizer, kept here until it
-- closes: let go when a new proxy cannot be made, it tries at the next
-- collection; otherwise it closes the connection when the state closes.
local SPARES = not newproxy and not REMARKS and {}

-- Makes the spare of a connection just opened, whose finalizer is collect.
function B.keep_spare(s, collect)
  if SPARES then
    local spare = B.finalizer(collect)
    SPARES[spare], s.spare = true, spare
  end
end

-- Lets go of the spare of a closed connection.
function B.drop_spare(s)
  if s.spare then
    SPARES[s.spare] = nil
    s.spare = false
  end
end

-- The finalizer of a connection the program dropped. A close refused now
-- (a module call is inside SQLite on the connection, or one of its
-- statements is running, or memory ran out) is tried again at the next
-- collection: from Lua 5.3 on the proxy marks itself for finalization
-- again, which allocates nothing; under 5.1, LuaJIT and 5.2 a new proxy
-- takes the same finalizer (5.2: or the spare).
function B.connection_finalizer(s)
  local function collect(proxy)
    if s.closed or not s.h then return end
    local ok, closed = pcall(B.shutdown, s)
    if not (ok and closed) then
      if REMARKS then
        setmetatable(proxy, getmetatable(proxy))
      elseif not SPARES then
        B.finalizer(collect)
      elseif not pcall(B.finalizer, collect) then
        B.drop_spare(s)
      end
    end
  end
  return collect
end

-- ---------------------------------------------------------------------------
-- Failures
-- ---------------------------------------------------------------------------

-- The connection's message for a failure that SQLite reported as `code`.
-- SQLite may report running out of memory with the message of an earlier
-- state ("SQL logic error"); its own message for that code is this one.
-- The module refuses with BUSY, leaving the connection's error as it was,
-- what may not happen inside the connection's own callbacks (installing
-- functions and some hooks, closing).
local function connection_message(s, code)
  if code == NOMEM then return "out of memory" end
  if code == BUSY then
    local known, current = pcall(errcode, s.h)
    if known and current ~= BUSY then return "refused inside one of the connection's own callbacks" end
  end
  local ok, msg = pcall(errmsg, s.h)
  if ok and msg ~= "not an error" then return msg end
  return code_message(code)
end

-- A BUSY answer while a statement of the connection's own stands on a
-- row: in WAL mode that statement's read transaction keeps the snapshot
-- it began with, and a write that another connection committed since
-- cannot be waited for.
local function snapshot_hint(s)
  for h in pairs(s.live) do
    local ok, n = pcall(data_count, h)
    if ok and n > 0 then
      return " (a statement of this connection stands on a row, such as a loop left early: in WAL mode it"
        .. " holds a snapshot older than the latest commit, which waiting cannot change; close the loop"
        .. " or reset the statement)"
    end
  end
  return ""
end

-- The codes after which SQLite may have rolled back the whole transaction
-- by itself.
local ROLLS_BACK = { [ABORT] = true, [BUSY] = true, [NOMEM] = true, [INTERRUPT] = true, [IOERR] = true,
  [CORRUPT] = true, [FULL] = true }

-- tx.failed while a nested level ends: the transaction fails as a whole
-- ("out of memory") unless the level is rolled back or released.
local PENDING = "pending"
B.PENDING = PENDING

-- Fails the transaction that transaction() keeps open, as a whole: every
-- level of it fails with this failure, and the outermost rolls it back.
-- It replaces a PENDING failure.
function B.fail_transaction(tx, msg, code, xcode)
  if not tx.failed or tx.failed == PENDING then
    tx.failed, tx.failed_msg, tx.failed_code, tx.failed_xcode = true, msg, code, xcode or code
  end
end

-- The failure of a transaction that failed as a whole, as failure() gives
-- it.
function B.transaction_failure(s, tx)
  return nil, tx.failed_msg, s.extended and tx.failed_xcode or tx.failed_code, tx.failed_xcode
end

-- After a failure inside the transaction that transaction() keeps open,
-- looks whether SQLite still has it. When SQLite rolled it back by itself,
-- the probe's BEGIN stays as the transaction that catches what the levels
-- still do, so that nothing commits on its own, until the outermost level
-- rolls it back. When the probe cannot tell, the transaction fails too.
local function check_transaction(s, msg, code, xcode)
  local tx = s.tx
  -- The program's progress handler, which may have interrupted the failing
  -- statement, must not interrupt the probe too.
  local progress = s.hooks.progress_handler
  if progress then pcall(sql.progress_handler, s.h, 0, nil) end
  local ok, rc = pcall(exec, s.h, "BEGIN")
  if progress then pcall(sql.progress_handler, s.h, progress.n, progress.wrapper) end
  if ok and rc == ERROR then return end
  if ok and rc == OK then tx.replaced, tx.owned = true, true end
  B.fail_transaction(tx, msg, code, xcode)
end

-- The extended code of a failure that SQLite reported as `code`: the
-- connection's, when it is a variant of that code (a failure of the
-- layer's own, such as a callback's error, has none).
local function extended_code(s, code)
  if not xerrcode then return code end
  local ok, x = pcall(xerrcode, s.h)
  if ok and x % 256 == code then return x end
  return code
end
B.extended_code = extended_code

-- nil, message, code, extended code for a failure that SQLite reported as
-- `code`; called right after the failing call, before anything that may
-- run SQL. A callback's Lua error that caused it comes first. The third
-- value is the primary code, or the extended one on a connection opened
-- with extended_codes.
function B.failure(s, code)
  -- A values-mode function's Lua error may have failed this.
  if s.values then B.settle_incall(s) end
  local xcode = extended_code(s, code)
  local msg = s.cb_error
  if msg then
    s.cb_error = false
    if s.armed then s.armed(s, msg, code, xcode) end
  elseif code == LOCKED and s.held then
    msg = "the connection is the destination of a backup that is not finished"
  else
    msg = connection_message(s, code)
  end
  if code == BUSY then msg = msg .. snapshot_hint(s) end
  if s.tx and ROLLS_BACK[code] then check_transaction(s, msg, code, xcode) end
  if s.extended then return nil, msg, xcode, xcode end
  return nil, msg, code, xcode
end

-- true for OK, else the failure.
function B.outcome(s, rc)
  if rc == OK then return true end
  return B.failure(s, rc)
end

-- The message for a MISUSE answer of the module on the connection, or on
-- the statement of entry e.
function B.refusal(s, e, method)
  if B.closed_underneath(s) then return method .. ": connection is closed" end
  if e and e.dead then return method .. ": statement is finalized" end
  local ok, rc = pcall(prepare, s.h, "")
  if ok and rc == MISUSE then
    return method .. ": SQL cannot run on this connection here (inside an authorizer, busy, commit,"
      .. " progress, collation, collation-needed, update or rollback callback, or a backup's or blob's own"
      .. " call)"
  end
  if e then
    -- Rewinding answers 0 for a handle without statement, MISUSE for a
    -- statement whose step runs further up.
    ok, rc = pcall(reset, e.h)
    if ok and rc == OK then
      e.dead = true
      s.live[e.h] = nil
      return method .. ": statement is finalized (through the function table)"
    end
    return method .. ": the statement is running further up (this call comes from one of its own callbacks)"
  end
  return method .. ": SQL cannot run on this connection here"
end

-- Raises again an error caught around a module call. One the module raised
-- at the layer's line (calls nested too deeply, a connection closed
-- underneath) is raised at the program's line, naming the method; any
-- other (a memory error, an error of the program's own code) as it is.
function B.rethrow(s, method, err)
  if type(err) == "string" then
    local where, rest = err:match("^(.-):%d+: (.*)$")
    if where and SHORT_NAMES[where] then
      if s and B.closed_underneath(s) then misuse(method .. ": connection is closed") end
      misuse(method .. ": " .. rest)
    end
  end
  error(err, 0)
end

-- Raises again an error a companion call raised: the module's own usage
-- errors ("quillet: ...") at the program's line, naming the method; others
-- as B.rethrow.
function B.rethrow_ext(s, method, err)
  local rest = type(err) == "string" and err:match("^quillet: (.*)$")
  if rest then misuse(method .. ": " .. rest) end
  B.rethrow(s, method, err)
end

return B
