-- rooksqlite3.db_callbacks: SQL functions, aggregates, collations and hooks
-- in Lua terms: the connection's methods for them.
--
-- The module keeps a wrapper made here. The wrapper finds the program's
-- function in s.refs, which holds it weakly, while the connection object
-- holds it strongly. Every wrapper catches the program's Lua errors: an SQL
-- function's becomes its SQL error; any other's is kept in s.cb_error and
-- makes the SQL that ran it fail, and the failure then reports it.
local B = require "rooksqlite3.db_base"
B.layer_file()

local sql = B.sql
local value, result, result_null, result_error, result_blob =
  sql.value, sql.result, sql.result_null, sql.result_error, sql.result_blob
local aggregate_context, interrupt, data_count, total_changes =
  sql.aggregate_context, sql.interrupt, sql.data_count, sql.total_changes

local type, pcall, pairs, next, unpack = type, pcall, pairs, next, table.unpack or unpack
local format = string.format

local check_arg, message_of, BLOBS, NULL = B.check_arg, B.message_of, B.BLOBS, B.null

local C = {}
local Connection = B.Connection

-- Holds the program's callback for `slot`: strongly in the connection
-- object, weakly in the state that the wrappers see.
local function hold_callback(self, s, slot, fn)
  self._callbacks[slot] = fn
  s.refs[slot] = fn
end

local function check_callback(fn, method, n, optional)
  check_arg(type(fn) == "function" or optional and fn == nil, method, n,
    optional and "function or nil expected" or "function expected", fn)
end

-- Calls a module function that installs something; raises what it raised
-- at the program's line.
local function install(s, method, fn, ...)
  local ok, rc = pcall(fn, ...)
  if not ok then B.rethrow(s, method, rc) end
  return rc
end

-- ---------------------------------------------------------------------------
-- An error that must fail the statement that ran its callback
-- ---------------------------------------------------------------------------
--
-- A collation and the trace hook cannot fail their statement by their
-- answer. When no other statement of the layer's runs on the connection,
-- interrupt() stops it at once, and exactly. Otherwise interrupt() would
-- stop those too (SQLite clears it only once no statement is active). So
-- the statement goes on to its next row or its end, where its step's
-- outcome reports the error kept; meanwhile a one-shot progress handler
-- stops it at its next step, a one-shot commit hook turns a commit of its
-- work into a rollback, and a transaction of the layer's in which it
-- changed rows fails as a whole. Both one-shots are put away, and the
-- program's own hooks put back, as soon as the failure is reported.

-- Whether a statement of the layer's stands on a row: it is active, and
-- would meet an interrupt at its next step.
local function stands_on_row(s)
  for h in pairs(s.live) do
    local ok, n = pcall(data_count, h)
    if ok and n > 0 then return true end
  end
  return false
end

local function restore_progress(s)
  local own = s.hooks.progress_handler
  if own then sql.progress_handler(s.h, own.n, own.wrapper) else sql.progress_handler(s.h, 0, nil) end
end

local function restore_commit_hook(s)
  sql.commit_hook(s.h, s.hooks.commit_hook or nil)
end

local function disarm(s, msg, code, xcode)
  s.armed = false
  pcall(restore_progress, s)
  pcall(restore_commit_hook, s)
  local ok, changes = pcall(total_changes, s.h)
  if s.tx and not (ok and changes == s.changes_at_error) then B.fail_transaction(s.tx, msg, code, xcode) end
end

-- The one-shots put the program's hooks back when they run. One that runs
-- once the error is no longer pending (the layer's next call forgot it)
-- answers what the program's own hook answers.
local function arm(s)
  local function stop_next()
    pcall(restore_progress, s)
    if s.cb_error then return true end
    local own = s.hooks.progress_handler
    return own and own.wrapper() or false
  end
  local function veto_next()
    pcall(restore_commit_hook, s)
    if s.cb_error then return true end
    local own = s.hooks.commit_hook
    return own and own() or false
  end
  s.armed, s.changes_at_error = disarm, total_changes(s.h)
  sql.progress_handler(s.h, 1, stop_next)
  sql.commit_hook(s.h, veto_next)
end

-- Keeps the first error of a callback and makes its statement fail. Other
-- statements run when it runs inside an SQL function or trace hook of the
-- layer's (s.incall counts those), or when one stands on a row. An update
-- hook's error (`arms`) always arms the one-shots: the row it reports is
-- written already, and a statement that writes no further row meets no
-- interrupt before it commits.
local function keep_error(s, msg, arms)
  if s.cb_error then return end
  s.cb_error = msg
  if not arms and C.settle_incall(s) == 0 and not stands_on_row(s) then
    interrupt(s.h)
  else
    arm(s)
  end
end

-- ---------------------------------------------------------------------------
-- SQL functions and aggregates
-- ---------------------------------------------------------------------------

-- Sets an SQL function's result from a Lua value.
local function set_result(ctx, r)
  local kind = type(r)
  if kind == "nil" or r == NULL then return result_null(ctx) end
  if kind == "number" or kind == "string" or kind == "boolean" then return result(ctx, r) end
  if BLOBS[r] then return result_blob(ctx, r[1]) end
  result_error(ctx, "an SQL function cannot return a " .. kind .. " value")
end

local function call_unpacked(s, depth, fn, t, n)
  s.incall = depth + 1
  return fn(unpack(t, 1, n))
end

-- fn(...) with the count of running callbacks up, inside a pcall.
local function call_counted(s, depth, fn, ...)
  s.incall = depth + 1
  return fn(...)
end

-- Calls fn(first..., SQL arguments as Lua values), protected; `first` is
-- the aggregate's state, or absent. The arguments are made before the
-- count of running callbacks goes up: making them may fail (memory), and
-- the count is put back to what it was whatever happens inside. From Lua
-- 5.2 on a call may need memory for its call record, so a pcall that
-- cannot start must find the count as it was: it goes up right before a
-- pcall that the call of `value` at the same level has prepared, and
-- without arguments inside the pcall.
local function call_sql(s, fn, with_state, st, n, args)
  local depth = s.incall
  local ok, r
  if with_state then
    if n == 0 then
      ok, r = pcall(call_counted, s, depth, fn, st)
    elseif n == 1 then
      local a = value(args, 0)
      s.incall = depth + 1
      ok, r = pcall(fn, st, a)
    elseif n == 2 then
      local a, b = value(args, 0), value(args, 1)
      s.incall = depth + 1
      ok, r = pcall(fn, st, a, b)
    else
      local t = { st }
      for i = 1, n do t[i + 1] = value(args, i - 1) end
      ok, r = pcall(call_unpacked, s, depth, fn, t, n + 1)
    end
  elseif n == 0 then
    ok, r = pcall(call_counted, s, depth, fn)
  elseif n == 1 then
    local a = value(args, 0)
    s.incall = depth + 1
    ok, r = pcall(fn, a)
  elseif n == 2 then
    local a, b = value(args, 0), value(args, 1)
    s.incall = depth + 1
    ok, r = pcall(fn, a, b)
  else
    local t = {}
    for i = 1, n do t[i] = value(args, i - 1) end
    ok, r = pcall(call_unpacked, s, depth, fn, t, n)
  end
  s.incall = depth
  return ok, r
end

local FAILED = {}

-- The answer for a call of a name that has no Lua function of this many
-- arguments in the layer. The module keeps one set of callbacks per name,
-- so a definition of the name through the function table, under another
-- argument count, ends where the layer defines the name.
local function missing(ctx, name, n)
  result_error(ctx, format("no Lua function %s of %d arguments in rooksqlite3.db (a definition of the name"
    .. " through the function table ends when the layer defines it)", name, n))
end

-- The three wrappers of one SQL function name. The module keeps one set of
-- Lua functions per name, whatever the argument count, so the wrappers find
-- the program's function by the argument count of the call. An aggregate's
-- state is kept per group, under its group key, until the group's final
-- call; `finals` remembers which final function the group's steps chose.
local function function_wrappers(s, slot, name)
  local refs = s.refs
  local states, finals = {}, {}
  local function scalar(ctx, n, args)
    local rec = refs[slot]
    local fn = rec and (rec.scalar[n] or rec.scalar[-1])
    if not fn then return missing(ctx, name, n) end
    local ok, r = call_sql(s, fn, false, nil, n, args)
    if ok then return set_result(ctx, r) end
    result_error(ctx, message_of(r))
  end
  local function aggregate_step(ctx, n, args)
    local key = aggregate_context(ctx)
    local st = states[key]
    if st == FAILED then return end
    local rec = refs[slot]
    local count = rec and (rec.step[n] and n or rec.step[-1] and -1)
    if not count then return missing(ctx, name, n) end
    finals[key] = rec.final[count]
    local ok, r = call_sql(s, rec.step[count], true, st, n, args)
    if ok then
      states[key] = r
    else
      states[key] = FAILED
      result_error(ctx, message_of(r))
    end
  end
  local function aggregate_final(ctx)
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
    local ok, r = call_sql(s, fn, true, st, 0)
    if ok then return set_result(ctx, r) end
    result_error(ctx, message_of(r))
  end
  return scalar, aggregate_step, aggregate_final
end

local function check_name(name, method)
  check_arg(type(name) == "string", method, 1, "string expected", name)
end

local function check_nargs(nargs, method)
  check_arg(type(nargs) == "number" and nargs % 1 == 0 and nargs >= -1 and nargs <= 127, method, 2,
    "argument count from -1 to 127 expected")
end

-- Registers, or with fn nil removes, an SQL function of a name and count.
local function register(self, s, method, name, nargs, aggregate, fn, final)
  local slot = "function:" .. name
  local rec = self._callbacks[slot]
  if not rec then
    rec = { scalar = {}, step = {}, final = {}, wrappers = { function_wrappers(s, slot, name) } }
    hold_callback(self, s, slot, rec)
  end
  local w = rec.wrappers
  rec.scalar[nargs], rec.step[nargs], rec.final[nargs] = nil, nil, nil
  local create = sql.create_function
  local rc
  if fn and not aggregate then
    rec.scalar[nargs] = fn
    rc = install(s, method, create, s.h, name, nargs, w[1], nil, nil)
  elseif fn then
    rec.step[nargs], rec.final[nargs] = fn, final
    rc = install(s, method, create, s.h, name, nargs, nil, w[2], w[3])
  else
    rc = install(s, method, create, s.h, name, nargs, nil, nil, nil)
  end
  -- The module now calls the roles just given for every registration of
  -- the name. When others that need other roles remain, give it all three:
  -- SQLite refuses that combination (MISUSE) and changes nothing, and the
  -- module keeps the three for the registrations that exist.
  local scalars, aggregates = next(rec.scalar) ~= nil, next(rec.step) ~= nil
  if (scalars and aggregates) or (not fn and (scalars or aggregates)) then
    install(s, method, create, s.h, name, nargs, w[1], w[2], w[3])
  end
  return B.outcome(s, rc)
end

-- ---------------------------------------------------------------------------
-- The companion's values mode
-- ---------------------------------------------------------------------------
--
-- With the companion, SQL functions, aggregates and window functions are
-- registered in its values mode, per name and argument count as SQLite
-- keeps them: it hands the Lua function its SQL arguments as Lua values,
-- takes its result, and turns its Lua error into the SQL error, all in C.
-- The layer's wrapper between keeps two promises and nothing else: it
-- finds the program's function through s.refs, which holds it weakly (a
-- connection whose functions refer to it is still collected), and it
-- counts itself, as s.incall counts the other callbacks that may run SQL,
-- while the function runs. A result that is db.null becomes nil.
--
-- The count is an upvalue that the connection's wrappers share (a table
-- field would cost lua5.1 three hashed accesses a call), and the slots are
-- integers. A wrapper whose function raised leaves the count one too high;
-- the wrapper around it puts it back as it returns, and C.settle_incall
-- clears it where no call on the connection runs.

local ext = B.ext
local values_mode = ext and ext.create_function_values

-- The connection's wrapper maker: wrappers by argument count for a role
-- that gives the result (scalar, final, value) and for one that gives the
-- next state (step, inverse), which takes the state first. Counts beyond
-- 2 (and -1) take varargs.
local function wrapper_maker(s)
  local refs, depth, null = s.refs, 0, NULL
  local W = { slots = 0 }
  function W.depth() return depth end
  function W.settle() depth = 0 end
  function W.result(slot, n)
    if n == 0 then
      return function()
        local d = depth
        depth = d + 1
        local r = refs[slot]()
        depth = d
        if r == null then return nil end
        return r
      end
    elseif n == 1 then
      return function(a)
        local d = depth
        depth = d + 1
        local r = refs[slot](a)
        depth = d
        if r == null then return nil end
        return r
      end
    elseif n == 2 then
      return function(a, b)
        local d = depth
        depth = d + 1
        local r = refs[slot](a, b)
        depth = d
        if r == null then return nil end
        return r
      end
    end
    return function(...)
      local d = depth
      depth = d + 1
      local r = refs[slot](...)
      depth = d
      if r == null then return nil end
      return r
    end
  end
  function W.state(slot, n)
    if n == 0 then
      return function(st)
        local d = depth
        depth = d + 1
        st = refs[slot](st)
        depth = d
        return st
      end
    elseif n == 1 then
      return function(st, a)
        local d = depth
        depth = d + 1
        st = refs[slot](st, a)
        depth = d
        return st
      end
    elseif n == 2 then
      return function(st, a, b)
        local d = depth
        depth = d + 1
        st = refs[slot](st, a, b)
        depth = d
        return st
      end
    end
    return function(st, ...)
      local d = depth
      depth = d + 1
      st = refs[slot](st, ...)
      depth = d
      return st
    end
  end
  s.values = W
  return W
end

-- Whether the connection is inside a call of the module's now (an SQL
-- function of the layer's runs further up): the companion refuses a
-- limit's change then, and setting one to its own value changes nothing.
-- A connection closed underneath runs none; when the answer cannot be had
-- (memory), it counts as inside, which keeps the count as it is.
local LIMIT_VARIABLE_NUMBER = 9
local function inside_call(s)
  local ok, n = pcall(ext.limit, s.h, LIMIT_VARIABLE_NUMBER)
  if not ok then return not (type(n) == "string" and n:find("connection is closed", 1, true)) end
  return not pcall(ext.limit, s.h, LIMIT_VARIABLE_NUMBER, n)
end

-- How many callbacks of the layer's that may run SQL run now, after
-- clearing what raising values-mode functions left (see above): the count
-- is exact again once no call on the connection runs.
function C.settle_incall(s)
  local W = s.values
  if not W then return s.incall end
  local n = s.incall + W.depth()
  if n > 0 and not inside_call(s) then
    s.incall = 0
    W.settle()
    return 0
  end
  return n
end
B.settle_incall = C.settle_incall

-- The flags of an SQL function: a table whose keys (or array values) name
-- them, "deterministic", "directonly" and "innocuous"; the companion's sum.
local FLAGS = { deterministic = "DETERMINISTIC", directonly = "DIRECTONLY", innocuous = "INNOCUOUS" }

local function flags_of(flags, method, n)
  if flags == nil then return nil end
  check_arg(type(flags) == "table", method, n, "table of function flags expected", flags)
  local sum = 0
  for k, v in pairs(flags) do
    local name = k
    if type(k) == "number" then name = v end
    local flag = FLAGS[name]
    if not flag then
      B.misuse(format("%s: unknown function flag %s (deterministic, directonly or innocuous expected)",
        method, tostring(name)))
    end
    if v then sum = sum + B.need_ext(method).function_flags[flag] end
  end
  return sum
end

-- Registers, or with every role nil removes, the values-mode function of a
-- name and argument count. `roles` lists its Lua functions by role; each
-- gets a slot of its own, so that a registration SQLite refuses (BUSY
-- while statements use the function) leaves the wrappers it kept with the
-- functions they had.
local ROLES = { "scalar", "step", "final", "value", "inverse" }
local RESULT_ROLES = { scalar = true, final = true, value = true }

local function register_values(self, s, method, name, nargs, flags, window, roles)
  local key = "values:" .. string.lower(name) .. "/" .. nargs
  local W = s.values or wrapper_maker(s)
  local slots, wrappers = {}, {}
  for _, role in ipairs(ROLES) do
    local fn = roles[role]
    if fn then
      local slot = W.slots + 1
      W.slots = slot
      slots[slot] = fn
      s.refs[slot] = fn
      -- final and value take the state alone.
      if role == "scalar" then
        wrappers[role] = W.result(slot, nargs)
      elseif RESULT_ROLES[role] then
        wrappers[role] = W.result(slot, 1)
      else
        wrappers[role] = W.state(slot, nargs)
      end
    end
  end
  local rc
  if window then
    rc = install(s, method, ext.create_window_function_values, s.h, name, nargs, flags, wrappers.step,
      wrappers.final, wrappers.value, wrappers.inverse)
  else
    rc = install(s, method, values_mode, s.h, name, nargs, flags, wrappers.scalar, wrappers.step, wrappers.final)
  end
  if rc == 0 then self._callbacks[key] = next(slots) and slots or nil end
  return B.outcome(s, rc)
end

-- create_function(name, nargs, fn [, flags]): the SQL function name, with
-- nargs arguments (-1: any number), calling fn(...) for its result; fn nil
-- removes it. flags: { deterministic = true, ... } (see flags_of).
function Connection:create_function(name, nargs, fn, flags)
  local s = B.open_state(self, "create_function")
  check_name(name, "create_function")
  check_nargs(nargs, "create_function")
  check_callback(fn, "create_function", 3, true)
  flags = flags_of(flags, "create_function", 4)
  if values_mode then
    return register_values(self, s, "create_function", name, nargs, flags, false, { scalar = fn })
  end
  return register(self, s, "create_function", name, nargs, false, fn)
end

-- create_aggregate(name, nargs, step, final [, flags]): an aggregate. Each
-- group's state starts as nil; step(state, ...) returns the new state, and
-- final(state) the result. step nil removes it.
function Connection:create_aggregate(name, nargs, step_fn, final_fn, flags)
  local s = B.open_state(self, "create_aggregate")
  check_name(name, "create_aggregate")
  check_nargs(nargs, "create_aggregate")
  check_callback(step_fn, "create_aggregate", 3, true)
  if step_fn then check_callback(final_fn, "create_aggregate", 4) end
  flags = flags_of(flags, "create_aggregate", 5)
  if values_mode then
    return register_values(self, s, "create_aggregate", name, nargs, flags, false,
      { step = step_fn, final = step_fn and final_fn })
  end
  return register(self, s, "create_aggregate", name, nargs, true, step_fn, final_fn)
end

-- create_window(name, nargs, { step, inverse, value [, final] } [, flags]):
-- an aggregate window function. step(state, ...) adds a row to the frame
-- and inverse(state, ...) takes the oldest out, each returning the new
-- state; value(state) is the result for the current frame and final(state)
-- the last one (value when final is absent). nil removes it.
local WINDOW_ROLES = { "step", "inverse", "value", "final" }

function Connection:create_window(name, nargs, roles, flags)
  local s = B.open_state(self, "create_window")
  B.need_ext("create_window")
  check_name(name, "create_window")
  check_nargs(nargs, "create_window")
  check_arg(roles == nil or type(roles) == "table", "create_window", 3,
    "table of step, inverse, value and final expected", roles)
  flags = flags_of(flags, "create_window", 4)
  local given = {}
  if roles then
    for _, role in ipairs(WINDOW_ROLES) do
      local fn = roles[role]
      if fn == nil and role ~= "final" then B.misuse(format("create_window: no %s function", role)) end
      if fn ~= nil and type(fn) ~= "function" then
        B.misuse(format("create_window: %s is a %s value, not a function", role, type(fn)))
      end
      given[role] = fn
    end
    for k in pairs(roles) do
      if not (k == "step" or k == "inverse" or k == "value" or k == "final") then
        B.misuse("create_window: unknown role " .. tostring(k) .. " (step, inverse, value or final expected)")
      end
    end
    given.final = given.final or given.value
  end
  return register_values(self, s, "create_window", name, nargs, flags, roles ~= nil, given)
end

-- ---------------------------------------------------------------------------
-- Collations
-- ---------------------------------------------------------------------------

-- create_collation(name, compare): compare(a, b) answers a negative number,
-- 0 or a positive one; nil removes the collation.
function Connection:create_collation(name, cmp)
  local s = B.open_state(self, "create_collation")
  check_name(name, "create_collation")
  check_callback(cmp, "create_collation", 2, true)
  local slot = "collation:" .. name
  hold_callback(self, s, slot, cmp)
  local wrapper
  if cmp then
    local refs = s.refs
    wrapper = function(a, b)
      local f = refs[slot]
      if not f then return 0 end
      local ok, r = pcall(f, a, b)
      if ok and type(r) == "number" then return r end
      keep_error(s, ok and format("collation %s answered a %s value, not a number", name, type(r))
        or message_of(r))
      return 0
    end
  end
  return B.outcome(s, install(s, "create_collation", sql.create_collation, s.h, name, wrapper))
end

-- ---------------------------------------------------------------------------
-- Hooks
-- ---------------------------------------------------------------------------

local function truth(r) return r and true or false end
local function zero() return 0 end

-- The authorizer's action names by code, including those the module's
-- table leaves without a name.
local ACTION_NAMES = {
  [9] = "DELETE", [26] = "ALTER_TABLE", [27] = "REINDEX", [28] = "ANALYZE", [29] = "CREATE_VTABLE",
  [30] = "DROP_VTABLE", [31] = "FUNCTION", [32] = "SAVEPOINT", [33] = "RECURSIVE",
}
for name, code in pairs(B.actions) do ACTION_NAMES[code] = name end
C.action_names = ACTION_NAMES

local AUTH_ANSWERS = { [true] = 0, [false] = 1, ignore = 2, [0] = 0, [1] = 1, [2] = 2 }

local function auth_answer(r)
  if r == nil then return 1 end
  local a = AUTH_ANSWERS[r]
  if a then return a end
  return 1, "the authorizer answered " .. message_of(r) .. " (true, false, nil or \"ignore\" expected)"
end

-- Each hook: the module function that installs it; `answer`, which turns
-- the program's result into the module's answer (and a message, when the
-- result is wrong); the answer after a Lua error, which is kept for the
-- failure it causes; whether that error must also stop the running
-- statement (for hooks whose answer cannot fail it), and whether only the
-- one-shots may stop it (see keep_error); whether it may run SQL
-- on its connection (SQLite forbids that to the others); whether the
-- module's function takes a count before the callback; whether it answers
-- the connection's last error code, which says nothing about the
-- installation.
local HOOKS = {
  trace = { install = sql.trace, answer = zero, on_error = 0, stops = true, may_run_sql = true },
  commit_hook = { install = sql.commit_hook, answer = truth, on_error = true, answers_errcode = true },
  progress_handler = { install = sql.progress_handler, answer = truth, on_error = true, counted = true,
    answers_errcode = true },
  busy_handler = { install = sql.busy_handler, answer = truth, on_error = false },
  authorizer = { install = sql.set_authorizer, answer = auth_answer, on_error = 1 },
  collation_needed = { install = sql.collation_needed, answer = zero, on_error = 0 },
}
-- The companion's hooks, whose answers SQLite ignores but the WAL hook's.
local ext = B.ext
if ext then
  HOOKS.update_hook = { install = ext.update_hook, answer = zero, on_error = 0, stops = true, arms = true }
  HOOKS.rollback_hook = { install = ext.rollback_hook, answer = zero, on_error = 0, stops = true }
  HOOKS.wal_hook = { install = ext.wal_hook, answer = zero, on_error = 1, may_run_sql = true }
end

local function hook_wrapper(s, name, hook)
  local refs, answer, on_error, stops, arms = s.refs, hook.answer, hook.on_error, hook.stops, hook.arms
  local count = hook.may_run_sql
  return function(...)
    local f = refs[name]
    if not f then return on_error end
    local depth = s.incall
    local ok, r
    if count then ok, r = pcall(call_counted, s, depth, f, ...) else ok, r = pcall(f, ...) end
    s.incall = depth
    local err
    if ok then
      r, err = answer(r)
      if err == nil then return r end
    else
      err = r
    end
    if stops then
      keep_error(s, message_of(err), arms)
    elseif not s.cb_error then
      s.cb_error = message_of(err)
    end
    return on_error
  end
end

-- Installs, or with fn nil removes, the hook `name` (n: its count, for the
-- progress handler).
local function set_hook(self, name, fn, n)
  local hook = HOOKS[name]
  local s = B.open_state(self, name)
  if not hook then B.need_ext(name) end
  if hook.counted then check_arg(type(n) == "number", name, 1, "number expected", n) end
  check_callback(fn, name, hook.counted and 2 or 1, true)
  hold_callback(self, s, name, fn)
  local wrapper = fn and hook_wrapper(s, name, hook) or nil
  if name == "progress_handler" then
    s.hooks.progress_handler = wrapper and n > 0 and { n = n, wrapper = wrapper } or false
  elseif name == "commit_hook" then
    s.hooks.commit_hook = wrapper or false
  end
  local rc
  if hook.counted then
    rc = install(s, name, hook.install, s.h, n, wrapper)
  else
    rc = install(s, name, hook.install, s.h, wrapper)
  end
  if hook.answers_errcode then return true end
  return B.outcome(s, rc)
end

-- trace(fn): fn(sql) as each statement starts to run.
function Connection:trace(fn) return set_hook(self, "trace", fn) end

-- commit_hook(fn): fn() as a transaction is about to commit; a true answer
-- turns the commit into a rollback.
function Connection:commit_hook(fn) return set_hook(self, "commit_hook", fn) end

-- progress_handler(n, fn): fn() about every n virtual-machine steps; a
-- true answer interrupts the running SQL.
function Connection:progress_handler(n, fn) return set_hook(self, "progress_handler", fn, n) end

-- busy_handler(fn): fn(count) when another connection holds a lock; a true
-- answer tries again, another gives up with BUSY.
function Connection:busy_handler(fn) return set_hook(self, "busy_handler", fn) end

-- authorizer(fn): fn(action, a, b, database, source) for each action of the
-- SQL being compiled, with the action's name ("READ", "INSERT", ...); true
-- allows it, false or nil denies it (the SQL fails to compile), "ignore"
-- reads a column as NULL (or, for another action, denies it too).
function Connection:authorizer(fn)
  local named = fn
  if type(fn) == "function" then
    named = function(action, ...) return fn(ACTION_NAMES[action] or action, ...) end
  end
  return set_hook(self, "authorizer", named)
end

-- collation_needed(fn): fn(name) when SQL names a collation the connection
-- lacks; fn may define it with create_collation.
function Connection:collation_needed(fn) return set_hook(self, "collation_needed", fn) end

-- The operations of the update hook, by the code the companion gives.
local OPERATIONS = { [9] = "delete", [18] = "insert", [23] = "update" }

-- update_hook(fn): fn(operation, database, table, rowid) for each row an
-- INSERT, UPDATE or DELETE changes in a rowid table; operation is
-- "insert", "update" or "delete".
function Connection:update_hook(fn)
  local named = fn
  if type(fn) == "function" then
    named = function(op, ...) return fn(OPERATIONS[op] or op, ...) end
  end
  return set_hook(self, "update_hook", named)
end

-- rollback_hook(fn): fn() as a transaction is rolled back.
function Connection:rollback_hook(fn) return set_hook(self, "rollback_hook", fn) end

-- The threshold of the connection's automatic WAL checkpoints, in pages:
-- 0 when they are off (or another WAL hook took their place); SQLite's
-- default when it cannot be read (an authorizer denies the PRAGMA, say).
local function wal_autocheckpoint(s)
  local ok, rc, stmt = pcall(sql.prepare, s.h, "PRAGMA wal_autocheckpoint")
  if not ok or rc ~= 0 then return 1000 end
  local threshold = sql.step(stmt) == 100 and sql.column(stmt, 0) or 1000
  sql.finalize(stmt)
  return threshold
end

-- wal_hook(fn): fn(database, pages) after each commit in WAL mode, with the
-- pages now in the log. It takes the place of SQLite's automatic
-- checkpoints; removing it gives them back, with the threshold they had.
function Connection:wal_hook(fn)
  local s = B.open_state(self, "wal_hook")
  check_callback(fn, "wal_hook", 1, true)
  local hooks = s.hooks
  if fn and not hooks.wal_autocheckpoint then hooks.wal_autocheckpoint = wal_autocheckpoint(s) end
  local done = set_hook(self, "wal_hook", fn)
  local threshold = hooks.wal_autocheckpoint
  if not fn and threshold then
    hooks.wal_autocheckpoint = false
    if threshold > 0 then pcall(sql.exec, s.h, format("PRAGMA wal_autocheckpoint = %d", threshold)) end
  end
  return done
end

-- busy_timeout(ms): wait up to ms milliseconds for locks held elsewhere
-- (it replaces a busy handler).
function Connection:busy_timeout(ms)
  local s = B.open_state(self, "busy_timeout")
  check_arg(type(ms) == "number", "busy_timeout", 1, "number expected", ms)
  hold_callback(self, s, "busy_handler", nil)
  return B.outcome(s, install(s, "busy_timeout", sql.busy_timeout, s.h, ms))
end

return C
