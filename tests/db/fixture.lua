-- Shared by the tests of rooksqlite3.db: the layer, the module's tables for
-- looking underneath it, and child interpreters that load the layer.
local h = require "helper"
local db = require "rooksqlite3.db"

-- Under collector stress, the layer's own calls into the module start
-- with a full cycle too.
h.watch(db.sql)

local M = { h = h, db = db, sql = db.sql, codes = db.codes }

-- An open connection, on a scratch file or in memory.
function M.open(name)
  return assert(db.open(name or ":memory:"))
end

-- Full cycles until finalizers run and what they free is freed, and the
-- proxies a finalizer made run too.
function M.collect()
  for _ = 1, 4 do collectgarbage() end
end

-- Runs fn(...) on a coroutine of its own, with LuaJIT's compiler off for
-- it, and returns its results; what fn leaves behind is then unreachable
-- once it returns. LuaJIT does not clear a new call's stack slots, so a
-- dead slot may keep a value alive, and a compiled trace keeps the
-- closures it was specialised to (an iterator, say) as constants.
local function resumed(ok, ...)
  assert(ok, (...))
  return ...
end
function M.aside(fn, ...)
  if jit then jit.off(fn, true) end
  return resumed(coroutine.resume(coroutine.create(fn), ...))
end

-- Whether a low-level connection handle is still open.
function M.is_open(handle)
  return (pcall(db.sql.errcode, handle))
end

-- Whether a low-level statement handle still has its statement (a
-- finalized one refuses bindings with MISUSE without reaching SQLite).
function M.has_statement(handle)
  return db.sql.bind_null(handle, 1) ~= 21
end

-- Runs Lua source in a child interpreter with `db` loaded; the status
-- (true on success) and everything it printed.
function M.child(source)
  return h.child('local db = require "rooksqlite3.db"\n' .. source)
end

-- Runs several sources at once, each in a child interpreter with `db`
-- loaded, and waits for all: a list of { ok = exit status 0, out = output }.
function M.children(sources)
  local interp = os.getenv("ROOK_INTERPRETER") or "lua5.1"
  local running = {}
  for i, source in ipairs(sources) do
    local file = h.tmpname("children") .. ".lua"
    local out = assert(io.open(file, "w"))
    out:write(h.prelude, '\nlocal db = require "rooksqlite3.db"\n', source)
    out:close()
    running[i] = { file = file, pipe = assert(io.popen(interp .. " " .. file .. " 2>&1; echo \"exit:$?\"")) }
  end
  local results = {}
  for i, child in ipairs(running) do
    local out = child.pipe:read("*a")
    child.pipe:close()
    os.remove(child.file)
    results[i] = { ok = out:match("exit:(%d+)%s*$") == "0", out = (out:gsub("exit:%d+%s*$", "")) }
  end
  return results
end

-- The error of a call that must raise.
M.error_of = h.error_of

-- The error of a loop over the iterator that make(...) returns, which must
-- raise (at its start or at a row).
function M.loop_error(make, ...)
  local args = { n = select("#", ...), ... }
  return h.error_of(function()
    for _ in make(unpack(args, 1, args.n)) do end
  end)
end

return M
