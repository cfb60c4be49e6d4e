// Explain mode for the Basic and cookie-login pages: the user name a request
// named and what became of it. Never a password, a hash or a "SID" value.
#pragma once

#include <string>
#include <string_view>

namespace Auth {

// parsed: the header held Basic credentials; accepted: they were the configured ones.
void ExplainBasic(bool parsed, const std::string& userName, bool accepted);
// The account a "SID" belongs to, or why none was found.
void ExplainCookieAccount(std::u16string_view userName);
void ExplainCookieRefusal(const char* reason);

}  // namespace Auth
