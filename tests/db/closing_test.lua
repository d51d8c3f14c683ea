-- Lua 5.4's to-be-closed variables and the generic for's closing value on
-- the objects of rooksqlite3.db. The cases are in db/closing.lua, whose
-- syntax only Lua 5.4 reads; under the other versions this file has none.
if _VERSION == "Lua 5.4" then
  require "db.closing" ({ describe = describe, it = it, before_each = before_each, after_each = after_each,
    assert = assert }, require "db.fixture")
end
