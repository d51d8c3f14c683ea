// Every text the module raises, writes or hands SQLite as an error, in one
// place. They are part of the module's contract (scripts match on them):
// keep them as they are, including their spelling. The manual lists the
// same set; a test holds the two together.
#pragma once

namespace rook {
namespace messages {

// Expected-type texts of argument errors: Lua makes them "bad argument #n
// to '?' (<text> expected, got <type>)".
constexpr const char kExpectedConnection[] = "connection";
constexpr const char kExpectedStatement[] = "statement";
constexpr const char kExpectedUserdata[] = "userdata";
constexpr const char kExpectedCallback[] = "nil, none or function";
constexpr const char kExpectedBackup[] = "backup";
constexpr const char kExpectedBlob[] = "blob";
constexpr const char kExpectedTable[] = "table";
constexpr const char kExpectedString[] = "string";

// Argument errors: "bad argument #n to '?' (<text>)".
constexpr const char kClosed[] = "connection is closed";
constexpr const char kZeroInFileName[] = "file name contains a zero byte";
constexpr const char kBindType[] = "nil, boolean, number or string expected";
constexpr const char kStaleContext[] = "not the context of a running SQL function call";
constexpr const char kScalarContext[] = "not the context of an aggregate's step or final call";
constexpr const char kStaleArguments[] = "not the argument array of a running SQL function call";
constexpr const char kArgumentIndex[] = "argument index out of range";
constexpr const char kZeroInName[] = "name contains a zero byte";
constexpr const char kOpenFlags[] = "not a combination of open flags that open_v2 takes";
constexpr const char kOtherConnection[] = "statement of another connection";
constexpr const char kBackupClosed[] = "backup is closed";
constexpr const char kBlobClosed[] = "blob is closed";
constexpr const char kFunctionFlags[] = "not a combination of function flags";
constexpr const char kBindValueType[] = "nil, boolean, number, string or blob expected";

// Errors raised without a position.
constexpr const char kResultType[] = "quillet: Api usage error: Invalid argument to l_sqlite3_result:";
constexpr const char kWideRow[] = "quillet: row has more columns than the Lua stack can take";
constexpr const char kTooDeep[] = "quillet: calls into SQLite nested too deeply";
constexpr const char kLengthLowered[] = "quillet: the length limit cannot go down while the connection has statements";
constexpr const char kSettingChanged[] = "quillet: a limit cannot change inside a call on its connection";
constexpr const char kInvalidCallback[] = "invalid callback call";
constexpr const char kRowModeGuard[] = "quillet: Internal error in sqlite3_row_mode";
constexpr const char kUnknownTypeGuard[] = "quillet: Internal error: Unknonw SQLITE data type.";

// Errors of loading rooksqlite3.ext (printf formats).
constexpr const char kNoModule[] = "quillet: rooksqlite3.ext found no rooksqlite3 in this Lua state";
constexpr const char kOtherBuild[] = "quillet: rooksqlite3.ext and the rooksqlite3 loaded are not from one build (%s)";
constexpr const char kOtherSqlite[] = "quillet: rooksqlite3.ext and rooksqlite3 call different SQLite libraries";

// SQL errors the module hands SQLite.
constexpr const char kOutsideCall[] = "quillet: SQL function called outside a module call";
constexpr const char kTokenizerPointer[] = "quillet: fts3_tokenizer does not take a tokenizer pointer";
constexpr const char kValuesResult[] = "quillet: an SQL function returns nil, a boolean, a number, a string or a blob";
constexpr const char kValuesErrorObject[] = "quillet: an SQL function raised an error that is not a string or a number";
constexpr const char kCollationAnswer[] = "quillet: a collation answers a number";

// Warning lines on standard error (printf formats).
constexpr const char kUserFunctionError[] = "quillet: func_callback_wrapper: Warning: user function error: %s\n";
constexpr const char kNullFunction[] = "quillet: func_callback_wrapper: Warning: function is null\n";

}  // namespace messages
}  // namespace rook
