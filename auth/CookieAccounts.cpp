/*
 * Creates cookie-login accounts, checks their passwords, and finds and ends logins, keeping all of
 * it in m_Sessions. Create stores a random salt and the salted hash, not the password; LogIn
 * hashes the offered password with that salt and lets the cache store the login only if the
 * digests agree.
 */
#include "auth/CookieAccounts.h"

#include "platform/TickCount.h"
#include "protocol/ConstantTime.h"
#include "protocol/Hashing.h"

namespace Auth {

namespace {

constexpr ULONG kSaltBytes = 16;

}  // namespace

// Each unit is hashed as two bytes, low byte first: password "a" with salt "0f" gives 61 00 3A 00
// 30 00 66 00. Changing this layout would make every stored hash stop matching.
std::string PasswordHash(std::u16string_view password, std::string_view salt) {
    // The byte order is fixed, not the machine's, so stored hashes mean the
    // same on any build.
    std::string bytes;
    bytes.reserve((password.size() + 1 + salt.size()) * 2);
    auto append = [&bytes](char16_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    };
    for (char16_t unit : password) append(unit);
    append(u':');
    // Without the unsigned step a byte such as 0xE9 would become 0xFFE9 where char is signed.
    for (char c : salt) append(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return Protocol::HashToHex(u"SHA256", bytes.data(), static_cast<ULONG>(bytes.size()));
}

// An empty computed digest counts as a failed hash and matches nothing, not even an empty stored
// one.
bool SameDigest(std::string_view computed, std::string_view stored) {
    return !computed.empty() && Protocol::ConstantTimeEquals(computed, stored);
}

bool CCookieAccounts::Exists(const std::u16string& userName) const {
    return m_Sessions.HasAccount(userName);
}

CCookieAccounts::ECreated CCookieAccounts::Create(const std::string& id, const std::u16string& userName,
                                                  std::u16string_view password) {
    auto account = std::make_shared<CSession>();
    account->m_UserName = userName;
    // The salt is kept where handshakes keep their nonce.
    account->m_Nonce = Protocol::RandomHex(kSaltBytes);
    // A missing salt leaves the hash empty too, so the one test below catches both failures before
    // anything is stored.
    account->m_PasswordHash = account->m_Nonce.empty() ? std::string() : PasswordHash(password, account->m_Nonce);
    account->m_CreatedTick = GetTickCount64();
    account->m_Completed = true;
    if (account->m_PasswordHash.empty()) return ECreated::Failed;
    // The store itself reports a taken name; an earlier answer from Exists could be out of date by
    // now.
    switch (m_Sessions.StoreAccountWithin(id, std::move(account))) {
        case CSessionCache::EAccountStore::Stored:
            return ECreated::Created;
        case CSessionCache::EAccountStore::NameInUse:
            return ECreated::NameInUse;
        case CSessionCache::EAccountStore::TooMany:
            return ECreated::TooMany;
        case CSessionCache::EAccountStore::TooLarge:
            return ECreated::TooLarge;
    }
    // Reached only by a value outside the four cases.
    return ECreated::Failed;
}

bool CCookieAccounts::LogIn(const std::string& loginId, const std::u16string& userName, std::u16string_view password,
                            bool* accountFound) {
    // The lambda holds a view of the password, not a copy, so it is good only while the caller's
    // text lives.
    return m_Sessions.StoreLoginIf(
        loginId, userName,
        [password](const CSession& account) {
            return SameDigest(PasswordHash(password, account.m_Nonce), account.m_PasswordHash);
        },
        accountFound);
}

std::shared_ptr<CSession> CCookieAccounts::FindLogin(const std::string& loginId) const {
    return m_Sessions.FindLogin(loginId);
}

bool CCookieAccounts::LogOut(const std::string& loginId) {
    return m_Sessions.RevokeLogin(loginId);
}

}  // namespace Auth
