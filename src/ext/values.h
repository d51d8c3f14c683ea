// Lua values as SQL values, for the companion's values mode and fast
// paths: the blob marker, and writing a Lua value as a statement parameter
// or an SQL function's result.
//
// A blob is a table whose metatable is the blob marker of the Lua state
// (the table that blob_metatable keeps in the registry under
// kBlobMarkerKey) and whose raw field 1 is the string of its bytes. Every
// other table is no blob.
#pragma once

#include "core/typed_write.h"

namespace rook {
namespace ext {

// The registry key of the blob marker: the address of a constant of the
// companion, which no script can make.
extern const char kBlobMarkerKey;

enum class BlobCheck { kNotBlob, kBlob, kNoBytes };

// Whether the table at `index` (absolute) is a blob, and its bytes when it
// is. Raw reads and pushes only: nothing here allocates or raises. The
// bytes stay valid while the table holds the string and no Lua code runs.
inline BlobCheck check_blob(lua_State* L, int index, const char** bytes, size_t* length) {
    if (!lua_getmetatable(L, index)) return BlobCheck::kNotBlob;
    lua_pushlightuserdata(L, const_cast<char*>(&kBlobMarkerKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool marked = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    if (!marked) return BlobCheck::kNotBlob;
    lua_rawgeti(L, index, 1);
    const bool has_bytes = lua_type(L, -1) == LUA_TSTRING;
    if (has_bytes) *bytes = lua_tolstring(L, -1, length);
    lua_pop(L, 1);
    return has_bytes ? BlobCheck::kBlob : BlobCheck::kNoBytes;
}

// Writes the value at `index` (absolute) into `sink` by its Lua type, as
// the module's write_value does (nil NULL, a boolean 1 or 0, a number by
// the module's number rules, a string its text), and a blob as a blob.
// False, with nothing written, for a value of another type (or a marked
// table without bytes). One type test per value; allocates nothing and
// raises nothing.
template <class Sink>
inline bool write_lua_value(lua_State* L, int index, const Sink& sink, int* rc) {
    switch (lua_type(L, index)) {
        case LUA_TNUMBER:
            *rc = write_number_value(L, index, sink);
            return true;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            *rc = sink.text(text, length);
            return true;
        }
        case LUA_TNIL:
        case LUA_TNONE:
            *rc = sink.null();
            return true;
        case LUA_TBOOLEAN:
            *rc = sink.int32(lua_toboolean(L, index) ? 1 : 0);
            return true;
        case LUA_TTABLE: {
            const char* bytes = nullptr;
            size_t length = 0;
            if (check_blob(L, index, &bytes, &length) != BlobCheck::kBlob) return false;
            *rc = sink.blob(bytes, length);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace ext
}  // namespace rook
