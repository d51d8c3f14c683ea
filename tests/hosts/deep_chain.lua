-- A chain of connections, each of whose collation-needed callbacks prepares
-- an expression as deep as SQLite allows on the next one, which asks for a
-- collation again. Every level holds SQLite's deepest recursion; without a
-- check of the C stack left, the chain overflowed the stack. The module
-- refuses the level that would not fit, with its nesting error.
local stack_kib = ... or 8192
local sql = require "rooksqlite3"

local DEEP = "SELECT (1 = 'a' COLLATE unknown)" .. (" + 1"):rep(990)
local chain, reached, stopped = {}, 0, nil
for i = 1, 60 do
  local rc, db = sql.open(":memory:")
  assert(rc == 0)
  chain[i] = db
end
for i = 1, 60 do
  sql.collation_needed(chain[i], function()
    local next_db = chain[i + 1]
    if not next_db then return end
    reached = math.max(reached, i)
    local ok, rc, stmt = pcall(sql.prepare, next_db, DEEP)
    if not ok then stopped = stopped or rc return end
    sql.finalize(stmt)
  end)
end
local rc, stmt = sql.prepare(chain[1], DEEP)
sql.finalize(stmt)
for i = 1, 60 do assert(sql.close(chain[i]) == 0) end
print(("stack %d KiB: %d levels, then %s"):format(stack_kib, reached, tostring(stopped)))
assert(rc == 1, "the outermost prepare fails on its missing collation")
assert(stopped == "quillet: calls into SQLite nested too deeply", tostring(stopped))
