-- How a result value becomes the text that a test file lists: the rules of
-- the format's reference harness (NULL, "(empty)", '@' for unprintable
-- bytes, %d and %.3f), and SQLite's own conversions between numbers and
-- text, so that values read as Lua numbers render as SQLite renders them.
--
-- Reals are formatted from their exact decimal value, never through
-- string.format: Lua 5.1 (the C library) rounds an exact tie to even, LuaJIT
-- rounds it away from zero, and both print every digit, where SQLite's
-- printf keeps at most 16 significant digits (zeros after them) and rounds
-- half away from zero.
local M = {}

local floor, frexp, format, huge = math.floor, math.frexp, string.format, math.huge
local concat, rep = table.concat, string.rep

-- ---------------------------------------------------------------------------
-- Exact decimal expansion of a double
-- ---------------------------------------------------------------------------

-- Big naturals as little-endian arrays of base-10^7 limbs. A limb times a
-- factor below 2^28 plus a carry stays below 2^53, so every step is exact.
local BASE = 10000000

local function big_of(n)  -- n: a whole number below 2^53
  local t = {}
  repeat
    local limb = n % BASE
    t[#t + 1] = limb
    n = (n - limb) / BASE
  until n == 0
  return t
end

local function big_mul(t, f)
  local carry = 0
  for i = 1, #t do
    local v = t[i] * f + carry
    local limb = v % BASE
    t[i] = limb
    carry = (v - limb) / BASE
  end
  while carry > 0 do
    local limb = carry % BASE
    t[#t + 1] = limb
    carry = (carry - limb) / BASE
  end
end

local function big_digits(t)
  local out = { format("%d", t[#t]) }
  for i = #t - 1, 1, -1 do out[#out + 1] = format("%07d", t[i]) end
  return concat(out)
end

-- Digits D (no leading or trailing zeros) and point position P of a
-- positive finite double a, such that a = 0.D * 10^P exactly.
local function decimal(a)
  local f, ex = frexp(a)
  local m, e = f * 2 ^ 53, ex - 53
  while m % 2 == 0 do m = m / 2; e = e + 1 end
  local t = big_of(m)
  local digits
  if e >= 0 then
    while e >= 20 do big_mul(t, 2 ^ 20); e = e - 20 end
    big_mul(t, 2 ^ e)
    digits = big_digits(t)
    e = 0
  else
    -- m * 2^e = m * 5^-e / 10^-e
    local k = -e
    while k >= 11 do big_mul(t, 48828125); k = k - 11 end  -- 5^11
    big_mul(t, 5 ^ k)
    digits = big_digits(t)
  end
  local point = #digits + e
  digits = digits:gsub("0+$", "")
  return digits, point
end
M.decimal = decimal

-- Keeps the first n digits of 0.D * 10^P, rounding half away from zero
-- (the magnitude is positive). n may be 0 or less: the value then rounds
-- to a unit of the first dropped place or to zero (empty D).
local function round(digits, point, n)
  if n >= #digits then return digits, point end
  if n < 0 then return "", point end
  local up = digits:byte(n + 1) >= 53  -- '5'
  digits = digits:sub(1, n)
  if up then
    local i = n
    while i >= 1 and digits:byte(i) == 57 do i = i - 1 end  -- '9'
    if i == 0 then
      return "1", point + 1
    end
    digits = digits:sub(1, i - 1) .. string.char(digits:byte(i) + 1)
  end
  return (digits:gsub("0+$", "")), point
end
M.round = round

-- ---------------------------------------------------------------------------
-- SQLite's formats for reals
-- ---------------------------------------------------------------------------

local function nonfinite(v)
  if v ~= v then return "NaN" end
  if v == huge then return "Inf" end
  if v == -huge then return "-Inf" end
end

-- printf("%.3f", v) as SQLite does it: at most 16 significant digits, the
-- rest zeros, half away from zero; -0.0 prints without its sign. This is
-- the printf of SQLite 3.43 and later, and what the corpus lists (2^63 as
-- 9223372036854776000.000). Earlier versions, 3.40 among them, cut the
-- digits after the 16th instead of rounding and move a value that lies
-- within about 3e-16 below a tie up over it (1.0005 gives 1.001 there).
function M.real3(v)
  local s = nonfinite(v)
  if s then return s end
  if v == 0 then return "0.000" end
  local sign = v < 0 and "-" or ""
  local digits, point = decimal(v < 0 and -v or v)
  local keep = point + 3
  if keep > 16 then keep = 16 end
  digits, point = round(digits, point, keep)
  local int
  if point <= 0 then
    int = "0"
  else
    int = digits:sub(1, point)
    int = int .. rep("0", point - #int)
  end
  local frac = {}
  for i = point + 1, point + 3 do
    frac[#frac + 1] = (i >= 1 and i <= #digits) and digits:sub(i, i) or "0"
  end
  return sign .. int .. "." .. concat(frac)
end

-- A REAL value's text, as SQLite's column_text gives it: printf("%!.15g"),
-- 15 significant digits, trailing zeros dropped but one kept after the
-- point, exponent form below 1e-4 and from 1e15 on. Where the digits after
-- the 15th are exactly 5 (397540864021303.5), SQLite before 3.43 computes
-- in long double and may round down; this rounds up.
function M.real_text(v)
  local s = nonfinite(v)
  if s then return s end
  if v == 0 then return "0.0" end
  local sign = v < 0 and "-" or ""
  local digits, point = decimal(v < 0 and -v or v)
  digits, point = round(digits, point, 15)
  local x = point - 1
  if x < -4 or x > 14 then
    local frac = digits:sub(2)
    return format("%s%s.%se%s%02d", sign, digits:sub(1, 1), frac == "" and "0" or frac,
      x < 0 and "-" or "+", x < 0 and -x or x)
  end
  if point <= 0 then
    return sign .. "0." .. rep("0", -point) .. digits
  end
  local int = digits:sub(1, point)
  local frac = digits:sub(point + 1)
  return sign .. int .. rep("0", point - #int) .. "." .. (frac == "" and "0" or frac)
end

-- ---------------------------------------------------------------------------
-- SQLite's conversions of Lua values, for rendering from a row reader
-- ---------------------------------------------------------------------------

-- Written as integers, so that from Lua 5.3 on the arithmetic on an
-- integer value stays exact over the whole 64-bit range.
local TWO32, TWO31, TWO63 = 4294967296, 2147483648, 2 ^ 63

-- math.type from Lua 5.3 on; nil (numbers are doubles) before.
local number_type = math.type or function() end

-- The low 32 bits of a whole number below 2^63 in magnitude, signed: what
-- the 32-bit accessor keeps of a 64-bit integer.
local function low32(n)
  n = n % TWO32 + 0  -- + 0 turns -0 into 0
  if n >= TWO31 then n = n - TWO32 end
  return n
end

-- column_int of a REAL: truncated toward zero, clamped to the 64-bit range,
-- then its low 32 bits. Also right for an INTEGER read as a Lua number,
-- which the row readers give exactly up to 2^53 under Lua 5.1 and 5.2, and
-- exactly from 5.3 on.
function M.int_of_number(v)
  if v ~= v then return 0 end
  if v >= TWO63 then return -1 end   -- low bits of 2^63 - 1
  if v <= -TWO63 then return 0 end   -- low bits of -2^63
  local t = v < 0 and -floor(-v) or floor(v)
  return low32(t)
end

local SPACE = "[ \t\n\v\f\r]*"

-- column_int of a TEXT or BLOB: the leading integer after white space
-- (digits only; "1e3" and "1.5" stop at the first non-digit), clamped to
-- the 64-bit range, then its low 32 bits.
function M.int_of_text(s)
  local sign, digits = s:match("^" .. SPACE .. "([+-]?)(%d*)")
  digits = digits and digits:gsub("^0+", "") or ""
  if digits == "" then return 0 end
  local neg = sign == "-"
  if #digits > 19 or (#digits == 19 and digits > "9223372036854775807") then
    return neg and 0 or -1  -- the low bits of -2^63 and of 2^63 - 1
  end
  -- Exact: the low 32 bits depend only on the value modulo 2^32, which the
  -- digits give without ever exceeding 2^53.
  local r = 0
  for i = 1, #digits do r = (r * 10 + digits:byte(i) - 48) % TWO32 end
  if neg then r = (TWO32 - r) % TWO32 end
  return low32(r)
end

-- column_double of a TEXT or BLOB: the longest leading decimal number
-- (sign, digits, point, exponent), 0 when there is none.
function M.real_of_text(s)
  local lead = s:match("^" .. SPACE .. "([+-]?%d*%.?%d*)")
  if not lead or not lead:find("%d") then return 0 end
  local rest = s:sub(#s:match("^" .. SPACE) + #lead + 1)
  local exp = rest:match("^[eE][+-]?%d+")
  -- A float, as SQLite's is (tonumber reads "12" as an integer from 5.3 on).
  return (tonumber(lead .. (exp or "")) or 0) + 0.0
end

-- A Lua number in a text column. From Lua 5.3 on an integer is an INTEGER
-- and a float a REAL; before, integral values are taken as INTEGER (a REAL
-- that is integral cannot be told apart once it is a Lua number).
function M.text_of_number(v)
  local kind = number_type(v)
  if kind == "integer" then return format("%d", v) end
  if kind == "float" then return M.real_text(v) end
  if v == floor(v) and v > -TWO63 and v < TWO63 then
    if v == 0 then return "0" end
    return format("%.0f", v)
  end
  return M.real_text(v)
end

-- A text value as the harness lists it.
function M.text(s)
  if s == "" then return "(empty)" end
  return (s:gsub("[%z\1-\31\127-\255]", "@"))
end

return M
