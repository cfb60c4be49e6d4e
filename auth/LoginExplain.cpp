/*
 * Words the results of the Basic and cookie logins for explain mode, returning before any
 * formatting when the mode is off and otherwise passing the finished lines to TraceExplained.
 */
#include "auth/LoginExplain.h"

#include <fmt/format.h>

#include "auth/ExplainTrace.h"

namespace Auth {

void ExplainBasic(bool parsed, const std::string& userName, bool accepted) {
    if (!ExplainEnabled()) return;
    if (!parsed) {
        TraceExplained("Basic: no usable credentials (no header, another scheme, or no \":\" in them)\n");
        return;
    }
    // The name is escaped before formatting because TraceExplained splits at line feeds, and one
    // inside the name would start a separate line.
    TraceExplained(fmt::format("Basic user name: \"{}\"\nBasic: {}\n", ExplainPrintable(userName),
                               accepted ? "accepted" : "refused (not the configured user name and password)"));
}

void ExplainCookieAccount(std::u16string_view userName) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format("SID belongs to the account \"{}\"\n", ExplainPrintable(userName)));
}

void ExplainCookieRefusal(const char* reason) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format("no account: {}\n", reason));
}

}  // namespace Auth
