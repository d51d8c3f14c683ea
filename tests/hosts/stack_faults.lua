-- SQL whose recursion in SQLite overflowed a stack that passed the module's
-- reserve check, on the thread it runs on (a host thread of the stack host,
-- or the main thread of a plain interpreter). Each case must end with an
-- answer or the module's nesting error, never with a crash:
--
-- * LIKE and GLOB recurse once per % or * of the pattern: SQLite's default
--   limit of 50,000 pattern bytes took 3.2 MB of stack;
-- * the deepest BETWEEN chain SQLite accepts takes 768 bytes of stack per
--   level of depth, more than the reserve counted (on a 720 KB thread);
-- * the manual's sandbox against a chain of CTEs that SQLite's flattener
--   pastes into one expression 35,000 levels deep;
-- and an ordinary 1 MB INSERT, which must still run.
--
-- Under the stack host, `set_limit(id, value)` changes a limit of the
-- connection opened last through SQLite's C interface, as a host may.
local stack_kib = ... or 0
local sql, codes, _, actions = (package.searchers or package.loaders)[3]("rooksqlite3")()
local TOO_DEEP = "quillet: calls into SQLite nested too deeply"
local LIKE_PATTERN_LENGTH = 8
local failures = {}
local function check(ok, what)
  if not ok then failures[#failures + 1] = what end
end

local function open()
  local rc, db = sql.open(":memory:")
  assert(rc == 0, "open")
  return db
end

-- A pattern of n bytes that makes SQLite recurse n / 2 levels deep on a
-- text of as many "a".
local function pattern(n) return ("%a"):rep(math.floor(n / 2)) end

-- rc, message of `text` run once with the two bound texts; the nesting
-- error comes back as rc "deep".
local function like(db, text, subject, pat)
  local ok, rc, stmt = pcall(sql.prepare, db, text)
  if not ok then return rc == TOO_DEEP and "deep" or rc end
  sql.bind_text(stmt, 1, subject)
  sql.bind_text(stmt, 2, pat)
  local stepped
  ok, stepped = pcall(sql.step, stmt)
  sql.finalize(stmt)
  if not ok then return stepped == TOO_DEEP and "deep" or stepped end
  return stepped, sql.errmsg(db)
end

-- LIKE and GLOB: a pattern over the limit the module sets is refused by
-- SQLite; one at the limit runs or is refused by the module.
do
  local db = open()
  for _, op in ipairs { "LIKE", "GLOB" } do
    local text = "SELECT ? " .. op .. " ?"
    local long = op == "LIKE" and pattern(50000) or pattern(50000):gsub("%%", "*")
    local rc, message = like(db, text, ("a"):rep(25000), long)
    check((rc == 1 and message == "LIKE or GLOB pattern too complex") or rc == "deep", op .. " 50000: " .. tostring(rc))
    local fits = op == "LIKE" and pattern(8000) or pattern(8000):gsub("%%", "*")
    rc = like(db, text, ("a"):rep(4000), fits)
    check(rc == 100 or rc == "deep", op .. " 8000: " .. tostring(rc))
  end
  -- A limit raised later through SQLite counts from the next call on.
  if set_limit then
    set_limit(LIKE_PATTERN_LENGTH, 50000)
    local rc = like(db, "SELECT ? LIKE ?", ("a"):rep(25000), pattern(50000))
    check(rc == 100 or rc == "deep", "raised limit: " .. tostring(rc))
    if stack_kib <= 4096 then check(rc == "deep", "raised limit on a small stack: " .. tostring(rc)) end
  end
  assert(sql.close(db) == 0)
end

-- The deepest BETWEEN chain SQLite accepts, prepared from the top and from
-- every level of a chain of connections whose collation-needed callbacks
-- prepare the deepest binary expression on the next one, where patterns as
-- long as SQLite's default limit and as the module's are run too: the
-- module refuses the level that would not fit.
do
  local between = "SELECT 1" .. (" BETWEEN 1 AND 2"):rep(998)
  local deep = "SELECT (1 = 'a' COLLATE unknown)" .. (" + 1"):rep(990)
  local chain, stopped, seen = {}, nil, {}
  local function note(what, rc, message) seen[what .. " " .. tostring(rc) .. " " .. tostring(message)] = true end
  local function prepared(db, text)
    local ok, rc, stmt = pcall(sql.prepare, db, text)
    if ok then sql.finalize(stmt) end
    return ok and rc or (rc == TOO_DEEP and "deep" or rc)
  end
  for i = 1, 60 do chain[i] = open() end
  for i = 1, 59 do
    sql.collation_needed(chain[i], function()
      note("50000", like(chain[i + 1], "SELECT ? LIKE ?", ("a"):rep(25000), pattern(50000)))
      local rc = like(chain[i + 1], "SELECT ? LIKE ?", ("a"):rep(4000), pattern(8000))
      note("8000", rc == 100 and "ran" or rc)
      note("between", prepared(chain[i + 1], between))
      local ok, err, stmt = pcall(sql.prepare, chain[i + 1], deep)
      if ok then sql.finalize(stmt) else stopped = stopped or err end
    end)
  end
  note("between", prepared(chain[1], between))
  local ok, rc, stmt = pcall(sql.prepare, chain[1], deep)
  if ok then sql.finalize(stmt) end
  for i = 1, 60 do assert(sql.close(chain[i]) == 0) end
  check((ok and rc == 1 and stopped == TOO_DEEP) or (not ok and rc == TOO_DEEP),
    "the chain: " .. tostring(rc) .. ", stopped by " .. tostring(stopped))
  for _, answer in ipairs { "50000 1 LIKE or GLOB pattern too complex", "50000 deep nil", "8000 ran nil",
                            "8000 deep nil", "between 0 nil", "between deep nil" } do
    seen[answer] = nil
  end
  check(next(seen) == nil, "in the chain: " .. tostring(next(seen)))
end

-- Ordinary long statements are not refused: a 1 MB multi-row INSERT (which
-- SQLite compiles with 8 KB of stack).
do
  local db = open()
  local rows = {}
  for i = 1, 60000 do rows[i] = ("(%d, 'row %d')"):format(i, i) end
  local text = "INSERT INTO t VALUES " .. table.concat(rows, ", ")
  local ok, rc = pcall(sql.exec, db, "CREATE TABLE t(a, b); " .. text)
  if ok and rc == 0 then
    local _, stmt = sql.prepare(db, "SELECT count(*) FROM t")
    sql.step(stmt)
    rc = sql.column(stmt, 0)
    sql.finalize(stmt)
  end
  check((ok and rc == 60000) or (not ok and rc == TOO_DEEP and stack_kib > 0 and stack_kib < 1024),
    "a 1 MB INSERT: " .. tostring(rc))
  assert(sql.close(db) == 0)
end

-- The manual's sandbox, run as the manual gives it, with a check of the
-- chain of CTEs put in before it closes its connection.
do
  local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
  local f = assert(io.open(here .. "/../../docs/manual.md", "rb"))
  local manual = f:read("*a")
  f:close()
  local block = assert(manual:match("\n```lua\n(local _, box = [^`]-)```"), "the sandbox example")
  local function chain(links, terms)
    local parts = { "WITH c1(x) AS (SELECT 1)" }
    for i = 2, links do
      parts[i] = ("c%d(x) AS (SELECT x%s FROM c%d)"):format(i, ("+1"):rep(terms), i - 1)
    end
    return table.concat(parts, ", ") .. " SELECT x FROM c" .. links
  end
  local checked = false
  function check_sandbox(untrusted)
    -- About 70 KB of text: 40 links of 900 terms.
    local ok, rc = pcall(untrusted, chain(40, 900))
    check(ok and rc ~= 0 and rc ~= 100, "the sandbox ran the long chain: " .. tostring(rc))
    -- The deepest chains short enough to pass the sandbox.
    for links = 2, 8 do
      local terms = 1
      while #chain(links, terms + 10) <= 3000 do terms = terms + 10 end
      ok, rc = pcall(untrusted, chain(links, terms))
      check((ok and type(rc) == "number") or rc == TOO_DEEP, "the sandbox on a short chain: " .. tostring(rc))
    end
    checked = true
  end
  local patched, n = block:gsub("\nsql%.close%(box%)", "\ncheck_sandbox(untrusted)\nsql.close(box)")
  assert(n == 1, "the sandbox example closes its connection once")
  local _, db = sql.open(":memory:")
  local env = setmetatable({ sql = sql, codes = codes, actions = actions, db = db }, { __index = _G })
  local chunk
  if setfenv then
    chunk = assert(loadstring(patched, "=sandbox"))
    setfenv(chunk, env)
  else
    chunk = assert(load(patched, "=sandbox", "t", env))
  end
  -- On a stack smaller than the module's reserve nothing reaches SQLite.
  local ok, err = pcall(chunk)
  check(ok or tostring(err):find(TOO_DEEP, 1, true), "the sandbox example: " .. tostring(err))
  check(checked or not ok, "the sandbox example ran to its check")
  sql.close(db)
end

print(("stack %s KiB: %d failures"):format(tostring(stack_kib), #failures))
assert(#failures == 0, table.concat(failures, "\n"))
