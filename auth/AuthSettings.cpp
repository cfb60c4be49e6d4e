/*
 * Copies five environment variables into one settings object, which the server then keeps for its
 * pages.
 */
#include "auth/AuthSettings.h"

#include <cstdlib>

namespace Auth {

namespace {
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // Building a string from null is undefined, so an unset variable becomes empty and looks the
    // same as one set to nothing.
    return value == nullptr ? std::string{} : std::string{value};
}
}  // namespace

CAuthSettings ReadAuthSettingsFromEnvironment() {
    CAuthSettings settings;
    settings.m_BasicUserName = Environment("TESSALOOM_BASIC_USER");
    settings.m_BasicPassword = Environment("TESSALOOM_BASIC_PASSWORD");
    settings.m_DigestUserName = Environment("TESSALOOM_DIGEST_USER");
    settings.m_DigestPassword = Environment("TESSALOOM_DIGEST_PASSWORD");
    settings.m_DigestRealm = Environment("TESSALOOM_DIGEST_REALM");
    return settings;
}

}  // namespace Auth
