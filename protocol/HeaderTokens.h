// Header text helpers: splitting a header value at a delimiter except inside
// double-quoted text, removing quotes and backslash escapes, and finding one
// cookie in a Cookie header. Byte strings as received; case-sensitive.
#pragma once

#include <string>
#include <vector>

namespace Protocol {

// The next token of `value` from `position`, moving `position` past it; -1 once
// no tokens remain. Start at 0 and stop at the first empty token. Delimiters at
// the position are skipped; a delimiter inside a quoted stretch does not end a
// token. A negative position throws std::invalid_argument.
std::string TokenizeQuoted(const std::string& value, char delimiter, int& position);

// The same tokens as TokenizeQuoted, for callers that walk a whole header: the
// quoted stretches are found once instead of on every call. The value must
// outlive the tokenizer.
class CQuotedTokenizer {
  public:
    explicit CQuotedTokenizer(const std::string& value);
    std::string Next(char delimiter, int& position) const;

  private:
    const std::string& m_Value;
    std::vector<bool> m_Quoted;  // per character: inside an open quoted stretch
};

// Drops one closing and one opening double quote (each independently), then
// backslash escapes: a backslash is dropped and the next character kept
// literally; a final backslash stays.
void UnquoteValue(std::string& value);

// True with the unquoted value of the first pair (trimmed of white space)
// whose name is exactly `name` (white space before its "=" aside); false,
// `value` empty, when there is none or that pair has no "=".
bool FindCookie(const std::string& cookieHeader, const std::string& name, std::string& value);

}  // namespace Protocol
