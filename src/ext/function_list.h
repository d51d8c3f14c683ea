// The companion's functions, one line each, grouped by area in the order of
// the manual's part on rooksqlite3.ext. ROOK_EXT(name) stands for the Lua
// function `name`, the C function l_<name>. Included twice by
// ext/entry.cpp: once for the declarations, once for the table. A new
// function is one line here, its definition in its area's source, a line
// in tests/ext_api.lua and an entry in the manual.

// Connections: ext/connection.cpp
ROOK_EXT(open_v2)
ROOK_EXT(db_filename)
ROOK_EXT(db_readonly)
ROOK_EXT(get_autocommit)
ROOK_EXT(txn_state)
ROOK_EXT(changes64)
ROOK_EXT(total_changes64)
ROOK_EXT(db_status)
ROOK_EXT(db_cacheflush)
ROOK_EXT(db_release_memory)
ROOK_EXT(next_stmt)

// Errors: ext/connection.cpp
ROOK_EXT(extended_errcode)
ROOK_EXT(extended_result_codes)
ROOK_EXT(errstr)
ROOK_EXT(error_offset)

// Limits and settings: ext/connection.cpp
ROOK_EXT(limit)
ROOK_EXT(db_config)
ROOK_EXT(load_extension)

// Statement facts: ext/statement.cpp
ROOK_EXT(sql)
ROOK_EXT(expanded_sql)
ROOK_EXT(stmt_readonly)
ROOK_EXT(stmt_busy)
ROOK_EXT(stmt_isexplain)
ROOK_EXT(stmt_status)
ROOK_EXT(column_database_name)
ROOK_EXT(column_table_name)
ROOK_EXT(column_origin_name)

// Hooks: ext/hooks.cpp
ROOK_EXT(update_hook)
ROOK_EXT(rollback_hook)
ROOK_EXT(wal_hook)

// Online backup: ext/backup.cpp
ROOK_EXT(backup_init)
ROOK_EXT(backup_step)
ROOK_EXT(backup_remaining)
ROOK_EXT(backup_pagecount)
ROOK_EXT(backup_finish)

// Incremental blob I/O: ext/blob.cpp
ROOK_EXT(blob_open)
ROOK_EXT(blob_read)
ROOK_EXT(blob_write)
ROOK_EXT(blob_bytes)
ROOK_EXT(blob_reopen)
ROOK_EXT(blob_close)

// Serialization: ext/serialize.cpp
ROOK_EXT(serialize)
ROOK_EXT(deserialize)
// SQL functions, window functions and values mode: ext/functions.cpp
ROOK_EXT(create_function_v2)
ROOK_EXT(create_window_function)
ROOK_EXT(create_function_values)
ROOK_EXT(create_window_function_values)
ROOK_EXT(create_collation_values)
ROOK_EXT(collation_error)

// Blobs as Lua values: ext/values.cpp
ROOK_EXT(blob)
ROOK_EXT(blob_metatable)

// Fast paths: ext/rows.cpp
ROOK_EXT(bind_values)
ROOK_EXT(bind_table)
ROOK_EXT(run_values)
ROOK_EXT(run_table)
ROOK_EXT(step_drow)
ROOK_EXT(step_irow)
ROOK_EXT(step_arow)
