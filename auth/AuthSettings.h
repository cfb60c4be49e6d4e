// Credentials and realm of the Basic and Digest pages. Nothing is built in:
// an unset user or password leaves the page admitting nobody.
#pragma once

#include <string>

namespace Auth {

struct CAuthSettings {
    std::string m_BasicUserName;
    std::string m_BasicPassword;
    std::string m_DigestUserName;
    std::string m_DigestPassword;
    std::string m_DigestRealm;
};

// TESSALOOM_BASIC_USER, TESSALOOM_BASIC_PASSWORD, TESSALOOM_DIGEST_USER,
// TESSALOOM_DIGEST_PASSWORD, TESSALOOM_DIGEST_REALM.
CAuthSettings ReadAuthSettingsFromEnvironment();

}  // namespace Auth
