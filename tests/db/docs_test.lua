-- The guide (docs/guide.md) and the README against the layer: every code
-- block runs as it stands, and the reference has an entry for every
-- function and method and for no other.
local f = require "db.fixture"
local db = f.db

local function read(name)
  local dir = os.getenv("ROOK_TEST_DIR") or "tests"
  local file = assert(io.open(dir .. "/../" .. name, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

-- The ```lua blocks of a text, with the line each starts at. A block under
-- the line "<!-- Lua 5.4 only -->" is taken only under Lua 5.4, whose
-- syntax it uses.
local function blocks(text)
  local found, lines, start, n, only54, skip = {}, nil, nil, 0, false, false
  for line in (text .. "\n"):gmatch("(.-)\n") do
    n = n + 1
    if lines and line:match("^```%s*$") then
      if not skip then found[#found + 1] = { line = start, code = table.concat(lines, "\n") } end
      lines = nil
    elseif lines then
      lines[#lines + 1] = line
    elseif line:match("^```lua%s*$") then
      lines, start, skip = {}, n + 1, only54 and _VERSION ~= "Lua 5.4"
    end
    if not lines then only54 = line == "<!-- Lua 5.4 only -->" end
  end
  return found
end

-- Runs blocks in order in a child, in one environment: each block's locals
-- stay its own, its globals are shared.
local function run_in_child(name, list)
  local chunks = {}
  for _, b in ipairs(list) do
    -- Padded so that error messages give the line in the file.
    chunks[#chunks + 1] = string.format("assert(loadstring(%q, %q))()",
      ("\n"):rep(b.line - 1) .. b.code:gsub("\nlocal ", "\n"):gsub("^local ", ""), "=" .. name)
  end
  return f.child("print = function() end\n" .. table.concat(chunks, "\n") .. "\nio.write('ran ', "
    .. #list .. ")")
end

describe("rooksqlite3.db documentation", function()
  it("runs the guide's examples in order", function()
    local list = blocks(read("docs/guide.md"))
    local ok, out = run_in_child("guide.md", list)
    assert.is_true(ok, out)
    assert.equal("ran " .. #list, out)
  end)

  it("has a reference entry for every function and method, and for no other", function()
    local text = read("docs/guide.md")
    local entries = {}
    for heading in text:gmatch("\n####%s+([^\n]+)") do
      for owner, sep, name in heading:gmatch("`(%a+)([%.:])([%a_]+)") do entries[owner .. sep .. name] = true end
    end
    local expected = {}
    for name, v in pairs(db) do expected["db." .. name] = true end
    for name, v in pairs(db.Connection) do
      if type(v) == "function" and not name:match("^__") then expected["conn:" .. name] = true end
    end
    for owner, class in pairs { stmt = db.Statement, backup = db.Backup, blob = db.Blob } do
      for name, v in pairs(class) do
        if type(v) == "function" and not name:match("^__") then expected[owner .. ":" .. name] = true end
      end
    end
    for _, field in ipairs { "conn.handle", "stmt.handle", "stmt.sql", "backup.handle", "blob.handle" } do
      expected[field] = true
    end
    local missing, unknown = {}, {}
    for name in pairs(expected) do if not entries[name] then missing[#missing + 1] = name end end
    for name in pairs(entries) do if not expected[name] then unknown[#unknown + 1] = name end end
    table.sort(missing)
    table.sort(unknown)
    assert.same({}, missing, "without an entry")
    assert.same({}, unknown, "entries for what does not exist")
  end)

  it("runs the README's examples of the layer and of the function table", function()
    local text = read("README.md")
    local taste = text:match("\n## A taste of the API\n(.-)\n## ")
    assert.truthy(taste, "README has no taste section")
    local list = blocks(taste)
    assert.is_true(#list >= 2)
    for _, b in ipairs(list) do
      local ok, out = run_in_child("README.md", { b })
      assert.is_true(ok, out)
    end
  end)
end)
