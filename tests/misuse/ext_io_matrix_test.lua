-- The re-entry matrix for the companion's backup, blob and serialization
-- calls: every kind of callback meets each of them on its own connection,
-- on another one and on a sibling that shares its cache. The cells are
-- those of tests/misuse/reentry_matrix_test.lua, whose fixtures, kinds and
-- cell checks (the connection still works, `PRAGMA integrity_check` says
-- "ok", the row counts match) this file runs with the companion's calls
-- added. Every backup and blob a cell makes is finished or closed once its
-- callback has run, and the cell's closes must then succeed.
--
-- Environment: ROOK_MATRIX_ONLY=<Lua pattern> runs the cells whose name
-- matches it; ROOK_MATRIX_SHOW=1 prints every cell's outcome;
-- ROOK_MATRIX_IDLE sets the seconds a cell may run (default 10, 120 under
-- valgrind), which runs a subset unless ROOK_MATRIX_FULL=1.
local harness = require "misuse.harness"

-- The matrix's own prologue, read from its file.
local function matrix_prologue()
  local dir = os.getenv("ROOK_TEST_DIR") or "."
  local f = assert(io.open(dir .. "/misuse/reentry_matrix_test.lua", "rb"))
  local text = f:read("*a")
  f:close()
  return assert(text:match("\nlocal PROLOGUE = %[==%[\n(.-)\n%]==%]\n"), "the re-entry matrix's prologue")
end

local PROLOGUE = matrix_prologue() .. "\n" .. [==[
-- What the companion's calls leave open: finished and closed once the
-- kind's statement is done, before the cell checks and closes.
local leftovers = {}
local function leave(handle, close)
  leftovers[#leftovers + 1] = { handle, close }
  return handle
end
for _, kind in pairs(KINDS) do
  local inner = kind.run
  kind.run = function(e)
    local answers, done = inner(e)
    for i = #leftovers, 1, -1 do leftovers[i][2](leftovers[i][1]) end
    leftovers = {}
    return answers, done
  end
end

-- The answers of a sequence of calls, as "ok: <code>, ok: <code> ...": each
-- call runs while the one before it answered 0 (or 101 for a step).
local function codes_of(list)
  local out = {}
  for _, f in ipairs(list) do
    local ok, rc = pcall(f)
    out[#out + 1] = ok and "ok: " .. show(rc) or "error: " .. tostring(rc)
    if not ok or (rc ~= 0 and rc ~= 101) then break end
  end
  return table.concat(out, ", ")
end

-- A copy of the target's main database in memory, for backups into it
-- that change nothing the cell counts.
local function copy_of(T)
  local spare = open()
  local rc, bytes = ext.serialize(T)
  assert(rc == 0, "serialize " .. tostring(rc))
  assert(ext.deserialize(spare, nil, bytes) == 0)
  return spare, bytes
end

-- A table of blobs on the target, in a database of its own in memory: a
-- blob open on it holds no lock on the file that the busy handler's
-- holder or the sibling need.
local function blob_table(T)
  run(T, "ATTACH ':memory:' AS io; CREATE TABLE io.blobs(x); INSERT INTO io.blobs VALUES (zeroblob(64)), (zeroblob(32))")
end

local function open_blob(T, writable)
  local rc, blob = ext.blob_open(T, "io", "blobs", "x", 1, writable)
  assert(rc == 0, "blob_open " .. tostring(rc) .. " " .. sql.errmsg(T))
  return leave(blob, ext.blob_close)
end

local function backup(dest, source)
  local rc, b = ext.backup_init(dest, nil, source)
  if b then leave(b, ext.backup_finish) end
  return rc, b
end

CALLS["backup into"] = {
  setup = function(e, T) e.spare = copy_of(T) end,
  run = function(e, T)
    local b
    return codes_of({
      function() local rc rc, b = backup(T, e.spare) return rc end,
      function() return ext.backup_step(b, -1) end,
      function() return ext.backup_finish(b) end,
    })
  end,
}
CALLS["backup out of"] = {
  run = function(e, T)
    local b
    return codes_of({
      function() local rc rc, b = backup(open(), T) return rc end,
      function() return ext.backup_step(b, -1) end,
      function() return ext.backup_finish(b) end,
    })
  end,
}
CALLS["backup_step out of"] = {
  setup = function(e, T) e.backup = select(2, backup(open(), T)) end,
  run = function(e) return codes_of({ function() return ext.backup_step(e.backup, -1) end }) end,
}
CALLS["backup_finish out of"] = {
  setup = function(e, T)
    e.backup = select(2, backup(open(), T))
    assert(ext.backup_step(e.backup, 1) == 0)
  end,
  run = function(e) return codes_of({ function() return ext.backup_finish(e.backup) end }) end,
}
-- A backup into the target holds it from the setup on: only the other
-- connection can be the target.
CALLS["backup_step into"] = {
  setup = function(e, T) e.backup = select(2, backup(T, (copy_of(T)))) end,
  run = function(e) return codes_of({ function() return ext.backup_step(e.backup, -1) end }) end,
}
CALLS["backup_finish into"] = {
  setup = function(e, T)
    e.backup = select(2, backup(T, (copy_of(T))))
    assert(ext.backup_step(e.backup, 1) == 0)
  end,
  run = function(e) return codes_of({ function() return ext.backup_finish(e.backup) end }) end,
}
CALLS["blob_open"] = {
  setup = function(e, T) blob_table(T) end,
  run = function(e, T)
    return codes_of({ function()
      local rc, blob = ext.blob_open(T, "io", "blobs", "x", 1, true)
      if blob then leave(blob, ext.blob_close) end
      return rc
    end })
  end,
}
local function blob_call(f, writable)
  return {
    setup = function(e, T)
      blob_table(T)
      e.blob = open_blob(T, writable)
    end,
    run = function(e) return codes_of({ function() return (f(e.blob)) end }) end,
  }
end
CALLS["blob_read"] = blob_call(function(blob) return ext.blob_read(blob, 8, 4) end)
CALLS["blob_write"] = blob_call(function(blob) return ext.blob_write(blob, "written", 4) end, true)
CALLS["blob_reopen"] = blob_call(function(blob) return ext.blob_reopen(blob, 2) end)
CALLS["blob_close"] = {
  setup = CALLS["blob_write"].setup,
  run = function(e)
    return codes_of({
      function() return ext.blob_write(e.blob, "before close") end,
      function() return ext.blob_close(e.blob) end,
    })
  end,
}
CALLS["serialize"] = { run = function(e, T) return codes_of({ function() return (ext.serialize(T)) end }) end }
CALLS["deserialize"] = {
  setup = function(e, T) e.bytes = select(2, copy_of(T)) end,
  run = function(e, T) return codes_of({ function() return ext.deserialize(T, nil, e.bytes) end }) end,
}
]==]

-- ---------------------------------------------------------------------------
-- The cells and what each should answer
-- ---------------------------------------------------------------------------

local KIND_ORDER = { "scalar", "step", "final", "collation", "collation_needed", "exec_row", "trace", "commit",
  "progress", "busy", "authorizer", "update", "rollback", "wal" }
local CALL_ORDER = { "backup into", "backup out of", "backup_step out of", "backup_finish out of", "backup_step into",
  "backup_finish into", "blob_open", "blob_read", "blob_write", "blob_reopen", "blob_close", "serialize",
  "deserialize" }
local TARGETS = { "same", "other", "sibling" }
local OTHER_ONLY = { ["backup_step into"] = true, ["backup_finish into"] = true }
-- A writable blob open on a connection keeps its statement writing: no
-- transaction of the connection commits until the blob is closed, so the
-- commit and WAL hooks have nothing to run for while the blob is open.
local WRITABLE_SETUP = { blob_write = true, blob_close = true }
local COMMITTING = { commit = true, wal = true }

-- Callbacks inside which the connection must not be used (the module
-- refuses with 21), and those that run while SQLite holds the shared
-- cache the sibling needs (the module refuses the sibling's calls with 6).
local SEALED = { authorizer = true, collation_needed = true, commit = true, progress = true, busy = true,
  collation = true, update = true, rollback = true }
local HOLDS_CACHE = {}
for _, kind in ipairs(KIND_ORDER) do HOLDS_CACHE[kind] = kind ~= "exec_row" end

-- What each call answers on a connection no callback is running on.
local FREE = {
  ["backup into"] = { 0, 101, 0 }, ["backup out of"] = { 0, 101, 0 }, ["backup_step out of"] = { 101 },
  ["backup_finish out of"] = { 0 }, ["backup_step into"] = { 101 }, ["backup_finish into"] = { 0 },
  blob_open = { 0 }, blob_read = { 0 }, blob_write = { 0 }, blob_reopen = { 0 }, blob_close = { 0, 0 },
  serialize = { 0 }, deserialize = { 0 },
}

-- Callbacks that run inside the INSERT that fires them, while it writes:
-- SQLite makes a backup out of that connection wait (5).
local WRITING = { scalar = true, step = true, final = true }

-- An answer class: a list of codes (the call's answers, in order), or one
-- code (the first call answered it, and no other ran).
local function expect(kind, call, target)
  if target == "other" then return FREE[call] end
  if target == "sibling" then
    if HOLDS_CACHE[kind] then return 6 end
    -- Between two rows of exec, the callback's connection holds the table
    -- it reads, locked in the shared cache against the backup's writes.
    if call == "backup into" then return { 0, 262 } end
    return FREE[call]
  end
  if SEALED[kind] then return 21 end
  -- Inside a callback that may use its connection, a backup into it and
  -- deserialize are refused, as close is.
  if call == "backup into" or call == "deserialize" then return 5 end
  if WRITING[kind] and call == "backup out of" then return { 0, 5 } end
  if WRITING[kind] and call == "backup_step out of" then return 5 end
  return FREE[call]
end

local function matches(class, answer)
  local codes = {}
  for item in answer:gmatch("[^,]+") do
    local code = item:match("^%s*ok: (%-?%d+)%s*$")
    if not code then return false end
    codes[#codes + 1] = tonumber(code)
  end
  if #codes == 0 then return false end
  if type(class) == "number" then return #codes == 1 and codes[1] == class end
  if #codes ~= #class then return false end
  for i, code in ipairs(codes) do
    if code ~= class[i] then return false end
  end
  return true
end

local VALGRIND = os.getenv("ROOK_SANITIZE") == "valgrind"
local SUBSET = VALGRIND and os.getenv("ROOK_MATRIX_FULL") ~= "1"
local IDLE = tonumber(os.getenv("ROOK_MATRIX_IDLE") or "") or (VALGRIND and 120 or 10)
-- Under valgrind: every kind with one backup, one blob and one
-- serialization call on every target.
local VALGRIND_CALLS = { ["backup into"] = true, ["blob_write"] = true, ["deserialize"] = true }
local ONLY = os.getenv("ROOK_MATRIX_ONLY")
local SHOW = os.getenv("ROOK_MATRIX_SHOW") == "1"

local cells = {}
for _, kind in ipairs(KIND_ORDER) do
  for _, target in ipairs(TARGETS) do
    for _, call in ipairs(CALL_ORDER) do
      local key = kind .. " / " .. call .. " / " .. target
      if (target == "other" or not OTHER_ONLY[call])
          and not (target == "same" and COMMITTING[kind] and WRITABLE_SETUP[call])
          and not (SUBSET and not VALGRIND_CALLS[call])
          and not (ONLY and not key:find(ONLY)) then
        cells[#cells + 1] = { name = key, class = expect(kind, call, target),
          code = string.format("return cell(%q, %q, %q)", kind, call, target) }
      end
    end
  end
end

local function describe_class(class)
  if type(class) ~= "table" then return tostring(class) end
  return "{" .. table.concat(class, ", ") .. "}"
end

describe("the re-entry matrix of backups, blobs and serialization", function()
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
      local ok = #fields == 7 and usable == "usable" and integrity == "integrity ok" and counts == "counts ok"
        and closes == "closes ok" and matches(c.class, answer)
      -- The statement that runs the callback goes through, but the one
      -- the rollback hook runs for.
      ok = ok and (done == "done" or c.name:find("^rollback") ~= nil)
      assert(ok, "expected " .. describe_class(c.class) .. ", got: " .. outcome)
    end)
  end
  it("children exit cleanly", function()
    assert.same({}, result.exits)
  end)
end)
