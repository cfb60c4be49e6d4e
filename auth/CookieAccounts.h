// The cookie-login accounts: their passwords, and the accounts and logins
// themselves, which live in the session cache beside the handshakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/SessionCache.h"

namespace Auth {

// SHA-256, as lower-case hex, over the UTF-16LE code units of password, ":"
// and salt (two bytes each, no terminator). Empty when hashing failed.
std::string PasswordHash(std::u16string_view password, std::string_view salt);

// Compares two digests in time that depends on their length only, so a
// login's timing tells nothing about how much of a guessed hash was right.
// An empty digest (hashing failed) equals nothing.
bool SameDigest(std::string_view computed, std::string_view stored);

// The accounts and logins of a session cache, as the pages use them: account
// entries (IsAccountEntry) are built and passwords checked here, while the
// cache keeps the index by user name and makes the login entries
// (IsLoginEntry). Each operation is one operation of the cache, under its
// lock, and none walks the cache. Holds a reference: the cache outlives it.
class CCookieAccounts {
  public:
    explicit CCookieAccounts(CSessionCache& sessions) : m_Sessions(sessions) {}

    enum class ECreated { Created, NameInUse, Failed, TooMany, TooLarge };

    // Whether an account of exactly this name exists.
    bool Exists(const std::u16string& userName) const;
    // Stores an account of userName under id (an id no client is given), its
    // password hashed with a fresh random salt. NameInUse when the name is
    // taken, also by a creation stored since Exists was asked; Failed, nothing
    // stored, when the salt or the hash could not be made; TooMany or
    // TooLarge when the account would pass the cache's account limits.
    ECreated Create(const std::string& id, const std::u16string& userName, std::u16string_view password);
    // Stores a login of userName's account under loginId (the "SID" value)
    // when that account exists and password is its password; true when stored.
    // An account keeps its CSessionCache::kMaxLoginsPerAccount newest logins.
    // accountFound, when given, tells a wrong password from an unknown name.
    bool LogIn(const std::string& loginId, const std::u16string& userName, std::u16string_view password,
               bool* accountFound = nullptr);
    // The login stored under loginId, or null: accounts and handshakes are no
    // logins.
    std::shared_ptr<CSession> FindLogin(const std::string& loginId) const;
    // Ends the login stored under loginId; false when there is none.
    bool LogOut(const std::string& loginId);

  private:
    CSessionCache& m_Sessions;
};

}  // namespace Auth
