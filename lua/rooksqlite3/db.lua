-- rooksqlite3.db: connection and statement objects over the rooksqlite3
-- function table, for everyday code.
--
-- Rules kept throughout:
--  * A failure that comes from outside the program (SQL errors, constraints,
--    locks, I/O) returns nil, message, code, with SQLite's own code and
--    message. Misuse by the program (wrong types, closed objects, SQL run
--    where the connection cannot run it) raises. Iterators raise SQLite's
--    message as it is, without a position.
--  * Every statement the layer prepares stays listed in its connection's
--    state until it is finalized, so that close and the collector can
--    finalize it: the module does not keep statement handles reachable, and
--    one that is collected unfinalized keeps its connection from closing.
--  * Finalizers (proxies made with newproxy) may run at any allocation, in
--    the middle of layer code or inside SQLite on the same connection. They
--    never raise, change the layer's tables only by single assignments, and
--    leave for later what the module refuses there (finalizing a running
--    statement, closing a connection that a call is using).
--  * Nothing the module's registry keeps (the callbacks it holds until
--    close) reaches a connection object, so a connection the program drops
--    is collected and closed even when its callbacks refer to it.

local entry = package.loaders[3]("rooksqlite3")
if type(entry) ~= "function" then
  local searched = entry
  entry = package.preload.rooksqlite3
  if not entry then
    error("rooksqlite3.db needs the rooksqlite3 module on package.cpath:" .. tostring(searched), 0)
  end
end
local sql, codes, types, actions = entry()

local prepare, step, reset, finalize = sql.prepare, sql.step, sql.reset, sql.finalize
local bind, bind_null, bind_blob = sql.bind, sql.bind_null, sql.bind_blob
local bind_parameter_count, bind_parameter_name = sql.bind_parameter_count, sql.bind_parameter_name
local column, column_count, column_name = sql.column, sql.column_count, sql.column_name
local drow, irow, arow = sql.drow, sql.irow, sql.arow
local errmsg, errcode, exec, close = sql.errmsg, sql.errcode, sql.exec, sql.close
local value, result, result_null, result_error, result_blob =
  sql.value, sql.result, sql.result_null, sql.result_error, sql.result_blob
local aggregate_context, interrupt = sql.aggregate_context, sql.interrupt

local type, select, error, pcall, pairs, next, tostring = type, select, error, pcall, pairs, next, tostring
local setmetatable, getmetatable, newproxy, unpack = setmetatable, getmetatable, newproxy, unpack
local find, sub, format = string.find, string.sub, string.format

local OK, BUSY, INTERRUPT, SCHEMA, MISUSE, ROW, DONE = 0, 5, 9, 17, 21, 100, 101
local DEFAULT_CACHE_SIZE = 32

-- Read in place of a connection's cache while it needs attention.
local NO_CACHE = setmetatable({}, { __newindex = function() error("NO_CACHE is read only") end })

local M = {
  codes = codes, types = types, actions = actions, sql = sql,
  ROW = ROW, DONE = DONE,
  complete = sql.complete, libversion = sql.libversion,
}

-- A statement handle without statement. Stepping it answers MISUSE without
-- reaching any connection: a finished iterator holds it in place of its
-- statement, and answers nothing from then on.
local FINISHED
do
  local _, h = sql.open(":memory:")
  _, FINISHED = prepare(h, "")
  close(h)
end

-- For the rare failure that leaves no message on its connection.
local CODE_NAMES = {}
for name, code in pairs(codes) do
  if name ~= "DENY" and name ~= "IGNORE" then CODE_NAMES[code] = name end
end
local function code_message(code)
  return format("SQLite result code %d (%s)", code, CODE_NAMES[code] or "unnamed")
end

local function pack(...) return { n = select("#", ...), ... } end

-- Raises a misuse error at the program's line: the first caller outside
-- this file.
local getinfo = debug and debug.getinfo
local THIS_FILE = getinfo and getinfo(1, "S").source
local function misuse(msg)
  local level = 2
  if getinfo then
    while true do
      local info = getinfo(level, "S")
      if not info then
        level = 2
        break
      end
      if info.source ~= THIS_FILE and info.what ~= "tail" then break end
      level = level + 1
    end
  end
  error(msg, level)
end

-- ---------------------------------------------------------------------------
-- Blobs
-- ---------------------------------------------------------------------------

local Blob = {}
function Blob.__tostring(b) return format("blob(%d bytes)", #b[1]) end

-- Every blob value, as a weak set: one table lookup tells a blob from any
-- other value, where type() would cost a call.
local BLOBS = setmetatable({}, { __mode = "k" })

-- blob(bytes): a value that binds, or is returned by an SQL function, as a
-- BLOB instead of TEXT. Its bytes are b[1].
function M.blob(bytes)
  if type(bytes) ~= "string" then
    misuse("bad argument #1 to 'blob' (string expected, got " .. type(bytes) .. ")")
  end
  local b = setmetatable({ bytes }, Blob)
  BLOBS[b] = true
  return b
end

function M.is_blob(v)
  return BLOBS[v] == true
end

-- ---------------------------------------------------------------------------
-- Connection state
-- ---------------------------------------------------------------------------
--
-- A connection's state (s) is what its finalizer and its callback wrappers
-- need; it never refers to the connection object. Fields:
--   h          the connection handle
--   live       set of every statement handle the layer made and has not
--              finalized: cached, in use, or held by statement objects
--   cache      SQL text -> entry, ncache of them, at most max
--   fast       the cache, or NO_CACHE while attention is set: run()'s fast
--              path looks only there
--   pending    handles whose finalize the module refused, to retry
--   attention  true while pending holds some or the connection is closed:
--              every other method looks at this field first
--   closed     true after a successful close
--   incall     how many of the layer's callbacks run on it now
--   cb_error   a callback's Lua error, for the failure it caused
--   refs       the program's callbacks by slot, weakly: the connection
--              object holds them (in _callbacks)
--   txdepth    how many transaction() calls run on it now
--
-- An entry (e) is one prepared statement: h (its handle), text, np (its
-- parameter count), keys and full (its parameter names, made when a table
-- is bound), names (its column names), busy (true while in use; false
-- when idle and used since the cache last looked for one to evict; nil
-- when idle and not used since),
-- transient (not in the cache, finalized when released), owned (held by a
-- statement object), dead (finalized), values and overrides (what a
-- statement object bound, to bind again after a recompilation).

-- Binding answers MISUSE only for a handle without statement: a fresh
-- statement accepts bindings, and an index out of range answers RANGE.
local function has_statement(h)
  return bind_null(h, 1) ~= MISUSE
end

-- Finalizes a handle; false when the module refused (the statement runs
-- further up the stack, the connection is inside a callback that forbids
-- statements, or calls nest too deeply). A refused finalize answers MISUSE
-- and a second one does too; a successful one leaves a handle without
-- statement, which answers 0 (SQLite may answer MISUSE for its last step).
local function try_finalize(h)
  local ok, rc = pcall(finalize, h)
  if ok and rc ~= MISUSE then return true end
  ok, rc = pcall(finalize, h)
  return ok and rc ~= MISUSE
end

local function defer(s, h)
  local p = s.pending
  p[#p + 1] = h
  s.attention, s.fast = true, NO_CACHE
end

-- Finalizes a handle of the connection now, or later.
local function drop_handle(s, h)
  if try_finalize(h) then
    s.live[h] = nil
  else
    defer(s, h)
  end
end

local function drop(s, e)
  e.dead = true
  drop_handle(s, e.h)
end

local function attend(s)
  if s.closed then misuse("connection is closed") end
  local p = s.pending
  s.pending = {}
  for i = 1, #p do
    if s.live[p[i]] then drop_handle(s, p[i]) end
  end
  if s.pending[1] == nil then s.attention, s.fast = nil, s.cache end
end

-- Finalizes everything and closes. true when the connection is closed;
-- false and the code of a close that SQLite or the module refused.
--
-- Finalizers may change these tables meanwhile (assign nil to entries), so
-- each step takes an entry afresh with next() from the start and removes
-- it: no traversal lasts across a finalize.
local function shutdown(s)
  if s.closed then return true end
  local cache, live = s.cache, s.live
  s.cache, s.fast, s.ncache, s.pending, s.live = {}, NO_CACHE, 0, {}, {}
  local k, e = next(cache)
  while k ~= nil do
    cache[k] = nil
    e.dead = true
    k, e = next(cache)
  end
  local h = next(live)
  while h ~= nil do
    live[h] = nil
    if not try_finalize(h) then s.live[h] = true end
    h = next(live)
  end
  local ok, rc = pcall(close, s.h)
  if ok and rc == OK then
    s.closed, s.attention = true, true
    s.live, s.pending = {}, {}
    return true
  end
  if not s.attention then s.fast = s.cache end
  return false, ok and rc or BUSY
end

-- The finalizer of a connection the program dropped. A close refused now
-- (a module call is inside SQLite on the connection, or one of its
-- statements is running) is tried again at the next collection, by a new
-- proxy with the same finalizer.
local function connection_finalizer(s)
  local function collect()
    if s.closed then return end
    local ok, closed = pcall(shutdown, s)
    if not (ok and closed) then
      local p = newproxy(true)
      getmetatable(p).__gc = collect
    end
  end
  return collect
end

-- ---------------------------------------------------------------------------
-- Failures
-- ---------------------------------------------------------------------------

-- nil, message, code for a failure that SQLite reported as `code`; a
-- callback's Lua error that caused it comes first. Called right after the
-- failing call, before anything that may run SQL.
local function failure(s, code)
  local msg = s.cb_error
  if msg then
    s.cb_error = nil
  else
    local ok, m = pcall(errmsg, s.h)
    msg = ok and m ~= "not an error" and m or code_message(code)
  end
  return nil, msg, code
end

-- The message for a MISUSE answer on one of the layer's own objects.
local function refusal(s, e)
  if s.closed then return "connection is closed" end
  if e and e.dead then return "statement is finalized" end
  return "SQL cannot run on this connection here (inside an authorizer, busy, commit, progress or "
    .. "collation-needed callback, or a callback of the same statement)"
end

local function message_of(err)
  if type(err) == "string" then return err end
  local ok, text = pcall(tostring, err)
  if ok and type(text) == "string" then return text end
  return "(error object is a " .. type(err) .. " value)"
end

-- ---------------------------------------------------------------------------
-- Preparing and the statement cache
-- ---------------------------------------------------------------------------

-- Whether a statement's tail holds SQL besides white space and comments.
local function more_sql(s, tail)
  if not find(tail, "%S") then return false end
  local rc, h = prepare(s.h, tail)
  if rc ~= OK then return true end
  if has_statement(h) then
    finalize(h)
    return true
  end
  return false
end

-- Prepares one statement into a new entry: the entry, or nil, message, code.
local function new_entry(s, text)
  if type(text) ~= "string" then misuse("bad argument #1 (SQL text expected, got " .. type(text) .. ")") end
  local rc, h, tail = prepare(s.h, text)
  if rc ~= OK then
    if rc == MISUSE then misuse(refusal(s)) end
    return failure(s, rc)
  end
  if not has_statement(h) then misuse("no SQL statement in the text") end
  s.live[h] = true
  if tail and more_sql(s, tail) then
    s.live[h] = nil
    finalize(h)
    misuse("the text holds more than one SQL statement (exec runs scripts)")
  end
  return { h = h, text = text, np = bind_parameter_count(h) }
end

-- Compiles an entry's statement again, after a schema change.
local function recompile(s, e)
  local rc, h = prepare(s.h, e.text)
  if rc ~= OK then return failure(s, rc) end
  s.live[h] = true
  drop_handle(s, e.h)
  e.h, e.np, e.keys, e.full, e.names = h, bind_parameter_count(h), nil, nil, nil
  return true
end

-- Evicts an idle entry not used since the last eviction, after taking the
-- "used" mark off the others it passes (the clock algorithm's second
-- chance, which approximates least-recently-used with one store per use).
local function evict_one(s)
  local cache = s.cache
  for _ = 1, 2 do
    for k, e in pairs(cache) do
      local busy = e.busy
      if busy == nil then
        cache[k] = nil
        s.ncache = s.ncache - 1
        drop(s, e)
        return true
      end
      if busy == false then e.busy = nil end
    end
  end
  return false
end

-- An entry for `text`: the cached one when it is not in use, or a new one,
-- cached when there is room or one can be evicted. nil, message, code when
-- the text does not compile. The caller marks it busy.
local function take(s, text)
  local e = s.cache[text]
  if e and not e.busy then return e end
  local fresh, msg, code = new_entry(s, text)
  if not fresh then return nil, msg, code end
  if e or s.max == 0 or (s.ncache >= s.max and not evict_one(s)) then
    fresh.transient = true
  else
    s.cache[text] = fresh
    s.ncache = s.ncache + 1
  end
  return fresh
end

-- Gives a taken entry back: rewound, and finalized when it is not cached.
local function release(s, e)
  reset(e.h)
  e.busy = false
  if e.transient then drop(s, e) end
end

-- Gives back the entry of an iterator that the program left unfinished (a
-- break, an error in the loop); called by the iterator's finalizer. An
-- entry that cannot be rewound now leaves the cache and is finalized later.
local function abandon(s, e)
  if s.closed or e.dead then return end
  local ok, rc = pcall(reset, e.h)
  if ok and rc ~= MISUSE then
    e.busy = false
    if e.transient then drop(s, e) end
    return
  end
  if s.cache[e.text] == e then
    s.cache[e.text] = nil
    s.ncache = s.ncache - 1
  end
  e.dead = true
  defer(s, e.h)
end

-- ---------------------------------------------------------------------------
-- Binding
-- ---------------------------------------------------------------------------
--
-- Values go to the module's bind, blobs to bind_blob. A value that cannot
-- be bound (a table that is not a blob, a function, a userdata, a thread)
-- raises the module's own argument error; no type() call per value, which
-- would cost Lua 5.1 more than the bind itself. These answer the module's
-- code (0 or SQLite's failure), or the message of misuse to raise.

local function bind_value(h, i, v)
  if BLOBS[v] then return bind_blob(h, i, v[1]) end
  return bind(h, i, v)
end

-- An entry's parameter names without their prefix (keys; false for the
-- nameless ? and ?NNN) and with it (full).
local function parameter_keys(e)
  local keys, full = {}, {}
  for i = 1, e.np do
    local name = bind_parameter_name(e.h, i)
    if name and sub(name, 1, 1) ~= "?" then
      keys[i], full[i] = sub(name, 2), name
    else
      keys[i] = false
    end
  end
  e.keys, e.full = keys, full
  return keys
end

-- A table binds parameter i from its name (without or with the prefix)
-- when it holds one, else from t[i].
local function bind_table(e, t)
  local h = e.h
  local keys = e.keys or parameter_keys(e)
  local full = e.full
  for i = 1, e.np do
    local v
    local key = keys[i]
    if key then
      v = t[key]
      if v == nil then v = t[full[i]] end
    end
    if v == nil then v = t[i] end
    local rc = bind_value(h, i, v)
    if rc ~= OK then return rc end
  end
  return OK
end

-- Binds the values, or one table of them (that is not a blob), and NULL
-- to the parameters after the last value given.
local function bind_all(e, ...)
  local n = select("#", ...)
  local h, np = e.h, e.np
  if n == 1 then
    local t = ...
    if type(t) == "table" and not BLOBS[t] then return bind_table(e, t) end
  end
  if n > np then return format("%d values for a statement of %d parameters", n, np) end
  for i = 1, n do
    local rc = bind_value(h, i, (select(i, ...)))
    if rc ~= OK then return rc end
  end
  for i = n + 1, np do bind_null(h, i) end
  return OK
end

-- The code of a failed step, which answered `rc`: SQLite gives the real
-- one when the statement is rewound (the legacy step answers ERROR). A
-- step that answered ROW or DONE failed when a callback's Lua error was
-- kept meanwhile: the interrupt that the error caused may land only at a
-- later step.
local function failed_code(h, rc)
  local code = reset(h)
  if code ~= OK then return code end
  if rc == ROW or rc == DONE then return INTERRUPT end
  return rc
end

-- Binds a taken entry, marks it busy, and makes its first step, compiling
-- it again once when the schema changed since it was compiled (SQLite's
-- step then fails, and the reset answers SCHEMA). ROW or DONE, or nil,
-- message, code; the entry is given back after a failure. Raises for
-- misuse, after giving it back.
local function start(s, e, attempts, ...)
  e.busy = true
  for attempt = 1, attempts do
    -- Binding a table may run its metamethods, and any value may be one
    -- the module refuses: the entry is given back before the error goes on.
    local ok, rc = pcall(bind_all, e, ...)
    if not ok then
      release(s, e)
      error(rc, 0)
    end
    if rc ~= OK then
      if type(rc) == "string" then
        release(s, e)
        misuse(rc)
      end
      local _, msg, code = failure(s, rc)
      release(s, e)
      return nil, msg, code
    end
    local h = e.h
    rc = step(h)
    if (rc == ROW or rc == DONE) and not s.cb_error then return rc end
    if rc == MISUSE and not s.cb_error then
      local why = refusal(s, e)
      release(s, e)
      misuse(why)
    end
    local code = failed_code(h, rc)
    if code ~= SCHEMA or attempt == attempts then
      local _, msg
      _, msg, code = failure(s, code)
      release(s, e)
      return nil, msg, code
    end
    local again, msg
    again, msg, code = recompile(s, e)
    if not again then
      release(s, e)
      return nil, msg, code
    end
  end
end

-- Binds an entry for an iterator, which steps it. The values are kept, to
-- bind them again should the statement have to be compiled again at its
-- first step.
local function prime(s, e, ...)
  e.busy = true
  local ok, rc = pcall(bind_all, e, ...)
  if ok and rc == OK then
    e.values, e.overrides = pack(...), nil
    return
  end
  release(s, e)
  if not ok then error(rc, 0) end
  if type(rc) == "string" then misuse(rc) end
  local _, msg, code = failure(s, rc)
  if code == MISUSE then misuse(refusal(s, e)) end
  error(msg, 0)
end

-- Compiles an entry again after a schema change and binds the values it
-- had: those of its last bind (values) and those bound one by one since
-- (overrides). true, or nil, message, code.
local NULL = {}

local function recompile_bound(s, e)
  local ok, msg, code = recompile(s, e)
  if not ok then return nil, msg, code end
  local rc = OK
  local values = e.values
  if values then rc = bind_all(e, unpack(values, 1, values.n)) end
  if rc == OK and e.overrides then
    for i, v in pairs(e.overrides) do
      if v == NULL then v = nil end
      rc = bind_value(e.h, i, v)
      if rc ~= OK then break end
    end
  end
  if rc == OK then return true end
  if type(rc) == "string" then return nil, rc, MISUSE end
  return failure(s, rc)
end

-- ---------------------------------------------------------------------------
-- Iterators
-- ---------------------------------------------------------------------------
--
-- An iterator steps its statement and reads each row; when it ends it puts
-- FINISHED in place of the handle. One made from SQL text gives its cache
-- entry back at its end, or, when the program left the loop before, a
-- proxy gives it back once the iterator is collected. `keep` (the
-- connection or statement object) is held by the iterator so that it
-- lives as long as the loop; `owned` says it is a statement object's.
--
-- Per row, an iterator tests only what step answered: a callback's Lua
-- error that SQLite did not turn into a failure right away is found at the
-- end of the rows.

local function null_first(s, e, owned)
  if owned then reset(e.h) else release(s, e) end
  misuse("urows: a row's first column is NULL, which would end the loop early (rows and nrows "
    .. "return such rows)")
end

-- Makes the iterator of `read` (irow or arow), or with read nil the
-- unpacked one, which raises for a row whose first value is NULL: a for
-- loop would take it for the end. It is written out up to four columns,
-- so that the check costs one test.
local function iterator(s, e, owned, keep, read)
  local h = e.h
  local guard, retried
  -- After a step that answered rc ~= ROW: true when the statement stands
  -- on a row after all (compiled again after a schema change at its first
  -- step); false at the end; raises SQLite's message for a failure.
  local function resume(rc)
    if h == FINISHED then return false end
    local code
    if not s.cb_error then
      if rc == DONE then
        h, guard = FINISHED, keep
        if owned then reset(e.h) else release(s, e) end
        return false
      end
      if rc == MISUSE then
        h, guard = FINISHED, keep
        local why = refusal(s, e)
        if owned then reset(e.h) else release(s, e) end
        misuse(why)
      end
    end
    code = failed_code(h, rc)
    if code == SCHEMA and not retried then
      retried = true
      local ok, msg
      ok, msg, code = recompile_bound(s, e)
      if ok then
        h = e.h
        if owned then keep.handle = h end
        rc = step(h)
        if rc == ROW then return true end
        return resume(rc)
      end
      h, guard = FINISHED, keep
      s.cb_error = nil
      if not owned then release(s, e) end
      error(msg, 0)
    end
    h, guard = FINISHED, keep
    local _, msg = failure(s, code)
    if not owned then release(s, e) end
    error(msg, 0)
  end
  local function null()
    h, guard = FINISHED, keep
    return null_first(s, e, owned)
  end
  local it
  if read then
    it = function()
      local rc = step(h)
      if rc ~= ROW and not resume(rc) then return nil end
      return read(h)
    end
  else
    local n = column_count(h)
    if n == 1 then
      it = function()
        local rc = step(h)
        if rc ~= ROW and not resume(rc) then return nil end
        local a = drow(h)
        if a == nil then return null() end
        return a
      end
    elseif n == 2 then
      it = function()
        local rc = step(h)
        if rc ~= ROW and not resume(rc) then return nil end
        local a, b = drow(h)
        if a == nil then return null() end
        return a, b
      end
    elseif n == 3 then
      it = function()
        local rc = step(h)
        if rc ~= ROW and not resume(rc) then return nil end
        local a, b, c = drow(h)
        if a == nil then return null() end
        return a, b, c
      end
    elseif n == 4 then
      it = function()
        local rc = step(h)
        if rc ~= ROW and not resume(rc) then return nil end
        local a, b, c, d = drow(h)
        if a == nil then return null() end
        return a, b, c, d
      end
    else
      local function checked(a, ...)
        if a == nil then return null() end
        return a, ...
      end
      it = function()
        local rc = step(h)
        if rc ~= ROW and not resume(rc) then return nil end
        return checked(drow(h))
      end
    end
  end
  if not owned then
    guard = newproxy(true)
    getmetatable(guard).__gc = function()
      if h ~= FINISHED then abandon(s, e) end
    end
  end
  return it
end

-- ---------------------------------------------------------------------------
-- Connections
-- ---------------------------------------------------------------------------

local Connection = {}
Connection.__index = Connection
M.Connection = Connection

local function bad_self(self, what)
  misuse(format("bad self (%s expected, got %s; call methods with ':')", what, type(self)))
end

-- The state of an open connection object; raises for anything else.
local function state(self)
  local s = self._state
  if not s then bad_self(self, "connection") end
  if s.attention then attend(s) end
  return s
end

-- open(filename): a connection, or nil, message, code.
function M.open(filename)
  if type(filename) ~= "string" then
    misuse("bad argument #1 to 'open' (string expected, got " .. type(filename) .. ")")
  end
  local rc, h = sql.open(filename)
  if rc ~= OK then
    local msg = h and errmsg(h) or code_message(rc)
    if h then close(h) end
    return nil, msg, rc
  end
  local s = {
    h = h, live = {}, cache = {}, ncache = 0, max = DEFAULT_CACHE_SIZE, pending = {},
    closed = false, incall = 0, refs = setmetatable({}, { __mode = "v" }), txdepth = 0,
  }
  s.fast = s.cache
  local guard = newproxy(true)
  getmetatable(guard).__gc = connection_finalizer(s)
  return setmetatable({ handle = h, _state = s, _guard = guard, _callbacks = {} }, Connection)
end

function Connection:__tostring()
  local s = rawget(self, "_state")
  return format("rooksqlite3.db connection (%s)", s and s.closed and "closed" or "open")
end

-- close(): finalizes every statement the layer made on the connection, then
-- closes it. true, or nil, message, code; closing again answers true.
function Connection:close()
  local s = self._state
  if not s then bad_self(self, "connection") end
  if s.closed then return true end
  if s.incall > 0 then
    return nil, "cannot close a connection from inside one of its own callbacks", BUSY
  end
  local closed, code = shutdown(s)
  if closed then return true end
  return failure(s, code)
end

function Connection:isopen()
  local s = self._state
  if not s then bad_self(self, "connection") end
  return not s.closed
end

-- exec(script): runs every statement of the text. true, or nil, message, code.
function Connection:exec(script)
  local s = state(self)
  if type(script) ~= "string" then
    misuse("bad argument #1 to 'exec' (string expected, got " .. type(script) .. ")")
  end
  s.cb_error = nil
  local rc = exec(s.h, script)
  if not s.cb_error then
    if rc == OK then return true end
    if rc == MISUSE then misuse(refusal(s)) end
  elseif rc == OK then
    rc = INTERRUPT
  end
  return failure(s, rc)
end

-- The rest of run() once its first step answered rc: steps past any rows
-- and gives the entry back. true, or nil, message, code.
local function run_rest(s, e, rc)
  local h = e.h
  while rc == ROW do rc = step(h) end
  if rc == DONE and not s.cb_error then
    release(s, e)
    return true
  end
  if rc == MISUSE and not s.cb_error then
    local why = refusal(s, e)
    release(s, e)
    misuse(why)
  end
  local _, msg, code = failure(s, failed_code(h, rc))
  release(s, e)
  return nil, msg, code
end

local function run_general(self, text, ...)
  local s = self._state
  if not s then bad_self(self, "connection") end
  if s.attention then attend(s) end
  s.cb_error = nil
  local e, msg, code = take(s, text)
  if not e then return nil, msg, code end
  local rc
  rc, msg, code = start(s, e, 2, ...)
  if not rc then return nil, msg, code end
  return run_rest(s, e, rc)
end

-- run()'s fast path found the step failing with rc: it compiles the
-- statement again once after a schema change, else reports the failure.
local function run_failed(s, e, rc, ...)
  if rc ~= ROW and rc ~= DONE and rc ~= MISUSE then
    local code = failed_code(e.h, rc)
    if code ~= SCHEMA then
      local _, msg
      _, msg, code = failure(s, code)
      release(s, e)
      return nil, msg, code
    end
    local ok, msg
    ok, msg, code = recompile(s, e)
    if not ok then
      release(s, e)
      return nil, msg, code
    end
    rc, msg, code = start(s, e, 1, ...)
    if not rc then return nil, msg, code end
  end
  return run_rest(s, e, rc)
end

-- run(sql, ...): runs one statement with its parameters, through the cache,
-- to its end. true, or nil, message, code.
--
-- The common case, a cached statement of up to four parameters given as
-- values, runs inline with nothing but the module's calls, as a program
-- would write them by hand: under Lua 5.1 each further call, type() or
-- select() included, costs more than a bind. A lone table binds by name,
-- on the general path.
function Connection:run(text, ...)
  local s = self._state
  local e = s and s.fast[text]
  if e and not e.busy then
    local a, b, c, d, extra = ...
    local h, np, B, rc = e.h, e.np, BLOBS, nil
    if extra ~= nil then
      rc = nil
    elseif np == 4 then
      if b ~= nil then
        rc = (B[a] and bind_blob(h, 1, a[1]) or bind(h, 1, a))
          + (B[b] and bind_blob(h, 2, b[1]) or bind(h, 2, b))
          + (B[c] and bind_blob(h, 3, c[1]) or bind(h, 3, c))
          + (B[d] and bind_blob(h, 4, d[1]) or bind(h, 4, d))
      end
    elseif np == 3 then
      if b ~= nil and d == nil then
        rc = (B[a] and bind_blob(h, 1, a[1]) or bind(h, 1, a))
          + (B[b] and bind_blob(h, 2, b[1]) or bind(h, 2, b))
          + (B[c] and bind_blob(h, 3, c[1]) or bind(h, 3, c))
      end
    elseif np == 2 then
      if b ~= nil and c == nil and d == nil then
        rc = (B[a] and bind_blob(h, 1, a[1]) or bind(h, 1, a))
          + (B[b] and bind_blob(h, 2, b[1]) or bind(h, 2, b))
      end
    elseif np == 1 then
      if b == nil and c == nil and d == nil and (B[a] or type(a) ~= "table") then
        rc = B[a] and bind_blob(h, 1, a[1]) or bind(h, 1, a)
      end
    elseif np == 0 and a == nil and b == nil and c == nil and d == nil then
      rc = OK
    end
    -- Anything else (a lone table, more values than parameters, a failed
    -- bind) takes the general path, which binds again and reports.
    if rc == OK then
      e.busy, s.cb_error = true, nil
      rc = step(h)
      while rc == ROW do rc = step(h) end
      if rc == DONE and not s.cb_error then
        reset(h)
        e.busy = false
        return true
      end
      return run_failed(s, e, rc, ...)
    end
  end
  return run_general(self, text, ...)
end

-- rows(sql, ...), nrows(sql, ...), urows(sql, ...): iterators over the
-- result rows, as arrays, as tables keyed by column name, and as values.
local function query_method(read)
  return function(self, text, ...)
    local s = self._state
    if not s then bad_self(self, "connection") end
    if s.attention then attend(s) end
    s.cb_error = nil
    local e, msg = take(s, text)
    if not e then error(msg, 0) end
    prime(s, e, ...)
    return iterator(s, e, false, self, read)
  end
end

Connection.rows = query_method(irow)
Connection.nrows = query_method(arow)
Connection.urows = query_method(nil)

-- first_row(sql, ...): the first row as a table keyed by column name;
-- first_value(sql, ...): its first column. nil when there is no row; nil,
-- message, code on a failure.
local function first_method(read)
  return function(self, text, ...)
    local s = self._state
    if not s then bad_self(self, "connection") end
    if s.attention then attend(s) end
    s.cb_error = nil
    local e, msg, code = take(s, text)
    if not e then return nil, msg, code end
    local rc
    rc, msg, code = start(s, e, 2, ...)
    if not rc then return nil, msg, code end
    if rc == DONE then
      release(s, e)
      return nil
    end
    local v = read(e.h, 0)
    release(s, e)
    return v
  end
end

Connection.first_row = first_method(arow)
Connection.first_value = first_method(column)

-- cache_size([n]): the statement cache's bound, set to n when given; the
-- bound before.
function Connection:cache_size(n)
  local s = state(self)
  local old = s.max
  if n ~= nil then
    if type(n) ~= "number" or n < 0 or n % 1 ~= 0 then
      misuse("bad argument #1 to 'cache_size' (non-negative integer expected)")
    end
    s.max = n
    while s.ncache > n and evict_one(s) do end
  end
  return old
end

local Statement = {}
Statement.__index = Statement
M.Statement = Statement

local function statement_finalizer(s, e)
  return function()
    if s.closed or e.dead then return end
    e.dead = true
    drop_handle(s, e.h)
  end
end

-- prepare(sql): a statement object, or nil, message, code.
function Connection:prepare(text)
  local s = state(self)
  s.cb_error = nil
  local e, msg, code = new_entry(s, text)
  if not e then return nil, msg, code end
  e.busy, e.owned = true, true
  local guard = newproxy(true)
  getmetatable(guard).__gc = statement_finalizer(s, e)
  return setmetatable({ handle = e.h, _entry = e, _conn_state = s, _connection = self, _guard = guard },
    Statement)
end

-- transaction([mode,] fn, ...): runs fn(...) inside a transaction, or a
-- savepoint when one runs already, and commits. When fn raises, rolls back
-- and raises its error again. true and fn's results, or nil, message, code
-- when the transaction could not begin or commit (it is rolled back then).
local MODES = { deferred = "DEFERRED", immediate = "IMMEDIATE", exclusive = "EXCLUSIVE" }

local function transaction(self, s, mode, fn, ...)
  local depth = s.txdepth + 1
  local begin_sql, commit_sql, rollback_sql
  if mode and depth == 1 then
    begin_sql, commit_sql, rollback_sql = "BEGIN " .. MODES[mode], "COMMIT", "ROLLBACK"
  else
    local name = "rooksqlite3_db_" .. depth
    begin_sql, commit_sql = "SAVEPOINT " .. name, "RELEASE " .. name
    rollback_sql = "ROLLBACK TO " .. name .. "; RELEASE " .. name
  end
  s.cb_error = nil
  local rc = exec(s.h, begin_sql)
  if rc ~= OK then
    if rc == MISUSE then misuse(refusal(s)) end
    return failure(s, rc)
  end
  s.txdepth = depth
  local results = pack(pcall(fn, ...))
  s.txdepth = depth - 1
  if results[1] then
    rc = exec(s.h, commit_sql)
    if rc == OK then return true, unpack(results, 2, results.n) end
    local _, msg, code = failure(s, rc)
    exec(s.h, rollback_sql)
    return nil, msg, code
  end
  if not s.closed then pcall(exec, s.h, rollback_sql) end
  error(results[2], 0)
end

function Connection:transaction(mode, fn, ...)
  local s = state(self)
  if type(mode) == "function" then return transaction(self, s, nil, mode, fn, ...) end
  if not MODES[mode] then
    misuse("bad argument #1 to 'transaction' (function, or deferred, immediate or exclusive expected)")
  end
  if type(fn) ~= "function" then
    misuse("bad argument #2 to 'transaction' (function expected, got " .. type(fn) .. ")")
  end
  return transaction(self, s, mode, fn, ...)
end

function Connection:changes() return sql.changes(state(self).h) end
function Connection:total_changes() return sql.total_changes(state(self).h) end
function Connection:last_insert_rowid() return sql.last_insert_rowid(state(self).h) end
function Connection:interrupt() interrupt(state(self).h) end
function Connection:errcode() return errcode(state(self).h) end
function Connection:errmsg() return errmsg(state(self).h) end

local function outcome(s, rc)
  if rc == OK then return true end
  return failure(s, rc)
end

-- ---------------------------------------------------------------------------
-- Callbacks
-- ---------------------------------------------------------------------------
--
-- The module keeps a wrapper made here. The wrapper finds the program's
-- function in s.refs, which holds it weakly, while the connection object
-- holds it strongly. Every wrapper catches the program's Lua errors: an SQL
-- function's becomes its SQL error; any other's is kept in s.cb_error and
-- makes the running SQL fail, and the failure then reports it.

local function keep(self, s, slot, fn)
  self._callbacks[slot] = fn
  s.refs[slot] = fn
end

local function check_function(fn, n, what, optional)
  if type(fn) ~= "function" and not (optional and fn == nil) then
    misuse(format("bad argument #%d to '%s' (function%s expected, got %s)", n, what,
      optional and " or nil" or "", type(fn)))
  end
end

-- Sets an SQL function's result from a Lua value.
local function set_result(ctx, r)
  local t = type(r)
  if t == "nil" then return result_null(ctx) end
  if t == "number" or t == "string" or t == "boolean" then return result(ctx, r) end
  if BLOBS[r] then return result_blob(ctx, r[1]) end
  result_error(ctx, "an SQL function cannot return a " .. t .. " value")
end

-- Calls fn(first..., SQL arguments as Lua values), protected; `first` is
-- the aggregate's state, or absent.
local function call_sql(s, fn, with_state, st, n, args)
  local ok, r
  s.incall = s.incall + 1
  if with_state then
    if n == 0 then
      ok, r = pcall(fn, st)
    elseif n == 1 then
      ok, r = pcall(fn, st, value(args, 0))
    elseif n == 2 then
      ok, r = pcall(fn, st, value(args, 0), value(args, 1))
    else
      local t = { st }
      for i = 1, n do t[i + 1] = value(args, i - 1) end
      ok, r = pcall(fn, unpack(t, 1, n + 1))
    end
  elseif n == 0 then
    ok, r = pcall(fn)
  elseif n == 1 then
    ok, r = pcall(fn, value(args, 0))
  elseif n == 2 then
    ok, r = pcall(fn, value(args, 0), value(args, 1))
  else
    local t = {}
    for i = 1, n do t[i] = value(args, i - 1) end
    ok, r = pcall(fn, unpack(t, 1, n))
  end
  s.incall = s.incall - 1
  return ok, r
end

local FAILED = {}

-- The three wrappers of one SQL function name. The module keeps one set of
-- Lua functions per name, whatever the argument count, so the wrappers find
-- the program's function by the argument count of the call. An aggregate's
-- state is kept per group, under its group key, until the group's final
-- call; `finals` remembers which final function the group's steps chose.
local function function_wrappers(s, slot)
  local refs = s.refs
  local states, finals = {}, {}
  local function scalar(ctx, n, args)
    local rec = refs[slot]
    local fn = rec and (rec.scalar[n] or rec.scalar[-1])
    if not fn then return result_error(ctx, "no such function") end
    local ok, r = call_sql(s, fn, false, nil, n, args)
    if ok then return set_result(ctx, r) end
    result_error(ctx, message_of(r))
  end
  local function agg_step(ctx, n, args)
    local key = aggregate_context(ctx)
    local st = states[key]
    if st == FAILED then return end
    local rec = refs[slot]
    local fn = rec and (rec.step[n] and n or rec.step[-1] and -1)
    if not fn then return result_error(ctx, "no such function") end
    finals[key] = rec.final[fn]
    local ok, r = call_sql(s, rec.step[fn], true, st, n, args)
    if ok then
      states[key] = r
    else
      states[key] = FAILED
      result_error(ctx, message_of(r))
    end
  end
  local function agg_final(ctx)
    local key = aggregate_context(ctx)
    local st, fn = states[key], finals[key]
    states[key], finals[key] = nil, nil
    if st == FAILED then return result_null(ctx) end
    if not fn then
      -- A group without rows: its final function is the only one, or, of
      -- several, any.
      local rec = refs[slot]
      fn = rec and next(rec.final) and rec.final[next(rec.final)]
      if not fn then return result_null(ctx) end
    end
    s.incall = s.incall + 1
    local ok, r = pcall(fn, st)
    s.incall = s.incall - 1
    if ok then return set_result(ctx, r) end
    result_error(ctx, message_of(r))
  end
  return scalar, agg_step, agg_final
end

local function check_name(name, what)
  if type(name) ~= "string" then
    misuse(format("bad argument #1 to '%s' (string expected, got %s)", what, type(name)))
  end
end

local function check_nargs(nargs, what)
  if type(nargs) ~= "number" or nargs % 1 ~= 0 or nargs < -1 or nargs > 127 then
    misuse(format("bad argument #2 to '%s' (argument count from -1 to 127 expected)", what))
  end
end

-- Registers, or with fn nil removes, an SQL function of a name and count.
local function register(self, s, name, nargs, aggregate, fn, final)
  local slot = "function:" .. name
  local rec = self._callbacks[slot]
  if not rec then
    rec = { scalar = {}, step = {}, final = {}, wrappers = { function_wrappers(s, slot) } }
    keep(self, s, slot, rec)
  end
  local w = rec.wrappers
  rec.scalar[nargs], rec.step[nargs], rec.final[nargs] = nil, nil, nil
  local rc
  if fn and not aggregate then
    rec.scalar[nargs] = fn
    rc = sql.create_function(s.h, name, nargs, w[1], nil, nil)
  elseif fn then
    rec.step[nargs], rec.final[nargs] = fn, final
    rc = sql.create_function(s.h, name, nargs, nil, w[2], w[3])
  else
    rc = sql.create_function(s.h, name, nargs, nil, nil, nil)
  end
  -- The module now calls the roles just given for every registration of
  -- the name. When others that need other roles remain, give it all three:
  -- SQLite refuses that combination (MISUSE) and changes nothing, and the
  -- module keeps the three for the registrations that exist.
  local scalars, aggregates = next(rec.scalar) ~= nil, next(rec.step) ~= nil
  if (scalars and aggregates) or (not fn and (scalars or aggregates)) then
    sql.create_function(s.h, name, nargs, w[1], w[2], w[3])
  end
  return outcome(s, rc)
end

-- create_function(name, nargs, fn): the SQL function name, with nargs
-- arguments (-1: any number), calling fn(...) for its result; fn nil
-- removes it.
function Connection:create_function(name, nargs, fn)
  local s = state(self)
  check_name(name, "create_function")
  check_nargs(nargs, "create_function")
  check_function(fn, 3, "create_function", true)
  return register(self, s, name, nargs, false, fn)
end

-- create_aggregate(name, nargs, step, final): an aggregate. Each group's
-- state starts as nil; step(state, ...) returns the new state, and
-- final(state) the result. step nil removes it.
function Connection:create_aggregate(name, nargs, step_fn, final_fn)
  local s = state(self)
  check_name(name, "create_aggregate")
  check_nargs(nargs, "create_aggregate")
  check_function(step_fn, 3, "create_aggregate", true)
  if step_fn then check_function(final_fn, 4, "create_aggregate") end
  return register(self, s, name, nargs, true, step_fn, final_fn)
end

-- create_collation(name, compare): compare(a, b) answers a negative number,
-- 0 or a positive one; nil removes the collation.
function Connection:create_collation(name, cmp)
  local s = state(self)
  check_name(name, "create_collation")
  check_function(cmp, 2, "create_collation", true)
  local slot = "collation:" .. name
  keep(self, s, slot, cmp)
  local wrapper
  if cmp then
    local refs, h = s.refs, s.h
    wrapper = function(a, b)
      local f = refs[slot]
      if not f then return 0 end
      s.incall = s.incall + 1
      local ok, r = pcall(f, a, b)
      s.incall = s.incall - 1
      if ok and type(r) == "number" then return r end
      s.cb_error = ok and format("collation %s answered a %s value, not a number", name, type(r))
        or message_of(r)
      interrupt(h)
      return 0
    end
  end
  return outcome(s, sql.create_collation(s.h, name, wrapper))
end

-- Installs, or with fn nil removes, a hook. `answer(r)` turns fn's result
-- into the module's answer (and a message, when the result is wrong);
-- `on_error` is the answer after a Lua error, which is kept for the
-- failure it causes; with `stop`, the error also interrupts the running
-- SQL, for hooks whose answer cannot fail it.
local function hook(self, what, install, fn, answer, on_error, stop, ...)
  local s = state(self)
  local extra = select("#", ...)
  check_function(fn, extra + 1, what, true)
  keep(self, s, what, fn)
  local wrapper
  if fn then
    local refs, h = s.refs, s.h
    wrapper = function(...)
      local f = refs[what]
      if not f then return on_error end
      s.incall = s.incall + 1
      local ok, r = pcall(f, ...)
      s.incall = s.incall - 1
      local err
      if ok then
        r, err = answer(r)
        if err == nil then return r end
      else
        err = r
      end
      s.cb_error = message_of(err)
      if stop then interrupt(h) end
      return on_error
    end
  end
  local rc
  if extra == 0 then rc = install(s.h, wrapper) else rc = install(s.h, (...), wrapper) end
  -- commit_hook and progress_handler answer the connection's last error
  -- code, which says nothing about the installation.
  if install == sql.commit_hook or install == sql.progress_handler then return true end
  return outcome(s, rc)
end

local function truth(r) return r and true or false end
local function zero() return 0 end

-- trace(fn): fn(sql) as each statement starts to run.
function Connection:trace(fn)
  return hook(self, "trace", sql.trace, fn, zero, 0, true)
end

-- commit_hook(fn): fn() as a transaction is about to commit; a true answer
-- turns the commit into a rollback.
function Connection:commit_hook(fn)
  return hook(self, "commit_hook", sql.commit_hook, fn, truth, true, false)
end

-- progress_handler(n, fn): fn() about every n virtual-machine steps; a
-- true answer interrupts the running SQL.
function Connection:progress_handler(n, fn)
  if type(n) ~= "number" then
    misuse("bad argument #1 to 'progress_handler' (number expected, got " .. type(n) .. ")")
  end
  return hook(self, "progress_handler", sql.progress_handler, fn, truth, true, false, n)
end

-- busy_handler(fn): fn(count) when another connection holds a lock; a true
-- answer tries again, another gives up with BUSY.
function Connection:busy_handler(fn)
  return hook(self, "busy_handler", sql.busy_handler, fn, truth, false, false)
end

-- busy_timeout(ms): wait up to ms milliseconds for locks held elsewhere
-- (it replaces a busy handler).
function Connection:busy_timeout(ms)
  local s = state(self)
  if type(ms) ~= "number" then
    misuse("bad argument #1 to 'busy_timeout' (number expected, got " .. type(ms) .. ")")
  end
  keep(self, s, "busy_handler", nil)
  return outcome(s, sql.busy_timeout(s.h, ms))
end

-- The authorizer's action names by code, including those the module's
-- table leaves without a name.
local ACTION_NAMES = {
  [9] = "DELETE", [26] = "ALTER_TABLE", [27] = "REINDEX", [28] = "ANALYZE", [29] = "CREATE_VTABLE",
  [30] = "DROP_VTABLE", [31] = "FUNCTION", [32] = "SAVEPOINT", [33] = "RECURSIVE",
}
for name, code in pairs(actions) do ACTION_NAMES[code] = name end
M.action_names = ACTION_NAMES

local AUTH_ANSWERS = { [true] = 0, [false] = 1, ignore = 2, [0] = 0, [1] = 1, [2] = 2 }

local function auth_answer(r)
  if r == nil then return 1 end
  local a = AUTH_ANSWERS[r]
  if a then return a end
  return 1, "the authorizer answered " .. message_of(r) .. " (true, false, nil or \"ignore\" expected)"
end

-- authorizer(fn): fn(action, a, b, database, source) for each action of the
-- SQL being compiled, with the action's name ("READ", "INSERT", ...); true
-- allows it, false or nil denies it (the SQL fails to compile), "ignore"
-- reads a column as NULL (or, for another action, denies it too).
function Connection:authorizer(fn)
  local named = fn
  if type(fn) == "function" then
    named = function(action, ...) return fn(ACTION_NAMES[action] or action, ...) end
  end
  return hook(self, "authorizer", sql.set_authorizer, named, auth_answer, 1, false)
end

-- collation_needed(fn): fn(name) when SQL names a collation the connection
-- lacks; fn may define it with create_collation.
function Connection:collation_needed(fn)
  return hook(self, "collation_needed", sql.collation_needed, fn, zero, 0, false)
end

-- ---------------------------------------------------------------------------
-- Statements
-- ---------------------------------------------------------------------------

-- The entry and state of a statement object that is not finalized.
local function entry_of(self)
  local e = self._entry
  if not e then bad_self(self, "statement") end
  if e.dead then misuse(self._conn_state.closed and "connection is closed" or "statement is finalized") end
  return e, self._conn_state
end

function Statement:__tostring()
  local e = rawget(self, "_entry")
  return format("rooksqlite3.db statement (%s)", e and e.dead and "finalized" or "ready")
end

local function bind_result(s, e, rc)
  if rc == OK then return true end
  if type(rc) == "string" then misuse(rc) end
  if rc == MISUSE then misuse(refusal(s, e)) end
  return failure(s, rc)
end

-- bind(...) / bind{...}: binds every parameter, NULL to those not given,
-- and rewinds the statement. true, or nil, message, code.
function Statement:bind(...)
  local e, s = entry_of(self)
  reset(e.h)
  local rc = bind_all(e, ...)
  if rc == OK then e.values, e.overrides = pack(...), nil end
  return bind_result(s, e, rc)
end

-- bind_one(key, value): binds one parameter, by index or by name (with or
-- without its prefix), and rewinds the statement.
function Statement:bind_one(key, v)
  local e, s = entry_of(self)
  local i = key
  if type(key) == "string" then
    local keys = e.keys or parameter_keys(e)
    i = nil
    for j = 1, e.np do
      if keys[j] == key or e.full[j] == key then
        i = j
        break
      end
    end
    if not i then misuse("no parameter named " .. key) end
  elseif type(key) ~= "number" or key % 1 ~= 0 or key < 1 or key > e.np then
    misuse(format("bad argument #1 to 'bind_one' (a parameter's name or index from 1 to %d expected)",
      e.np))
  end
  reset(e.h)
  local rc = bind_value(e.h, i, v)
  if rc == OK then
    local overrides = e.overrides or {}
    overrides[i] = v == nil and NULL or v
    e.overrides = overrides
  end
  return bind_result(s, e, rc)
end

-- step(): ROW when a row is ready, DONE at the end; nil, message, code on a
-- failure, after which the statement is rewound.
function Statement:step()
  local e, s = entry_of(self)
  s.cb_error = nil
  for attempt = 1, 2 do
    local h = e.h
    local rc = step(h)
    if not s.cb_error then
      if rc == ROW or rc == DONE then return rc end
      if rc == MISUSE then misuse(refusal(s, e)) end
    end
    local code = failed_code(h, rc)
    if code ~= SCHEMA or attempt == 2 then return failure(s, code) end
    local ok, msg
    ok, msg, code = recompile_bound(s, e)
    if not ok then return nil, msg, code end
    self.handle = e.h
  end
end

-- reset(): rewinds the statement; its bindings stay.
function Statement:reset()
  local e = entry_of(self)
  reset(e.h)
  return true
end

-- finalize(): destroys the statement. true; true again when it is.
function Statement:finalize()
  local e = self._entry
  if not e then bad_self(self, "statement") end
  if e.dead then return true end
  local s = self._conn_state
  if not try_finalize(e.h) then misuse(refusal(s, e)) end
  s.live[e.h] = nil
  e.dead = true
  return true
end

-- run(...): binds the values when some are given, runs the statement to
-- its end and rewinds it. true, or nil, message, code.
function Statement:run(...)
  local e = entry_of(self)
  if select("#", ...) > 0 then
    local ok, msg, code = self:bind(...)
    if not ok then return nil, msg, code end
  else
    reset(e.h)
  end
  local rc, msg, code = self:step()
  while rc == ROW do rc, msg, code = self:step() end
  reset(e.h)
  if rc == DONE then return true end
  return nil, msg, code
end

-- rows(), nrows(), urows(): iterators over the statement's rows from its
-- start, as arrays, as tables keyed by column name, and as values.
local function statement_query(read)
  return function(self)
    local e, s = entry_of(self)
    reset(e.h)
    s.cb_error = nil
    return iterator(s, e, true, self, read)
  end
end

Statement.rows = statement_query(irow)
Statement.nrows = statement_query(arow)
Statement.urows = statement_query(nil)

-- The current row, after step() answered ROW: as an array, as a table keyed
-- by column name, as values; value(i) is column i, counted from 1.
function Statement:row() return irow((entry_of(self)).h) end
function Statement:named_row() return arow((entry_of(self)).h) end
function Statement:values() return drow((entry_of(self)).h) end

function Statement:value(i)
  local e = entry_of(self)
  if type(i) ~= "number" then
    misuse("bad argument #1 to 'value' (number expected, got " .. type(i) .. ")")
  end
  return column(e.h, i - 1)
end

-- columns(): the result columns' names, in order, in a new table.
function Statement:columns()
  local e = entry_of(self)
  local names = e.names
  if not names then
    names = {}
    for i = 1, column_count(e.h) do names[i] = column_name(e.h, i - 1) end
    e.names = names
  end
  local copy = {}
  for i = 1, #names do copy[i] = names[i] end
  return copy
end

-- parameter_count(): how many parameters the statement has.
function Statement:parameter_count()
  return (entry_of(self)).np
end

return M
