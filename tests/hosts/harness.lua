-- Scaffolding of the allocation-failure scripts. The host runs this file
-- with the database file name before it arms the failure, and passes the
-- returned table to the script, which hands its parts to run_parts.
--
-- Every handle lives in a fixed slot that is filled without allocating, so a
-- memory error can never make the script lose one: a connection that cannot
-- be closed at the end is the module's fault. After the script, the host
-- calls FINISH(), which closes whatever a failed part left open and reports
-- (parts run, parts failed, refused closes, and the failures as text).
local file = ...

-- Modules loaded before the failure is armed (ROOK_OOM_PRELOAD, names
-- separated by spaces), for a script about what follows their loading.
for name in (os.getenv("ROOK_OOM_PRELOAD") or ""):gmatch("%S+") do require(name) end

local OK, ROW, DONE = 0, 100, 101

local sql, ext
local conns = {false, false, false, false}
-- Connections of the object layer (rooksqlite3.db), and the check a script
-- of the layer's sets to run once every part is over.
local layers = {false, false, false, false, false, false, false, false}
local final_check, layer_faults = false, false
-- What a script of the layer's still does once memory is back, before the
-- checks: the end of a transaction of its own, say.
local wind_up = false
local stmts = {false, false, false, false, false, false, false, false,
               false, false, false, false, false, false, false, false}
-- The companion's backups and blobs, each beside the function that closes
-- it (backup_finish, blob_close), closed before the statements.
local others = {false, false, false, false}
local closers = {false, false, false, false}
local parts_run, parts_failed, close_failures = 0, 0, 0
local failures = {false, false, false, false, false, false, false, false}

local function close_all()
  for i = 1, #others do
    local handle = others[i]
    if handle then
      closers[i](handle)
      others[i], closers[i] = false, false
    end
  end
  for i = 1, #stmts do
    local stmt = stmts[i]
    if stmt then
      sql.finalize(stmt)
      stmts[i] = false
    end
  end
  for i = 1, #conns do
    local db = conns[i]
    if db then
      if sql.close(db) ~= OK then close_failures = close_failures + 1 end
      conns[i] = false
    end
  end
end

-- After each part of a script of the layer's, and at the end: each
-- connection it still holds must answer a call, hold no transaction (in
-- SQLite or in the layer's record), count no callback as running, have no
-- cache entry held or left on a row, and close. At the end the script's
-- wind-up runs first and its own check after.
-- A fault counts as a refused close, and says what it was.
local function finish_layers(last)
  collectgarbage()
  collectgarbage()
  local faults = {}
  for i = 1, #layers do
    local conn = layers[i]
    -- While SQLite still fails to allocate (sticky failures), the check
    -- waits for FINISH.
    -- A call of the layer's first: it runs what it owes the connection.
    local rc = conn and conn:isopen() and (conn:changes() or true) and sql.exec(conn.handle, "BEGIN")
    if rc == 7 and not last then
      conn = false
    elseif rc then
      if rc == OK then
        sql.exec(conn.handle, "ROLLBACK")
      else
        faults[#faults + 1] = "a transaction was left open (" .. rc .. " " .. sql.errmsg(conn.handle) .. ")"
      end
      local s = conn._state
      if s.tx then faults[#faults + 1] = "the layer still records a transaction" end
      -- The count of running callbacks, values-mode functions included,
      -- as the layer settles it once no call runs on the connection.
      local running = s.incall
      local settle = require("rooksqlite3.db_base").settle_incall
      if settle then running = settle(s) end
      if running ~= 0 then faults[#faults + 1] = "callbacks still counted as running: " .. running end
      for text, e in pairs(s.cache) do
        if e.holder then faults[#faults + 1] = "cache entry held: " .. text end
        if sql.data_count(e.h) > 0 then faults[#faults + 1] = "cache entry on a row: " .. text end
      end
    end
    if conn then
      if conn:close() ~= true then faults[#faults + 1] = "the connection did not close" end
      layers[i] = false
    end
  end
  if last and final_check then
    local fault = final_check()
    if fault then faults[#faults + 1] = fault end
  end
  if faults[1] then
    close_failures = close_failures + #faults
    layer_faults = table.concat(faults, "; ")
  end
end

local function new_table() return {} end

function FINISH()
  close_all()
  if wind_up then wind_up() end
  finish_layers(true)
  local text = {}
  for i = 1, #failures do
    if failures[i] then text[#text + 1] = failures[i][1] .. ": " .. tostring(failures[i][2]) end
  end
  if layer_faults then text[#text + 1] = "layer: " .. layer_faults end
  return parts_run, parts_failed, close_failures, table.concat(text, " | ")
end

local function check(condition, what)
  if not condition then error(what or "check failed", 2) end
end

-- Tracked handles --------------------------------------------------------

-- open(), or with flags and a VFS the companion's open_v2; the database
-- file, or `name`.
local function open(flags, vfs, name)
  local rc, db
  if flags then rc, db = ext.open_v2(name or file, flags, vfs) else rc, db = sql.open(name or file) end
  for i = 1, #conns do
    if not conns[i] then
      conns[i] = db or false
      db = nil
      check(rc == OK, "open")
      return conns[i]
    end
  end
  error("no free connection slot")
end

local function close(db)
  for i = 1, #conns do
    if conns[i] == db then
      conns[i] = false
      local rc = sql.close(db)
      if rc ~= OK then close_failures = close_failures + 1 end
      return rc
    end
  end
  error("closing an untracked connection")
end

local function prepare(db, text)
  for i = 1, #stmts do
    if not stmts[i] then
      local rc, stmt, tail = sql.prepare(db, text)
      stmts[i] = stmt
      return rc, stmt, tail
    end
  end
  error("no free statement slot")
end

local function finalize(stmt)
  for i = 1, #stmts do
    if stmts[i] == stmt then
      stmts[i] = false
      return sql.finalize(stmt)
    end
  end
  error("finalizing an untracked statement")
end

-- The companion's handles: `make` makes one, which is kept in a slot in
-- the same frame, as open and prepare keep theirs, with its `close`.
local function track(make, close, ...)
  local rc, handle = make(...)
  for i = 1, #others do
    if not others[i] then
      others[i] = handle or false
      closers[i] = handle and close or false
      return rc, handle
    end
  end
  error("no free slot for a backup or blob")
end

local function backup_init(...)
  return track(ext.backup_init, ext.backup_finish, ...)
end

local function blob_open(...)
  return track(ext.blob_open, ext.blob_close, ...)
end

-- backup_finish or blob_close of a kept handle.
local function release(handle)
  for i = 1, #others do
    if others[i] == handle then
      local close = closers[i]
      others[i], closers[i] = false, false
      return close(handle)
    end
  end
  error("releasing an untracked handle")
end

-- A connection of the layer's, opened on the database file and tracked
-- until FINISH (its slot is filled without allocating).
local function open_layer(db)
  for i = 1, #layers do
    if not layers[i] then
      local conn, msg = db.open(file)
      check(conn, msg)
      layers[i] = conn
      return conn
    end
  end
  error("no free layer slot")
end

-- Forgets a connection of the layer's that the script closed or dropped.
local function forget_layer(conn)
  for i = 1, #layers do
    if layers[i] == conn then layers[i] = false end
  end
end

local function set_final_check(fn) final_check = fn end
local function set_wind_up(fn) wind_up = fn end

-- Runs every statement of a script through prepare and its tails.
local function run(db, text)
  local rest = text
  while rest do
    local rc, stmt, tail = prepare(db, rest)
    if rc ~= OK then error("prepare: " .. sql.errmsg(db)) end
    local s = sql.step(stmt)
    while s == ROW do s = sql.step(stmt) end
    finalize(stmt)
    if s ~= DONE then error("step: " .. s .. " " .. sql.errmsg(db)) end
    rest = tail and tail:find("%S") and tail or nil
  end
end

-- The rows of a query as text: cells joined by ",", rows by ";".
local function rows(db, text)
  local rc, stmt = prepare(db, text)
  if rc ~= OK then error("prepare: " .. sql.errmsg(db)) end
  local out = {}
  while sql.step(stmt) == ROW do
    local cells = {}
    for j = 1, sql.data_count(stmt) do cells[j] = tostring(sql.column(stmt, j - 1)) end
    out[#out + 1] = table.concat(cells, ",")
  end
  finalize(stmt)
  return table.concat(out, ";")
end

local function new_connection()
  local db = open()
  run(db, "PRAGMA synchronous=OFF")
  return db
end

-- Loads the module and its companion and runs each part {name,
-- function(sql, ext)}, closing what
-- it left open. The host fails one allocation per run, so at most one part
-- may fail; a part that passes after an earlier failure shows that the
-- module recovered from it.
local function run_parts(parts)
  local loaded
  loaded, sql = pcall(require, "rooksqlite3")
  if not loaded then
    -- One failed allocation per run: a second load must work.
    package.loaded.rooksqlite3 = nil
    sql = require("rooksqlite3")
  end
  loaded, ext = pcall(require, "rooksqlite3.ext")
  if not loaded then
    package.loaded["rooksqlite3.ext"] = nil
    ext = require("rooksqlite3.ext")
  end
  for i = 1, #parts do
    parts_run = parts_run + 1
    local ok, err = pcall(parts[i][2], sql, ext)
    if not (pcall(close_all) or pcall(close_all)) then error("cannot close the part's handles") end
    -- The layer's connections are checked and closed after each part while
    -- memory is there (else FINISH does it): a failed part must leave
    -- nothing that holds a lock for the next.
    if pcall(new_table) then pcall(finish_layers) end
    if not ok then
      parts_failed = parts_failed + 1
      failures[i] = parts[i]
      parts[i][2] = err
    end
  end
end

return {
  check = check, open = open, close = close, prepare = prepare, finalize = finalize,
  run = run, rows = rows, new_connection = new_connection, run_parts = run_parts,
  backup_init = backup_init, blob_open = blob_open, release = release,
  open_layer = open_layer, forget_layer = forget_layer, set_final_check = set_final_check, set_wind_up = set_wind_up,
  file = file,
}
