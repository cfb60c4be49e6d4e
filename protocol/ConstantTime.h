// Equality of secrets in time that does not depend on where they differ.
#pragma once

#include <cstddef>
#include <string_view>

namespace Protocol {

// True when `supplied` (what a client sent) equals `expected` (the secret).
// The loop runs over the supplied length, which the client knows anyway, and
// never ends early, so neither the position of the first difference nor the
// secret's length shows in the time taken.
inline bool ConstantTimeEquals(std::string_view supplied, std::string_view expected) {
    const std::size_t expectedLength = expected.size();
    unsigned char difference = supplied.size() == expectedLength ? 0 : 1;
    // With an empty secret any byte is compared with itself: the length test
    // alone decides.
    for (std::size_t i = 0; i < supplied.size(); ++i) {
        const unsigned char theirs = static_cast<unsigned char>(supplied[i]);
        const unsigned char ours =
            expectedLength == 0 ? theirs : static_cast<unsigned char>(expected[i % expectedLength]);
        difference = static_cast<unsigned char>(difference | (theirs ^ ours));
    }
    // Keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char result = difference;
    return result == 0;
}

}  // namespace Protocol
