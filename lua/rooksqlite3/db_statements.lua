-- rooksqlite3.db_statements: statements from SQL text and statement
-- objects. The entries the cache keeps, binding values and tables, what a
-- step's answer means (step_outcome), giving an entry back (give_back),
-- and the row loops; the methods that use them.
local B = require "rooksqlite3.db_base"
B.layer_file()

local sql = B.sql
local prepare, step, reset, finalize = sql.prepare, sql.step, sql.reset, sql.finalize
local bind, bind_null, bind_blob = sql.bind, sql.bind_null, sql.bind_blob
local bind_parameter_count, bind_parameter_name = sql.bind_parameter_count, sql.bind_parameter_name
local column, column_count, column_name, column_decltype =
  sql.column, sql.column_count, sql.column_name, sql.column_decltype
local drow, irow, arow = sql.drow, sql.irow, sql.arow
local exec = sql.exec
local run_values, bind_values = B.ext and B.ext.run_values, B.ext and B.ext.bind_values

local type, select, error, pcall, pairs = type, select, error, pcall, pairs
local setmetatable, getmetatable, unpack = setmetatable, getmetatable, table.unpack or unpack
local newproxy = rawget(_G, "newproxy")
local find, sub, gsub, format = string.find, string.sub, string.gsub, string.format

local misuse, check_arg, failure, refusal, left_held = B.misuse, B.check_arg, B.failure, B.refusal, B.left_held
local BLOBS, NULL = B.BLOBS, B.null

local OK, INTERRUPT, SCHEMA, MISUSE, RANGE, ROW, DONE = 0, 9, 17, 21, 25, 100, 101

local S = {}
local Connection, Statement = B.Connection, B.Statement

local function plural(n, word)
  return format("%d %s%s", n, word, n == 1 and "" or "s")
end

-- ---------------------------------------------------------------------------
-- Entries
-- ---------------------------------------------------------------------------
--
-- An entry (e) is one prepared statement:
--   h, text     its handle and SQL text
--   np          its parameter count
--   keys, full  its parameter names without their prefix (false for the
--               nameless ? and ?NNN) and with it, made when a table binds
--   names, cols its column names (for columns()) and column indices (for
--               value()), made when first asked for
--   holder      who uses it now: false when idle; RUN, a call that runs it
--               to its end (run, first_row, first_value); LOOP, a row loop;
--               BINDING while a use binds it
--   recent      used since the cache last looked for one to evict
--   transient   not in the cache: finalized when given back
--   object      the statement object that owns it, or false
--   dead        finalized
--   values, overrides  what its use bound: by its last full binding, and
--               one by one since; bound again after a recompilation
--   quiet       it has no result columns, so it answers no row: run() may
--               run it with the companion's one call (cached entries)

local RUN, LOOP, BINDING = "run", "loop", "binding"

-- Whether a statement's tail holds SQL besides white space and comments.
-- SQLite stops reading at a zero byte, so what follows one counts too.
local function more_sql(s, tail)
  local rest = gsub(tail, "%z", " ")
  if not find(rest, "%S") then return false end
  local rc, h = prepare(s.h, rest)
  if rc ~= OK then return true end
  if B.has_statement(h) then
    finalize(h)
    return true
  end
  return false
end

-- Prepares one statement into a new entry (for the statement object
-- `owned`, when given): the entry, or nil, message, code. The handle is
-- named in s.preparing before anything can fail, so that a memory error
-- cannot lose it (close finalizes it then). A cached entry holds every
-- field it may change while in use, so that changing it allocates
-- nothing; a statement object's needs fewer.
local function new_entry(s, text, method, owned)
  if type(text) ~= "string" then check_arg(false, method, 1, "SQL text expected", text) end
  if s.preparing then B.list_prepared(s) end
  s.cb_error = false
  local ok, rc, h, tail = pcall(prepare, s.h, text)
  if not ok then B.rethrow(s, method, rc) end
  if rc ~= OK then
    if rc == MISUSE then misuse(refusal(s, nil, method)) end
    return failure(s, rc)
  end
  if bind_null(h, 1) == MISUSE then misuse(method .. ": no SQL statement in the text") end
  s.preparing = h
  s.live[h] = true
  s.preparing = false
  if tail and more_sql(s, tail) then
    s.live[h] = nil
    finalize(h)
    misuse(method .. ": the text holds more than one SQL statement (exec runs scripts)")
  end
  -- A collation-needed callback's error that did not stop the compilation.
  s.cb_error = false
  if owned then
    return { h = h, text = text, np = bind_parameter_count(h), object = owned, dead = false, cols = false }
  end
  return {
    h = h, text = text, np = bind_parameter_count(h), keys = false, full = false, names = false, cols = false,
    holder = false, recent = false, transient = false, object = false, dead = false, values = false,
    overrides = false, quiet = column_count(h) == 0,
  }
end
S.more_sql = more_sql

-- Evicts an idle entry not used since the last eviction, after taking the
-- "recent" mark off the others it passes (the clock algorithm's second
-- chance, which approximates least-recently-used with one store per use).
local function evict_one(s)
  local cache = s.cache
  for _ = 1, 2 do
    for k, e in pairs(cache) do
      if not e.holder then
        if not e.recent then
          cache[k] = nil
          s.ncache = s.ncache - 1
          e.dead = true
          B.drop_handle(s, e.h)
          return true
        end
        e.recent = false
      end
    end
  end
  return false
end

-- Whether the entry a call holds is idle after all: a call that raised
-- between its step and its rewind (calls nested too deeply, a memory
-- error) left it held. One whose step runs further up refuses the rewind.
local function left_behind(e)
  local ok, rc = pcall(reset, e.h)
  if ok and rc ~= MISUSE then
    e.holder = false
    return true
  end
  return false
end

-- An entry for `text`: the cached one when it is idle, or a new one, cached
-- when there is room or one can be evicted. nil, message, code when the
-- text does not compile. The caller marks it held.
local function take(s, text, method)
  local e = s.cache[text]
  if e then
    local holder = e.holder
    if not holder or holder == RUN and left_behind(e) then return e end
  end
  local fresh, msg, code, xcode = new_entry(s, text, method)
  if not fresh then return nil, msg, code, xcode end
  if e or s.max == 0 or (s.ncache >= s.max and not evict_one(s)) then
    fresh.transient = true
  else
    s.cache[text] = fresh
    s.ncache = s.ncache + 1
  end
  return fresh
end

-- Marks a cached entry idle once its statement is rewound, before a
-- failure is reported (which allocates): a memory error there cannot leave
-- it held. Allocates nothing.
local function idle(e)
  if not e.object and not e.transient then e.holder, e.recent = false, true end
end

-- Gives back an entry at the end of its use, rewound: a statement object
-- keeps it, a cached one goes back to the cache, one made for this use
-- alone is finalized. A rewind that raises leaves it to the connection's
-- next call (left_held). Allocates nothing; answers the rewind's code.
local function give_back(s, e)
  if e.dead then return OK end
  local ok, rc = pcall(reset, e.h)
  if e.object then return ok and rc or MISUSE end
  if not ok then
    left_held(s, e)
    return MISUSE
  end
  if e.transient then
    e.dead = true
    B.drop_handle(s, e.h)
  else
    e.holder, e.recent = false, true
  end
  return rc
end

-- Gives back the entry of a loop the program left unfinished; called by
-- the loop's finalizer or close(). An entry that cannot be rewound now
-- (its statement runs further up) leaves the cache and is finalized later.
local function abandon(s, e)
  if s.closed or e.dead then return end
  local ok, rc = pcall(reset, e.h)
  if e.object then return end
  if ok and rc ~= MISUSE then
    if e.transient then
      e.dead = true
      B.drop_handle(s, e.h)
    else
      e.holder, e.recent = false, true
    end
    return
  end
  if s.cache[e.text] == e then
    s.cache[e.text] = nil
    s.ncache = s.ncache - 1
  end
  e.dead = true
  B.drop_handle(s, e.h)
end

-- ---------------------------------------------------------------------------
-- Binding
-- ---------------------------------------------------------------------------
--
-- Values go to the module's bind, blobs to bind_blob, db.null to bind_null.
-- A value that cannot be bound raises, naming the method and the parameter
-- (`label`: its number, or its name when a table binds it). These answer the
-- module's code: 0, or SQLite's failure.

local BINDABLE = { ["nil"] = true, boolean = true, number = true, string = true }

local function cannot_bind(method, label, v)
  misuse(format("%s: parameter %s: cannot bind a %s (nil, boolean, number, string or db.blob expected)",
    method, label, type(v)))
end

-- Binds one value; the module raises for one it cannot bind.
local function bind_value(h, i, v)
  if BLOBS[v] then return bind_blob(h, i, v[1]) end
  if v == NULL then return bind_null(h, i) end
  return bind(h, i, v)
end

-- The same, checking the value first.
local function bind_checked(h, i, v, method, label)
  if BLOBS[v] then return bind_blob(h, i, v[1]) end
  if v == NULL then return bind_null(h, i) end
  if not BINDABLE[type(v)] then cannot_bind(method, label, v) end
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

local function too_many(method, n, np)
  misuse(format("%s: %s for a statement of %s", method, plural(n, "value"), plural(np, "parameter")))
end

-- A table binds parameter i from its name (without or with the prefix)
-- when it holds one, else from t[i]. Every parameter must find a value
-- (db.null for NULL), and the array part may hold no more values than
-- there are parameters. `bind_one` is bind_value or bind_checked.
local function bind_table(e, method, bind_one, t)
  local h, np = e.h, e.np
  local keys = e.keys or parameter_keys(e)
  local full = e.full
  if #t > np then too_many(method, #t, np) end
  for i = 1, np do
    local v
    local key = keys[i]
    if key then
      v = t[key]
      if v == nil then v = t[full[i]] end
    end
    if v == nil then v = t[i] end
    local label = key and full[i] or i
    if v == nil then misuse(format("%s: no value for parameter %s (db.null binds NULL)", method, label)) end
    local rc = bind_one(h, i, v, method, label)
    if rc ~= OK then return rc end
  end
  return OK
end

-- Binds the values, or one table of them (that is not a blob), and NULL
-- to the parameters after the last value given. With bind_value a value
-- that cannot be bound raises the module's error, for the caller to
-- explain; with bind_checked it raises the layer's.
local function bind_all(e, method, bind_one, ...)
  local n = select("#", ...)
  if n == 1 then
    local t = ...
    if type(t) == "table" and not BLOBS[t] and t ~= NULL then return bind_table(e, method, bind_one, t) end
  end
  local h, np = e.h, e.np
  if n > np then too_many(method, n, np) end
  for i = 1, n do
    local rc = bind_one(h, i, (select(i, ...)), method, i)
    if rc ~= OK then return rc end
  end
  for i = n + 1, np do bind_null(h, i) end
  return OK
end

-- Binds the values like bind_all, in protection: the values are checked
-- only when the module raised, to raise the layer's error for the one it
-- could not bind. The module's code, or raises.
local function bind_protected(e, method, ...)
  local ok, rc = pcall(bind_all, e, method, bind_value, ...)
  if ok then return rc end
  local checked, err = pcall(bind_all, e, method, bind_checked, ...)
  if not checked then error(err, 0) end
  error(rc, 0)
end

local function pack(...) return { n = select("#", ...), ... } end

-- Compiles an entry's statement again after a schema change and binds it
-- again with the values of its use: n values given, or those recorded.
-- true, or nil, message, code; raises what binding raises.
local function rebuild(s, e, method, n, ...)
  local rc, h = prepare(s.h, e.text)
  if rc ~= OK then return failure(s, rc) end
  s.preparing = h
  B.list_prepared(s)
  B.drop_handle(s, e.h)
  e.h, e.np, e.keys, e.full, e.names, e.cols = h, bind_parameter_count(h), false, false, false, false
  if not e.object then e.quiet = column_count(h) == 0 end
  if e.object then e.object.handle = h end
  rc = OK
  local values = e.values
  if n then
    rc = bind_all(e, method, bind_checked, ...)
  elseif values then
    rc = bind_all(e, method, bind_checked, unpack(values, 1, values.n))
  end
  if rc == OK and e.overrides then
    for i, v in pairs(e.overrides) do
      rc = bind_checked(h, i, v, method, i)
      if rc ~= OK then break end
    end
  end
  if rc == OK then return true end
  return failure(s, rc)
end

-- ---------------------------------------------------------------------------
-- What a step's answer means
-- ---------------------------------------------------------------------------

-- The code of a failed step, which answered `rc`: SQLite gives the real
-- one when the statement is rewound (the legacy step answers ERROR). A
-- step that answered ROW or DONE failed when a callback's Lua error was
-- kept meanwhile.
local function failed_code(h, rc)
  local ok, code = pcall(reset, h)
  if ok and code ~= OK then return code end
  if rc == ROW or rc == DONE then return INTERRUPT end
  return rc
end

-- What the answer rc of a step of entry e means, decided here for every
-- caller. ROW and DONE come back as they are, the entry still in use.
-- Otherwise the entry is given back and this answers nil, message, code
-- for a failure, or raises for misuse. A callback's Lua error kept
-- meanwhile fails a step that answered ROW or DONE. A statement compiled
-- before a schema change fails its first step, and the rewind answers
-- SCHEMA: it is compiled again, bound again with the values of its use and
-- stepped once more: the n values given, or those the entry recorded.
local function step_outcome(s, e, rc, method, n, ...)
  local retried = false
  while true do
    local kept = s.cb_error
    if not kept then
      if rc == ROW or rc == DONE then return rc end
      if rc == MISUSE then
        local why = refusal(s, e, method)
        give_back(s, e)
        misuse(why)
      end
    end
    local code = failed_code(e.h, rc)
    if code ~= SCHEMA or retried or kept then
      idle(e)
      local _, msg
      local xcode
      _, msg, code, xcode = failure(s, code)
      give_back(s, e)
      return nil, msg, code, xcode
    end
    retried = true
    local ok, rebuilt, msg, code2, xcode = pcall(rebuild, s, e, method, n, ...)
    if not ok then
      left_held(s, e)
      give_back(s, e)
      B.rethrow(s, method, rebuilt)
    end
    if not rebuilt then
      give_back(s, e)
      return nil, msg, code2, xcode
    end
    rc = step(e.h)
  end
end

-- Starts a use of a taken entry: binds it (protected: binding a table may
-- run its metamethods, and a value may be one that cannot be bound),
-- records the values for a recompilation, and marks it held. A call (RUN)
-- makes its first step too and answers what it means; a loop steps later.
-- On a failure the entry is given back; after an error, left_held first.
local function begin_use(s, e, holder, method, ...)
  local values = pack(...)
  e.holder = BINDING
  local ok, rc = pcall(bind_protected, e, method, ...)
  if not ok then
    left_held(s, e)
    give_back(s, e)
    error(rc, 0)
  end
  if rc ~= OK then
    if rc == MISUSE then
      local why = refusal(s, e, method)
      give_back(s, e)
      misuse(why)
    end
    reset(e.h)
    idle(e)
    local _, msg, code, xcode = failure(s, rc)
    give_back(s, e)
    return nil, msg, code, xcode
  end
  e.values, e.overrides, e.holder = values, false, holder
  if holder == LOOP then return OK end
  local stepped, answer = pcall(step, e.h)
  if not stepped then
    left_held(s, e)
    give_back(s, e)
    B.rethrow(s, method, answer)
  end
  return step_outcome(s, e, answer, method)
end

-- Steps a call's entry past any rows to the statement's end, after a step
-- that answered rc. true, or nil, message, code; the entry given back.
-- n values given are those of a recompilation; else the entry's own.
local function run_to_end(s, e, rc, method, n, ...)
  while true do
    local h = e.h
    while rc == ROW do rc = step(h) end
    local outcome, msg, code, xcode = step_outcome(s, e, rc, method, n, ...)
    if outcome == DONE then
      give_back(s, e)
      return true
    end
    if not outcome then return nil, msg, code, xcode end
  end
end

-- ---------------------------------------------------------------------------
-- Row loops
-- ---------------------------------------------------------------------------
--
-- A loop steps its statement and reads each row; when it ends it puts
-- FINISHED in place of the handle and gives the entry back. A loop over SQL
-- text comes with a proxy (`loop`), whose close() and finalizer give the
-- entry back when the program leaves the loop before its end. The loop
-- holds the proxy and the object it came from (`owner`), so that both live
-- as long as it runs. Under Lua 5.4 the proxy is also the generic for's
-- closing value, and a loop over a statement object's rows has one too:
-- a loop left by break or an error gives its statement back at once, not
-- when the collector comes.
--
-- Per row, a loop tests only what step answered: a callback's Lua error
-- that SQLite did not turn into a failure at once is found at the end of
-- the rows.

local RESHAPED, RESHAPED_STEP = {}, -1
local CLOSING = B.CLOSING
local function nothing() end

-- The proxy of a loop over SQL text, with its metatable. Made before the
-- loop takes its entry, so that no allocation comes between.
local function new_loop()
  local loop, mt = B.finalizer(nothing)
  mt.__index, mt.close = mt, nothing
  if CLOSING then mt.__close = nothing end
  return loop, mt
end

-- Makes the loop over entry e: `read` (irow or arow) makes each row, or
-- with read nil the loop unpacks the row's values and raises for a row
-- whose first value is NULL (a for loop would take it for its end). The
-- unpacked loop is written out up to four columns, so that the check costs
-- one test. After a recompilation gives the row another number of columns,
-- every step goes through resume, which reads the wider row. Answers the
-- loop, and a function that starts it once the entry's use has begun.
local function iterate(s, e, method, owner, read, loop, mt)
  local FINISHED = B.FINISHED
  local h = FINISHED
  local width = column_count(e.h)
  local next_row = step
  local held_loop, held_owner = loop, owner
  local checked

  local function finished()
    h, held_loop, held_owner = FINISHED, nil, nil
  end

  local function null()
    finished()
    give_back(s, e)
    misuse(method .. ": a row's first column is NULL, which would end the loop early (rows and nrows"
      .. " return such rows)")
  end

  local function reshaped_step() return RESHAPED_STEP end

  -- After a step that answered rc ~= ROW: true when the statement stands
  -- on a row after all (compiled again after a schema change), RESHAPED
  -- when that row is to be read in full, false at the end; raises SQLite's
  -- message for a failure.
  local function resume(rc)
    if h == FINISHED then return false end
    if rc == RESHAPED_STEP then
      rc = step(h)
      if rc == ROW then return RESHAPED end
    end
    local was = h
    h = FINISHED
    local outcome, msg = step_outcome(s, e, rc, method)
    if outcome == ROW then
      h = e.h
      if h ~= was and not read and column_count(h) ~= width then
        checked = function(a, ...)
          if a == nil then return null() end
          return a, ...
        end
        next_row = reshaped_step
      end
      if next_row == reshaped_step then return RESHAPED end
      return true
    end
    finished()
    if outcome == DONE then
      give_back(s, e)
      return false
    end
    error(msg, 0)
  end

  local it
  if read then
    it = function()
      local rc = next_row(h)
      if rc ~= ROW and not resume(rc) then return nil end
      return read(h)
    end
  elseif width == 1 then
    it = function()
      local rc = next_row(h)
      if rc ~= ROW then
        rc = resume(rc)
        if not rc then return nil end
        if rc == RESHAPED then return checked(drow(h)) end
      end
      local a = drow(h)
      if a == nil then return null() end
      return a
    end
  elseif width == 2 then
    it = function()
      local rc = next_row(h)
      if rc ~= ROW then
        rc = resume(rc)
        if not rc then return nil end
        if rc == RESHAPED then return checked(drow(h)) end
      end
      local a, b = drow(h)
      if a == nil then return null() end
      return a, b
    end
  elseif width == 3 then
    it = function()
      local rc = next_row(h)
      if rc ~= ROW then
        rc = resume(rc)
        if not rc then return nil end
        if rc == RESHAPED then return checked(drow(h)) end
      end
      local a, b, c = drow(h)
      if a == nil then return null() end
      return a, b, c
    end
  elseif width == 4 then
    it = function()
      local rc = next_row(h)
      if rc ~= ROW then
        rc = resume(rc)
        if not rc then return nil end
        if rc == RESHAPED then return checked(drow(h)) end
      end
      local a, b, c, d = drow(h)
      if a == nil then return null() end
      return a, b, c, d
    end
  else
    checked = function(a, ...)
      if a == nil then return null() end
      return a, ...
    end
    it = function()
      local rc = next_row(h)
      if rc ~= ROW and not resume(rc) then return nil end
      return checked(drow(h))
    end
  end
  if mt then
    local function close_loop()
      if h ~= FINISHED then
        finished()
        abandon(s, e)
      end
    end
    mt.__gc, mt.close = close_loop, close_loop
    if CLOSING then mt.__close = close_loop end
  end
  return it, function() h = e.h end
end

-- ---------------------------------------------------------------------------
-- Connection methods that run SQL text through the cache
-- ---------------------------------------------------------------------------

local function run_general(self, text, ...)
  local s = B.open_state(self, "run")
  s.cb_error = false
  local e, msg, code, xcode = take(s, text, "run")
  if not e then return nil, msg, code, xcode end
  local rc
  rc, msg, code, xcode = begin_use(s, e, RUN, "run", ...)
  if not rc then return nil, msg, code, xcode end
  return run_to_end(s, e, rc, "run")
end

-- Binds two to four values, without a call per value to find what each
-- is: one that cannot be bound raises, and run() then takes its general
-- path, which says why.
local function bind_fast(h, np, a, b, c, d)
  local B = BLOBS
  local rc = (B[a] and bind_blob(h, 1, a[1]) or bind(h, 1, a))
    + (B[b] and bind_blob(h, 2, b[1]) or bind(h, 2, b))
  if np == 4 then
    return rc + (B[c] and bind_blob(h, 3, c[1]) or bind(h, 3, c)) + (B[d] and bind_blob(h, 4, d[1]) or bind(h, 4, d))
  end
  if np == 3 then return rc + (B[c] and bind_blob(h, 3, c[1]) or bind(h, 3, c)) end
  return rc
end

-- After the companion's one call ran a quiet entry (see Connection:run):
-- `ok` and `rc` are what the protected call gave. A value it could not
-- bind, more values than parameters and a statement compiled before a
-- schema change (which did not run) take the general path, which says
-- what is wrong or compiles again; any other failure was rewound already.
local function run_failed(self, s, e, ok, rc, text, ...)
  if not ok or rc == RANGE or rc == SCHEMA then
    e.holder = false
    return run_general(self, text, ...)
  end
  e.holder, e.recent = false, true
  if rc == MISUSE and not s.cb_error then misuse(refusal(s, e, "run")) end
  -- A callback's Lua error kept while the statement ran to its end.
  if rc == DONE then rc = INTERRUPT end
  return failure(s, rc)
end

-- run(sql, ...): runs one statement with its parameters, through the cache,
-- to its end. true, or nil, message, code.
--
-- The common case, a cached statement, runs inline with little but the
-- module's calls: under Lua 5.1 each further call, type() included, costs
-- about as much as a bind. One that answers no rows (quiet) is bound,
-- stepped and rewound by the companion's run_values in one call, in
-- protection, so that a value that cannot be bound falls to the general
-- path, which binds again and says what is wrong. Without the companion,
-- or for a statement with result columns (whose rows must all be stepped
-- through), a statement of up to four parameters given as values is bound
-- here: the values are counted (trailing nils too, as everywhere), and
-- bound in protection, which costs Lua 5.1 less than finding each value's
-- type. Any other case takes the general path.
function Connection:run(text, ...)
  local s = self._state
  local e = s and s.fast[text]
  if e and not e.holder then
    if e.quiet and run_values then
      e.holder, s.cb_error = RUN, false
      local ok, rc = pcall(run_values, e.h, ...)
      if rc == DONE and ok and not s.cb_error then
        e.holder, e.recent = false, true
        return true
      end
      return run_failed(self, s, e, ok, rc, text, ...)
    end
    local np = e.np
    if select("#", ...) == np and np <= 4 then
      local h, ok, rc = e.h, true, OK
      if np > 1 then
        ok, rc = pcall(bind_fast, h, np, ...)
      elseif np == 1 then
        -- One type() costs less than the protected call.
        local a = ...
        if BLOBS[a] then
          rc = bind_blob(h, 1, a[1])
        elseif BINDABLE[type(a)] then
          rc = bind(h, 1, a)
        else
          ok = false
        end
      end
      if ok and rc == OK then
        e.holder, s.cb_error = RUN, false
        rc = step(h)
        while rc == ROW do rc = step(h) end
        if rc == DONE and not s.cb_error then
          reset(h)
          e.holder, e.recent = false, true
          return true
        end
        return run_to_end(s, e, rc, "run", np, ...)
      end
    end
  end
  return run_general(self, text, ...)
end

-- rows(sql, ...), nrows(sql, ...), urows(sql, ...): loops over the result
-- rows, as arrays, as tables keyed by column name, and as values. Each
-- gives the loop and its proxy, whose close() ends it early; the proxy is
-- also the fourth value, which a generic for of Lua 5.4 closes as it
-- leaves the loop.
local function query_method(read, method)
  return function(self, text, ...)
    local s = B.open_state(self, method)
    s.cb_error = false
    local loop, mt = new_loop()
    local e, msg = take(s, text, method)
    if not e then error(msg, 0) end
    local it, start = iterate(s, e, method, self, read, loop, mt)
    local ok
    ok, msg = begin_use(s, e, LOOP, method, ...)
    if not ok then error(msg, 0) end
    start()
    if CLOSING then return it, loop, nil, loop end
    return it, loop
  end
end

Connection.rows = query_method(irow, "rows")
Connection.nrows = query_method(arow, "nrows")
Connection.urows = query_method(nil, "urows")

-- first_row(sql, ...): the first row as a table keyed by column name;
-- first_value(sql, ...): its first column. nil when there is no row; nil,
-- message, code on a failure, as run() fails. The row is read in
-- protection, so that a memory error cannot leave the statement on it.
-- The statement is then rewound, which completes one that writes (SQLite
-- made every row of a RETURNING at its first step) and answers a failure
-- at its end: a deferred constraint, a commit the commit hook refused.
local function first_method(read, method)
  return function(self, text, ...)
    local s = B.open_state(self, method)
    s.cb_error = false
    local e, msg, code, xcode = take(s, text, method)
    if not e then return nil, msg, code, xcode end
    local rc
    rc, msg, code, xcode = begin_use(s, e, RUN, method, ...)
    if not rc then return nil, msg, code, xcode end
    if rc == DONE then
      give_back(s, e)
      return nil
    end
    local ok, v = pcall(read, e.h, 0)
    local ended, at_end = pcall(reset, e.h)
    if not ended then left_held(s, e) end
    if ended and at_end ~= OK then
      idle(e)
      local _
      _, msg, code, xcode = failure(s, at_end)
      give_back(s, e)
      return nil, msg, code, xcode
    end
    give_back(s, e)
    if not ok then error(v, 0) end
    return v
  end
end

Connection.first_row = first_method(arow, "first_row")
Connection.first_value = first_method(column, "first_value")

-- cache_size([n]): the statement cache's bound, set to n when given; the
-- bound before.
function Connection:cache_size(n)
  local s = B.open_state(self, "cache_size")
  local old = s.max
  if n ~= nil then
    check_arg(type(n) == "number" and n >= 0 and n % 1 == 0, "cache_size", 1, "non-negative integer expected")
    s.max = n
    while s.ncache > n and evict_one(s) do end
  end
  return old
end

-- ---------------------------------------------------------------------------
-- Statement objects
-- ---------------------------------------------------------------------------

-- prepare(sql): a statement object, or nil, message, code. Its proxy is
-- made before the statement, so that nothing allocates between.
function Connection:prepare(text)
  local s = B.open_state(self, "prepare")
  -- B.finalizer written out, one call less for each statement made: a
  -- table's metatable must hold __gc before it is set (Lua 5.2 and later).
  -- The finalizer reaches the entry and state through the object, its one
  -- upvalue (each upvalue is an allocation more).
  local guard = newproxy and newproxy(true) or setmetatable({}, { __gc = nothing })
  local object
  getmetatable(guard).__gc = function()
    local e, s = object._entry, object._conn_state
    if e and not s.closed and not e.dead then
      e.dead = true
      B.drop_handle(s, e.h)
    end
  end
  object = setmetatable({ handle = false, sql = text, _entry = false, _conn_state = s, _connection = self,
    _guard = guard }, Statement)
  local e, msg, code, xcode = new_entry(s, text, "prepare", object)
  if not e then return nil, msg, code, xcode end
  object.handle, object._entry = e.h, e
  return object
end

-- The entry and state of a statement object that is not finalized.
local function entry_of(self, method)
  local e = self._entry
  if not e then B.bad_self(self, method, "statement") end
  if e.dead then
    misuse(method .. ": " .. (self._conn_state.closed and "connection is closed" or "statement is finalized"))
  end
  return e, self._conn_state
end

local function bind_failure(s, e, rc, method)
  if rc == MISUSE then misuse(refusal(s, e, method)) end
  return failure(s, rc)
end

-- bind(...) / bind{...}: binds every parameter, NULL to those not given
-- as values, and rewinds the statement. true, or nil, message, code.
local function bind_general(self, ...)
  local e, s = entry_of(self, "bind")
  reset(e.h)
  local values = pack(...)
  local rc = bind_all(e, "bind", bind_checked, ...)
  if rc ~= OK then return bind_failure(s, e, rc, "bind") end
  e.values, e.overrides = values, false
  return true
end

-- A statement of up to four parameters binds through the companion's
-- bind_values in one call, in protection: a value it cannot bind (a table
-- to bind by name, db.null, another type), too many values or a failure
-- take the general path, which binds again and says what is wrong. The
-- statement is rewound only when it must be (bind_values answers MISUSE on
-- a statement that ran). The values are recorded for a recompilation in
-- the entry's own table, which allocates nothing once made: np of them,
-- those not given nil, as bound.
function Statement:bind(...)
  local e = self._entry
  if e and bind_values and not e.dead and e.np <= 4 then
    local h = e.h
    local ok, rc = pcall(bind_values, h, ...)
    if ok and rc == MISUSE then
      reset(h)
      ok, rc = pcall(bind_values, h, ...)
    end
    if ok and rc == OK then
      local t = e.values
      if not t then
        t = { n = 0, false, false, false, false }
        e.values = t
      end
      local a, b, c, d = ...
      t.n, t[1], t[2], t[3], t[4] = e.np, a, b, c, d
      e.overrides = false
      return true
    end
  end
  return bind_general(self, ...)
end

-- bind_one(key, value): binds one parameter, by index or by name (with or
-- without its prefix), and rewinds the statement.
function Statement:bind_one(key, v)
  local e, s = entry_of(self, "bind_one")
  local keys = e.keys or parameter_keys(e)
  local i = key
  if type(key) == "string" then
    i = nil
    for j = 1, e.np do
      if keys[j] == key or e.full[j] == key then
        i = j
        break
      end
    end
    if not i then misuse("bind_one: no parameter named " .. key) end
  else
    check_arg(type(key) == "number" and key % 1 == 0 and key >= 1 and key <= e.np, "bind_one", 1,
      format("a parameter's name or index from 1 to %d expected", e.np))
  end
  reset(e.h)
  local rc = bind_checked(e.h, i, v, "bind_one", keys[i] and e.full[i] or i)
  if rc ~= OK then return bind_failure(s, e, rc, "bind_one") end
  local overrides = e.overrides or {}
  if v == nil then v = NULL end
  overrides[i] = v
  e.overrides = overrides
  return true
end

-- step(): ROW when a row is ready, DONE at the end; nil, message, code on a
-- failure, after which the statement is rewound. The check of entry_of
-- is written out here and in reset() and value(), one call less for each.
function Statement:step()
  local e = self._entry
  if not e or e.dead then e = entry_of(self, "step") end
  local s = self._conn_state
  s.cb_error = false
  local rc = step(e.h)
  if (rc == ROW or rc == DONE) and not s.cb_error then return rc end
  return step_outcome(s, e, rc, "step")
end

-- reset(): rewinds the statement; its bindings stay.
function Statement:reset()
  local e = self._entry
  if not e or e.dead then e = entry_of(self, "reset") end
  reset(e.h)
  return true
end

-- finalize(): destroys the statement. true; true again when it is.
function Statement:finalize()
  local e = self._entry
  if not e then B.bad_self(self, "finalize", "statement") end
  if e.dead then return true end
  local s = self._conn_state
  if not B.try_finalize(e.h) then misuse(refusal(s, e, "finalize")) end
  s.live[e.h] = nil
  e.dead = true
  return true
end

-- run(...): binds the values when some are given, runs the statement to
-- its end and rewinds it. true, or nil, message, code.
function Statement:run(...)
  local e, s = entry_of(self, "run")
  reset(e.h)
  if select("#", ...) > 0 then
    local values = pack(...)
    local rc = bind_all(e, "run", bind_checked, ...)
    if rc ~= OK then return bind_failure(s, e, rc, "run") end
    e.values, e.overrides = values, false
  end
  s.cb_error = false
  return run_to_end(s, e, step(e.h), "run")
end

-- rows(), nrows(), urows(): loops over the statement's rows from its
-- start, as arrays, as tables keyed by column name, and as values.
-- stmt:reset() ends one early; under Lua 5.4 so does leaving the generic
-- for, which closes the proxy given as the fourth value.
local function statement_query(read, method)
  return function(self)
    local e, s = entry_of(self, method)
    reset(e.h)
    s.cb_error = false
    if not CLOSING then
      local it, start = iterate(s, e, method, self, read)
      start()
      return it
    end
    local loop, mt = new_loop()
    local it, start = iterate(s, e, method, self, read, loop, mt)
    start()
    return it, nil, nil, loop
  end
end

Statement.rows = statement_query(irow, "rows")
Statement.nrows = statement_query(arow, "nrows")
Statement.urows = statement_query(nil, "urows")

-- The current row, after step() answered ROW: as an array, as a table keyed
-- by column name, as values; value(i) is column i, counted from 1.
function Statement:row() return irow((entry_of(self, "row")).h) end
function Statement:named_row() return arow((entry_of(self, "named_row")).h) end
function Statement:values() return drow((entry_of(self, "values")).h) end

-- Column indices of value(), one shared table for each number of columns:
-- one lookup checks an index of any type and gives the module's.
local INDICES = {}

local function column_indices(e)
  local n = column_count(e.h)
  local indices = INDICES[n]
  if not indices then
    indices = {}
    for i = 1, n do indices[i] = i - 1 end
    INDICES[n] = indices
  end
  e.cols = indices
  return indices
end

function Statement:value(i)
  local e = self._entry
  if not e or e.dead then e = entry_of(self, "value") end
  local c = (e.cols or column_indices(e))[i]
  if c == nil then
    check_arg(false, "value", 1, format("a column index from 1 to %d expected", #e.cols))
  end
  return column(e.h, c)
end

-- A result column's origin, as a record: its name, declared type (nil for
-- an expression or a column declared without one), and the database,
-- table and column it is read from (nil for an expression).
local function column_record(h, i)
  local ext = B.ext
  local decltype = column_decltype(h, i)
  return {
    name = column_name(h, i), decltype = decltype ~= "" and decltype or nil,
    database = ext.column_database_name(h, i), table = ext.column_table_name(h, i),
    origin = ext.column_origin_name(h, i),
  }
end

-- columns(): the result columns' names, in order, in a new table; and a
-- second new table of a record for each column (column_record).
function Statement:columns()
  local e = entry_of(self, "columns")
  local names = e.names
  if not names then
    names = {}
    for i = 1, column_count(e.h) do names[i] = column_name(e.h, i - 1) end
    e.names = names
  end
  local copy, records = {}, {}
  if B.ext then
    for i = 1, #names do copy[i], records[i] = names[i], column_record(e.h, i - 1) end
  else
    for i = 1, #names do copy[i] = names[i] end
  end
  return copy, records
end

-- expanded_sql(): the statement's SQL with its bound values written in as
-- literals (nil when SQLite cannot make it, beyond the length limit).
function Statement:expanded_sql()
  local e = entry_of(self, "expanded_sql")
  return B.need_ext("expanded_sql").expanded_sql(e.h)
end

-- readonly(): whether the statement makes no direct change to the
-- database file.
function Statement:readonly()
  local e = entry_of(self, "readonly")
  return B.need_ext("readonly").stmt_readonly(e.h)
end

-- parameter_count(): how many parameters the statement has.
function Statement:parameter_count()
  return (entry_of(self, "parameter_count")).np
end

return S
