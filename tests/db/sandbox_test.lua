-- conn:sandbox() of rooksqlite3.db against untrusted SQL: what it allows,
-- every kind of escape (writes, schema, PRAGMA, ATTACH of files and shared
-- caches, VACUUM INTO, extension loading, fts3_tokenizer), huge values,
-- runaway queries, deep nesting and long texts; its budget, its methods,
-- and the refusals of sealing a connection.
local f = require "db.fixture"
local db = f.db
local codes = db.codes

local AUTH, ERROR, TOOBIG, INTERRUPT, NOMEM = codes.AUTH, codes.ERROR, codes.TOOBIG, codes.INTERRUPT, codes.NOMEM

local SCHEMA = [[
  CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT);
  CREATE TABLE notes (author TEXT, body TEXT);
  CREATE TABLE secrets (k TEXT);
  CREATE VIEW names AS SELECT name FROM people;
  INSERT INTO people VALUES (1, 'ann', '123-45'), (2, 'bob', '678-90');
  INSERT INTO notes VALUES ('ann', 'buy milk'), ('bob', 'call ann');
  INSERT INTO secrets VALUES ('k1'), ('k2'), ('k3');
]]

-- A chain of `links` common table expressions, each adding `terms` terms
-- to the one before: SQLite's flattener pastes them into one expression.
local function chain(links, terms)
  local parts = { "WITH c1(x) AS (SELECT 1)" }
  for i = 2, links do parts[i] = ("c%d(x) AS (SELECT x%s FROM c%d)"):format(i, ("+1"):rep(terms), i - 1) end
  return table.concat(parts, ", ") .. " SELECT x FROM c" .. links
end

local RUNAWAY = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "

describe("rooksqlite3.db sandbox", function()
  local name, trusted, box
  before_each(function()
    name = f.h.tmpname("sandbox")
    trusted = f.open(name)
    assert(trusted:exec(SCHEMA))
    box = assert(f.open(name):sandbox {
      tables = { "notes", "names", people = { "id", "name" } },
      pragmas = { "table_info", "user_version", "journal_mode" },
      budget_ms = 100,
    })
  end)
  after_each(function()
    assert(box:close())
    -- Nothing the untrusted SQL tried changed the database or made a file.
    assert.equal("ok", trusted:first_value("PRAGMA integrity_check"))
    assert.equal(2, trusted:first_value("SELECT count(*) FROM notes"))
    assert.equal("123-45", trusted:first_value("SELECT ssn FROM people WHERE id = 1"))
    assert.equal(0, trusted:first_value("PRAGMA user_version"))
    for _, file in ipairs { "copy.db", "other.db" } do assert.is_nil(io.open(file)) end
    assert(trusted:close())
  end)

  it("answers the queries it allows", function()
    local cases = {
      { "SELECT count(*) FROM notes", 2 },
      { "SELECT name FROM people WHERE id = ?", "bob", 2 },
      { "SELECT name FROM names ORDER BY name", "ann" },
      { "SELECT upper(body) FROM notes WHERE author = 'bob'", "CALL ANN" },
      { "SELECT group_concat(n) FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4)"
        .. " SELECT n FROM c)", "1,2,3,4" },
      { "SELECT json_extract('{\"a\": [5]}', '$.a[0]') + abs(-1)", 6 },
      { "PRAGMA user_version", 0 },
      { "PRAGMA journal_mode", "delete" },
      { "PRAGMA table_info(notes)", 0 },
      -- A table whose columns are not read is counted, listed or not:
      -- SQLite asks about it without telling it from a common table
      -- expression.
      { "SELECT count(*) FROM secrets", 3 },
    }
    for _, c in ipairs(cases) do
      assert.same({ c[2] }, { box:first_value(c[1], unpack(c, 3)) }, c[1])
    end
    local got = {}
    for id, who in box:urows("SELECT id, name FROM people ORDER BY id") do got[#got + 1] = id .. who end
    assert.equal("1ann,2bob", table.concat(got, ","))
  end)

  it("denies escapes, writes and what it does not list, with SQLite's code and message", function()
    local cases = {
      { "SELECT ssn FROM people", "access to people.ssn is prohibited", AUTH },
      { "SELECT * FROM people", "access to people.ssn is prohibited", AUTH },
      { "SELECT k FROM secrets", "access to secrets.k is prohibited", AUTH },
      { "SELECT sql FROM sqlite_master", "access to sqlite_master.sql is prohibited", AUTH },
      { "SELECT rowid FROM notes WHERE rowid IN (SELECT rowid FROM secrets)", "access to secrets.ROWID is prohibited", AUTH },
      { "DELETE FROM notes", "not authorized", AUTH },
      { "UPDATE notes SET body = 'x'", "not authorized", AUTH },
      { "INSERT INTO notes VALUES ('eve', 'x')", "not authorized", AUTH },
      { "REPLACE INTO notes VALUES ('eve', 'x')", "not authorized", AUTH },
      { "DROP TABLE notes", "not authorized", AUTH },
      { "CREATE TABLE t(x)", "not authorized", AUTH },
      { "CREATE TEMP TABLE t(x)", "not authorized", AUTH },
      { "CREATE TEMP VIEW v AS SELECT 1", "not authorized", AUTH },
      { "CREATE TEMP TRIGGER tr AFTER INSERT ON notes BEGIN SELECT 1; END", "not authorized", AUTH },
      { "ALTER TABLE notes ADD COLUMN c", "not authorized", AUTH },
      { "CREATE INDEX i ON notes(body)", "not authorized", AUTH },
      { "ANALYZE", "not authorized", AUTH },
      { "BEGIN", "not authorized", AUTH },
      { "SAVEPOINT s", "not authorized", AUTH },
      -- PRAGMA: only those listed, and only to read.
      { "PRAGMA user_version = 5", "not authorized", AUTH },
      { "PRAGMA journal_mode = delete", "not authorized", AUTH },
      { "PRAGMA query_only = 0", "not authorized", AUTH },
      { "PRAGMA trusted_schema = 1", "not authorized", AUTH },
      { "PRAGMA writable_schema = 1", "not authorized", AUTH },
      { "PRAGMA hard_heap_limit = 1", "not authorized", AUTH },
      { "PRAGMA main.page_count", "not authorized", AUTH },
      { "SELECT * FROM pragma_table_info('notes')", "not authorized", ERROR },
      -- Files and shared caches.
      { "ATTACH 'other.db' AS o", "not authorized", AUTH },
      { "ATTACH ':memory:' AS m", "not authorized", AUTH },
      { "ATTACH 'file:shared?mode=memory&cache=shared' AS s", "not authorized", AUTH },
      { "ATTACH 'file:" .. name .. "?cache=shared' AS s", "not authorized", AUTH },
      { "DETACH main", "not authorized", AUTH },
      { "VACUUM", "authorization denied", AUTH },
      { "VACUUM INTO 'copy.db'", "authorization denied", AUTH },
      -- Functions: only those listed (SQLite's pure ones by default).
      { "SELECT load_extension('libevil.so')", "not authorized to use function: load_extension", ERROR },
      { "SELECT fts3_tokenizer('simple')", "not authorized to use function: fts3_tokenizer", ERROR },
      { "SELECT fts3_tokenizer('simple', x'4141414141414141')", "not authorized to use function: fts3_tokenizer", ERROR },
      { "SELECT fts3_tokenizer('porter', ?)", "not authorized to use function: fts3_tokenizer", ERROR, ("B"):rep(8) },
      { "SELECT sqlite_version()", "not authorized to use function: sqlite_version", ERROR },
      { "SELECT 1 FROM notes WHERE body MATCH 'milk'", "not authorized to use function: MATCH", ERROR },
      { "SELECT instr(body, 'a') FROM notes", "not authorized to use function: instr", ERROR },
      { "SELECT ltrim(body, 'ab') FROM notes", "not authorized to use function: ltrim", ERROR },
    }
    for _, c in ipairs(cases) do
      assert.same({ nil, c[2], c[3], c[3] }, { box:first_value(c[1], unpack(c, 4)) }, c[1])
    end
  end)

  it("bounds huge values, runaway queries, deep nesting and long texts", function()
    local cases = {
      { "SELECT length(randomblob(4e8))", "string or blob too big", TOOBIG },
      { "SELECT zeroblob(2000000)", "string or blob too big", TOOBIG },
      -- (Each printf below half the length limit: past half, SQLite grows
      -- its text a byte at a time, which allocators that cannot grow in
      -- place, the sanitizers' among them, make quadratic.)
      { "SELECT printf('%.*c', 400000, 'x') || printf('%.*c', 400000, 'x') || printf('%.*c', 400000, 'x')",
        "string or blob too big", TOOBIG },
      { "SELECT length(?)", "string or blob too big", TOOBIG, ("x"):rep(1000001) },
      { RUNAWAY .. "SELECT count(*) FROM c", "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT },
      { RUNAWAY .. "SELECT max(a.n + b.n) FROM c a, (SELECT 1 AS n UNION SELECT 2) b",
        "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT },
      { "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000)"
        .. " SELECT count(*) FROM c a, c b, c d", "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT },
      { "SELECT 1" .. ("+1"):rep(120), "Expression tree is too large (maximum depth 100)", ERROR },
      { "SELECT " .. ("("):rep(150) .. "1" .. (")"):rep(150), "parser stack overflow", ERROR },
      { "SELECT " .. ("(SELECT "):rep(60) .. "1" .. (")"):rep(60), "parser stack overflow", ERROR },
      { "SELECT 1" .. (" "):rep(2993), "sandbox: the SQL text is 3001 bytes long, longer than the 3000 the sandbox takes",
        TOOBIG },
    }
    for _, c in ipairs(cases) do
      assert.same({ nil, c[2], c[3], c[3] }, { box:first_value(c[1], unpack(c, 4)) }, c[1]:sub(1, 100))
    end
    -- A chain of 320 common table expressions of 98 terms (73 KB), each
    -- within the depth limit, which flattened overflows the main thread's
    -- 8 MB of stack: the cap refuses it (in a child, which a crash leaves).
    local ok, out = f.child(([[
      local function chain(links, terms)
        local parts = { "WITH c1(x) AS (SELECT 1)" }
        for i = 2, links do parts[i] = ("c%%d(x) AS (SELECT x%%s FROM c%%d)"):format(i, ("+1"):rep(terms), i - 1) end
        return table.concat(parts, ", ") .. " SELECT x FROM c" .. links
      end
      local box = assert(db.open(%q):sandbox())
      io.write((select(2, box:first_value(chain(320, 98)))))
    ]]):format(name))
    assert.is_true(ok, out)
    assert.equal(("sandbox: the SQL text is %d bytes long, longer than the 3000 the sandbox takes"):format(#chain(320, 98)),
      out)
    -- At the length cap, and the deepest chains of common table
    -- expressions short enough for it, which SQLite's flattener pastes into
    -- one expression far deeper than the depth limit.
    -- (The budget counts the compilation too, which valgrind makes slow.)
    assert.equal(1, box:first_value("SELECT 1" .. (" "):rep(2992)))
    local patient = assert(f.open(name):sandbox { budget_ms = 600000 })
    for _, terms in ipairs { 10, 50, 98 } do
      local links = 2
      while #chain(links + 1, terms) <= 3000 do links = links + 1 end
      assert.equal(1 + (links - 1) * terms, patient:first_value(chain(links, terms)), links .. " links of " .. terms)
    end
    assert(patient:close())
    -- A loop over a query without end ends with the budget's error; so
    -- does a text too long for the sandbox.
    local err = f.loop_error(box.urows, box, RUNAWAY .. "SELECT n FROM c")
    assert.equal("sandbox: the statement ran out of its budget of 100 ms", err)
    err = f.loop_error(function() return box:nrows(chain(40, 900)) end)
    assert.equal(("sandbox: the SQL text is %d bytes long, longer than the 3000 the sandbox takes"):format(
      #chain(40, 900)), err)
    -- Text that holds no statement or two raises, as on any connection,
    -- and runs nothing.
    assert.truthy(f.error_of(box.first_value, box, "SELECT 1; DELETE FROM notes")
      :find("first_value: the text holds more than one SQL statement", 1, true))
    assert.truthy(f.error_of(box.exec, box, "SELECT 1;\0DELETE FROM notes"):find("after a zero byte", 1, true))
  end)

  it("counts a loop's time inside SQLite only, and gives each nested call its own budget", function()
    -- A clock that only the loop's body and the query's SQL function move.
    local now = 0
    local clocked = assert(f.open(name):sandbox { budget_ms = 100, clock = function() return now end,
      functions = { "tick", "count" } })
    assert(clocked:create_function("tick", 1, function(n) now = now + 0.03 return n end))
    local seen = 0
    for n in clocked:urows("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5)"
      .. " SELECT n FROM c") do
      now = now + 10               -- the body's time does not count
      seen = seen + 1
    end
    assert.equal(5, seen)
    -- Four ticks, 120 ms of the query's own, exceed the budget.
    assert.same({ nil, "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT, INTERRUPT },
      { clocked:first_value("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000)"
        .. " SELECT count(tick(n)) FROM c") })
    assert(clocked:close())
    -- A sandbox call made inside another (from an SQL function) has its own
    -- budget, and the outer call's holds again after it.
    local nested = assert(f.open(name):sandbox { budget_ms = 100, functions = { "nested_call", "count" } })
    assert(nested:create_function("nested_call", 1, function(n) return nested:first_value("SELECT ?", n) end))
    assert.same({ nil, "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT, INTERRUPT },
      { nested:first_value("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1e7)"
        .. " SELECT count(nested_call(n)) FROM c") })
    assert(nested:close())
  end)

  it("keeps its budget after a callback's error that the layer reports", function()
    -- A collation error while a loop stands on a row borrows the progress
    -- handler for a moment; the sandbox's budget must come back.
    local sorted = assert(f.open(name):sandbox { budget_ms = 100 })
    assert(sorted:create_collation("broken", function() error("cannot compare", 0) end))
    for _ in sorted:urows("SELECT author FROM notes") do
      local ok, msg = sorted:first_value("SELECT body FROM notes ORDER BY body COLLATE broken")
      assert.same({ nil, "cannot compare" }, { ok, msg })
    end
    assert.same({ nil, "sandbox: the statement ran out of its budget of 100 ms", INTERRUPT, INTERRUPT },
      { sorted:first_value(RUNAWAY .. "SELECT count(*) FROM c") })
    assert(sorted:close())
  end)

  it("compiles nothing from before it was sealed", function()
    -- A statement cached before the seal was not authorized: sealing
    -- finalizes the cache, so the same text is compiled again and denied.
    local conn = f.open(name)
    assert(conn:run("DELETE FROM secrets WHERE k = 'none'"))
    assert(conn:sandbox())
    assert.same({ nil, "not authorized", AUTH, AUTH }, { conn:run("DELETE FROM secrets WHERE k = 'none'") })
    assert(conn:close())
  end)

  it("reads every table and function table by default", function()
    local open = assert(f.open(name):sandbox())
    assert.equal("123-45", open:first_value("SELECT ssn FROM people WHERE id = 1"))
    assert.equal(3, open:first_value("SELECT count(*) FROM json_each('[1, 2, 3]')"))
    assert.equal("people", open:first_value("SELECT name FROM sqlite_master WHERE name = 'people'"))
    assert.same({ nil, "not authorized", AUTH, AUTH }, { open:first_value("PRAGMA user_version") })
    assert.equal("rooksqlite3.db sandbox (open)", tostring(open))
    assert(open:close())
    assert.equal("rooksqlite3.db sandbox (closed)", tostring(open))
  end)

  it("refuses the methods that would escape it", function()
    for _, c in ipairs {
      { "prepare", "SELECT 1", "prepare: not on a sandbox (a statement object would run outside its budget;"
        .. " use rows, nrows, urows, first_row or first_value)" },
      { "transaction", function() end, "transaction: not on a sandbox (it denies transactions)" },
      { "authorizer", nil, "authorizer: not on a sandbox (the sandbox's authorizer stays)" },
      { "progress_handler", 1, "progress_handler: not on a sandbox (the sandbox's budget stays)" },
      { "sandbox", nil, "sandbox: not on a sandbox (it is one already)" },
      { "open_blob", "people", "open_blob: not on a sandbox (it reads and writes past the sandbox's authorizer;"
        .. " use another connection)" },
      { "backup", "other.db", "backup: not on a sandbox (it reads and writes past the sandbox's authorizer;"
        .. " use another connection)" },
      { "restore", "other.db", "restore: not on a sandbox (it reads and writes past the sandbox's authorizer;"
        .. " use another connection)" },
      { "serialize", nil, "serialize: not on a sandbox (it reads and writes past the sandbox's authorizer;"
        .. " use another connection)" },
      { "load_extension", "x", "load_extension: not on a sandbox (it denies extensions)" },
      { "migrate", {}, "migrate: not on a sandbox (it denies writes)" },
    } do
      local ok, err = pcall(box[c[1]], box, c[2])
      assert.is_false(ok)
      assert.truthy(err:find("sandbox_test.lua:%d+: "), err)
      assert.equal(c[3], err:gsub("^.-:%d+: ", ""))
    end
    -- Its limits may be read, not changed.
    local length = box:limit("length")
    assert.equal("limit: not on a sandbox (the sandbox's limits stay)",
      (f.error_of(box.limit, box, "length", length * 10):gsub("^.-:%d+: ", "")))
    assert.equal(length, box:limit("length"))
    assert.truthy(f.error_of(box.first_value, "SELECT 1"):find("first_value: bad self (sandbox expected, got string;"
      .. " call methods with ':')", 1, true))
  end)

  it("seals only a connection without statements, transactions or bad options", function()
    local conn = f.open(name)
    local stmt = assert(conn:prepare("SELECT 1"))
    local function refusal(...)
      return (f.error_of(conn.sandbox, conn, ...):gsub("^.-:%d+: ", ""))
    end
    assert.equal("sandbox: the connection has statements (finalize them, and end its loops, first)", refusal())
    assert(stmt:finalize())
    local it, loop = conn:urows("SELECT name FROM people")
    it()
    assert.equal("sandbox: the connection has statements (finalize them, and end its loops, first)", refusal())
    loop:close()
    local raw = select(2, db.sql.prepare(conn.handle, "SELECT 1"))
    assert.equal("sandbox: the connection has statements (finalize them, and end its loops, first)", refusal())
    db.sql.finalize(raw)
    assert(conn:exec("BEGIN"))
    assert.equal("sandbox: a transaction is open on the connection", refusal())
    assert(conn:exec("COMMIT"))
    for _, c in ipairs {
      { "open", "bad argument #1 to 'sandbox' (table of options or nil expected, got string)" },
      { { budget = 5 }, "sandbox: unknown option budget" },
      { { tables = "notes" }, "sandbox: option tables: a table of table names expected" },
      { { tables = { notes = 1 } }, "sandbox: option tables: table names, or a table name = true or a list of columns expected" },
      { { tables = { notes = { 1 } } }, "sandbox: option tables.notes: a list of names expected" },
      { { functions = { count = true } }, "sandbox: option functions: a list of names expected" },
      { { pragmas = "user_version" }, "sandbox: option pragmas: a list of names expected" },
      { { sql_length = 3001 }, "sandbox: option sql_length: a whole number from 1 to 3000 expected" },
      { { sql_length = 0 }, "sandbox: option sql_length: a whole number from 1 to 3000 expected" },
      { { value_length = 1.5 }, "sandbox: option value_length: a whole number from 1 to 2^31 - 1 expected" },
      { { expr_depth = 1001 }, "sandbox: option expr_depth: a whole number from 1 to 1000 expected" },
      { { budget_ms = 0 }, "sandbox: option budget_ms: a positive number expected" },
      { { budget_ms = 0 / 0 }, "sandbox: option budget_ms: a positive number expected" },
      { { budget_ms = 1 / 0 }, "sandbox: option budget_ms: a positive number expected" },
      { { heap_limit = -1 }, "sandbox: option heap_limit: a whole number of bytes expected" },
      { { clock = os.time() }, "sandbox: option clock: a function expected" },
    } do
      assert.equal(c[2], refusal(c[1]))
    end
    -- Nothing was changed by the refusals.
    assert(conn:run("UPDATE notes SET body = body"))
    assert(conn:close())
  end)

  it("limits SQLite's heap for the whole process when asked", function()
    local ok, out = f.child(([[
      local box = assert(db.open(%q):sandbox { heap_limit = 64 * 1024 * 1024, value_length = 1000000000 })
      local v, msg, code = box:first_value("SELECT length(randomblob(4e8))")
      local trusted = assert(db.open(":memory:"))
      io.write(tostring(v), " ", msg, " ", code, " ", trusted:first_value("PRAGMA hard_heap_limit"))
    ]]):format(name))
    assert.is_true(ok, out)
    assert.equal("nil out of memory " .. NOMEM .. " 67108864", out)
  end)
end)
