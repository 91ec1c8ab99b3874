/*
 * Decodes a quoted literal in two stages: a scan that hands back the input's own bytes when
 * nothing needs decoding, then a copying loop that starts where the scan stopped. The result
 * points into either the input or scratch, so it holds only while that buffer is unchanged.
 */
#include "bridge/quoted.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool readQuoted(const char* s, size_t length, std::string& scratch, const char** body, size_t* bodyLength) {
  if (length < 2 || (s[0] != '"' && s[0] != '\'') || s[length - 1] != s[0]) return false;
  const char quote = s[0];
  const size_t end = length - 1;
  size_t i = 1;
  while (i < end && s[i] != '\\' && s[i] != quote && s[i] != '\n' && s[i] != '\r') ++i;
  if (i == end) {
    *body = s + 1;
    *bodyLength = length - 2;
    return true;
  }
  scratch.assign(s + 1, i - 1);
  while (i < end) {
    const char c = s[i];
    if (c == quote || c == '\n' || c == '\r') return false;
    if (c != '\\') {
      scratch += c;
      ++i;
      continue;
    }
    if (i + 1 == end) return false;  // the backslash escapes the closing quote
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': scratch += '\a'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'v': scratch += '\v'; break;
      case '\n':
      case '\r':
        scratch += '\n';
        // i is already past e, so an escaped \r\n adds one line feed, while after an escaped \n a
        // second \n stays and fails as a bare line break.
        if (i < end && (s[i] == '\n' || s[i] == '\r') && s[i] != e) ++i;
        break;
      default:
        if (isDigit(e)) {
          int value = e - '0';
          // Takes at most three digits: \1234 gives byte 123, then a plain 4.
          for (int digits = 1; digits < 3 && i < end && isDigit(s[i]); ++digits, ++i) {
            value = value * 10 + (s[i] - '0');
          }
          if (value > 255) return false;
          scratch += static_cast<char>(value);
        } else {
          scratch += e;  // \\ \" \' and every other character: itself
        }
    }
  }
  *body = scratch.data();
  *bodyLength = scratch.size();
  return true;
}
