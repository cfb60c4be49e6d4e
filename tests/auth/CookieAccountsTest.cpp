#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/CookieAccounts.h"
#include "auth/SessionCache.h"

TEST(CookieAccounts, PasswordHashIsSha256OverUtf16LittleEndian) {
    // sha256("pässword:00ff".encode("utf-16-le")), computed independently.
    EXPECT_EQ(PasswordHash(u"p\u00E4ssword", "00ff"),
              "dc5bad63afc95333bffa2f4e9612300e8c6b6cad6e955b6667c6864b49d7f232");
    EXPECT_EQ(PasswordHash(u"pw", "salt"), PasswordHash(u"pw", "salt"));
    EXPECT_NE(PasswordHash(u"pw", "salt"), PasswordHash(u"pw", "tlas"));
    EXPECT_NE(PasswordHash(u"pw", "salt"), PasswordHash(u"Pw", "salt"));
}

TEST(CookieAccounts, DigestsCompareWhole) {
    EXPECT_TRUE(SameDigest("abc", "abc"));
    EXPECT_FALSE(SameDigest("abc", "abd"));
    EXPECT_FALSE(SameDigest("abc", "abcd"));
    EXPECT_FALSE(SameDigest("", ""));  // a failed hash matches nothing
}

TEST(SessionCacheStoreUnless, StoresOnlyWithoutAConflictingEntry) {
    CSessionCache cache;
    auto account = [](std::u16string name) {
        auto entry = std::make_shared<CSession>();
        entry->m_UserName = std::move(name);
        entry->m_Completed = true;
        return entry;
    };
    auto named = [](std::u16string name) {
        return [name](const CSession& entry) { return entry.m_UserName == name; };
    };
    EXPECT_TRUE(cache.StoreSessionUnless("id1", account(u"alice"), named(u"alice")));
    EXPECT_FALSE(cache.StoreSessionUnless("id2", account(u"alice"), named(u"alice")));
    EXPECT_EQ(cache.FindSession("id2"), nullptr);
    EXPECT_TRUE(cache.StoreSessionUnless("id3", account(u"Alice"), named(u"Alice")));
    EXPECT_EQ(cache.FindSessionIf(named(u"alice")), "id1");
    EXPECT_EQ(cache.FindSessionIf(named(u"Alice")), "id3");
}
