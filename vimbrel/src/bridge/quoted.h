// Reading Lua's quoted string literals back: a pure unit over bytes, which
// knows neither Lua's API nor Node-API. It throws only std::bad_alloc (its
// callers catch everything).
#pragma once

#include <cstddef>
#include <string>

// Reads s[0..length) as Lua 5.1 reads a quoted string literal, with every
// escape that "%q" of Lua 5.1 or LuaJIT writes: \\ \" \' and the other
// characters that stand for themselves, a backslash before a line feed or
// carriage return (with the pair \r\n or \n\r read as one line break), the
// letter escapes \a \b \f \n \r \t \v, and decimal \d \dd \ddd up to 255.
// Returns false when the text is no such literal: no matching quotes at
// both ends, a bare quote, line feed or carriage return inside, a backslash
// that escapes the closing quote, or a decimal escape above 255.
//
// On success `body`/`bodyLength` is what the literal denotes: the text
// between the quotes itself when it holds no escape, else `scratch`.
bool readQuoted(const char* s, size_t length, std::string& scratch, const char** body, size_t* bodyLength);
