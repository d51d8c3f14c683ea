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

-- The error of a call that must raise.
M.error_of = h.error_of

return M
