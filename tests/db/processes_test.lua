-- Several processes writing one database file through rooksqlite3.db, in
-- WAL mode and with the rollback journal: nested transactions with an error
-- inside, loops left early and closed, busy waiting. Every transaction a
-- writer saw succeed is in the file, and no other.
local f = require "db.fixture"

-- A writer: `rounds` transactions, each reading first through a loop it
-- leaves early, then writing its rows in nested levels, one of which
-- raises and is rolled back. It prints "ok <writer> <round>" for every
-- transaction that returned true.
local WRITER = [[
local name, writer, rounds = %q, %d, %d
local conn = assert(db.open(name))
assert(conn:busy_timeout(20000))
for round = 1, rounds do
  local it, loop = conn:urows("SELECT round FROM done WHERE writer = ? ORDER BY round", writer)
  for _ in it do break end
  loop:close()
  local ok, msg = conn:transaction("immediate", function()
    assert(conn:run("INSERT INTO done VALUES (?, ?, 'outer')", writer, round))
    assert(not pcall(conn.transaction, conn, function()
      assert(conn:run("INSERT INTO done VALUES (?, ?, 'undone')", writer, round))
      error("undo")
    end))
    assert(conn:transaction(function()
      assert(conn:run("INSERT INTO done VALUES (?, ?, 'inner')", writer, round))
    end))
  end)
  if not ok then
    print("fail " .. writer .. " " .. round .. ": " .. msg)
    os.exit(1)
  end
  print("ok " .. writer .. " " .. round)
end
assert(conn:close())
]]

describe("rooksqlite3.db in several processes", function()
  for _, mode in ipairs { "wal", "delete" } do
    it("commits every transaction it acknowledges, journal mode " .. mode, function()
      local name = f.h.tmpname("processes-" .. mode)
      local conn = f.open(name)
      assert(conn:exec("PRAGMA journal_mode = " .. mode .. "; CREATE TABLE done(writer, round, part)"))
      -- Fewer rounds where every child runs under valgrind or the
      -- collector at its most aggressive.
      local slow = f.h.stress or os.getenv("ROOK_SANITIZE") == "valgrind"
      local writers, rounds = 4, slow and 5 or 25
      local sources = {}
      for w = 1, writers do sources[w] = WRITER:format(name, w, rounds) end
      local acknowledged = 0
      for w, result in ipairs(f.children(sources)) do
        assert.is_true(result.ok, result.out)
        for _ in result.out:gmatch("ok " .. w .. " %d+") do acknowledged = acknowledged + 1 end
      end
      assert.equal(writers * rounds, acknowledged)
      assert.equal(acknowledged, conn:first_value("SELECT count(*) FROM done WHERE part = 'outer'"))
      assert.equal(acknowledged, conn:first_value("SELECT count(*) FROM done WHERE part = 'inner'"))
      assert.equal(0, conn:first_value("SELECT count(*) FROM done WHERE part = 'undone'"))
      assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
      assert(conn:close())
    end)
  end
end)
