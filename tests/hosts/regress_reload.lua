-- Regression: a module entry that ran out of memory after registering its
-- per-state record but before registering the trampoline left a state in
-- which a second load found the record and never made the trampoline, so
-- no Lua callback ran again (SQL functions failed, hooks were skipped).
-- The harness loads the module a second time after a failed first load;
-- both parts must then pass.
local H = ...

local function callbacks_run(sql)
  local db = H.new_connection()
  H.check(sql.create_function(db, "twice", 1, function(ctx, argc, args)
    sql.result_int(ctx, 2 * sql.value_int(args, 0))
  end) == 0, "create_function")
  H.check(H.rows(db, "SELECT twice(21)") == "42", "the SQL function ran")
  local traced = 0
  sql.trace(db, function() traced = traced + 1 end)
  H.run(db, "SELECT 1")
  H.check(traced == 1, "the trace hook ran")
end

H.run_parts({{"first", callbacks_run}, {"second", callbacks_run}})
