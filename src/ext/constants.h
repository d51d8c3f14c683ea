// The companion's constant tables.
#pragma once

#include <cstdint>

namespace rook {
namespace ext {

struct Constant {
    const char* name;
    int32_t value;
};

// A table of the function table: its key and its list (ended by a null
// name).
struct ConstantTable {
    const char* name;
    const Constant* list;
};

// Every table, ended by a null name.
extern const ConstantTable kConstantTables[];

// The result-code list, which also names codes (code_names).
const Constant* result_codes();

}  // namespace ext
}  // namespace rook
