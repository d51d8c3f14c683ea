-- Runs SQL from an untrusted source in a sandbox. While a statement is
-- compiled, SQLite asks the authorizer about every action it would take;
-- this one allows queries that read two tables and call a few functions,
-- hides one column, and refuses everything else: writes, schema changes,
-- PRAGMA, ATTACH, other tables and other functions.
local sql, codes, _, actions = package.loaders[3]("rooksqlite3")()

-- SQLite's action code for a function call. The action-code table names the
-- codes up to 25; later ones reach the authorizer as plain numbers.
local FUNCTION = 31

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
local callable = { count = true, upper = true, length = true }

-- The authorizer's answer: OK allows the action, DENY makes the statement
-- fail to compile, IGNORE compiles it with the column read as NULL.
local function authorize(action, text1, text2)
  if action == actions.SELECT then return codes.OK end
  if action == actions.READ then -- text1 is the table, text2 the column
    if not readable[text1] then return codes.DENY end
    return hidden[text1 .. "." .. text2] and codes.IGNORE or codes.OK
  end
  if action == FUNCTION and callable[text2] then return codes.OK end
  return codes.DENY
end

-- Compiles one statement of untrusted text under the authorizer and prints
-- its rows or why it was refused.
local function run_untrusted(text)
  print("> " .. text)
  local code, stmt, rest = sql.prepare(db, text)
  if code ~= codes.OK then
    print(("  refused (code %d): %s"):format(code, sql.errmsg(db)))
  elseif rest and rest:match("%S") then
    print("  refused: one statement at a time")
  else
    while sql.step(stmt) == codes.ROW do
      local cells = {}
      for i = 0, sql.column_count(stmt) - 1 do
        cells[#cells + 1] = tostring(sql.column(stmt, i) or "NULL")
      end
      print("  " .. table.concat(cells, " | "))
    end
  end
  sql.finalize(stmt)
end

assert(sql.set_authorizer(db, authorize) == codes.OK)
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
  "SELECT 1; DELETE FROM notes",
} do
  run_untrusted(text)
end
assert(sql.set_authorizer(db, nil) == codes.OK)

-- Trusted code, without the authorizer, sees that nothing changed.
local _, stmt = sql.prepare(db, "SELECT count(*), group_concat(password) FROM users, notes WHERE author = name")
sql.step(stmt)
print(("without the authorizer: %d notes, passwords %s"):format(sql.column(stmt, 0), sql.column(stmt, 1)))
sql.finalize(stmt)
assert(sql.close(db) == codes.OK)
