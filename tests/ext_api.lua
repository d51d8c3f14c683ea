-- The companion module's function table as the tests know it: the twin of
-- tests/api.lua for rooksqlite3.ext, with the same lookups. The ext module
-- test holds it against the real table both ways; the misuse suite, the
-- manual check and the fuzzer take their lists of ext functions from here.
-- A new function of the companion is one line in its area.
--
-- Argument kinds, beside those of tests/api.lua: schema (an optional
-- name without a zero byte: a schema, a VFS, an entry point); flag (nil,
-- a boolean or a number: a setting or a reset flag); backup, blob (the
-- companion's own handles).
local AREAS = {
  { "connections",
    { "open_v2", "file", "int", "schema" }, { "db_filename", "db", "schema" }, { "db_readonly", "db", "schema" },
    { "get_autocommit", "db" }, { "txn_state", "db", "schema" }, { "changes64", "db" },
    { "total_changes64", "db" }, { "db_status", "db", "int", "flag" }, { "db_cacheflush", "db" },
    { "db_release_memory", "db" }, { "next_stmt", "db", "stmt" } },
  { "errors",
    { "extended_errcode", "db" }, { "extended_result_codes", "db", "flag" }, { "errstr", "int" },
    { "error_offset", "db" } },
  { "limits and settings",
    { "limit", "db", "int", "int" }, { "db_config", "db", "int", "flag" }, { "load_extension", "db", "file", "schema" } },
  { "statement facts",
    { "sql", "stmt" }, { "expanded_sql", "stmt" }, { "stmt_readonly", "stmt" }, { "stmt_busy", "stmt" },
    { "stmt_isexplain", "stmt" }, { "stmt_status", "stmt", "int", "flag" }, { "column_database_name", "stmt", "int" },
    { "column_table_name", "stmt", "int" }, { "column_origin_name", "stmt", "int" } },
  { "hooks",
    { "update_hook", "db", "fn" }, { "rollback_hook", "db", "fn" }, { "wal_hook", "db", "fn" } },
  { "online backup",
    { "backup_init", "db", "schema", "db", "schema" }, { "backup_step", "backup", "int" },
    { "backup_remaining", "backup" }, { "backup_pagecount", "backup" }, { "backup_finish", "backup" } },
  { "blob I/O",
    { "blob_open", "db", "schema", "name", "name", "int", "flag" }, { "blob_read", "blob", "int", "int" },
    { "blob_write", "blob", "text", "int" }, { "blob_bytes", "blob" }, { "blob_reopen", "blob", "int" },
    { "blob_close", "blob" } },
  { "serialization",
    { "serialize", "db", "schema" }, { "deserialize", "db", "schema", "text", "flag" } },
  { "SQL functions, window functions and values mode",
    { "create_function_v2", "db", "name", "int", "int", "fn", "fn", "fn" },
    { "create_window_function", "db", "name", "int", "int", "fn", "fn", "fn", "fn" },
    { "create_function_values", "db", "name", "int", "int", "fn", "fn", "fn" },
    { "create_window_function_values", "db", "name", "int", "int", "fn", "fn", "fn", "fn" },
    { "create_collation_values", "db", "name", "fn" }, { "collation_error", "db" } },
  { "blobs as values",
    { "blob", "text" }, { "blob_metatable", "table" } },
  { "fast paths",
    { "bind_values", "stmt", "value", "value", "value" }, { "bind_table", "stmt", "table" },
    { "run_values", "stmt", "value", "value", "value" }, { "run_table", "stmt", "table" },
    { "step_drow", "stmt" }, { "step_irow", "stmt", "table" }, { "step_arow", "stmt", "table" } },
}

-- The constant tables of the function table.
local CONSTANT_TABLES = { "open_flags", "codes", "code_names", "limits", "dbconfig", "dbstatus", "stmtstatus",
  "txn_states", "actions", "function_flags" }

local M = require("api").new(AREAS)
M.constant_tables = CONSTANT_TABLES
return M
