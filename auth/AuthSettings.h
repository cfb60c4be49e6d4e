// Credentials and realm of the Basic and Digest pages, and the bounds on the
// cookie-login accounts. Nothing is built in: an unset user or password
// leaves the page admitting nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace Auth {

// Anyone may create accounts, and each stays in memory for the life of the
// server: these keep a flood of them from taking the machine's memory.
struct CAccountLimits {
    // TESSALOOM_ACCOUNTS_MAX: accounts in all.
    std::size_t m_MaxAccounts = 10000;
    // TESSALOOM_ACCOUNTS_MAX_BYTES: the memory the accounts take, as
    // AccountBytes counts it; their logins may take as much again, the oldest
    // login anywhere ending when a new one does not fit.
    std::uint64_t m_MaxBytes = std::uint64_t{32} << 20;
    // TESSALOOM_ACCOUNTS_PER_MINUTE: accounts one client address (an IPv6
    // client's /64) may create per minute, and in a burst.
    ULONG m_CreationsPerMinute = 30;
};

struct CAuthSettings {
    std::string m_BasicUserName;
    std::string m_BasicPassword;
    std::string m_DigestUserName;
    std::string m_DigestPassword;
    std::string m_DigestRealm;
    CAccountLimits m_Accounts;
};

// TESSALOOM_BASIC_USER, TESSALOOM_BASIC_PASSWORD, TESSALOOM_DIGEST_USER,
// TESSALOOM_DIGEST_PASSWORD, TESSALOOM_DIGEST_REALM and the account bounds
// above (unset or empty keeps a default). Returns an empty text, or a line
// naming the first setting that cannot work and why (settings then holds the
// defaults): a control character in any of them, ":" in the Basic user name
// (RFC 7617), a '"' or '\' in the realm, which the challenge sends quoted, or
// a bound that is not a whole number in its range. A password is never shown.
std::string ReadAuthSettings(CAuthSettings& settings);

// ReadAuthSettings, with every default when it refuses a setting (the entry
// point has refused to start with one already).
CAuthSettings ReadAuthSettingsFromEnvironment();

}  // namespace Auth
