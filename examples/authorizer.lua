-- A sandbox for untrusted SQL: authorizer, time budget, heap limit.
--
-- Runs SQL from an untrusted source in a sandbox of three parts:
-- - the authorizer, which SQLite asks about every action while it compiles
--   a statement: this one allows queries that read two tables and call a
--   few named functions, hides one column, and refuses everything else
--   (writes, schema changes, PRAGMA, ATTACH, other tables and every other
--   function, including the ones that reach into SQLite's C interface);
-- - a progress handler that gives every statement a time budget;
-- - a heap limit, set by the trusted side, that turns a runaway allocation
--   into a clean "out of memory";
-- - a cap on the length of the text, which bounds how deep SQLite recurses
--   to compile it (its own depth limit does not hold once it pastes common
--   table expressions into each other).
local sql, codes, _, actions = (package.searchers or package.loaders)[3]("rooksqlite3")()

-- SQLite's action code for a function call. The action-code table names the
-- codes up to 25; later ones reach the authorizer as plain numbers.
local FUNCTION, RECURSIVE = 31, 33

local rc, db = sql.open(":memory:")
assert(rc == codes.OK)
assert(sql.exec(db, [[
  CREATE TABLE users (name TEXT, password TEXT);
  CREATE TABLE notes (author TEXT, body TEXT);
  INSERT INTO users VALUES ('ana', 'swordfish'), ('ben', 'hunter2');
  INSERT INTO notes VALUES ('ana', 'buy milk'), ('ben', 'call ana');
]]) == codes.OK)

local readable = { users = true, notes = true }
local hidden = { ["users.password"] = true }
-- Functions are allowed by name only: SQLite and its extensions define
-- functions that no untrusted text should reach (load_extension,
-- fts3_tokenizer, writefile and the like in other builds).
local callable = { count = true, upper = true, length = true, randomblob = true }

-- The authorizer's answer: OK allows the action, DENY makes the statement
-- fail to compile, IGNORE compiles it with the column read as NULL.
local function authorize(action, text1, text2, database)
  if action == actions.SELECT then return codes.OK end
  if action == actions.READ then -- text1 is the table, text2 the column
    -- A common table expression has no database; its rows come from
    -- queries that were authorized themselves.
    if database == nil then return codes.OK end
    if database ~= "main" or not readable[text1] then return codes.DENY end
    return hidden[text1 .. "." .. text2] and codes.IGNORE or codes.OK
  end
  if action == FUNCTION and callable[text2] then return codes.OK end
  if action == RECURSIVE then return codes.OK end -- bounded by the time budget
  return codes.DENY
end

-- The time budget: SQLite calls the progress handler every 1000 virtual
-- machine instructions, and a true answer interrupts the statement (9).
local BUDGET = 0.25 -- seconds of CPU time per statement
local deadline
local function over_budget() return os.clock() > deadline end

-- The heap limit: SQLite's allocations for the whole process stop at 64 MB.
-- Only the trusted side may set it (the authorizer refuses PRAGMA), and the
-- pragma can only lower it.
assert(sql.exec(db, "PRAGMA hard_heap_limit = 67108864") == codes.OK)

-- The length cap: 3,000 bytes of SQL compile within the C stack the module
-- keeps for every call into SQLite, on any thread.
local MAX_TEXT = 3000

-- Compiles one statement of untrusted text under the authorizer and prints
-- its rows or why it was refused.
local function run_untrusted(text)
  print("> " .. (#text > 100 and text:sub(1, 60) .. "... (" .. #text .. " bytes)" or text))
  if #text > MAX_TEXT then
    print(("  refused: longer than %d bytes"):format(MAX_TEXT))
    return
  end
  local code, stmt, rest = sql.prepare(db, text)
  if code ~= codes.OK then
    print(("  refused (code %d): %s"):format(code, sql.errmsg(db)))
  elseif rest and rest:match("%S") then
    print("  refused: one statement at a time")
  else
    deadline = os.clock() + BUDGET
    code = sql.step(stmt)
    while code == codes.ROW do
      local cells = {}
      for i = 0, sql.column_count(stmt) - 1 do
        cells[#cells + 1] = tostring(sql.column(stmt, i) or "NULL")
      end
      print("  " .. table.concat(cells, " | "))
      code = sql.step(stmt)
    end
    if code ~= codes.DONE then
      code = sql.reset(stmt) -- the real code and message come with reset
      print(("  stopped (code %d): %s"):format(code, sql.errmsg(db)))
    end
  end
  sql.finalize(stmt)
end

-- 40 common table expressions, each adding 900 terms to the one before:
-- 70 KB of SQL that SQLite would compile into an expression 35,000 levels
-- deep, overflowing the stack.
local chain = { "WITH c1(x) AS (SELECT 1)" }
for i = 2, 40 do chain[i] = ("c%d(x) AS (SELECT x%s FROM c%d)"):format(i, ("+1"):rep(900), i - 1) end

assert(sql.set_authorizer(db, authorize) == codes.OK)
assert(sql.progress_handler(db, 1000, over_budget) == codes.OK)
for _, text in ipairs {
  "SELECT author, body FROM notes",
  "SELECT name, password FROM users",
  "SELECT upper(name), length(body) FROM users JOIN notes ON author = name",
  "SELECT count(*) FROM notes",
  "DELETE FROM notes",
  "UPDATE users SET password = 'x'",
  "DROP TABLE users",
  "SELECT sql FROM sqlite_master",
  "PRAGMA writable_schema = 1",
  "ATTACH DATABASE 'stolen.db' AS stolen",
  "SELECT load_extension('evil')",
  "SELECT fts3_tokenizer('simple')",
  "SELECT 1; DELETE FROM notes",
  "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c",
  "SELECT length(randomblob(400000000))",
  table.concat(chain, ", ") .. " SELECT x FROM c40",
} do
  run_untrusted(text)
end
assert(sql.set_authorizer(db, nil) == codes.OK)
sql.progress_handler(db, 0, nil)

-- Trusted code, without the authorizer, sees that nothing changed.
local _, stmt = sql.prepare(db, "SELECT count(*), group_concat(password) FROM users, notes WHERE author = name")
sql.step(stmt)
print(("without the authorizer: %d notes, passwords %s"):format(sql.column(stmt, 0), sql.column(stmt, 1)))
sql.finalize(stmt)
assert(sql.close(db) == codes.OK)
