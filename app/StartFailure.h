// A failed start in words: the failure code alone does not say which of the
// prefixes is at fault, nor what to do, and a newcomer's first start is the
// likeliest to fail (a port another program holds, a prefix typed without its
// trailing "/").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace App {

// How the prefix's form is wrong ("it has no trailing /; ..."), or empty when
// its scheme, host, port and trailing "/" are all there (the HTTP layer may
// still refuse it, for a reason this does not know).
std::string PrefixFormProblem(std::u16string_view url);

// One line, without its line break, saying what made Start fail with `result`
// and what to do; `refused` is the prefix whose registration failed (empty when
// none did). Empty when there is nothing more to say than the code.
std::string StartFailureAdvice(const std::vector<std::u16string>& urls, std::u16string_view refused, HRESULT result);

}  // namespace App
