/*
 * Checks how accounts and logins live in the session cache, first through CSessionCache itself and
 * then through CCookieAccounts on top of it. An account has to be stored before a login can be
 * made for its name; the login is then an entry under an id of its own, which can be found and
 * revoked while the account stays. Handshakes share the same cache, so several tests make sure
 * that one kind of entry is not taken for another. The last test fixes how an entry's kind follows
 * from its fields. Each test that needs a cache builds its own, so nothing carries over between
 * them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/CookieAccounts.h"
#include "auth/SessionCache.h"

TEST(CookieAccounts, PasswordHashIsSha256OverUtf16LittleEndian) {
    // sha256("pässword:00ff".encode("utf-16-le")), computed independently.
    EXPECT_EQ(Auth::PasswordHash(u"p\u00E4ssword", "00ff"),
              "dc5bad63afc95333bffa2f4e9612300e8c6b6cad6e955b6667c6864b49d7f232");
    // The same password and salt must give the same hash every time, since a login can only be
    // checked by hashing again. A change of salt alone or of one letter's case has to show in the
    // result.
    EXPECT_EQ(Auth::PasswordHash(u"pw", "salt"), Auth::PasswordHash(u"pw", "salt"));
    EXPECT_NE(Auth::PasswordHash(u"pw", "salt"), Auth::PasswordHash(u"pw", "tlas"));
    EXPECT_NE(Auth::PasswordHash(u"pw", "salt"), Auth::PasswordHash(u"Pw", "salt"));
}

TEST(CookieAccounts, DigestsCompareWhole) {
    EXPECT_TRUE(Auth::SameDigest("abc", "abc"));
    EXPECT_FALSE(Auth::SameDigest("abc", "abd"));
    // A digest that is a prefix of the other must not pass, so the length counts as well as the
    // characters.
    EXPECT_FALSE(Auth::SameDigest("abc", "abcd"));
    EXPECT_FALSE(Auth::SameDigest("", ""));  // a failed hash matches nothing
}

namespace {

// Fills in what makes an entry an account: completed, with a user name and a password hash. The
// nonce and the hash are both non-empty, which lets a later test show that a login made from the
// account carries neither of them.
std::shared_ptr<Auth::CSession> Account(std::u16string name, std::string hash = "hash") {
    auto entry = std::make_shared<Auth::CSession>();
    entry->m_UserName = std::move(name);
    entry->m_PasswordHash = std::move(hash);
    entry->m_Nonce = "salt";
    entry->m_Completed = true;
    return entry;
}

// For tests where the password check is not the point: whatever refuses the login then has to be
// something else, such as an unknown name.
bool Always(const Auth::CSession&) {
    return true;
}

}  // namespace

TEST(SessionCacheAccounts, OneAccountPerExactName) {
    Auth::CSessionCache cache;
    EXPECT_FALSE(cache.HasAccount(u"alice"));
    EXPECT_TRUE(cache.StoreAccount("id1", Account(u"alice", "first")));
    // The first account keeps the name. The refused one must leave no entry under its id either,
    // or an account outside the name lookup would remain in the cache.
    EXPECT_FALSE(cache.StoreAccount("id2", Account(u"alice", "second")));
    EXPECT_EQ(cache.FindSession("id2"), nullptr);
    EXPECT_TRUE(cache.HasAccount(u"alice"));
    EXPECT_FALSE(cache.HasAccount(u"Alice"));
    // Names are compared exactly, so "Alice" is free although "alice" is taken.
    EXPECT_TRUE(cache.StoreAccount("id3", Account(u"Alice")));
    // Accounts are entries of the cache like any other.
    ASSERT_NE(cache.FindSession("id1"), nullptr);
    // Shows that the refused second account did not overwrite the hash of the first.
    EXPECT_EQ(cache.FindSession("id1")->m_PasswordHash, "first");
    cache.SweepSessions();
    EXPECT_TRUE(cache.HasAccount(u"alice"));
}

TEST(SessionCacheAccounts, EachLoginIsAnEntryOfItsOwnUntilRevoked) {
    Auth::CSessionCache cache;
    ASSERT_TRUE(cache.StoreAccount("account", Account(u"bob")));
    // The check would say yes, so the refusal can only come from there being no such account.
    EXPECT_FALSE(cache.StoreLoginIf("nobody-login", u"nobody", Always));
    EXPECT_FALSE(cache.StoreLoginIf("refused", u"bob", [](const Auth::CSession&) { return false; }));
    EXPECT_EQ(cache.FindSession("refused"), nullptr);

    // Keeps the address of the entry handed to the check, to compare it with the stored one after
    // the call.
    const Auth::CSession* checked = nullptr;
    EXPECT_TRUE(cache.StoreLoginIf("login1", u"bob", [&](const Auth::CSession& account) {
        checked = &account;
        return true;
    }));
    EXPECT_EQ(checked, cache.FindSession("account").get());  // the check sees the account itself
    ASSERT_TRUE(cache.StoreLoginIf("login2", u"bob", Always));

    std::shared_ptr<Auth::CSession> login = cache.FindLogin("login1");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->m_UserName, u"bob");
    EXPECT_TRUE(login->m_Completed);
    // A login carries the name but no hash and no nonce. The missing hash is also what tells it
    // from an account.
    EXPECT_TRUE(login->m_PasswordHash.empty() && login->m_Nonce.empty());
    // The account's own id and a handshake are no logins.
    EXPECT_EQ(cache.FindLogin("account"), nullptr);
    // A default-constructed session is not completed, which makes it a handshake.
    cache.StoreSession("handshake", std::make_shared<Auth::CSession>());
    EXPECT_EQ(cache.FindLogin("handshake"), nullptr);
    // Revoking is limited to logins: the id of an account or a handshake gives false and the entry
    // stays.
    EXPECT_FALSE(cache.RevokeLogin("account"));
    EXPECT_FALSE(cache.RevokeLogin("handshake"));
    EXPECT_NE(cache.FindSession("account"), nullptr);

    EXPECT_TRUE(cache.RevokeLogin("login1"));
    // The second call finds nothing left to revoke, so true is reported once per login.
    EXPECT_FALSE(cache.RevokeLogin("login1"));
    EXPECT_EQ(cache.FindLogin("login1"), nullptr);
    EXPECT_EQ(cache.FindSession("login1"), nullptr);
    EXPECT_NE(cache.FindLogin("login2"), nullptr);
    // Logins, like accounts, are never swept.
    cache.SweepSessions();
    EXPECT_NE(cache.FindLogin("login2"), nullptr);
    EXPECT_TRUE(cache.HasAccount(u"bob"));
}

TEST(SessionCacheAccounts, AnAccountKeepsItsNewestLogins) {
    Auth::CSessionCache cache;
    ASSERT_TRUE(cache.StoreAccount("account", Account(u"carol")));
    ASSERT_TRUE(cache.StoreAccount("other", Account(u"dave")));
    ASSERT_TRUE(cache.StoreLoginIf("dave-login", u"dave", Always));
    const std::size_t max = Auth::CSessionCache::kMaxLoginsPerAccount;
    // Goes three past the limit, so login0, login1 and login2 have to make way, oldest first, and
    // login3 is the oldest one left.
    for (std::size_t i = 0; i < max + 3; ++i) {
        ASSERT_TRUE(cache.StoreLoginIf("login" + std::to_string(i), u"carol", Always));
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cache.FindLogin("login" + std::to_string(i)), nullptr) << i;
    for (std::size_t i = 3; i < max + 3; ++i) EXPECT_NE(cache.FindLogin("login" + std::to_string(i)), nullptr) << i;
    // The limit is counted per account: carol's surplus logins must not push out dave's.
    EXPECT_NE(cache.FindLogin("dave-login"), nullptr);
    // A revoked login leaves room: the next one costs no other login.
    EXPECT_TRUE(cache.RevokeLogin("login10"));
    ASSERT_TRUE(cache.StoreLoginIf("after", u"carol", Always));
    // After the revocation carol is one below the limit, so "after" fills the gap and login3, next
    // in line to be dropped, survives.
    EXPECT_NE(cache.FindLogin("login3"), nullptr);
}

TEST(SessionCacheAccounts, ALoginRemovedBehindTheIndexesBackIsForgotten) {
    // RemoveSession takes any id a cookie names, a login's included.
    Auth::CSessionCache cache;
    ASSERT_TRUE(cache.StoreAccount("account", Account(u"erin")));
    ASSERT_TRUE(cache.StoreLoginIf("gone", u"erin", Always));
    cache.RemoveSession("gone");
    EXPECT_FALSE(cache.RevokeLogin("gone"));
    // One login more than the limit, so that dropping the oldest also passes the place where
    // "gone" stood. Only login0 may be lost; login1 and the account have to remain.
    for (std::size_t i = 0; i < Auth::CSessionCache::kMaxLoginsPerAccount + 1; ++i) {
        ASSERT_TRUE(cache.StoreLoginIf("login" + std::to_string(i), u"erin", Always));
    }
    EXPECT_NE(cache.FindSession("account"), nullptr);
    EXPECT_NE(cache.FindLogin("login1"), nullptr);
}

TEST(SessionCacheAccounts, FindingAnAccountLooksAtThatAccountOnly) {
    // Thousands of accounts, handshakes among them: the login's password
    // check runs once, on the named account, not on each entry in turn.
    Auth::CSessionCache cache;
    for (int i = 0; i < 5000; ++i) {
        std::u16string name = u"user";
        // The digits are ASCII, so widening each char gives the matching UTF-16 unit, as in
        // u"user4321".
        for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
        ASSERT_TRUE(cache.StoreAccount("a" + std::to_string(i), Account(name)));
        cache.StoreSession("h" + std::to_string(i), std::make_shared<Auth::CSession>());
    }
    int checks = 0;
    EXPECT_TRUE(cache.StoreLoginIf("login", u"user4321", [&](const Auth::CSession& account) {
        ++checks;
        return account.m_UserName == u"user4321";
    }));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(cache.HasAccount(u"user0"));
    EXPECT_FALSE(cache.StoreAccount("again", Account(u"user4999")));
}

TEST(CookieAccounts, AccountsAndLoginsThroughTheCache) {
    Auth::CSessionCache cache;
    Auth::CCookieAccounts accounts(cache);
    using ECreated = Auth::CCookieAccounts::ECreated;

    EXPECT_FALSE(accounts.Exists(u"frank"));
    // Create takes the id of the new entry first, then the name and the password. A name in use is
    // reported by its own result, and nothing is stored under the second id.
    ASSERT_EQ(accounts.Create("account", u"frank", u"secret"), ECreated::Created);
    EXPECT_TRUE(accounts.Exists(u"frank"));
    EXPECT_EQ(accounts.Create("again", u"frank", u"other"), ECreated::NameInUse);
    EXPECT_EQ(cache.FindSession("again"), nullptr);

    // The stored account holds a salted hash of the password, not the password.
    std::shared_ptr<Auth::CSession> account = cache.FindSession("account");
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(Auth::IsAccountEntry(*account));
    EXPECT_EQ(account->m_Nonce.size(), 32u);
    // The salt is the entry's own nonce, so hashing the password with it again must reproduce the
    // stored value.
    EXPECT_EQ(account->m_PasswordHash, Auth::PasswordHash(u"secret", account->m_Nonce));

    bool found = false;
    EXPECT_FALSE(accounts.LogIn("wrong", u"frank", u"Secret", &found));
    EXPECT_TRUE(found);  // a wrong password, told from an unknown name
    // found is still true from the call before, so this also shows that LogIn writes false for an
    // unknown name and does not leave the variable alone.
    EXPECT_FALSE(accounts.LogIn("nobody", u"grace", u"secret", &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(accounts.FindLogin("wrong"), nullptr);
    // The found argument may be left out when the caller does not need the reason.
    ASSERT_TRUE(accounts.LogIn("sid", u"frank", u"secret"));
    std::shared_ptr<Auth::CSession> login = accounts.FindLogin("sid");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->m_UserName, u"frank");
    // The account's own id opens nothing.
    EXPECT_EQ(accounts.FindLogin("account"), nullptr);

    EXPECT_TRUE(accounts.LogOut("sid"));
    EXPECT_FALSE(accounts.LogOut("sid"));
    EXPECT_EQ(accounts.FindLogin("sid"), nullptr);
    EXPECT_TRUE(accounts.Exists(u"frank"));
}

TEST(SessionCache, EachEntryIsOfOneKind) {
    // An entry that is not completed is a handshake even if it has a name and a hash. Among
    // completed entries with a name, the hash decides: present means account, empty means login.
    struct Case {
        const char* name;
        bool completed;
        std::u16string userName;
        std::string passwordHash;
        bool handshake, account, login;
    } cases[] = {
        {"handshake", false, u"", "", true, false, false},
        {"handshake with a user", false, u"alice", "hash", true, false, false},
        {"account", true, u"alice", "hash", false, true, false},
        {"login", true, u"alice", "", false, false, true},
    };
    for (const Case& c : cases) {
        Auth::CSession session;
        session.m_Completed = c.completed;
        session.m_UserName = c.userName;
        session.m_PasswordHash = c.passwordHash;
        // All three predicates are asked for each case, so an entry that counted as two kinds, or
        // as none, would fail.
        EXPECT_EQ(Auth::IsHandshakeEntry(session), c.handshake) << c.name;
        EXPECT_EQ(Auth::IsAccountEntry(session), c.account) << c.name;
        EXPECT_EQ(Auth::IsLoginEntry(session), c.login) << c.name;
    }
}
