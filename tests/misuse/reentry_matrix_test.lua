-- The re-entry matrix: every kind of callback meets every call that changes
-- a connection (each installer with a function and with nil, busy_timeout,
-- prepare, step, reset, finalize, exec and close; and the companion's
-- hooks, settings, limits, extension loading and cache flush), on its own connection,
-- on another one and on a sibling that shares its cache, and the installers
-- that change the very function or collation in use; and the callbacks
-- that run inside VACUUM meet the calls on their own connection. Each cell
-- runs in a child interpreter with a time limit, and ends by checking that
-- the connection still works and the database files: `PRAGMA
-- integrity_check` must say "ok" and the row counts must match what the
-- calls answered.
--
-- The callback's connection works on a file database (a copy of a fixture
-- with an indexed table of a few thousand rows, whose index uses a Lua
-- collation), opened with a shared cache for the sibling cells; the other
-- connection works on a database in memory. The statement that makes SQLite
-- call back inserts one row through the index, a scalar function, an
-- aggregate and (for the collation-needed callback) a missing collation,
-- so every callback kind runs in the middle of it.
--
-- Environment: ROOK_MATRIX_ALL=1 runs the cells of KNOWN_FAILURES too;
-- ROOK_MATRIX_ONLY=<Lua pattern> runs the cells whose name matches it;
-- ROOK_MATRIX_SHOW=1 prints every cell's outcome;
-- ROOK_MATRIX_IDLE sets the seconds a cell may run (default 10, 120 under
-- valgrind); ROOK_MATRIX_FULL=1 runs the whole matrix under valgrind too,
-- which otherwise runs a subset.
local harness = require "misuse.harness"

local PROLOGUE = [==[
ROWS, OTHER_ROWS = 2000, 5
FIXTURE = "matrix-fixture.db"
-- The authorizer's action code for an SQL function call (it has no name
-- in the actions table).
local FUNCTION = 31

function compare(a, b) return a < b and -1 or a > b and 1 or 0 end
local function identity(ctx, n, args) sql.result_value(ctx, args, 0) end
local function agg_step() end
local function agg_final(ctx) sql.result(ctx, "new") end
-- What a swapped-in function does: an aggregate's accessors in its step and
-- final roles, so that a call through the wrong kind of context shows.
local function swapped_step(ctx) sql.aggregate_count(ctx) sql.aggregate_context(ctx) end
local function swapped_final(ctx) sql.aggregate_count(ctx) sql.result(ctx, "swapped") end
local function swapped_scalar(ctx) sql.result(ctx, "swapped") end
-- The companion's window function in the module's form, whose value and
-- final make "new", and its values-mode functions.
local function win_step() end
local function win_value(ctx) sql.result(ctx, "new") end
local function v_identity(x) return x end
local function v_new() return "new" end
local function v_count(n) return (n or 0) + 1 end
local function v_uncount(n) return n - 1 end

local function copy(from, to)
  local src = assert(io.open(from, "rb"))
  local bytes = src:read("*a")
  src:close()
  local dst = assert(io.open(to, "wb"))
  dst:write(bytes)
  dst:close()
end

-- t(k) with an index in the Lua collation c, filled out of order so that
-- the index is a b-tree of several levels; small(v) is what the aggregate
-- reads.
local function ensure_fixture()
  local f = io.open(FIXTURE, "rb")
  if f then f:close() return end
  local rc, db = sql.open(FIXTURE .. ".tmp")
  assert(rc == 0)
  sql.create_collation(db, "c", compare)
  assert(sql.exec(db, "CREATE TABLE t(k TEXT); CREATE INDEX ti ON t(k COLLATE c);"
    .. "CREATE TABLE small(v); INSERT INTO small VALUES ('a'), ('b'), ('c');"
    .. "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " .. ROWS .. ")"
    .. " INSERT INTO t SELECT printf('row%05d', (i * 7919) % " .. ROWS .. ") FROM n") == 0)
  assert(sql.close(db) == 0)
  os.rename(FIXTURE .. ".tmp", FIXTURE)
end

-- The functions, collations and hooks of every connection of a cell, so
-- that each installer given nil removes something; spare_f and spare_c
-- are there to be removed. The hooks change nothing.
local function register(db)
  sql.create_function(db, "f", 1, identity)
  sql.create_function(db, "agg", 1, nil, agg_step, agg_final)
  sql.create_function(db, "spare_f", 1, identity)
  sql.create_collation(db, "c", compare)
  sql.create_collation(db, "spare_c", compare)
  sql.collation_needed(db, function() end)
  sql.trace(db, function() end)
  sql.commit_hook(db, function() return false end)
  sql.progress_handler(db, 1000, function() return false end)
  sql.busy_handler(db, function() return false end)
  sql.set_authorizer(db, function() return 0 end)
  ext.update_hook(db, function() end)
  ext.rollback_hook(db, function() end)
  ext.wal_hook(db, function() end)
  ext.create_window_function(db, "win", 1, 0, win_step, win_value, win_value, win_step)
  ext.create_function_values(db, "vf", 1, nil, v_identity)
  ext.create_function_values(db, "vagg", 1, nil, nil, v_identity, v_new)
  ext.create_function_values(db, "spare_vf", 1, nil, v_identity)
  ext.create_window_function_values(db, "vwin", 1, nil, v_count, v_new, v_new, v_uncount)
end

local TRIGGER = "INSERT INTO t(k) SELECT f(agg(v)) FROM small"
-- The same row through the companion's functions: a window function whose
-- frame slides (inverse runs) in each form, and values-mode functions.
local function window_trigger(name)
  return "INSERT INTO t(k) SELECT f(max(w)) FROM (SELECT " .. name .. "(v) OVER (ROWS 1 PRECEDING) AS w FROM small)"
end
local VALUES_TRIGGER = "INSERT INTO t(k) SELECT vf(vagg(v)) FROM small"

-- The statements of the cell, finalized before its connections close.
local statements = {}
local function keep(stmt)
  statements[#statements + 1] = track(stmt)
  return stmt
end

-- The kinds of callback. install(e, fire) puts the kind's callback on e.db,
-- calling fire() in it; run(e) makes SQLite call it and returns the
-- answers of the calls it made and whether the statement's row went in.
-- e.armed is set only while the callback's first run is wanted.
KINDS = {}

-- prepare, step, finalize of the statement that makes SQLite call back;
-- `armed` names the phase in which the callback may fire.
local function run_statement(e, text, armed)
  e.armed = armed == "prepare"
  local rc, stmt = sql.prepare(e.db, text)
  keep(stmt)
  e.armed = armed == "step"
  local step = sql.step(stmt)
  e.armed = false
  return show(rc, step, sql.finalize(stmt)), step == 101
end

local function statement_kind(install, armed)
  return { install = install, run = function(e) return run_statement(e, TRIGGER, armed) end }
end

KINDS.scalar = statement_kind(function(e, fire)
  sql.create_function(e.db, "f", 1, function(ctx, n, args) fire() identity(ctx, n, args) end)
end, "step")

KINDS.step = statement_kind(function(e, fire)
  sql.create_function(e.db, "agg", 1, nil, function() fire() end, agg_final)
end, "step")

KINDS.final = statement_kind(function(e, fire)
  sql.create_function(e.db, "agg", 1, nil, agg_step, function(ctx) fire() agg_final(ctx) end)
end, "step")

-- Called from inside the b-tree search that places the new index entry.
KINDS.collation = statement_kind(function(e, fire)
  sql.create_collation(e.db, "c", function(a, b) fire() return compare(a, b) end)
end, "step")

-- Registers the collation it is asked for after the call under test; its
-- answer is part of the kind's answers.
KINDS.collation_needed = {
  install = function(e, fire)
    sql.collation_needed(e.db, function(name)
      fire()
      e.needed = try(sql.create_collation, e.db, name, compare)
    end)
  end,
  run = function(e)
    local answers, done = run_statement(e, TRIGGER .. " WHERE 'a' < 'b' COLLATE missing", "prepare")
    return answers .. ", needed " .. tostring(e.needed), done
  end,
}

KINDS.exec_row = {
  install = function() end,
  run = function(e)
    e.armed = true
    local rc = sql.exec(e.db, "SELECT v FROM small; " .. TRIGGER, function() e.fire() end)
    e.armed = false
    return show(rc), rc == 0
  end,
}

KINDS.trace = statement_kind(function(e, fire) sql.trace(e.db, function() fire() end) end, "step")

KINDS.commit = statement_kind(function(e, fire)
  sql.commit_hook(e.db, function() fire() return false end)
end, "step")

KINDS.progress = statement_kind(function(e, fire)
  sql.progress_handler(e.db, 1, function() fire() return false end)
end, "step")

-- Another connection holds the file locked; the handler gives up at once,
-- and the statement goes through once the lock is free.
KINDS.busy = {
  install = function(e, fire) sql.busy_handler(e.db, function() fire() return false end) end,
  run = function(e)
    local rc, stmt = sql.prepare(e.db, TRIGGER)
    keep(stmt)
    local holder = open(e.name)
    local locked = sql.exec(holder, "BEGIN EXCLUSIVE")
    e.armed = true
    local first = sql.step(stmt)
    e.armed = false
    local unlocked = sql.exec(holder, "COMMIT")
    local reset = sql.reset(stmt)
    local step = sql.step(stmt)
    local final = sql.finalize(stmt)
    local closed = sql.close(holder)
    return show(rc, locked, first, unlocked, reset, step, final, closed), step == 101
  end,
}

-- Fires while SQLite resolves an SQL function: the one the call under test
-- concerns, else the first.
KINDS.authorizer = {
  install = function(e, fire)
    sql.set_authorizer(e.db, function(action, _, name)
      if action == FUNCTION and (e.want == nil or e.want == name) then fire() end
      return 0
    end)
  end,
  run = function(e) return run_statement(e, TRIGGER, "prepare") end,
}

-- The companion's hooks. The update hook runs for the statement's row; the
-- rollback hook when the transaction that holds it rolls back (the row is
-- then not in: the kind is not done); the WAL hook after the commit, once
-- the database is in WAL mode.
KINDS.update = statement_kind(function(e, fire)
  ext.update_hook(e.db, function() fire() end)
end, "step")

KINDS.rollback = {
  install = function(e, fire) ext.rollback_hook(e.db, function() fire() end) end,
  run = function(e)
    local begin = sql.exec(e.db, "BEGIN")
    local answers = run_statement(e, TRIGGER)
    local rollback = run_statement(e, "ROLLBACK", "step")
    return show(begin) .. ", " .. answers .. ", rollback " .. rollback, false
  end,
}

KINDS.wal = {
  install = function(e, fire)
    e.wal = sql.exec(e.db, "PRAGMA journal_mode = WAL")
    ext.wal_hook(e.db, function() fire() end)
  end,
  run = function(e)
    local answers, done = run_statement(e, TRIGGER, "step")
    return show(e.wal) .. ", " .. answers, done
  end,
}

-- The companion's SQL functions: each role runs in the middle of its
-- statement's step, as the module's do.
local function text_kind(text, install)
  return { install = install, run = function(e) return run_statement(e, text, "step") end }
end

KINDS.window_value = text_kind(window_trigger("win"), function(e, fire)
  ext.create_window_function(e.db, "win", 1, 0, win_step, win_value, function(ctx) fire() win_value(ctx) end, win_step)
end)

KINDS.window_inverse = text_kind(window_trigger("win"), function(e, fire)
  ext.create_window_function(e.db, "win", 1, 0, win_step, win_value, win_value, function() fire() end)
end)

KINDS.values_scalar = text_kind(VALUES_TRIGGER, function(e, fire)
  ext.create_function_values(e.db, "vf", 1, nil, function(x) fire() return x end)
end)

KINDS.values_step = text_kind(VALUES_TRIGGER, function(e, fire)
  ext.create_function_values(e.db, "vagg", 1, nil, nil, function(s) fire() return s end, v_new)
end)

KINDS.values_final = text_kind(VALUES_TRIGGER, function(e, fire)
  ext.create_function_values(e.db, "vagg", 1, nil, nil, v_identity, function() fire() return "new" end)
end)

KINDS.values_window = text_kind(window_trigger("vwin"), function(e, fire)
  ext.create_window_function_values(e.db, "vwin", 1, nil, v_count, v_new, v_new, function(n) fire() return n - 1 end)
end)

-- The index's collation, in values mode.
KINDS.values_collation = statement_kind(function(e, fire)
  ext.create_collation_values(e.db, "c", function(a, b) fire() return compare(a, b) end)
end, "step")

-- VACUUM runs statements of its own on the connection, with the trace
-- switched off and then restored: these kinds run their callback inside
-- VACUUM (the progress handler some calls in), then the statement.
local function vacuum_kind(install)
  return {
    install = install,
    run = function(e)
      local vacuum = run_statement(e, "VACUUM", "step")
      local answers, done = run_statement(e, TRIGGER)
      return "vacuum " .. vacuum .. ", " .. answers, done
    end,
  }
end

KINDS.collation_in_vacuum = vacuum_kind(KINDS.collation.install)
KINDS.authorizer_in_vacuum = vacuum_kind(KINDS.authorizer.install)
KINDS.progress_in_vacuum = vacuum_kind(function(e, fire)
  local calls = 0
  sql.progress_handler(e.db, 1, function()
    if e.armed then calls = calls + 1 end
    if calls >= 10 then fire() end
    return false
  end)
end)

-- The calls under test. Each gets the cell's state and the target
-- connection and returns its answer; `setup` prepares what it needs before
-- the callback is armed; `writes` says that a success adds a row to the
-- target's table t.
local INSERT = "INSERT INTO t(k) VALUES ('probe')"
local function code_of(f, ...)
  local ok, rc = pcall(f, ...)
  return ok and "ok: " .. show(rc) or "error: " .. tostring(rc)
end

CALLS = {
  ["create_function"] = { run = function(e, T) return code_of(sql.create_function, T, "new_f", 1, identity) end },
  ["create_function nil"] = { run = function(e, T) return code_of(sql.create_function, T, "spare_f", 1) end },
  ["create_collation"] = { run = function(e, T) return code_of(sql.create_collation, T, "new_c", compare) end },
  ["create_collation nil"] = { run = function(e, T) return code_of(sql.create_collation, T, "spare_c", nil) end },
  ["collation_needed"] = { run = function(e, T) return code_of(sql.collation_needed, T, function() end) end },
  ["collation_needed nil"] = { run = function(e, T) return code_of(sql.collation_needed, T, nil) end },
  ["trace"] = { run = function(e, T) return code_of(sql.trace, T, function() end) end },
  ["trace nil"] = { run = function(e, T) return code_of(sql.trace, T, nil) end },
  ["commit_hook"] = { run = function(e, T) return code_of(sql.commit_hook, T, function() return false end) end },
  ["commit_hook nil"] = { run = function(e, T) return code_of(sql.commit_hook, T, nil) end },
  ["progress_handler"] = {
    run = function(e, T) return code_of(sql.progress_handler, T, 1000, function() return false end) end },
  ["progress_handler nil"] = { run = function(e, T) return code_of(sql.progress_handler, T, 0, nil) end },
  ["busy_handler"] = { run = function(e, T) return code_of(sql.busy_handler, T, function() return false end) end },
  ["busy_handler nil"] = { run = function(e, T) return code_of(sql.busy_handler, T, nil) end },
  ["set_authorizer"] = { run = function(e, T) return code_of(sql.set_authorizer, T, function() return 0 end) end },
  ["set_authorizer nil"] = { run = function(e, T) return code_of(sql.set_authorizer, T, nil) end },
  ["busy_timeout"] = { run = function(e, T) return code_of(sql.busy_timeout, T, 10) end },
  ["update_hook"] = { run = function(e, T) return code_of(ext.update_hook, T, function() end) end },
  ["update_hook nil"] = { run = function(e, T) return code_of(ext.update_hook, T, nil) end },
  ["rollback_hook"] = { run = function(e, T) return code_of(ext.rollback_hook, T, function() end) end },
  ["rollback_hook nil"] = { run = function(e, T) return code_of(ext.rollback_hook, T, nil) end },
  ["wal_hook"] = { run = function(e, T) return code_of(ext.wal_hook, T, function() end) end },
  ["wal_hook nil"] = { run = function(e, T) return code_of(ext.wal_hook, T, nil) end },
  ["create_function_v2"] = { run = function(e, T) return code_of(ext.create_function_v2, T, "new_f", 1, 0, identity) end },
  ["create_function_v2 nil"] = { run = function(e, T) return code_of(ext.create_function_v2, T, "spare_f", 1, 0) end },
  ["create_window_function"] = {
    run = function(e, T) return code_of(ext.create_window_function, T, "new_w", 1, 0, win_step, win_value, win_value, win_step) end },
  ["create_window_function nil"] = { run = function(e, T) return code_of(ext.create_window_function, T, "spare_f", 1, 0) end },
  ["create_function_values"] = { run = function(e, T) return code_of(ext.create_function_values, T, "new_vf", 1, nil, v_identity) end },
  ["create_function_values nil"] = { run = function(e, T) return code_of(ext.create_function_values, T, "spare_vf", 1, nil) end },
  ["create_collation_values"] = { run = function(e, T) return code_of(ext.create_collation_values, T, "new_c", compare) end },
  ["create_collation_values nil"] = { run = function(e, T) return code_of(ext.create_collation_values, T, "spare_c", nil) end },

  -- The companion's calls that change a connection without installing.
  ["db_config"] = { run = function(e, T) return code_of(ext.db_config, T, ext.dbconfig.DBCONFIG_DEFENSIVE, true) end },
  ["limit"] = { run = function(e, T) return code_of(ext.limit, T, ext.limits.LIMIT_EXPR_DEPTH, 500) end },
  ["extended_result_codes"] = { run = function(e, T) return code_of(ext.extended_result_codes, T, true) end },
  ["load_extension"] = { run = function(e, T) return code_of(ext.load_extension, T, "no-such-extension") end },
  ["db_cacheflush"] = { run = function(e, T) return code_of(ext.db_cacheflush, T) end },

  prepare = {
    run = function(e, T)
      local ok, rc, stmt = pcall(sql.prepare, T, INSERT)
      keep(stmt)
      return ok and "ok: " .. show(rc) or "error: " .. tostring(rc)
    end,
  },
  step = {
    writes = true,
    setup = function(e, T) e.stmt = keep(prep(T, INSERT)) end,
    run = function(e) return code_of(sql.step, e.stmt) end,
  },
  -- A statement in the middle of its rows, holding a read transaction
  -- (none while another connection locks the file for the busy handler).
  reset = {
    setup = function(e, T)
      e.stmt = keep(prep(T, e.kind == "busy" and "VALUES (1), (2)" or "SELECT v FROM small"))
      sql.step(e.stmt)
    end,
    run = function(e) return code_of(sql.reset, e.stmt) end,
  },
  exec = { writes = true, run = function(e, T) return code_of(sql.exec, T, INSERT) end },
  -- The companion's fast paths, which step (and reset) as step does; their
  -- first answer is the code.
  run_values = {
    writes = true,
    setup = function(e, T) e.stmt = keep(prep(T, "INSERT INTO t(k) VALUES (?)")) end,
    run = function(e) return code_of(function(s) return (ext.run_values(s, "probe")) end, e.stmt) end,
  },
  step_drow = {
    writes = true,
    setup = function(e, T) e.stmt = keep(prep(T, INSERT)) end,
    run = function(e) return code_of(function(s) return (ext.step_drow(s)) end, e.stmt) end,
  },
  close = { run = function(e, T) return code_of(sql.close, T) end },

  -- The very function or collation the statement uses, on its own
  -- connection. `want` is the SQL function during whose resolution the
  -- authorizer makes the call.
  ["delete f"] = { want = "f", run = function(e) return code_of(sql.create_function, e.db, "f", 1) end },
  ["f to aggregate"] = {
    want = "f",
    run = function(e) return code_of(sql.create_function, e.db, "f", 1, nil, swapped_step, swapped_final) end,
  },
  ["f to aggregate and back"] = {
    want = "f",
    run = function(e)
      return code_of(sql.create_function, e.db, "f", 1, nil, swapped_step, swapped_final) .. ", "
        .. code_of(sql.create_function, e.db, "f", 1, identity)
    end,
  },
  ["delete agg"] = { want = "agg", run = function(e) return code_of(sql.create_function, e.db, "agg", 1) end },
  ["agg to scalar"] = {
    want = "agg",
    run = function(e) return code_of(sql.create_function, e.db, "agg", 1, swapped_scalar) end,
  },
  ["agg to scalar and back"] = {
    want = "agg",
    run = function(e)
      return code_of(sql.create_function, e.db, "agg", 1, swapped_scalar) .. ", "
        .. code_of(sql.create_function, e.db, "agg", 1, nil, agg_step, agg_final)
    end,
  },
  ["delete c"] = { run = function(e) return code_of(sql.create_collation, e.db, "c", nil) end },
  ["replace c"] = {
    run = function(e) return code_of(sql.create_collation, e.db, "c", function(a, b) return compare(a, b) end) end,
  },
}
CALLS.finalize = {
  setup = CALLS.reset.setup,
  run = function(e) return code_of(sql.finalize, e.stmt) end,
}

-- The integrity check's verdict and the count of t, on a connection.
local function check(db)
  local rc, stmt = sql.prepare(db, "PRAGMA integrity_check")
  local lines = {}
  if rc ~= 0 then lines[1] = "prepare " .. rc .. " " .. sql.errmsg(db) end
  while sql.step(stmt) == 100 do lines[#lines + 1] = sql.column_text(stmt, 0) end
  sql.finalize(stmt)
  return table.concat(lines, "; "), value_of(db, "SELECT count(*) FROM t")
end

-- Under collector stress (ROOK_GC_STRESS=1) a full cycle runs at every
-- allocation: only the calls under test run so, the fixtures and checks
-- at the default pace.
local STRESS = os.getenv("ROOK_GC_STRESS") == "1"
local function pace(stressed)
  local value = stressed and STRESS and 0 or 200
  collectgarbage("setpause", value)
  collectgarbage("setstepmul", value)
end

-- One cell: "<call's answer> | <kind's answers> | <done or not done> |
-- <usable or not> | <integrity> | <counts> | <closes>".
function cell(kind, call, target)
  pace(false)
  ensure_fixture()
  local e = { kind = kind, name = file_db(), want = CALLS[call].want }
  copy(FIXTURE, e.name)
  local uri = target == "sibling" and "file:" .. e.name .. "?cache=shared" or e.name
  e.db = open(uri)
  register(e.db)
  e.other = open()
  run(e.other, "CREATE TABLE t(k TEXT); CREATE TABLE small(v);"
    .. "INSERT INTO t VALUES (1), (2), (3), (4), (5); INSERT INTO small VALUES (1), (2), (3)")
  register(e.other)
  if target == "sibling" then
    e.sibling = open(uri)
    register(e.sibling)
  end
  local T = target == "same" and e.db or e[target]

  local probe = CALLS[call]
  local got = "not run"
  e.fire = function()
    if e.armed and not e.fired then
      e.fired = true
      got = probe.run(e, T)
    end
  end
  pace(true)
  KINDS[kind].install(e, e.fire)
  if probe.setup then probe.setup(e, T) end
  local answers, done = KINDS[kind].run(e)
  pace(false)
  local wrote = probe.writes and (got == "ok: 101" or got == "ok: 0")
  -- Whatever the call answered, the connection must still work.
  local after = sql.exec(e.db, "SELECT count(*) FROM small")
  local usable = after == 0 and "usable" or "unusable: " .. after .. " " .. sql.errmsg(e.db)

  local problems = {}
  for _, stmt in ipairs(statements) do sql.finalize(stmt) end
  statements = {}
  -- The other connection's database lives in memory: checked before it is
  -- closed, unless the call closed it.
  local other_count
  if target ~= "other" or call ~= "close" or got ~= "ok: 0" then
    local verdict
    verdict, other_count = check(e.other)
    if verdict ~= "ok" then problems[#problems + 1] = "integrity other: " .. verdict end
  end
  local closes = {}
  for _, name in ipairs { "sibling", "other", "db" } do
    if e[name] then
      local rc = sql.close(e[name])
      if rc ~= 0 then closes[#closes + 1] = "close " .. name .. " " .. rc end
    end
  end
  local checker = open(e.name)
  sql.create_collation(checker, "c", compare)
  local verdict, count = check(checker)
  if verdict ~= "ok" then problems[#problems + 1] = "integrity: " .. verdict end
  local made = value_of(checker, "SELECT count(*) FROM t WHERE k = 'new'")

  local counts = {}
  local expected = ROWS + (done and 1 or 0) + ((wrote and target ~= "other") and 1 or 0)
  if count ~= expected then
    counts[#counts + 1] = string.format("t has %s rows, answers say %d", show(count), expected)
  end
  -- The statement's own row holds what its function and aggregate make.
  if made ~= (done and 1 or 0) then counts[#counts + 1] = string.format("%s rows of 'new'", show(made)) end
  if other_count then
    local expected_other = OTHER_ROWS + ((wrote and target == "other") and 1 or 0)
    if other_count ~= expected_other then
      counts[#counts + 1] = string.format("other t has %s rows, answers say %d", show(other_count), expected_other)
    end
  end
  return table.concat({
    got, answers, done and "done" or "not done",
    usable,
    #problems == 0 and "integrity ok" or table.concat(problems, ", "),
    #counts == 0 and "counts ok" or table.concat(counts, ", "),
    #closes == 0 and "closes ok" or table.concat(closes, ", "),
  }, " | ")
end
]==]

-- ---------------------------------------------------------------------------
-- The cells and what each should answer
-- ---------------------------------------------------------------------------

local KIND_ORDER = { "scalar", "step", "final", "collation", "collation_needed", "exec_row", "trace", "commit",
  "progress", "busy", "authorizer", "update", "rollback", "wal", "window_value", "window_inverse", "values_scalar",
  "values_step", "values_final", "values_window", "values_collation" }
-- The companion's kinds that answer as one of the module's.
local LIKE = { window_value = "scalar", window_inverse = "scalar", values_scalar = "scalar", values_step = "scalar",
  values_final = "scalar", values_window = "scalar", values_collation = "collation" }
local INSTALLERS = { "create_function", "create_function nil", "create_collation", "create_collation nil",
  "collation_needed", "collation_needed nil", "trace", "trace nil", "commit_hook", "commit_hook nil",
  "progress_handler", "progress_handler nil", "busy_handler", "busy_handler nil", "set_authorizer",
  "set_authorizer nil", "busy_timeout", "update_hook", "update_hook nil", "rollback_hook", "rollback_hook nil",
  "wal_hook", "wal_hook nil", "create_function_v2", "create_function_v2 nil", "create_window_function",
  "create_window_function nil", "create_function_values", "create_function_values nil", "create_collation_values",
  "create_collation_values nil" }
-- The companion's installers, answering as the module's.
local INSTALLS_LIKE = { create_function_v2 = "create_function", create_window_function = "create_function",
  create_function_values = "create_function", create_collation_values = "create_collation" }
-- The companion's other calls: those that pass the module's guards as a
-- statement does (GATED), and limit, which answers the limit it replaced.
-- Limits and settings change only between calls: on the connection whose
-- callback runs, db_config answers 21 and limit raises.
local EXT_CALLS = { "db_config", "limit", "extended_result_codes", "load_extension", "db_cacheflush" }
local GATED = { db_config = true, load_extension = true, db_cacheflush = true }
local STATEMENTS = { "prepare", "step", "reset", "finalize", "exec", "run_values", "step_drow" }
local IS_STATEMENT = { prepare = true, step = true, reset = true, finalize = true, exec = true, run_values = true,
  step_drow = true }
local SELF = { "delete f", "f to aggregate", "f to aggregate and back", "delete agg", "agg to scalar",
  "agg to scalar and back", "delete c", "replace c" }
local TARGETS = { "same", "other", "sibling" }
-- The kinds whose callback runs inside VACUUM, and the calls they meet on
-- their own connection (VACUUM refuses to run beside a statement in the
-- middle of its rows, so reset and finalize have nothing to work on).
local VACUUM_ORDER = { "collation_in_vacuum", "progress_in_vacuum", "authorizer_in_vacuum" }
local VACUUM_KINDS = { collation_in_vacuum = "collation", progress_in_vacuum = "progress",
  authorizer_in_vacuum = "authorizer" }
local VACUUM_CALLS = { "prepare", "step", "exec", "close" }
local IS_SELF = {}
for _, call in ipairs(SELF) do IS_SELF[call] = true end

-- Callbacks inside which SQLite forbids any use of the connection, and the
-- ones among them that run while SQLite compiles (no statement of the
-- connection is active then, so SQLite itself refuses no change).
local SEALED = { authorizer = true, collation_needed = true, commit = true, progress = true, busy = true,
  update = true, rollback = true }
local COMPILING = { authorizer = true, collation_needed = true }
-- Every callback but exec's row callback runs while SQLite holds the
-- shared cache that the sibling needs too.
local HOLDS_CACHE = {}
for _, kind in ipairs(KIND_ORDER) do HOLDS_CACHE[kind] = kind ~= "exec_row" end

-- An answer class: a code (every code the call answered is that one),
-- "refused" (every code is not 0), "number" (any code: commit_hook and
-- progress_handler answer the connection's error code), or "undecided"
-- (only no crash, no hang, a usable connection and integrity are
-- asserted).
local SUCCESS = { step = 101, run_values = 101, step_drow = 101 }

local function expect(kind, call, target)
  -- VACUUM sets the trace and the authorizer aside and restores them: a
  -- change from inside it may be refused or made to last.
  if VACUUM_KINDS[kind] and (call:find("^trace") or call:find("^set_authorizer")) then return "undecided" end
  kind = VACUUM_KINDS[kind] or LIKE[kind] or kind
  if GATED[call] then
    -- What they answer when let through: load_extension refuses, loading
    -- being off.
    local let = call == "load_extension" and 1 or 0
    if target == "same" then return call == "db_config" and 21 or (SEALED[kind] or kind == "collation") and 21 or let end
    if target == "sibling" and HOLDS_CACHE[kind] then return "refused" end
    return let
  elseif call == "limit" then
    return target == "same" and "limit refused" or "number"
  elseif call == "extended_result_codes" then
    return 0
  elseif IS_STATEMENT[call] then
    if target == "same" then
      if SEALED[kind] or kind == "collation" then return 21 end
      return SUCCESS[call] or 0
    elseif target == "sibling" and HOLDS_CACHE[kind] then
      if call == "reset" or call == "finalize" then return "undecided" end
      return "refused"
    end
    return SUCCESS[call] or 0
  elseif call == "close" then
    if target == "same" then return 5 end
    if target == "sibling" and HOLDS_CACHE[kind] then return "undecided" end
    return 0
  elseif IS_SELF[call] then
    -- The function or collation in use: SQLite refuses to change any while
    -- a statement of the connection is active, which is none once the WAL
    -- hook runs.
    if kind == "wal" then return 0 end
    return COMPILING[kind] and "refused" or 5
  end
  -- The installers. Inside a callback that seals its connection (and a
  -- collation seals it), the module refuses to change an SQL function or
  -- collation, which a statement being compiled may hold, and the trace
  -- and the authorizer, which SQLite may have set aside to put back later.
  local base = call:gsub(" nil$", "")
  base = INSTALLS_LIKE[base] or base
  if target == "same" and (SEALED[kind] or kind == "collation") and (base == "create_function"
      or base == "create_collation" or base == "trace" or (base == "set_authorizer" and kind ~= "authorizer")) then
    return 5
  end
  if target == "same" and (base == "create_function" or base == "create_collation") then
    return (call:find(" nil$") and kind ~= "wal") and 5 or 0
  end
  if base == "commit_hook" or base == "progress_handler" then return "number" end
  return 0
end

-- Cells whose statement may rightly not go in: a change of the authorizer
-- expires the connection's statements, and an expired statement that is
-- stepped anew (the one being compiled, or the one the busy handler made
-- wait) fails.
local function may_stop(kind, call, target)
  kind = VACUUM_KINDS[kind] or LIKE[kind] or kind
  if kind == "rollback" then return true end
  -- A changed setting expires the connection's statements, the running
  -- one too.
  if call == "db_config" and target == "same" then return true end
  return (COMPILING[kind] or kind == "busy") and target == "same" and call:find("^set_authorizer") ~= nil
end

-- Cells that fail on the current module, in groups with the reason: every
-- kind of `kinds` with every call of `calls` on every target of `targets`
-- ({ why = ..., kinds = {...}, calls = {...}, targets = {...} }). They are
-- skipped with a note (ROOK_MATRIX_ALL=1 runs them); delete a group once
-- its fault is fixed. None are left.
local KNOWN_FAILURES = {}
local KNOWN = {}
for _, group in ipairs(KNOWN_FAILURES) do
  for _, kind in ipairs(group.kinds) do
    for _, call in ipairs(group.calls) do
      for _, target in ipairs(group.targets) do KNOWN[kind .. " / " .. call .. " / " .. target] = group.why end
    end
  end
end

local function matches(class, answer)
  if class == "undecided" then return true end
  if class == "limit refused" then
    for item in answer:gmatch("[^,]+") do
      if not item:find("^%s*error: quillet: a limit cannot change inside a call on its connection%s*$") then
        return false
      end
    end
    return answer ~= ""
  end
  local codes = {}
  for item in answer:gmatch("[^,]+") do
    local code = item:match("^%s*ok: (%-?%d+)%s*$")
    if not code then return false end
    codes[#codes + 1] = tonumber(code)
  end
  if #codes == 0 then return false end
  for _, code in ipairs(codes) do
    if class == "refused" and code == 0 then return false end
    if type(class) == "number" and code ~= class then return false end
  end
  return true
end

local VALGRIND = os.getenv("ROOK_SANITIZE") == "valgrind"
local ALL = os.getenv("ROOK_MATRIX_ALL") == "1"
local SUBSET = VALGRIND and os.getenv("ROOK_MATRIX_FULL") ~= "1"
local IDLE = tonumber(os.getenv("ROOK_MATRIX_IDLE") or "") or (VALGRIND and 120 or 10)
-- Under valgrind: every kind with each statement call and close on every
-- target, one installer given a function, one given nil, and one change of
-- the aggregate in use.
local VALGRIND_CALLS = { prepare = true, step = true, reset = true, finalize = true, exec = true, close = true,
  ["set_authorizer"] = true, ["create_function nil"] = true, ["delete agg"] = true }

local ONLY = os.getenv("ROOK_MATRIX_ONLY")
local SHOW = os.getenv("ROOK_MATRIX_SHOW") == "1"

local cells, skipped = {}, {}
local function add(kind, call, target)
  local key = kind .. " / " .. call .. " / " .. target
  if SUBSET and not VALGRIND_CALLS[call] then return end
  if ONLY and not key:find(ONLY) then return end
  if KNOWN[key] and not ALL then
    skipped[KNOWN[key]] = (skipped[KNOWN[key]] or 0) + 1
    if SHOW then io.stderr:write(key, " => skipped: ", KNOWN[key], "\n") end
    return
  end
  cells[#cells + 1] = {
    name = key, class = expect(kind, call, target), may_stop = may_stop(kind, call, target),
    code = string.format("return cell(%q, %q, %q)", kind, call, target),
  }
end
for _, kind in ipairs(KIND_ORDER) do
  for _, target in ipairs(TARGETS) do
    for _, call in ipairs(INSTALLERS) do add(kind, call, target) end
    for _, call in ipairs(STATEMENTS) do add(kind, call, target) end
    for _, call in ipairs(EXT_CALLS) do add(kind, call, target) end
    add(kind, "close", target)
  end
  for _, call in ipairs(SELF) do add(kind, call, "same") end
end
for _, kind in ipairs(VACUUM_ORDER) do
  for _, call in ipairs(INSTALLERS) do add(kind, call, "same") end
  for _, call in ipairs(VACUUM_CALLS) do add(kind, call, "same") end
end

for _, group in ipairs(KNOWN_FAILURES) do
  local n = skipped[group.why]
  if n then io.stderr:write(string.format("known failure, %d cells skipped: %s\n", n, group.why)) end
  skipped[group.why] = nil
end

describe("the re-entry matrix", function()
  local result
  lazy_setup(function()
    result = harness.run(cells, PROLOGUE, IDLE)
    if SHOW then
      for i, c in ipairs(cells) do io.stderr:write(c.name, " => ", result.outcomes[i], "\n") end
    end
  end)
  for i, c in ipairs(cells) do
    it(c.name, function()
      local outcome = result.outcomes[i]
      local fields = {}
      for field in (outcome .. " | "):gmatch("(.-) | ") do fields[#fields + 1] = field end
      local answer, _, done, usable, integrity, counts, closes = unpack(fields)
      local ok = #fields == 7 and usable == "usable" and integrity == "integrity ok"
      if ok and c.class ~= "undecided" then
        ok = matches(c.class, answer) and counts == "counts ok" and closes == "closes ok"
          and (done == "done" or c.may_stop)
      end
      assert(ok, "expected " .. tostring(c.class) .. ", got: " .. outcome)
    end)
  end
  it("children exit cleanly", function()
    assert.same({}, result.exits)
  end)
end)
