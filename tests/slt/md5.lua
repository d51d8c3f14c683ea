-- MD5 (RFC 1321) in plain Lua, for the "N values hashing to H" results.
--
-- Two back ends share the padding and the digest layout:
--  * "bit": LuaJIT's built-in bit library;
--  * "arith": Lua 5.1 has no bit operations, so words are numbers in
--    [0, 2^32) and the boolean functions work chunk by chunk through
--    lookup tables. The 64 steps of a block are generated as straight-line
--    code once, with the chunks of the three live words kept in locals, so
--    each step splits only the word it produces.
-- md5.sum(s) picks "bit" when it is there; md5.sum_with(name, s) forces one.
local M = {}

local floor, byte, char, format = math.floor, string.byte, string.char, string.format
local concat = table.concat

-- Per-step shift amounts and constants, and which message word each step reads.
local S = {
  7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
  5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
}
local K = {}
for i = 1, 64 do K[i] = floor(math.abs(math.sin(i)) * 4294967296) end
local G = {}
for i = 0, 63 do
  local g
  if i < 16 then g = i
  elseif i < 32 then g = (5 * i + 1) % 16
  elseif i < 48 then g = (3 * i + 5) % 16
  else g = (7 * i) % 16 end
  G[i + 1] = g
end

-- The message with its padding: a 1 bit, zeros to 56 mod 64, and the bit
-- length as 64-bit little endian.
local function pad(s)
  local n = #s
  local zeros = (55 - n) % 64
  local bits, tail = n * 8, {}
  for i = 1, 8 do
    local b = bits % 256
    tail[i] = char(b)
    bits = (bits - b) / 256
  end
  return s .. "\128" .. string.rep("\0", zeros) .. concat(tail)
end

local function hex_word(w)
  local out = {}
  for i = 1, 4 do
    local b = w % 256
    out[i] = format("%02x", b)
    w = (w - b) / 256
  end
  return concat(out)
end

local INIT = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 }

-- ---------------------------------------------------------------------------
-- Arithmetic back end
-- ---------------------------------------------------------------------------

-- Words are cut into 7-bit chunks (four of 7 bits and a top one of 4): the
-- two tables then hold 2^14 entries each, small enough to stay in the
-- processor's cache, which decides the speed more than the extra chunk.
local CHUNK_BITS = 7
local CHUNK = 2 ^ CHUNK_BITS
local NCHUNKS = 5

-- The chunk tables, indexed by x*CHUNK + y: AND = x & y, XOR = x ^ y. The
-- other boolean functions are sums over these (~x & y = y - (x & y)).
local function chunk_table(op)
  local t = {}
  for x = 0, CHUNK - 1 do
    for y = 0, CHUNK - 1 do
      local r, p = 0, 1
      for _ = 1, CHUNK_BITS do
        r = r + op(floor(x / p) % 2, floor(y / p) % 2) * p
        p = p * 2
      end
      t[x * CHUNK + y] = r
    end
  end
  return t
end

-- Source of the block function. Word slots 0..3 start as a, b, c, d; slot
-- j's chunks are wj_0..wj_4 (low first) and the same times CHUNK are
-- Wj_0..Wj_4, ready as a first table index. After each step the roles
-- rotate (the new b takes a's slot), which the generator follows by
-- renaming instead of moving values.
local function block_source()
  local L = {}
  local function emit(s) L[#L + 1] = s end
  emit("local AND_, XOR_, byte = ...")
  emit("return function(s, p, h0, h1, h2, h3)")
  -- Tables as locals: a register operand is cheaper than an upvalue.
  emit("local AND, XOR = AND_, XOR_")
  local xs = {}
  for i = 1, 64 do xs[i] = "x" .. i end
  emit("local " .. concat(xs, ",") .. " = byte(s, p, p + 63)")
  for i = 0, 15 do
    local q = 4 * i
    emit(format("local X%d = x%d + x%d*256 + x%d*65536 + x%d*16777216", i, q + 1, q + 2, q + 3, q + 4))
  end
  emit("local w0, w1, w2, w3 = h0, h1, h2, h3")
  local function split(j)
    emit(format("do local r = w%d", j))
    for k = 0, NCHUNKS - 2 do
      emit(format("w%d_%d = r %% %d; r = (r - w%d_%d) / %d", j, k, CHUNK, j, k, CHUNK))
    end
    emit(format("w%d_%d = r end", j, NCHUNKS - 1))
    for k = 0, NCHUNKS - 1 do emit(format("W%d_%d = w%d_%d * %d", j, k, j, k, CHUNK)) end
  end
  local decl = {}
  for j = 0, 3 do
    for k = 0, NCHUNKS - 1 do
      decl[#decl + 1] = format("w%d_%d", j, k)
      decl[#decl + 1] = format("W%d_%d", j, k)
    end
  end
  emit("local " .. concat(decl, ","))
  emit("local t")
  split(1); split(2); split(3)
  local a, b, c, d = 0, 1, 2, 3
  for i = 1, 64 do
    -- Per chunk k, the round's function; F and G add a whole word after
    -- the chunks, since sum_k w_k * CHUNK^k is the word itself.
    local parts, whole = {}, ""
    for k = 0, NCHUNKS - 1 do
      local ones = k < NCHUNKS - 1 and CHUNK - 1 or 2 ^ (32 - CHUNK_BITS * (NCHUNKS - 1)) - 1
      local e
      if i <= 16 then      -- F = (b & c) | (~b & d) = (b & c) - (b & d) + d
        e = format("AND[W%d_%d+w%d_%d] - AND[W%d_%d+w%d_%d]", b, k, c, k, b, k, d, k)
        whole = format(" + w%d", d)
      elseif i <= 32 then  -- G = (b & d) | (c & ~d) = (b & d) - (d & c) + c
        e = format("AND[W%d_%d+w%d_%d] - AND[W%d_%d+w%d_%d]", b, k, d, k, d, k, c, k)
        whole = format(" + w%d", c)
      elseif i <= 48 then  -- H = b ^ c ^ d
        e = format("XOR[W%d_%d + XOR[W%d_%d+w%d_%d]]", d, k, b, k, c, k)
      else                 -- I = c ^ (b | ~d) = c ^ (ones - d + (b & d))
        e = format("XOR[W%d_%d + %d - w%d_%d + AND[W%d_%d+w%d_%d]]", c, k, ones, d, k, b, k, d, k)
      end
      parts[k + 1] = e
    end
    local f = parts[NCHUNKS]
    for k = NCHUNKS - 1, 1, -1 do f = format("(%s)*%d + %s", f, CHUNK, parts[k]) end
    emit(format("t = (w%d + %s%s + %d + X%d) %% 4294967296", a, f, whole, K[i], G[i]))
    local s = S[i]
    local lo = 2 ^ (32 - s)
    emit(format("do local l = t %% %d; t = l * %d + (t - l) / %d end", lo, 2 ^ s, lo))
    emit(format("w%d = (w%d + t) %% 4294967296", a, b))
    if i < 64 then split(a) end
    a, b, c, d = d, a, b, c
  end
  -- After 64 steps the roles are back at their start: a..d in slots 0..3.
  emit("return (h0 + w0) % 4294967296, (h1 + w1) % 4294967296, (h2 + w2) % 4294967296, (h3 + w3) % 4294967296")
  emit("end")
  return concat(L, "\n")
end

local arith_block
local function arith_blocks(m)
  if not arith_block then
    local make = assert((loadstring or load)(block_source(), "=md5 block"))
    local AND = chunk_table(function(u, w) return u * w end)
    local XOR = chunk_table(function(u, w) return (u + w) % 2 end)
    arith_block = make(AND, XOR, byte)
  end
  local h0, h1, h2, h3 = INIT[1], INIT[2], INIT[3], INIT[4]
  for p = 1, #m, 64 do
    h0, h1, h2, h3 = arith_block(m, p, h0, h1, h2, h3)
  end
  return h0, h1, h2, h3
end

-- ---------------------------------------------------------------------------
-- LuaJIT bit back end
-- ---------------------------------------------------------------------------

local bitlib = rawget(_G, "bit")
if not bitlib then
  local ok, lib = pcall(require, "bit")
  if ok and type(lib) == "table" and lib.rol then bitlib = lib end
end

local bit_blocks
if bitlib then
  local band, bor, bxor, bnot, rol, tobit = bitlib.band, bitlib.bor, bitlib.bxor, bitlib.bnot, bitlib.rol, bitlib.tobit
  local KS = {}
  for i = 1, 64 do KS[i] = tobit(K[i]) end
  local X = {}
  bit_blocks = function(m)
    local h0, h1, h2, h3 = tobit(INIT[1]), tobit(INIT[2]), tobit(INIT[3]), tobit(INIT[4])
    for p = 1, #m, 64 do
      for i = 0, 15 do
        local b1, b2, b3, b4 = byte(m, p + 4 * i, p + 4 * i + 3)
        X[i] = bor(b1, b2 * 256, b3 * 65536, b4 * 16777216)
      end
      local a, b, c, d = h0, h1, h2, h3
      for i = 1, 64 do
        local f
        if i <= 16 then f = bor(band(b, c), band(bnot(b), d))
        elseif i <= 32 then f = bor(band(b, d), band(c, bnot(d)))
        elseif i <= 48 then f = bxor(b, c, d)
        else f = bxor(c, bor(b, bnot(d))) end
        local t = tobit(a + f + KS[i] + X[G[i]])
        a, d, c = d, c, b
        b = tobit(b + rol(t, S[i]))
      end
      h0, h1, h2, h3 = tobit(h0 + a), tobit(h1 + b), tobit(h2 + c), tobit(h3 + d)
    end
    return h0 % 4294967296, h1 % 4294967296, h2 % 4294967296, h3 % 4294967296
  end
end

M.backends = { arith = arith_blocks, bit = bit_blocks }
M.backend = bit_blocks and "bit" or "arith"

-- The lowercase hex digest of `s` with the named back end.
function M.sum_with(name, s)
  local blocks = assert(M.backends[name], "no such MD5 back end: " .. tostring(name))
  local h0, h1, h2, h3 = blocks(pad(s))
  return hex_word(h0) .. hex_word(h1) .. hex_word(h2) .. hex_word(h3)
end

function M.sum(s)
  return M.sum_with(M.backend, s)
end

return M
