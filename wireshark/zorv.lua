-- SPDX-License-Identifier: MIT
-- zorv.lua - Wireshark and tshark dissector for the zorv device bus.
--
-- The packages link it into the global Lua plugin folder, where Wireshark
-- loads it by itself; otherwise load it from the personal Lua plugin folder
-- (Help > About Wireshark > Folders), or for one run with
-- `tshark -X lua_script:zorv.lua`.
--
-- A datagram is one JSON text: {"header": {...}, "body": ...}. The dissector
-- parses it with a strict parser of its own (Wireshark's JSON dissector does
-- not hand values back to Lua), shows every header field as a filterable
-- field, the body as a tree, and raises an expert item for every reason the
-- library refuses a datagram. With the bus key as a preference it checks
-- HMAC-SHA256 signatures exactly as a receiver does: zero the signature span
-- in the raw text and recompute the HMAC over the whole datagram.

-- Lua 5.2 (the Wireshark of Debian 12) has the bit32 library; Lua 5.3 and
-- later (Wireshark 4.4 of Debian 13 has 5.4) dropped it for operators of
-- the language, which Lua 5.2 cannot even parse: where bit32 is missing,
-- the same functions are compiled from text, on 32-bit values.
-- Loaded once: the packages' link in a plugin folder and a -X lua_script:
-- of the same file would register the protocol twice, which is an error.
-- Each script has globals of its own; the package table is shared.
if package.loaded["zorv.dissector"] then return package.loaded["zorv.dissector"] end

local bit32 = bit32 or load([[
    local M = 0xffffffff
    local function fold(op, a, b, ...)
        if b == nil then return a & M end
        return fold(op, op(a, b), ...)
    end
    return {
        band = function(...) return fold(function(x, y) return x & y end, ...) end,
        bxor = function(...) return fold(function(x, y) return x ~ y end, ...) end,
        bnot = function(a) return ~a & M end,
        rshift = function(a, n) return (a & M) >> n end,
        rrotate = function(a, n)
            a, n = a & M, n % 32
            return ((a >> n) | (a << (32 - n))) & M
        end,
    }
]])()

local DEFAULT_PORT = 7477
local MAX_DEPTH = 32 -- the receiver's nesting limit
local PROTOCOL_VERSION = "0.4"
local SOURCE_LENGTH = 36
local ELLIPSIS = "\226\128\166"

---------------------------------------------------------------------------
-- UTF-8: strings from the wire may hold any bytes; the tree gets valid
-- UTF-8, with U+FFFD for each byte that starts no valid sequence.

local REPLACEMENT = "\239\191\189"

local function valid_utf8(s)
    local i, n = 1, #s
    local out, start = {}, 1
    while i <= n do
        local c = s:byte(i)
        local len = 0
        if c < 0x80 then
            len = 1
        elseif c >= 0xC2 and c <= 0xDF then
            len = 2
        elseif c >= 0xE0 and c <= 0xEF then
            len = 3
        elseif c >= 0xF0 and c <= 0xF4 then
            len = 4
        end
        local ok = len > 0 and i + len - 1 <= n
        if ok and len > 1 then
            local c2 = s:byte(i + 1)
            local lo, hi = 0x80, 0xBF
            if c == 0xE0 then lo = 0xA0
            elseif c == 0xED then hi = 0x9F
            elseif c == 0xF0 then lo = 0x90
            elseif c == 0xF4 then hi = 0x8F end
            ok = c2 >= lo and c2 <= hi
            for k = i + 2, i + len - 1 do
                local ck = s:byte(k)
                ok = ok and ck >= 0x80 and ck <= 0xBF
            end
        end
        if ok then
            i = i + len
        else
            out[#out + 1] = s:sub(start, i - 1)
            out[#out + 1] = REPLACEMENT
            i = i + 1
            start = i
        end
    end
    if start == 1 then return s end
    out[#out + 1] = s:sub(start)
    return table.concat(out)
end

local function utf8_char(cp)
    if cp < 0x80 then
        return string.char(cp)
    elseif cp < 0x800 then
        return string.char(0xC0 + math.floor(cp / 0x40), 0x80 + cp % 0x40)
    elseif cp < 0x10000 then
        return string.char(0xE0 + math.floor(cp / 0x1000),
            0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
    end
    return string.char(0xF0 + math.floor(cp / 0x40000), 0x80 + math.floor(cp / 0x1000) % 0x40,
        0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
end

---------------------------------------------------------------------------
-- JSON: a strict parser (RFC 8259) with a nesting limit. Every value keeps
-- its place in the text (0-based start, exclusive end), so that the tree
-- highlights the bytes it came from.
--
-- Values: {kind = "object"|"array"|"string"|"number"|"true"|"false"|"null",
-- s = start, e = end}, with
--   string: str (decoded bytes)
--   number: text, int (true when written without fraction or exponent)
--   array:  items (list of values)
--   object: members (list of {key, ks, ke, value}, in text order) and
--           map (key -> value, the last member of a key winning, as the
--           receiver's JSON library does)

local json = {}

local ParseError = {}
ParseError.__index = ParseError

local function fail(msg, pos)
    error(setmetatable({ msg = msg, pos = pos }, ParseError), 0)
end

local ESCAPES = { ['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t' }

local function skip_ws(text, i)
    local _, e = text:find("^[ \t\n\r]*", i)
    return e + 1
end

-- i is the 1-based position of the opening quote; returns the decoded
-- string and the position after the closing quote.
local function parse_string(text, i)
    local parts = {}
    local pos = i + 1
    while true do
        local j = text:find('[%z\1-\31"\\]', pos)
        if not j then fail("unterminated string", i - 1) end
        parts[#parts + 1] = text:sub(pos, j - 1)
        local c = text:byte(j)
        if c == 34 then -- closing quote
            return table.concat(parts), j + 1
        elseif c == 92 then -- backslash
            local esc = text:sub(j + 1, j + 1)
            if ESCAPES[esc] then
                parts[#parts + 1] = ESCAPES[esc]
                pos = j + 2
            elseif esc == "u" then
                local hex = text:match("^%x%x%x%x", j + 2)
                if not hex then fail("bad \\u escape", j - 1) end
                local cp = tonumber(hex, 16)
                pos = j + 6
                if cp >= 0xD800 and cp <= 0xDBFF then
                    local low = text:match("^\\u(%x%x%x%x)", pos)
                    local lcp = low and tonumber(low, 16)
                    if lcp and lcp >= 0xDC00 and lcp <= 0xDFFF then
                        cp = 0x10000 + (cp - 0xD800) * 0x400 + (lcp - 0xDC00)
                        pos = pos + 6
                    else
                        cp = 0xFFFD -- a lone high surrogate
                    end
                elseif cp >= 0xDC00 and cp <= 0xDFFF then
                    cp = 0xFFFD -- a lone low surrogate
                end
                parts[#parts + 1] = utf8_char(cp)
            else
                fail("invalid escape sequence", j - 1)
            end
        else
            fail("control character in string", j - 1)
        end
    end
end

local parse_value

local function parse_array(text, i, depth)
    local node = { kind = "array", s = i - 1, items = {} }
    local pos = skip_ws(text, i + 1)
    if text:byte(pos) == 93 then
        node.e = pos
        return node, pos + 1
    end
    while true do
        local item
        item, pos = parse_value(text, pos, depth)
        node.items[#node.items + 1] = item
        pos = skip_ws(text, pos)
        local c = text:byte(pos)
        if c == 93 then
            node.e = pos
            return node, pos + 1
        elseif c ~= 44 then
            fail(c and "',' or ']' expected in array" or "unexpected end of text", pos - 1)
        end
        pos = skip_ws(text, pos + 1)
    end
end

local function parse_object(text, i, depth)
    local node = { kind = "object", s = i - 1, members = {}, map = {} }
    local pos = skip_ws(text, i + 1)
    if text:byte(pos) == 125 then
        node.e = pos
        return node, pos + 1
    end
    while true do
        if text:byte(pos) ~= 34 then
            fail(text:byte(pos) and "quoted member name expected" or "unexpected end of text", pos - 1)
        end
        local key, after = parse_string(text, pos)
        local member = { key = key, ks = pos - 1, ke = after - 1 }
        pos = skip_ws(text, after)
        if text:byte(pos) ~= 58 then
            fail(text:byte(pos) and "':' expected after member name" or "unexpected end of text", pos - 1)
        end
        pos = skip_ws(text, pos + 1)
        member.value, pos = parse_value(text, pos, depth)
        node.members[#node.members + 1] = member
        node.map[key] = member.value
        pos = skip_ws(text, pos)
        local c = text:byte(pos)
        if c == 125 then
            node.e = pos
            return node, pos + 1
        elseif c ~= 44 then
            fail(c and "',' or '}' expected in object" or "unexpected end of text", pos - 1)
        end
        pos = skip_ws(text, pos + 1)
    end
end

local LITERALS = { t = "true", f = "false", n = "null" }

parse_value = function(text, i, depth)
    local c = text:sub(i, i)
    if c == "{" or c == "[" then
        if depth >= MAX_DEPTH then fail("nesting too deep", i - 1) end
        if c == "{" then return parse_object(text, i, depth + 1) end
        return parse_array(text, i, depth + 1)
    elseif c == '"' then
        local s, after = parse_string(text, i)
        return { kind = "string", s = i - 1, e = after - 1, str = s }, after
    elseif LITERALS[c] then
        local word = LITERALS[c]
        if text:sub(i, i + #word - 1) ~= word then fail("invalid literal", i - 1) end
        return { kind = word, s = i - 1, e = i - 1 + #word }, i + #word
    elseif c == "-" or c:match("%d") then
        local num = text:match("^-?%d+", i)
        if not num or num:match("^-?0%d") then fail("invalid number", i - 1) end
        local j = i + #num
        local frac = text:match("^%.%d+", j)
        if text:sub(j, j) == "." and not frac then fail("invalid number", i - 1) end
        j = j + (frac and #frac or 0)
        local exp = text:match("^[eE][+-]?%d+", j)
        if text:match("^[eE]", j) and not exp then fail("invalid number", i - 1) end
        j = j + (exp and #exp or 0)
        return { kind = "number", s = i - 1, e = j - 1, text = text:sub(i, j - 1),
            int = not frac and not exp }, j
    elseif c == "" then
        fail("unexpected end of text", i - 1)
    end
    fail("unexpected character", i - 1)
end

-- Parses the JSON value at the start of text. Returns the value and the
-- offset where it ends, or nil, the error text and the offset of the error.
-- What follows the value is left to the caller.
function json.parse(text)
    local ok, value, after = pcall(function()
        local pos = skip_ws(text, 1)
        return parse_value(text, pos, 0)
    end)
    if ok then return value, after - 1 end
    if getmetatable(value) == ParseError then return nil, value.msg, value.pos end
    error(value, 0) -- a fault of the parser itself: let Wireshark show it
end

---------------------------------------------------------------------------
-- SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104): Wireshark 4.0's Lua has
-- no hashing of its own. Lua 5.2 numbers are doubles, exact far beyond
-- 2^32, so sums are reduced modulo 2^32 and bit32 does the rest.

local sha256 = {}

local K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}

local band, bxor, bnot, rrotate, rshift = bit32.band, bit32.bxor, bit32.bnot, bit32.rrotate, bit32.rshift
local M32 = 4294967296

local function compress(H, msg, off, W)
    for t = 0, 15 do
        local a, b, c, d = msg:byte(off + 4 * t, off + 4 * t + 3)
        W[t] = ((a * 256 + b) * 256 + c) * 256 + d
    end
    for t = 16, 63 do
        local w15, w2 = W[t - 15], W[t - 2]
        local s0 = bxor(rrotate(w15, 7), rrotate(w15, 18), rshift(w15, 3))
        local s1 = bxor(rrotate(w2, 17), rrotate(w2, 19), rshift(w2, 10))
        W[t] = (W[t - 16] + s0 + W[t - 7] + s1) % M32
    end
    local a, b, c, d, e, f, g, h = H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]
    for t = 0, 63 do
        local S1 = bxor(rrotate(e, 6), rrotate(e, 11), rrotate(e, 25))
        local ch = bxor(band(e, f), band(bnot(e), g))
        local t1 = (h + S1 + ch + K[t + 1] + W[t]) % M32
        local S0 = bxor(rrotate(a, 2), rrotate(a, 13), rrotate(a, 22))
        local maj = bxor(band(a, b), band(a, c), band(b, c))
        local t2 = (S0 + maj) % M32
        h, g, f, e, d, c, b, a = g, f, e, (d + t1) % M32, c, b, a, (t1 + t2) % M32
    end
    H[1], H[2], H[3], H[4] = (H[1] + a) % M32, (H[2] + b) % M32, (H[3] + c) % M32, (H[4] + d) % M32
    H[5], H[6], H[7], H[8] = (H[5] + e) % M32, (H[6] + f) % M32, (H[7] + g) % M32, (H[8] + h) % M32
end

-- The 32-byte digest of msg, as a binary string.
function sha256.digest(msg)
    local len = #msg
    local bits = len * 8
    local tail = {}
    for k = 7, 0, -1 do tail[#tail + 1] = string.char(math.floor(bits / 2 ^ (8 * k)) % 256) end
    local padded = msg .. "\128" .. string.rep("\0", (55 - len) % 64) .. table.concat(tail)
    local H = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
    local W = {}
    for off = 1, #padded, 64 do compress(H, padded, off, W) end
    local out = {}
    for k = 1, 8 do
        local v = H[k]
        out[k] = string.char(math.floor(v / 16777216), math.floor(v / 65536) % 256,
            math.floor(v / 256) % 256, v % 256)
    end
    return table.concat(out)
end

local function xor_pad(key, byte)
    local out = {}
    for k = 1, 64 do out[k] = string.char(bxor(key:byte(k), byte)) end
    return table.concat(out)
end

-- HMAC-SHA256 of msg under key (binary strings); the 32-byte tag.
function sha256.hmac(key, msg)
    if #key > 64 then key = sha256.digest(key) end
    key = key .. string.rep("\0", 64 - #key)
    return sha256.digest(xor_pad(key, 0x5c) .. sha256.digest(xor_pad(key, 0x36) .. msg))
end

function sha256.hex(bin)
    return (bin:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

---------------------------------------------------------------------------
-- Signatures: the receiver's rule on the raw datagram.

local signature = {}

-- The first `"signature"` key followed by optional white space, a colon,
-- optional white space and a quoted value without quotes in it: returns
-- the 1-based first and last positions of the value (last < first for an
-- empty value), or nil.
function signature.locate(text)
    local _, _, first, last = text:find('"signature"%s*:%s*"()[^"]*()"')
    if not first then return nil end
    return first, last - 1
end

-- The datagram with its signature span turned to '0', or nil without span.
function signature.zeroed(text)
    local first, last = signature.locate(text)
    if not first then return nil end
    return text:sub(1, first - 1) .. string.rep("0", last - first + 1) .. text:sub(last + 1)
end

-- The 32-byte keys of a list of 64-hex-digit keys separated by commas or
-- white space, or nil when one is not 64 hex digits.
function signature.parse_keys(list)
    local keys = {}
    for hex in list:gmatch("[^,%s]+") do
        if #hex ~= 64 or hex:find("%X") then return nil end
        keys[#keys + 1] = hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)
    end
    if #keys == 0 then return nil end
    return keys
end

-- The number of the first key under which the header's signature string
-- sig (64 hex digits of either case) is the HMAC of the zeroed datagram, as
-- a receiver that holds all those keys accepts it; false when none is, nil
-- when the text has no signature span.
function signature.verify(keys, text, sig)
    local zeroed = signature.zeroed(text)
    if not zeroed then return nil end
    sig = sig:lower()
    for k, key in ipairs(keys) do
        if sha256.hex(sha256.hmac(key, zeroed)) == sig then return k end
    end
    return false
end

local internals = { json = json, sha256 = sha256, signature = signature, valid_utf8 = valid_utf8 }

-- Outside Wireshark (a plain Lua interpreter) only the pieces above exist.
if not Proto then return internals end

---------------------------------------------------------------------------
-- The protocol, its fields and its expert items.

local zorv = Proto("zorv", "Zorv device bus")

local HEADER_FIELDS = { "version", "source", "targets", "devType", "msgType", "action", "cipher", "signature" }

local F = {
    message = ProtoField.string("zorv.message", "Message"),
    header = ProtoField.none("zorv.header", "Header"),
    version = ProtoField.string("zorv.version", "Version"),
    source = ProtoField.string("zorv.source", "Source"),
    targets = ProtoField.string("zorv.targets", "Target"),
    targets_count = ProtoField.uint32("zorv.targets.count", "Targets"),
    devType = ProtoField.string("zorv.devType", "Device type"),
    msgType = ProtoField.string("zorv.msgType", "Message type"),
    action = ProtoField.string("zorv.action", "Action"),
    cipher = ProtoField.string("zorv.cipher", "Cipher"),
    signature = ProtoField.string("zorv.signature", "Signature"),
    signature_valid = ProtoField.bool("zorv.signature.valid", "Signature valid"),
    signature_key = ProtoField.uint32("zorv.signature.key", "Verified by bus key number"),
    timestamp = ProtoField.absolute_time("zorv.timestamp", "Timestamp", base.UTC),
    body = ProtoField.none("zorv.body", "Body"),
    member = ProtoField.string("zorv.body.member", "Member"),
    alive_timeout = ProtoField.double("zorv.alive.timeout", "Alive timeout (s)"),
    alive_gone = ProtoField.absolute_time("zorv.alive.gone", "Counts as gone at", base.UTC),
    devTypes = ProtoField.string("zorv.isAlive.devTypes", "Device type asked for"),
    vendorId = ProtoField.string("zorv.description.vendorId", "Vendor"),
    productId = ProtoField.string("zorv.description.productId", "Product"),
    dversion = ProtoField.string("zorv.description.version", "Version"),
    parent = ProtoField.string("zorv.description.parent", "Parent"),
    url = ProtoField.string("zorv.description.url", "URL"),
    unsupportedMethods = ProtoField.string("zorv.description.unsupportedMethods", "Unsupported method"),
    unsupportedNotifications = ProtoField.string("zorv.description.unsupportedNotifications",
        "Unsupported notification"),
    supportedCiphers = ProtoField.string("zorv.ciphers.supported", "Supported cipher"),
    enabledCiphers = ProtoField.string("zorv.ciphers.enabled", "Enabled cipher"),
    ciphers = ProtoField.string("zorv.ciphers.set", "Cipher"),
    busAddr = ProtoField.string("zorv.busConfig.busAddr", "Bus address"),
    busPort = ProtoField.double("zorv.busConfig.busPort", "Bus port"),
    hops = ProtoField.double("zorv.busConfig.hops", "Hops"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
zorv.fields = field_list

local E = {
    json = ProtoExpert.new("zorv.json.malformed", "Malformed JSON", expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("zorv.capture_cut", "Datagram cut short by the capture: JSON and signature not checked",
        expert.group.UNDECODED, expert.severity.NOTE),
    trailing = ProtoExpert.new("zorv.json.trailing", "Bytes after the JSON value",
        expert.group.PROTOCOL, expert.severity.NOTE),
    header = ProtoExpert.new("zorv.invalid.header", "Invalid Zorv header", expert.group.MALFORMED,
        expert.severity.ERROR),
    timestamp = ProtoExpert.new("zorv.invalid.timestamp", "Invalid 'timestamp' in Zorv header",
        expert.group.MALFORMED, expert.severity.ERROR),
    version = ProtoExpert.new("zorv.version.unsupported", "Unsupported protocol version",
        expert.group.PROTOCOL, expert.severity.ERROR),
    source_length = ProtoExpert.new("zorv.source.length", "Source is not 36 bytes",
        expert.group.PROTOCOL, expert.severity.ERROR),
    source_nul = ProtoExpert.new("zorv.source.nul", "Source holds a NUL character",
        expert.group.PROTOCOL, expert.severity.ERROR),
    cipher = ProtoExpert.new("zorv.cipher.unknown", "Unknown cipher", expert.group.PROTOCOL, expert.severity.ERROR),
    sig_form = ProtoExpert.new("zorv.signature.bad_form", "Bad signature form", expert.group.PROTOCOL,
        expert.severity.ERROR),
    sig_span = ProtoExpert.new("zorv.signature.no_span", "No signature span in the text",
        expert.group.PROTOCOL, expert.severity.ERROR),
    sig_valid = ProtoExpert.new("zorv.signature.good", "Signature valid", expert.group.CHECKSUM,
        expert.severity.CHAT),
    sig_invalid = ProtoExpert.new("zorv.signature.bad", "Signature invalid", expert.group.CHECKSUM,
        expert.severity.ERROR),
    sig_unchecked = ProtoExpert.new("zorv.signature.unchecked", "Signature not checked: no bus key set",
        expert.group.CHECKSUM, expert.severity.NOTE),
    key_pref = ProtoExpert.new("zorv.key.bad", "The bus key preference is not a list of 64-hex-digit keys",
        expert.group.PROTOCOL, expert.severity.WARN),
    replay = ProtoExpert.new("zorv.replay", "Replay: a receiver with a replay guard refuses it",
        expert.group.SEQUENCE, expert.severity.WARN),
    target_type = ProtoExpert.new("zorv.targets.not_string", "Target is not a string: it matches no device",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
-- One item for each header field that is missing or of the wrong type,
-- worded as the receiver's log line.
for _, name in ipairs(HEADER_FIELDS) do
    E["invalid_" .. name] = ProtoExpert.new("zorv.invalid." .. name, "Invalid '" .. name .. "' in Zorv header",
        expert.group.MALFORMED, expert.severity.ERROR)
end
local expert_list = {}
for _, e in pairs(E) do expert_list[#expert_list + 1] = e end
zorv.experts = expert_list

zorv.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "UDP port of the bus (the zorv tool's default is 7477)")
zorv.prefs.key = Pref.string("Bus key", "", "The 32-byte bus key as 64 hex digits (zorv keygen prints it); "
    .. "with it, HMAC-SHA256 signatures are verified. While keys rotate, several keys separated by commas: "
    .. "a signature is valid under any of them")
zorv.prefs.heuristic = Pref.bool("Find the bus on any UDP port", true,
    "Claim UDP payloads that start as a message of this bus, whatever the port")

---------------------------------------------------------------------------
-- Names of the standard messages.

local MESSAGE_NAMES = {
    ["notify alive"] = "alive notification",
    ["request isAlive"] = "is-alive query",
    ["request getDescription"] = "description request",
    ["reply getDescription"] = "description reply",
    ["request getCiphers"] = "cipher list request",
    ["reply getCiphers"] = "cipher list reply",
    ["request setCiphers"] = "cipher setting request",
    ["reply setCiphers"] = "cipher setting reply",
    ["request getBusConfig"] = "bus configuration request",
    ["reply getBusConfig"] = "bus configuration reply",
    ["request setBusConfig"] = "bus configuration setting request",
    ["reply setBusConfig"] = "bus configuration setting reply",
}

-- Body members of the standard messages: key -> {field, JSON kind, unit},
-- where kind "strings" is an array of strings.
local DESCRIPTION = {
    vendorId = { F.vendorId, "string" }, productId = { F.productId, "string" },
    version = { F.dversion, "string" }, parent = { F.parent, "string" }, url = { F.url, "string" },
    unsupportedMethods = { F.unsupportedMethods, "strings" },
    unsupportedNotifications = { F.unsupportedNotifications, "strings" },
}
local BUS_CONFIG = {
    busAddr = { F.busAddr, "string" }, busPort = { F.busPort, "number" }, hops = { F.hops, "number" },
}
local BODY_FIELDS = {
    ["notify alive"] = { timeout = { F.alive_timeout, "number", " s" } },
    ["request isAlive"] = { devTypes = { F.devTypes, "strings" } },
    ["reply getDescription"] = DESCRIPTION,
    ["reply getCiphers"] = { supportedCiphers = { F.supportedCiphers, "strings" },
        enabledCiphers = { F.enabledCiphers, "strings" } },
    ["reply setCiphers"] = { ciphers = { F.ciphers, "strings" } },
    ["reply getBusConfig"] = BUS_CONFIG,
    ["reply setBusConfig"] = BUS_CONFIG,
}

---------------------------------------------------------------------------
-- Tree building.

local function range_of(tvb, node)
    return tvb:range(node.s, node.e - node.s)
end

local function short_text(node)
    if node.kind == "string" then return '"' .. valid_utf8(node.str) .. '"' end
    if node.kind == "number" then return node.text end
    if node.kind == "object" then return "{" .. #node.members .. " members}" end
    if node.kind == "array" then return "[" .. #node.items .. " items]" end
    return node.kind
end

-- The generic body tree: every value under its key or index.
local function add_value(tree, tvb, label, node)
    local item = tree:add(F.member, range_of(tvb, node), valid_utf8(label))
    item:set_text(valid_utf8(label) .. ": " .. short_text(node))
    if node.kind == "object" then
        for _, m in ipairs(node.members) do add_value(item, tvb, m.key, m.value) end
    elseif node.kind == "array" then
        for k, v in ipairs(node.items) do add_value(item, tvb, "[" .. (k - 1) .. "]", v) end
    end
end

local function all_strings(node)
    if node.kind ~= "array" then return false end
    for _, v in ipairs(node.items) do
        if v.kind ~= "string" then return false end
    end
    return true
end

-- A member of a standard body by its name, when it has the expected type.
local function add_known(tree, tvb, member, key, node)
    local field, kind, unit = member[1], member[2], member[3]
    if kind == "string" and node.kind == "string" then
        tree:add(field, range_of(tvb, node), valid_utf8(node.str))
    elseif kind == "number" and node.kind == "number" then
        local item = tree:add(field, range_of(tvb, node), tonumber(node.text))
        if unit then item:append_text(unit) end
        return item
    elseif kind == "strings" and all_strings(node) then
        for _, v in ipairs(node.items) do tree:add(field, range_of(tvb, v), valid_utf8(v.str)) end
        if #node.items == 0 then tree:add(field, range_of(tvb, node), ""):set_text(key .. ": (none)") end
    else
        return false
    end
    return true
end

local function add_body(tree, tvb, node, kind, timestamp)
    local item = tree:add(F.body, range_of(tvb, node))
    item:append_text(": " .. short_text(node))
    local known = BODY_FIELDS[kind]
    if node.kind ~= "object" then
        add_value(item, tvb, "value", node)
        return
    end
    for _, m in ipairs(node.members) do
        local member = known and node.map[m.key] == m.value and known[m.key]
        local added = member and add_known(item, tvb, member, m.key, m.value)
        if not added then
            add_value(item, tvb, m.key, m.value)
        elseif member[1] == F.alive_timeout and timestamp then
            local gone = timestamp + tonumber(m.value.text)
            if gone == gone and math.abs(gone) < 2 ^ 53 then
                item:add(F.alive_gone, range_of(tvb, m.value), NSTime.new(math.floor(gone), 0)):set_generated()
            end
        end
    end
end

---------------------------------------------------------------------------
-- The header, with the receiver's checks in the receiver's order.

local function is_type(node, kind)
    return node ~= nil and node.kind == kind
end

local WANT = {
    version = "string", source = "string", targets = "array", devType = "string", msgType = "string",
    action = "string", cipher = "string", signature = "string",
}

local function clamp32(n)
    if n ~= n then return 0 end
    if n > 2147483647 then return 2147483647 end
    if n < -2147483648 then return -2147483648 end
    return n
end

-- Adds the header fields and returns what the later checks need:
-- {valid = all checks passed, fields = name -> value, timestamp = seconds}.
local function dissect_header(tree, tvb, msg)
    local header = msg and msg.kind == "object" and msg.map.header or nil
    local result = { valid = true, fields = {} }
    local htree = tree
    if header then
        htree = tree:add(F.header, range_of(tvb, header))
    end
    if not header then
        tree:add_proto_expert_info(E.header)
        result.valid = false
    end
    local hmap = header and header.kind == "object" and header.map or {}
    for _, name in ipairs(HEADER_FIELDS) do
        local node = hmap[name]
        if is_type(node, WANT[name]) then
            if name == "targets" then
                local ttree = htree:add(F.targets_count, range_of(tvb, node), #node.items)
                for _, t in ipairs(node.items) do
                    if t.kind == "string" then
                        ttree:add(F.targets, range_of(tvb, t), valid_utf8(t.str))
                    else
                        ttree:add(F.member, range_of(tvb, t), short_text(t)):add_proto_expert_info(E.target_type)
                    end
                end
            else
                local item = htree:add(F[name], range_of(tvb, node), valid_utf8(node.str))
                result.fields[name] = node.str
                result[name .. "_item"] = item
            end
        else
            local where = node and htree:add(F.member, range_of(tvb, node), name):set_text(name .. ": "
                .. short_text(node)) or htree
            where:add_proto_expert_info(E["invalid_" .. name])
            result.valid = false
        end
    end
    local ts = hmap.timestamp
    if ts then
        if ts.kind == "number" and ts.int then
            result.timestamp = clamp32(tonumber(ts.text))
            htree:add(F.timestamp, range_of(tvb, ts), NSTime.new(result.timestamp, 0))
        else
            htree:add(F.member, range_of(tvb, ts), "timestamp"):set_text("timestamp: " .. short_text(ts))
                :add_proto_expert_info(E.timestamp)
            result.valid = false
        end
    end
    return result, header
end

-- Verdicts by frame and key list: Wireshark dissects a frame again each
-- time it is shown, and an HMAC over a large datagram takes tens of
-- milliseconds in Lua.
local verdicts = {}
-- The first frame of each accepted signature (lower case), for replays.
local first_seen = {}
function zorv.init()
    verdicts = {}
    first_seen = {}
end

-- A signed message whose signature an earlier accepted frame carried is
-- a replay, as the receiver's replay guard sees it.
local function note_replay(item, frame, sig)
    sig = sig:lower()
    local first = first_seen[sig]
    if not first or first > frame then
        first_seen[sig] = frame
    elseif first < frame then
        item:add_proto_expert_info(E.replay, "Replay of frame " .. first
            .. ": a receiver with a replay guard refuses it")
    end
end

local function verify_cached(frame, keytext, keys, text, sig)
    local at = frame .. " " .. keytext
    if verdicts[at] == nil then verdicts[at] = signature.verify(keys, text, sig) end
    return verdicts[at]
end

-- The value checks and the signature, once the structure is right.
local function check_values(text, h, cut, frame)
    local f = h.fields
    if f.version ~= PROTOCOL_VERSION then
        h.version_item:add_proto_expert_info(E.version, "Unsupported protocol version \"" .. valid_utf8(f.version)
            .. "\" (only " .. PROTOCOL_VERSION .. " is accepted)")
        h.valid = false
    end
    if #f.source ~= SOURCE_LENGTH then
        h.source_item:add_proto_expert_info(E.source_length, "Source is " .. #f.source .. " bytes, not 36")
        h.valid = false
    elseif f.source:find("%z") then
        h.source_item:add_proto_expert_info(E.source_nul)
        h.valid = false
    end
    local sig, sig_item = f.signature, h.signature_item
    if f.cipher == "none" then
        if sig ~= "" then
            sig_item:add_proto_expert_info(E.sig_form, "Bad signature form: not empty under cipher \"none\"")
            h.valid = false
        end
    elseif f.cipher == "hmac-sha256" then
        local hex = #sig == 64 and not sig:find("%X")
        if not hex then
            sig_item:add_proto_expert_info(E.sig_form, "Bad signature form: " .. #sig
                .. (#sig == 64 and " characters, not all hexadecimal digits" or " characters, not 64 hexadecimal digits"))
            h.valid = false
        elseif not signature.locate(text) then
            sig_item:add_proto_expert_info(E.sig_span)
            h.valid = false
        else
            local keytext = zorv.prefs.key
            local keys = keytext ~= "" and signature.parse_keys(keytext)
            if cut then
                sig_item:append_text(" (not checked: capture cut short)")
            elseif keytext == "" then
                sig_item:add_proto_expert_info(E.sig_unchecked)
                note_replay(sig_item, frame, sig)
            elseif not keys then
                sig_item:add_proto_expert_info(E.key_pref)
            else
                local number = verify_cached(frame, keytext, keys, text, sig)
                local good = number and true or false
                sig_item:add(F.signature_valid, good):set_generated()
                if number and #keys > 1 then sig_item:add(F.signature_key, number):set_generated() end
                sig_item:add_proto_expert_info(good and E.sig_valid or E.sig_invalid)
                h.signature_checked = good
                if good then note_replay(sig_item, frame, sig) else h.valid = false end
            end
        end
    else
        h.cipher_item:add_proto_expert_info(E.cipher, "Unknown cipher \"" .. valid_utf8(f.cipher)
            .. "\" (none or hmac-sha256)")
        h.valid = false
    end
end

-- The first four characters of the source, for the Info column.
local function short_source(source)
    if not source then return "?" end
    local head, n = {}, 0
    for ch in valid_utf8(source):gmatch("[%z\1-\127\194-\244][\128-\191]*") do
        n = n + 1
        if n > 4 then return table.concat(head) .. ELLIPSIS end
        head[n] = ch
    end
    return table.concat(head)
end

function zorv.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    pinfo.cols.protocol = "ZORV"
    local root = tree:add(zorv, tvb())
    local cut = length < tvb:reported_len()
    if cut then root:append_text(" (capture cut short: signature not checked)") end
    local text = length > 0 and tvb:raw(0, length) or ""
    local msg, err_or_end, err_pos = json.parse(text)
    if not msg and cut then
        root:add_proto_expert_info(E.cut)
        pinfo.cols.info = "datagram cut short by the capture"
        return length
    elseif not msg then
        local at = math.min(err_pos, math.max(length - 1, 0))
        local item = root
        if length > 0 then item = root:add(F.member, tvb:range(at, 1), "JSON"):set_text("JSON stops here") end
        item:add_proto_expert_info(E.json, "JSON error: " .. err_or_end .. " at offset " .. err_pos)
        pinfo.cols.info = "malformed JSON"
        return length
    end
    local rest = text:find("[^ \t\n\r]", err_or_end + 1)
    if rest then
        root:add(F.member, tvb:range(rest - 1), "trailing"):set_text("After the JSON value")
            :add_proto_expert_info(E.trailing, "Bytes after the JSON value: " .. (length - rest + 1))
    end

    local h, header = dissect_header(root, tvb, msg)
    local f = h.fields
    if h.valid then check_values(text, h, cut, pinfo.number) end
    local kind = (f.msgType or "?") .. " " .. (f.action or "?")
    local name = f.msgType and f.action and MESSAGE_NAMES[kind]
    if name then
        root:add(F.message, header and range_of(tvb, header) or tvb(), name):set_generated()
    end
    local body = msg.kind == "object" and msg.map.body
    if body then add_body(root, tvb, body, kind, h.timestamp) end

    local info = "no header"
    if f.msgType or f.action then
        info = kind .. " from " .. short_source(f.source)
    elseif header then
        info = "header without msgType or action"
    end
    if not h.valid then
        info = info .. " [refused]"
    elseif h.signature_checked then
        info = info .. " [signed]"
    end
    -- A key preference that is no key checks nothing: say so on every
    -- line of the summary, not only in the tree of the signed ones.
    if zorv.prefs.key ~= "" and not signature.parse_keys(zorv.prefs.key) then
        info = info .. " [bad key preference]"
    end
    pinfo.cols.info = info
    root:append_text(", " .. info)
    return length
end

-- A UDP payload that starts as a message of this bus: an object whose
-- first member is the header object.
local function heuristic(tvb, pinfo, tree)
    if not zorv.prefs.heuristic or tvb:len() < 12 then return false end
    local head = tvb:raw(0, math.min(tvb:len(), 64))
    if not head:find('^[ \t\n\r]*{[ \t\n\r]*"header"[ \t\n\r]*:[ \t\n\r]*{') then return false end
    zorv.dissector(tvb, pinfo, tree)
    return true
end

local udp_port = DissectorTable.get("udp.port")
local current_port = DEFAULT_PORT
udp_port:add(current_port, zorv)
udp_port:add_for_decode_as(zorv)
zorv:register_heuristic("udp", heuristic)

-- The key preference as last told about, so that a bad one is reported
-- once, where tshark and Wireshark show failures (tshark: on stderr).
local reported_key = ""

function zorv.prefs_changed()
    local key = zorv.prefs.key
    if key ~= reported_key then
        reported_key = key
        if key ~= "" and not signature.parse_keys(key) then
            report_failure("zorv: the bus key preference is not a comma list of keys of 64 hexadecimal "
                .. "digits; no signature is checked")
        end
    end
    if zorv.prefs.port ~= current_port then
        if current_port ~= 0 then udp_port:remove(current_port, zorv) end
        current_port = zorv.prefs.port
        if current_port ~= 0 then udp_port:add(current_port, zorv) end
    end
end

package.loaded["zorv.dissector"] = internals
return internals
