// Header tokenising, unquoting and cookie lookup on arbitrary header text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/HeaderTokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    char delimiter = static_cast<char>(data[0]);
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);

    // TokenizeQuoted finds the quoted stretches afresh on every call, so a walk
    // over a whole long value is quadratic: the first tokens are enough here,
    // the tokenizer below walks all of them.
    int position = 0;
    for (std::size_t steps = 0; position >= 0 && steps <= std::min<std::size_t>(value.size() + 1, 64); ++steps) {
        std::string token = Protocol::TokenizeQuoted(value, delimiter, position);
        if (token.empty()) break;
        Protocol::UnquoteValue(token);
    }
    int other = 0;
    Protocol::CQuotedTokenizer tokenizer(value);
    for (std::size_t steps = 0; other >= 0 && steps <= value.size() + 1; ++steps) {
        if (tokenizer.Next(delimiter, other).empty()) break;
    }

    std::string cookie;
    Protocol::FindCookie(value, "SID", cookie);
    Protocol::FindCookie(value, "", cookie);
    return 0;
}
