-- The object layer's sandbox (conn:sandbox) on a host thread with a small
-- stack: SQL that makes SQLite recurse as deep as its text allows, at the
-- sandbox's length cap. Chains of common table expressions, which SQLite's
-- flattener pastes into one expression far deeper than its depth limit,
-- compound selects and nested subqueries each end with an answer or the
-- module's nesting error, never with a crash; the 73 KB chain that
-- overflows the main thread's 8 MB under the sandbox's depth limit is
-- refused by the cap.
local stack_kib = ... or 0
local db = require "rooksqlite3.db"
local TOO_DEEP = "calls into SQLite nested too deeply"
local CAP = 3000
local failures = {}
local function check(ok, what)
  if not ok then failures[#failures + 1] = what end
end

local function chain(links, terms)
  local parts = { "WITH c1(x) AS (SELECT 1)" }
  for i = 2, links do parts[i] = ("c%d(x) AS (SELECT x%s FROM c%d)"):format(i, ("+1"):rep(terms), i - 1) end
  return table.concat(parts, ", ") .. " SELECT x FROM c" .. links
end

-- The longest text of a family within the cap.
local function longest(make)
  local n = 1
  while #make(n + 1) <= CAP do n = n + 1 end
  return make(n)
end

-- On a stack smaller than the module's reserve nothing reaches SQLite, not
-- even the sealing.
local ok, box = pcall(function()
  local conn = assert(db.open(":memory:"))
  assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"))
  return conn:sandbox()
end)
if not ok then
  check(tostring(box):find(TOO_DEEP, 1, true), "sealing: " .. tostring(box))
else
  local texts = {
    chain(320, 98),
    longest(function(n) return chain(n, 98) end),
    longest(function(n) return chain(n, 40) end),
    longest(function(n) return chain(2, n) end),
    longest(function(n) return "SELECT x FROM t" .. (" UNION SELECT x + 1 FROM t"):rep(n) end),
    longest(function(n) return "SELECT 1 WHERE 1 IN (" .. ("SELECT 1 WHERE 1 IN ("):rep(n) .. "1" .. ("))"):rep(n) end),
    longest(function(n) return "SELECT 1 " .. ("AND 1 BETWEEN 0 AND 2 "):rep(n) end),
  }
  for i, text in ipairs(texts) do
    local called, v, msg = pcall(box.first_value, box, text)
    check((called and (v ~= nil or type(msg) == "string")) or (not called and tostring(v):find(TOO_DEEP, 1, true)),
      ("text %d (%d bytes): %s %s"):format(i, #text, tostring(v), tostring(msg)))
    if i == 1 then check(called and v == nil and msg:find("longer than the 3000", 1, true), "the 73 KB chain") end
  end
  assert(box:close())
end

print(("stack %s KiB: %d failures"):format(tostring(stack_kib), #failures))
assert(#failures == 0, table.concat(failures, "\n"))
