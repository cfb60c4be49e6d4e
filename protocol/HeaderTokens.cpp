#include "protocol/HeaderTokens.h"

#include <climits>
#include <stdexcept>
#include <string_view>

namespace Protocol {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
    std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

CQuotedTokenizer::CQuotedTokenizer(const std::string& value) : m_Value(value), m_Quoted(value.size(), false) {
    // A quote among the last two characters cannot open a stretch (nothing
    // could follow it but its own closing quote); an escaped quote does not
    // close one.
    const std::size_t length = value.size();
    bool open = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (value[i] == '"') {
            if (!open) {
                open = i + 2 < length;
            } else if (value[i - 1] != '\\') {
                open = false;
            }
        } else {
            m_Quoted[i] = open;
        }
    }
}

std::string CQuotedTokenizer::Next(char delimiter, int& position) const {
    if (position < 0) throw std::invalid_argument("TokenizeQuoted: negative position");
    const std::size_t length = m_Value.size();
    auto start = static_cast<std::size_t>(position);
    if (start >= length) {
        position = -1;
        return {};
    }
    std::size_t skipped = start;
    while (skipped < length && m_Value[skipped] == delimiter) ++skipped;
    if (skipped < length) start = skipped;

    std::size_t end = start;
    while (end < length && (m_Value[end] != delimiter || m_Quoted[end])) ++end;
    // Header values come from a record whose lengths are 16-bit, so the
    // position always fits; the clamp only guards a caller's oversized text.
    std::size_t next = end < length ? end + 1 : length + 1;
    position = next > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(next);
    return m_Value.substr(start, end - start);
}

std::string TokenizeQuoted(const std::string& value, char delimiter, int& position) {
    if (position < 0) throw std::invalid_argument("TokenizeQuoted: negative position");
    if (static_cast<std::size_t>(position) >= value.size()) {
        position = -1;
        return {};
    }
    return CQuotedTokenizer(value).Next(delimiter, position);
}

void UnquoteValue(std::string& value) {
    if (!value.empty() && value.back() == '"') value.pop_back();
    if (!value.empty() && value.front() == '"') value.erase(0, 1);

    std::string result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        result += value[i];
    }
    value = std::move(result);
}

bool FindCookie(const std::string& cookieHeader, const std::string& name, std::string& value) {
    value.clear();
    CQuotedTokenizer tokenizer(cookieHeader);
    int position = 0;
    for (std::string token = tokenizer.Next(';', position); !token.empty(); token = tokenizer.Next(';', position)) {
        std::string_view pair = Trim(token);
        // The whole name must match (RFC 6265): "SIDX" is another cookie, not
        // "SID". Blanks before the "=" are no part of the name. Only the
        // first pair with the name counts, with or without a value.
        std::size_t equals = pair.find('=');
        std::string_view pairName = Trim(pair.substr(0, equals));
        if (pairName != name) continue;
        if (equals == std::string_view::npos) return false;
        value.assign(pair.substr(equals + 1));
        UnquoteValue(value);
        return true;
    }
    return false;
}

}  // namespace Protocol
