-- Closed connections and finalized statements passed to every function
-- that takes them. A closed connection is refused (a second close does
-- nothing); a finalized statement answers like a handle without statement,
-- without touching its connection, which may be closed and collected.
local harness = require "misuse.harness"
local argerror = harness.argerror

local CONNECTION = {
  { "busy_timeout", "H, 10" }, { "changes", "H" }, { "errcode", "H" }, { "errmsg", "H" },
  { "interrupt", "H" }, { "last_insert_rowid", "H" }, { "prepare", "H, 'SELECT 1'" },
  { "total_changes", "H" }, { "exec", "H, 'SELECT 1'" }, { "create_function", "H, 'f', 0, print" },
  { "create_collation", "H, 'c', print" }, { "trace", "H, print" }, { "collation_needed", "H, print" },
  { "commit_hook", "H, print" }, { "progress_handler", "H, 1, print" }, { "busy_handler", "H, print" },
  { "set_authorizer", "H, print" },
}

-- Each statement function with its arguments and the answer of a handle
-- without statement.
local STATEMENT = {
  { "bind_null", "H, 1", "ok: 21" }, { "bind_text", "H, 1, 'x'", "ok: 21" },
  { "bind_blob", "H, 1, 'x'", "ok: 21" }, { "bind_int", "H, 1, 1", "ok: 21" },
  { "bind_double", "H, 1, 1.5", "ok: 21" }, { "bind_number", "H, 1, 1", "ok: 21" },
  { "bind", "H, 1, 'x'", "ok: 21" }, { "bind_parameter_name", "H, 1", "ok: nil" },
  { "bind_parameter_name_x", "H, 1", "ok: nil" }, { "bind_parameter_count", "H", "ok: 0" },
  { "column_blob", "H, 0", 'ok: ""' }, { "column_text", "H, 0", 'ok: ""' },
  { "column_int", "H, 0", "ok: 0" }, { "column_double", "H, 0", "ok: 0" },
  { "column_number", "H, 0", "ok: 0" }, { "column", "H, 0", "ok: nil" },
  { "column_type", "H, 0", "ok: 5" }, { "column_count", "H", "ok: 0" },
  { "column_decltype", "H, 0", 'ok: ""' }, { "column_name", "H, 0", 'ok: ""' },
  { "data_count", "H", "ok: 0" }, { "finalize", "H", "ok: 0" }, { "reset", "H", "ok: 0" },
  { "step", "H", "ok: 21" }, { "drow", "H", "ok: " }, { "irow", "H", "ok: {}" },
  { "arow", "H", "ok: {}" }, { "irow", "H, { 'kept' }", 'ok: {1="kept"}' },
}

-- The companion's, the same way: its connection functions refuse a closed
-- connection (next_stmt lists none of its statements), its statement
-- functions answer as SQLite does for no statement.
local EXT_CONNECTION = {
  { "db_filename", "H" }, { "db_readonly", "H" }, { "get_autocommit", "H" }, { "txn_state", "H" },
  { "changes64", "H" }, { "total_changes64", "H" }, { "db_status", "H, 0" }, { "db_cacheflush", "H" },
  { "db_release_memory", "H" }, { "extended_errcode", "H" }, { "extended_result_codes", "H, true" },
  { "error_offset", "H" }, { "limit", "H, 0" }, { "db_config", "H, 1010" }, { "load_extension", "H, 'x'" },
  { "update_hook", "H, print" }, { "rollback_hook", "H, print" }, { "wal_hook", "H, print" },
  { "backup_init", "H, 'main', open(), 'main'" }, { "blob_open", "H, 'main', 't', 'x', 1" }, { "serialize", "H" },
  { "deserialize", "H, 'main', ''" },
  { "create_function_v2", "H, 'f', 0, 0, print" }, { "create_window_function", "H, 'w', 1, 0, print, print, print, print" },
  { "create_function_values", "H, 'f', 0, 0, print" },
  { "create_window_function_values", "H, 'w', 1, 0, print, print, print, print" },
  { "create_collation_values", "H, 'c', print" }, { "collation_error", "H" },
}
local EXT_STATEMENT = {
  { "sql", "H", "ok: nil" }, { "expanded_sql", "H", "ok: nil" }, { "stmt_readonly", "H", "ok: true" },
  { "stmt_busy", "H", "ok: false" }, { "stmt_isexplain", "H", "ok: 0" }, { "stmt_status", "H, 4", "ok: 0" },
  { "column_database_name", "H, 0", "ok: nil" }, { "column_table_name", "H, 0", "ok: nil" },
  { "column_origin_name", "H, 0", "ok: nil" },
  { "bind_values", "H, 1", "ok: 21" }, { "bind_table", "H, { 1 }", "ok: 21" }, { "run_values", "H", "ok: 21, 0" },
  { "run_table", "H, {}", "ok: 21, 0" }, { "step_drow", "H", "ok: 21" }, { "step_irow", "H, {}", "ok: 21" },
  { "step_arow", "H", "ok: 21" },
}

-- Lua source that leaves a stale handle in H.
local CLOSED = {
  { "a closed connection", "local H = open() sql.close(H)" },
  { "a connection whose open failed, closed", "local H = open('no/such/dir/x.db') sql.close(H)" },
}
local FINALIZED = {
  { "a finalized statement", "local H = prep(open(), 'SELECT 1') sql.finalize(H)" },
  { "a statement finalized on its row",
    "local H = prep(open(), 'SELECT 1, 2') assert(sql.step(H) == 100) sql.finalize(H)" },
  { "a statement finalized after an error", [[
    local db = open()
    sql.create_function(db, "boom", 0, function() error("boom") end)
    local H = prep(db, "SELECT boom()") io.stderr:write("(expected warning) ") sql.step(H) sql.finalize(H)]] },
  { "a handle without statement", "local H = prep(open(), '')" },
  { "a handle whose compilation failed", "local H = prep(open(), 'SELEKT 1')" },
  -- Untracked connections, so that nothing but the statement refers to them.
  { "a finalized statement of a closed and collected connection", [[
    local _, db = sql.open(":memory:")
    local _, H = sql.prepare(db, "SELECT 1")
    sql.finalize(H) sql.close(db) db = nil
    collectgarbage() collectgarbage()]] },
  { "a handle without statement of a closed and collected connection", [[
    local _, db = sql.open(":memory:")
    local _, H = sql.prepare(db, "-- nothing")
    sql.close(db) db = nil
    collectgarbage() collectgarbage()
    -- Another connection may take the freed block's place.
    local others = {} for i = 1, 20 do others[i] = open() end]] },
}

local cases, add = harness.cases()

for _, stale in ipairs(CLOSED) do
  add("close given " .. stale[1], stale[2] .. " return try(sql.close, H)", "ok: 0")
  for _, entry in ipairs(CONNECTION) do
    add(entry[1] .. " given " .. stale[1], stale[2] .. " return try(sql." .. entry[1] .. ", " .. entry[2] .. ")",
      argerror(1, "connection is closed"))
  end
end

for _, stale in ipairs(CLOSED) do
  for _, entry in ipairs(EXT_CONNECTION) do
    add("ext." .. entry[1] .. " given " .. stale[1],
      stale[2] .. " return try(ext." .. entry[1] .. ", " .. entry[2] .. ")", argerror(1, "connection is closed"))
  end
  add("ext.next_stmt given " .. stale[1], stale[2] .. " return try(ext.next_stmt, H)", "ok: nil")
end

for _, stale in ipairs(FINALIZED) do
  for _, entry in ipairs(STATEMENT) do
    add(entry[1] .. "(" .. entry[2] .. ") given " .. stale[1],
      stale[2] .. "\nreturn try(sql." .. entry[1] .. ", " .. entry[2] .. ")", entry[3])
  end
  for _, entry in ipairs(EXT_STATEMENT) do
    add("ext." .. entry[1] .. "(" .. entry[2] .. ") given " .. stale[1],
      stale[2] .. "\nreturn try(ext." .. entry[1] .. ", " .. entry[2] .. ")", entry[3])
  end
end

-- A finalized statement is no longer listed, and has none after it.
add("next_stmt after a finalize", [[
  local db = open()
  local a, b = prep(db, "SELECT 1"), prep(db, "SELECT 2")
  local first, second = ext.next_stmt(db), ext.next_stmt(db, b)
  sql.finalize(b)
  return show(first == b, second == a, ext.next_stmt(db) == a, ext.next_stmt(db, b), ext.next_stmt(db, a))]],
  "true, true, true, nil, nil")

-- A refused close changes nothing: the connection and its statement go on.
add("a close refused while a statement lives", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, "alive") end)
  local stmt = prep(db, "SELECT f()")
  local refused = sql.close(db)
  collectgarbage() collectgarbage()
  return show(refused, sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt), sql.close(db), sql.close(db))]],
  '5, 100, "alive", 0, 0, 0')

harness.describe("closed connections and finalized statements", cases)

-- A function added to the API must be added to the lists above.
describe("the stale-handle lists", function()
  it("cover every function of the API that takes a handle", function()
    local api = require "api"
    assert.same({ "close" }, api.missing(CONNECTION, "db"))
    assert.same({}, api.missing(STATEMENT, "stmt"))
    local ext_api = require "ext_api"
    assert.same({ "next_stmt" }, ext_api.missing(EXT_CONNECTION, "db"))
    assert.same({ "next_stmt" }, ext_api.missing(EXT_STATEMENT, "stmt"))
  end)
end)
