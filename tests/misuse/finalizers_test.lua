-- Module calls made by __gc finalizers. Lua runs a finalizer wherever it
-- may collect garbage, which includes the allocations inside module
-- functions; a finalizer that closes the connection or finalizes or steps
-- the statement that the interrupted call is working on must not leave it
-- holding SQLite pointers that went away. Each case arms a finalizer that
-- runs at the first collection point of the call and logs what it did.
local harness = require "misuse.harness"
local argerror = harness.argerror

local CLOSED = argerror(1, "connection is closed")

local PROLOGUE = [[
LOG = {}
function log(...) LOG[#LOG + 1] = show(...) end
function logged(result)
  local line = result .. " | " .. table.concat(LOG, " ")
  LOG = {}
  return line
end
]]

local cases = {}
local function add(name, code, expect)
  cases[#cases + 1] = { name = name, code = code, expect = expect }
end

-- Installing a callback allocates (the anchor, the callback table) before
-- handing the connection to SQLite. Regression: a finalizer closing the
-- connection there made the installer pass SQLite a null connection
-- (a crash in sqlite3_trace and the other registrations).
for _, install in ipairs {
  { "trace", "db, print" }, { "commit_hook", "db, print" }, { "progress_handler", "db, 1, print" },
  { "busy_handler", "db, print" }, { "set_authorizer", "db, print" }, { "collation_needed", "db, print" },
  { "create_function", "db, 'f', 0, print" }, { "create_collation", "db, 'c', print" },
} do
  add(install[1] .. " on a connection a finalizer closes", string.format([[
    local keys = registry_keys()
    local _, db = sql.open(":memory:")
    arm(function() log("close", sql.close(db)) end)
    local got = try(sql.%s, %s)
    return logged(got .. ", registry keys left " .. (registry_keys() - keys))]], install[1], install[2]),
    CLOSED .. ', registry keys left 0 | "close", 0')
end

-- prepare allocates the statement block, exec may turn a number into its
-- text: the connection is checked again after both.
add("prepare on a connection a finalizer closes", [[
  local _, db = sql.open(":memory:")
  arm(function() log("close", sql.close(db)) end)
  return logged(try(sql.prepare, db, "SELECT 1"))]], CLOSED .. ' | "close", 0')
add("exec of a number on a connection a finalizer closes", [[
  local _, db = sql.open(":memory:")
  arm(function() log("close", sql.close(db)) end)
  return logged(try(sql.exec, db, 12345))]], CLOSED .. ' | "close", 0')

-- Regression: bind_text and bind_blob took the statement before turning a
-- number argument into text, and bound into the statement a finalizer had
-- finalized meanwhile.
for _, bind in ipairs { "bind_text", "bind_blob" } do
  add(bind .. " of a number into a statement a finalizer finalizes", string.format([[
    local stmt = prep(open(), "SELECT ?")
    arm(function() log("finalize", sql.finalize(stmt)) end)
    return logged(try(sql.%s, stmt, 1, 12))]], bind), 'ok: 21 | "finalize", 0')
end

harness.describe("module calls from finalizers", cases, PROLOGUE)
