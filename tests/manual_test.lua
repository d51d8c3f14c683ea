-- The reference manual against the module: one entry per function of the
-- table and none for a function it lacks, only names that exist, and
-- examples that run.
local h = require "helper"

-- docs/manual.md, found from this test's own directory.
local function manual_path()
  local dir = os.getenv("ROOK_TEST_DIR") or debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
  return dir .. "/../docs/manual.md"
end

local function read_manual()
  local f = assert(io.open(manual_path(), "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function sorted(set)
  local list = {}
  for name in pairs(set) do list[#list + 1] = name end
  table.sort(list)
  return list
end

-- The part on the companion module begins with this heading.
local EXT_PART = "\n# The companion module: rooksqlite3.ext\n"

describe("the manual", function()
  local text = read_manual()
  local start = text:find(EXT_PART, 1, true)
  local module_part, ext_part = text:sub(1, (start or #text + 1) - 1), start and text:sub(start) or ""

  -- Each part has an entry for every function of its table and none other.
  for _, part in ipairs({ { "the module", module_part, h.sql }, { "the companion", ext_part, h.ext } }) do
    it("has an entry for every function of " .. part[1] .. " and for no other", function()
      local entries, twice = {}, {}
      for line in part[2]:gmatch("[^\n]+") do
        local name = line:match("^###%s+`([%w_]+)`%s*$")
        if name then
          if entries[name] then twice[name] = true end
          entries[name] = true
        end
      end
      local missing, unknown = {}, {}
      for name, f in pairs(part[3]) do
        if type(f) == "function" and not entries[name] then missing[name] = true end
      end
      for name in pairs(entries) do
        if type(part[3][name]) ~= "function" then unknown[name] = true end
      end
      assert.same({}, sorted(missing), "functions without an entry")
      assert.same({}, sorted(unknown), "entries for functions the table lacks")
      assert.same({}, sorted(twice), "functions with two entries")
    end)
  end

  it("names only functions and constants that exist", function()
    local tables = { sql = h.sql, codes = h.codes, types = h.types, actions = h.actions, ext = h.ext }
    local unknown = {}
    -- ext.<table>.<name> first, then every two-part name left.
    local rest = text:gsub("rooksqlite3/ext%.so", ""):gsub("%f[%w_]ext%.([%a_]+)%.([%a_][%w_]*)", function(t, name)
      if type(h.ext[t]) ~= "table" or h.ext[t][name] == nil then unknown["ext." .. t .. "." .. name] = true end
      return ""
    end)
    for prefix, name in rest:gmatch("%f[%w_]([%a_]+)%.([%a_][%w_]*)") do
      local t = tables[prefix]
      if t and t[name] == nil then unknown[prefix .. "." .. name] = true end
    end
    assert.same({}, sorted(unknown))
  end)

  -- The module's texts live in one header; the manual lists exactly them.
  it("lists exactly the module's own messages", function()
    local dir = manual_path():match("^(.*)/docs/manual%.md$")
    local f = assert(io.open(dir .. "/src/core/messages.h", "rb"))
    local header = f:read("*a")
    f:close()
    local module = {}
    for name, text in header:gmatch('constexpr const char (k%w+)%[%] = "([^"]*)";') do
      text = text:gsub("\\n$", ""):gsub("%%s", "<message>")
      if name:match("^kExpected") then text = text .. " expected" end
      module[text] = true
    end
    local section = assert(text:match("\n## The module's own messages\n(.-)\n## "))
    local listed = {}
    for line in section:gmatch("[^\n]+") do
      local first = line:match("^| ([^|]*) |")
      if first and not first:match("^message") and not first:match("^%-") then
        for item in first:gmatch("`([^`]*)`") do listed[item] = true end
      end
    end
    for item in (section:match("Two more guard messages(.*)") or ""):gmatch("`([^`]*)`") do listed[item] = true end
    local unlisted, unknown = {}, {}
    for m in pairs(module) do if not listed[m] then unlisted[m] = true end end
    for m in pairs(listed) do if not module[m] then unknown[m] = true end end
    assert.same({}, sorted(unlisted), "messages the manual does not list")
    assert.same({}, sorted(unknown), "messages the module does not have")
  end)

  it("links only to headings it has", function()
    local anchors, broken = {}, {}
    for heading in text:gmatch("\n#+%s+([^\n]+)") do
      anchors[heading:lower():gsub("[^%w_%- ]", ""):gsub(" ", "-")] = true
    end
    for anchor in text:gmatch("%]%(#([^)]+)%)") do
      if not anchors[anchor] then broken[anchor] = true end
    end
    assert.same({}, sorted(broken))
  end)

  it("holds examples that run, each on a fresh connection it leaves closable", function()
    local ok, out = h.child(([[
      local f = assert(io.open(%q, "rb"))
      local text = f:read("*a")
      f:close()
      local blocks, lines, start, n = {}, nil, nil, 0
      for line in (text .. "\n"):gmatch("(.-)\n") do
        n = n + 1
        if lines and line:match("^```%%s*$") then
          blocks[#blocks + 1] = { start, table.concat(lines, "\n") }
          lines = nil
        elseif lines then
          lines[#lines + 1] = line
        elseif line:match("^```lua%%s*$") then
          lines, start = {}, n + 1
        end
      end
      for _, block in ipairs(blocks) do
        -- Padded so that error messages give the line in the manual.
        local _, db = sql.open(":memory:")
        local chunk, err = load_in(("\n"):rep(block[1] - 1) .. block[2], "=manual.md",
          setmetatable({ sql = sql, codes = codes, types = types, actions = actions, ext = ext,
            db = db, print = function() end }, { __index = _G }))
        local done = chunk ~= nil
        if done then
          done, err = pcall(chunk)
          if done and sql.close(db) ~= 0 then done, err = false, "manual.md:" .. block[1] .. ": db does not close" end
        end
        if not done then io.write("FAIL ", tostring(err), "\n") end
      end
      io.write("examples ", #blocks, "\n")
    ]]):format(manual_path()))
    assert.is_true(ok, out)
    assert.is_nil(("\n" .. out):match("\nFAIL [^\n]*"), out)
    assert.truthy(out:match("examples [1-9]"), out)
  end)
end)

describe("the C searcher", function()
  it("hands back the entry itself, which returns the four tables", function()
    local entry = (package.searchers or package.loaders)[3]("rooksqlite3")
    assert.is_function(entry)
    assert.equal(4, select("#", entry()))
    local sql, codes, types, actions = entry()
    assert.is_function(sql.open)
    assert.equal(100, codes.ROW)
    assert.equal(3, types.TEXT)
    assert.equal(20, actions.READ)
  end)
end)
