-- The workload of the allocation-failure hosts: every function family and
-- every kind of callback, against one database file, in parts that each open
-- and close their own connections and check their results exactly.
local H = ...
local check, open, close, prepare, finalize = H.check, H.open, H.close, H.prepare, H.finalize
local run, rows, new_connection = H.run, H.rows, H.new_connection

local OK, ERROR, ABORT, BUSY, INTERRUPT, AUTH, ROW, DONE = 0, 1, 4, 5, 9, 23, 100, 101
local INTEGER, FLOAT, TEXT, BLOB, NULL = 1, 2, 3, 4, 5
local DELETE, DENY = 9, 1

-- Parts ------------------------------------------------------------------

local parts = {}

-- Connection functions, statement lifecycle, binding, columns and rows.
parts[#parts + 1] = {"statements", function(sql)
  local db = new_connection()
  run(db, "CREATE TABLE s(i INTEGER, r REAL, t TEXT, b BLOB, n);\n CREATE INDEX s_t ON s(t); ")
  run(db, "BEGIN")
  local rc, ins = prepare(db, "INSERT INTO s VALUES(:i, @r, $t, ?4, ?5)")
  check(rc == OK and sql.bind_parameter_count(ins) == 5, "parameters")
  check(sql.bind_parameter_name(ins, 1) == ":i" and sql.bind_parameter_name_x(ins, 2) == "r", "names")
  for k = 1, 3 do
    check(sql.bind_int(ins, 1, k) == OK and sql.bind_double(ins, 2, k + 0.5) == OK, "bind numbers")
    check(sql.bind_text(ins, 3, "text" .. k) == OK and sql.bind_blob(ins, 4, "b\0" .. k) == OK, "bind bytes")
    check(sql.bind_null(ins, 5) == OK, "bind null")
    check(sql.step(ins) == DONE and sql.reset(ins) == OK, "insert")
  end
  check(sql.bind_number(ins, 1, 4) == OK and sql.bind(ins, 2, 4.5) == OK and sql.bind(ins, 3, "text4") == OK, "bind")
  check(sql.bind(ins, 4, true) == OK and sql.bind(ins, 5, nil) == OK, "bind")
  check(sql.step(ins) == DONE, "insert")
  check(finalize(ins) == OK, "finalize")
  run(db, "COMMIT")
  check(sql.changes(db) == 1 and sql.total_changes(db) == 4 and sql.last_insert_rowid(db) == 4, "counters")

  local rc, q = prepare(db, "SELECT i, r, t, b, n FROM s ORDER BY i")
  check(rc == OK and sql.column_count(q) == 5, "columns")
  check(sql.column_name(q, 2) == "t" and sql.column_decltype(q, 1) == "REAL", "column facts")
  local n, refill = 0, {}
  while sql.step(q) == ROW do
    n = n + 1
    check(sql.data_count(q) == 5 and sql.column_type(q, 0) == INTEGER, "row shape")
    check(sql.column_int(q, 0) == n and sql.column_number(q, 0) == n, "integer")
    check(sql.column_double(q, 1) == n + 0.5 and sql.column_type(q, 1) == FLOAT, "real")
    check(sql.column_text(q, 2) == "text" .. n, "text")
    check(sql.column_blob(q, 3) == (n < 4 and "b\0" .. n or "1"), "blob")
    check(sql.column(q, 4) == nil and sql.column_type(q, 4) == NULL, "null")
    local i, r, t = sql.drow(q)
    check(i == n and r == n + 0.5 and t == "text" .. n, "drow")
    check(sql.irow(q)[3] == "text" .. n and sql.irow(q, refill) == refill and refill[1] == n, "irow")
    check(sql.arow(q).t == "text" .. n, "arow")
  end
  check(n == 4 and sql.reset(q) == OK and sql.step(q) == ROW, "rewind")
  check(finalize(q) == OK, "finalize")

  check(prepare(db, "SELEC nonsense") == ERROR, "syntax error")
  check(sql.errcode(db) == ERROR and sql.errmsg(db):find("syntax"), "errmsg")
  check(sql.complete("SELECT 1;") and not sql.complete("SELECT 1"), "complete")
  check(type(sql.libversion()) == "string", "libversion")
  sql.interrupt(db)
  check(rows(db, "SELECT count(*) FROM s") == "4", "after interrupt")
  check(close(db) == OK, "close")
end}

-- Scalar functions and aggregates with every result and value function,
-- an SQL error set by a function, and a function that runs a nested query
-- on its own connection.
parts[#parts + 1] = {"functions", function(sql)
  local db = new_connection()
  run(db, "CREATE TABLE f(x); INSERT INTO f VALUES(1); INSERT INTO f VALUES(2.5);" ..
          " INSERT INTO f VALUES('ab'); INSERT INTO f VALUES(x'00ff'); INSERT INTO f VALUES(NULL)")
  check(sql.create_function(db, "typed", 1, function(ctx, argc, args)
    local t = sql.value_type(args, 0)
    if t == INTEGER then sql.result_int(ctx, sql.value_int(args, 0) * 10)
    elseif t == FLOAT then sql.result_double(ctx, sql.value_double(args, 0) * 10)
    elseif t == TEXT then sql.result_text(ctx, sql.value_text(args, 0) .. "!")
    elseif t == BLOB then sql.result_blob(ctx, #sql.value_blob(args, 0) .. "")
    else sql.result_null(ctx) end
  end) == OK, "create typed")
  check(sql.create_function(db, "same", 1, function(ctx, argc, args)
    sql.result_value(ctx, args, 0)
  end) == OK, "create same")
  check(sql.create_function(db, "plain", 1, function(ctx, argc, args)
    local v = sql.value(args, 0)
    if type(v) == "number" then sql.result_number(ctx, sql.value_number(args, 0) + 1) else sql.result(ctx, v) end
  end) == OK, "create plain")
  check(sql.create_function(db, "refuse", 0, function(ctx) sql.result_error(ctx, "refused") end) == OK, "create refuse")
  check(sql.create_function(db, "nested", 0, function(ctx)
    local _, stmt = prepare(db, "SELECT count(*) FROM f")
    sql.step(stmt)
    sql.result_int(ctx, sql.column_int(stmt, 0))
    finalize(stmt)
  end) == OK, "create nested")
  local sums = {}
  check(sql.create_function(db, "total_lua", 1, nil,
    function(ctx, argc, args)
      local key = sql.aggregate_context(ctx)
      sums[key] = (sums[key] or 0) + sql.value_number(args, 0)
    end,
    function(ctx)
      sql.result_number(ctx, (sums[sql.aggregate_context(ctx)] or 0) * 100 + sql.aggregate_count(ctx))
    end) == OK, "create aggregate")

  -- result_double's REAL reads as a float, which from Lua 5.3 on shows as one.
  check((rows(db, "SELECT typed(x), same(x), plain(x) FROM f ORDER BY rowid")) ==
        "10,1,2;" .. (math.type and "25.0" or "25") .. ",2.5,3.5;ab!,ab,ab;2,\0\255,\0\255;nil,nil,nil",
        "scalar results")
  check((rows(db, "SELECT total_lua(x) FROM f WHERE typeof(x) IN ('integer', 'real')")) ==
        (math.type and "352.0" or "352"), "aggregate")
  check((rows(db, "SELECT nested()")) == "5", "nested query")
  local rc, stmt = prepare(db, "SELECT refuse()")
  check(rc == OK and sql.step(stmt) == ERROR and finalize(stmt) == ERROR, "result_error")
  check(sql.errmsg(db) == "refused", "error text")
  -- A failing row stops an aggregate midway; SQLite still runs its final
  -- call while it discards the statement.
  rc, stmt = prepare(db, "SELECT total_lua(CASE WHEN x = 2.5 THEN refuse() ELSE x END) FROM f")
  check(rc == OK and sql.step(stmt) == ERROR and finalize(stmt) == ERROR, "stopped aggregate")
  check(sql.create_function(db, "refuse", 0, nil) == OK, "remove function")
end}

-- Lua collations, one of them installed by the collation-needed callback.
parts[#parts + 1] = {"collations", function(sql)
  local db = new_connection()
  run(db, "CREATE TABLE c(w TEXT); INSERT INTO c VALUES('b'); INSERT INTO c VALUES('A');" ..
          " INSERT INTO c VALUES('D'); INSERT INTO c VALUES('c')")
  check(sql.create_collation(db, "folded", function(a, b)
    a, b = a:lower(), b:lower()
    return a < b and -1 or (a > b and 1 or 0)
  end) == OK, "create collation")
  local asked = 0
  check(sql.collation_needed(db, function(name)
    asked = asked + 1
    if name == "backwards" then
      sql.create_collation(db, "backwards", function(a, b) return a < b and 1 or (a > b and -1 or 0) end)
    end
  end) == OK, "collation_needed")
  check((rows(db, "SELECT w FROM c ORDER BY w COLLATE folded")) == "A;b;c;D", "folded order")
  check((rows(db, "SELECT w FROM c ORDER BY w COLLATE backwards")) == "c;b;D;A", "backwards order")
  check(asked == 1, "asked once")
  check(sql.create_collation(db, "folded", nil) == OK, "remove collation")
  check(prepare(db, "SELECT w FROM c ORDER BY w COLLATE folded") == ERROR, "removed collation")
end}

-- exec with and without a row callback, and a callback that stops it.
parts[#parts + 1] = {"exec", function(sql)
  local db = new_connection()
  local seen = {}
  check(sql.exec(db, "CREATE TABLE e(k, v); INSERT INTO e VALUES(1, 'one'); INSERT INTO e VALUES(2, NULL);" ..
                     " SELECT k, v FROM e ORDER BY k", function(values, names)
    seen[#seen + 1] = values[1] .. "," .. tostring(values[2]) .. "," .. names[1] .. "," .. names[2]
    return 0
  end) == OK, "exec")
  check(table.concat(seen, ";") == "1,one,k,v;2,nil,k,v", "exec rows")
  local calls = 0
  check(sql.exec(db, "SELECT k FROM e; UPDATE e SET v = 'never'", function()
    calls = calls + 1
    return true
  end) == ABORT and calls == 1, "stopped exec")
  check(sql.exec(db, "UPDATE e SET v = 'x' WHERE v IS NULL") == OK, "exec without callback")
  check((rows(db, "SELECT v FROM e ORDER BY k")) == "one;x", "exec effects")
end}

-- trace, commit hook, progress handler, authorizer and busy handler.
parts[#parts + 1] = {"hooks", function(sql)
  local db = new_connection()
  run(db, "CREATE TABLE h(x)")
  local traced, commits, progress, authorized = 0, 0, 0, 0
  check(sql.trace(db, function(text) traced = traced + 1 end) == OK, "trace")
  check(sql.commit_hook(db, function() commits = commits + 1 return 0 end) == OK, "commit hook")
  check(sql.progress_handler(db, 5, function() progress = progress + 1 return 0 end) == OK, "progress")
  check(sql.set_authorizer(db, function(action, a, b, dbname, trigger)
    authorized = authorized + 1
    return action == DELETE and DENY or OK
  end) == OK, "authorizer")
  run(db, "BEGIN; INSERT INTO h VALUES(1); INSERT INTO h VALUES(2); COMMIT")
  check(traced == 4 and commits == 1 and progress > 0 and authorized > 0, "hooks ran")
  check(prepare(db, "DELETE FROM h") == AUTH, "denied")

  -- commit_hook and progress_handler answer the connection's error code.
  sql.commit_hook(db, function() return 1 end)
  local rc, stmt = prepare(db, "INSERT INTO h VALUES(3)")
  check(rc == OK and sql.step(stmt) ~= DONE, "vetoed commit")
  finalize(stmt)
  sql.commit_hook(db, nil)

  sql.progress_handler(db, 1, function() return 1 end)
  rc, stmt = prepare(db, "SELECT count(*) FROM h")
  check(rc == OK and sql.step(stmt) ~= ROW and sql.reset(stmt) == INTERRUPT, "interrupted")
  finalize(stmt)
  sql.progress_handler(db, 0, nil)

  local other = new_connection()
  run(other, "BEGIN IMMEDIATE")
  local waits = 0
  check(sql.busy_handler(db, function(count) waits = waits + 1 return count < 2 end) == OK, "busy handler")
  rc, stmt = prepare(db, "INSERT INTO h VALUES(4)")
  check(rc == OK and sql.step(stmt) == BUSY and waits == 3, "busy")
  finalize(stmt)
  run(other, "ROLLBACK")
  check(sql.busy_timeout(db, 1000) == OK, "busy timeout")
  run(db, "INSERT INTO h VALUES(4)")
  check(sql.trace(db, nil) == OK and sql.set_authorizer(db, nil) == OK, "hooks removed")
  check((rows(db, "SELECT x FROM h ORDER BY x")) == "1;2;4", "hook effects")
end}

-- The companion: open_v2, facts, codes, limits, settings, extension
-- loading, statement facts and its hooks.
parts[#parts + 1] = {"companion", function(sql, ext)
  local F, C = ext.open_flags, ext.dbconfig
  local db = open(F.OPEN_READWRITE + F.OPEN_CREATE + F.OPEN_EXRESCODE)
  run(db, "PRAGMA synchronous=OFF")
  check(ext.db_filename(db):find("%.db$") and ext.db_readonly(db) == 0 and ext.get_autocommit(db), "facts")
  local updates, rollbacks = {}, 0
  check(ext.update_hook(db, function(op, database, tbl, rowid)
    updates[#updates + 1] = op .. database .. tbl .. rowid
  end) == OK, "update hook")
  check(ext.rollback_hook(db, function() rollbacks = rollbacks + 1 end) == OK, "rollback hook")
  run(db, "CREATE TABLE x(k UNIQUE, v); INSERT INTO x VALUES (1, 'one')")
  check(sql.exec(db, "INSERT INTO x VALUES (1, 'again')") == ext.codes.CONSTRAINT_UNIQUE, "extended code")
  check(ext.extended_errcode(db) == ext.codes.CONSTRAINT_UNIQUE and ext.errstr(19) == "constraint failed", "codes")
  check(#updates == 1 and updates[1] == "18mainx1" and rollbacks == 1, "hooks ran")
  check(ext.changes64(db) == 0 and ext.total_changes64(db) == 1, "changes")
  local rc, stmt = prepare(db, "SELECT k AS key, v FROM x WHERE k = ?")
  check(rc == OK and sql.bind(stmt, 1, 1) == OK, "prepare")
  check(ext.expanded_sql(stmt) == "SELECT k AS key, v FROM x WHERE k = 1" and ext.stmt_readonly(stmt), "texts")
  check(ext.column_origin_name(stmt, 0) == "k" and ext.column_table_name(stmt, 1) == "x", "origins")
  check(sql.step(stmt) == ROW and ext.stmt_busy(stmt) and ext.next_stmt(db) == stmt, "running statement")
  check(ext.stmt_status(stmt, ext.stmtstatus.STMTSTATUS_VM_STEP) > 0, "stmt status")
  finalize(stmt)
  check(ext.limit(db, ext.limits.LIMIT_LENGTH, 4) > 4 and sql.exec(db, "SELECT 'long text'") == 18, "limit")
  ext.limit(db, ext.limits.LIMIT_LENGTH, 1000000)
  check(select(2, ext.db_config(db, C.DBCONFIG_DEFENSIVE, true)) == 1, "db_config")
  check(ext.load_extension(db, "no-such-extension") == ERROR, "load refused")
  ext.db_config(db, C.DBCONFIG_ENABLE_LOAD_EXTENSION, true)
  local loaded, message = ext.load_extension(db, "no-such-extension")
  check(loaded == ERROR and message:find("no%-such%-extension"), "load failed")
  check(ext.db_status(db, ext.dbstatus.DBSTATUS_CACHE_USED) == OK and ext.db_cacheflush(db) == OK, "status")
  run(db, "PRAGMA journal_mode = WAL")
  local logged = 0
  check(ext.wal_hook(db, function(database, pages) logged = pages end) == OK, "wal hook")
  run(db, "INSERT INTO x VALUES (2, 'two')")
  check(logged > 0, "wal hook ran")
  check(ext.wal_hook(db, nil) == OK and ext.update_hook(db, nil) == OK and ext.rollback_hook(db, nil) == OK, "removed")
  run(db, "PRAGMA journal_mode = DELETE")
  check(close(db) == OK, "close")
end}

-- The companion's SQL functions, values mode and fast paths.
parts[#parts + 1] = {"companion functions", function(sql, ext)
  local db = open()
  local sums = {}
  check(ext.create_window_function(db, "wsum", 1, ext.function_flags.DETERMINISTIC,
    function(ctx, n, args) local k = sql.aggregate_context(ctx) sums[k] = (sums[k] or 0) + sql.value(args, 0) end,
    function(ctx) local k = sql.aggregate_context(ctx) sql.result(ctx, sums[k] or 0) sums[k] = nil end,
    function(ctx) sql.result(ctx, sums[sql.aggregate_context(ctx)] or 0) end,
    function(ctx, n, args) local k = sql.aggregate_context(ctx) sums[k] = sums[k] - sql.value(args, 0) end) == OK,
    "window function")
  check(ext.create_function_values(db, "cat", 2, nil, function(a, b) return a .. b end) == OK, "values scalar")
  check(ext.create_window_function_values(db, "vlist", 1, nil,
    function(s, x) s = s or {} s[#s + 1] = x return s end, function(s) return s and #s or 0 end,
    function(s) return s and #s or 0 end, function(s) table.remove(s, 1) return s end) == OK, "values window")
  check(ext.create_collation_values(db, "rev", function(a, b) return a < b and 1 or a > b and -1 or 0 end) == OK,
    "values collation")
  run(db, "CREATE TABLE w(x, t)")
  local rc, insert = prepare(db, "INSERT INTO w VALUES (?, ?)")
  check(rc == OK, "prepare insert")
  check(ext.run_values(insert, 1, "t1") == DONE and ext.run_values(insert, 2, ext.blob("b2")) == DONE, "run_values")
  check(ext.run_table(insert, { 3, "t3" }) == DONE, "run_table")
  finalize(insert)
  local stmt
  rc, stmt = prepare(db, "SELECT wsum(x) OVER (ORDER BY x ROWS 1 PRECEDING), vlist(x) OVER (ORDER BY x ROWS 2 PRECEDING),"
    .. " cat(t, x) FROM w ORDER BY t COLLATE rev")
  check(rc == OK, "prepare select")
  local seen = 0
  local code, a, b, c = ext.step_drow(stmt)
  while code == ROW do
    seen = seen + 1
    check(a > 0 and b > 0 and #c >= 3, "row values")
    code, a, b, c = ext.step_drow(stmt)
  end
  check(code == DONE and seen == 3, "rows")
  finalize(stmt)
  rc, stmt = prepare(db, "SELECT x AS n, t FROM w WHERE x = :x")
  check(ext.bind_table(stmt, { x = 2 }) == OK, "bind_table")
  local got, row = ext.step_arow(stmt)
  check(got == ROW and row.n == 2, "step_arow")
  finalize(stmt)
  check(close(db) == OK, "close")
end}

H.run_parts(parts)
