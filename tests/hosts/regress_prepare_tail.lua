-- Regression: prepare compiled the statement and then made the tail string;
-- when that allocation failed, the memory error unwound past the compiled
-- statement, which no Lua value held any more, so the connection could
-- never be closed.
local H = ...

H.run_parts({{"tails", function(sql)
  local db = H.new_connection()
  H.run(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2); ")
  H.check(H.rows(db, "SELECT sum(x) FROM t") == "3", "every statement ran")
end}})
