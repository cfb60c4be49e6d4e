/*
 * Checks the bounds on accounts, logins and account creation, and the environment settings that
 * configure them. The cache tests set small limits on a fresh CSessionCache and fill it until
 * something is refused or ended. The rate tests pass the time in as a number of milliseconds, so
 * nothing sleeps. The settings tests change the environment of the whole process through
 * CEnvironment, so two of them must not run at once in one process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/AuthSettings.h"
#include "auth/CookieCreationRate.h"
#include "auth/SessionCache.h"
#include "server/Trace.h"

namespace {

// Only the name differs between accounts. The hash and nonce are fixed text, as no test here
// checks a password.
std::shared_ptr<Auth::CSession> Account(std::u16string name) {
    auto entry = std::make_shared<Auth::CSession>();
    entry->m_UserName = std::move(name);
    entry->m_PasswordHash = "hash";
    entry->m_Nonce = "salt";
    entry->m_Completed = true;
    return entry;
}

// A condition for StoreLoginIf that accepts whatever session it is shown, so a refused login
// cannot be blamed on it.
bool Always(const Auth::CSession&) {
    return true;
}

using EStore = Auth::CSessionCache::EAccountStore;

}  // namespace

// The refused account must leave no trace, neither under its name nor under its id, and the three
// stored before it must stay usable.
TEST(AccountLimits, TheCountBoundRefusesTheNextAccountAndKeepsTheRest) {
    Auth::CSessionCache cache;
    Auth::CAccountLimits limits;
    limits.m_MaxAccounts = 3;
    cache.SetAccountLimits(limits);
    for (char16_t c : std::u16string(u"abc"))
        EXPECT_EQ(cache.StoreAccountWithin(std::string(1, char(c)), Account({c})), EStore::Stored);
    EXPECT_EQ(cache.StoreAccountWithin("d", Account(u"d")), EStore::TooMany);
    // The cache is full here and the name "a" is taken, so both refusals would apply.
    EXPECT_EQ(cache.StoreAccountWithin("e", Account(u"a")), EStore::NameInUse);  // in use is said first
    EXPECT_FALSE(cache.HasAccount(u"d"));
    EXPECT_EQ(cache.FindSession("d"), nullptr);
    EXPECT_TRUE(cache.StoreLoginIf("login", u"c", Always));  // the accounts there still log in
}

// The bound is three times 9280, or 27840 bytes. Each stored name is longName plus one digit, so
// three such accounts need slightly more than that: two fit and the third is TooLarge, although
// the count is nowhere near a limit.
TEST(AccountLimits, TheByteBoundCountsTheNamesSoLongNamesReachItFirst) {
    Auth::CSessionCache cache;
    Auth::CAccountLimits limits;
    const std::u16string longName(2000, u'x');
    limits.m_MaxBytes = 3 * Auth::AccountBytes(longName);
    cache.SetAccountLimits(limits);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.StoreAccountWithin("long" + std::to_string(i), Account(longName + char16_t(u'0' + i))),
                  i < 2 ? EStore::Stored : EStore::TooLarge);
    }
    // What is left still takes short names.
    int shortOnes = 0;
    // Each round uses a new id and a new name ("sa", "sb", ...), so the loop cannot end on a name
    // in use.
    while (cache.StoreAccountWithin("short" + std::to_string(shortOnes),
                                    Account(u"s" + std::u16string(1, char16_t(u'a' + shortOnes)))) == EStore::Stored)
        ++shortOnes;
    EXPECT_GT(shortOnes, 4);
    EXPECT_EQ(Auth::AccountBytes(longName), 1280u + 8000u);  // about the 9 KB each measured
}

// Logins of all accounts share one byte budget, and when it is full the oldest login goes, whoever
// owns it. Only logins are ended this way; the accounts stay.
TEST(AccountLimits, LoginsPastTheByteBoundEndTheOldestLoginOfAnyAccount) {
    Auth::CSessionCache cache;
    Auth::CAccountLimits limits;
    // The accounts fill their bytes; their logins have as many again.
    limits.m_MaxBytes = 2 * Auth::AccountBytes(u"amy");
    cache.SetAccountLimits(limits);
    ASSERT_TRUE(cache.StoreAccount("amy-account", Account(u"amy")));
    ASSERT_TRUE(cache.StoreAccount("bea-account", Account(u"bea")));
    // The number of logins that fill the budget. Both names have three characters, so the test
    // counts a login of either at the same size.
    const std::size_t fit = limits.m_MaxBytes / Auth::LoginBytes(u"amy");
    // The checks below use ids[0] to ids[2], so at least three logins must fit. The upper limit
    // keeps the cap per account from ending a login before the byte bound does.
    ASSERT_GE(fit, 3u);
    ASSERT_LT(fit, Auth::CSessionCache::kMaxLoginsPerAccount);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < fit; ++i) {
        ids.push_back("login" + std::to_string(i));
        // Even numbers go to bea and odd ones to amy, so login0 is bea's while "next", which
        // pushes it out, is amy's.
        ASSERT_TRUE(cache.StoreLoginIf(ids.back(), i % 2 ? u"amy" : u"bea", Always));
    }
    for (const std::string& id : ids) ASSERT_NE(cache.FindLogin(id), nullptr) << id;
    ASSERT_TRUE(cache.StoreLoginIf("next", u"amy", Always));
    EXPECT_EQ(cache.FindLogin(ids[0]), nullptr);  // the oldest, of the other account, went
    EXPECT_NE(cache.FindLogin(ids[1]), nullptr);
    EXPECT_NE(cache.FindLogin("next"), nullptr);
    // A revoked login gives its bytes back: the next login ends nobody.
    EXPECT_TRUE(cache.RevokeLogin(ids[2]));
    ASSERT_TRUE(cache.StoreLoginIf("after", u"bea", Always));
    EXPECT_NE(cache.FindLogin(ids[1]), nullptr);
    // False because this login had already been ended to make room, so there was nothing left to
    // revoke.
    EXPECT_FALSE(cache.RevokeLogin(ids[0]));
    EXPECT_TRUE(cache.HasAccount(u"bea"));
}

// Three a minute is one every 60000 / 3 = 20000 ms. The wait is reported in whole seconds, rounded
// up: with 1 ms left at t + 19999 it is 1, not 0. At t + 20000 exactly one creation has come back,
// so the second try there fails.
TEST(CreationRate, ABurstOfTheRateThenOneEveryIntervalPerKey) {
    Auth::CCreationRate rate(3);  // one every 20 s, three at once
    const ULONGLONG t = 1000000;
    ULONG retry = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.TryTake("a", t, retry)) << i;
    EXPECT_FALSE(rate.TryTake("a", t, retry));
    EXPECT_EQ(retry, 20u);
    EXPECT_FALSE(rate.TryTake("a", t + 19999, retry));
    EXPECT_EQ(retry, 1u);
    EXPECT_TRUE(rate.TryTake("b", t, retry));  // another client is not held up
    EXPECT_TRUE(rate.TryTake("a", t + 20000, retry));
    EXPECT_FALSE(rate.TryTake("a", t + 20000, retry));
    // After a full minute of rest the whole burst is back.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.TryTake("a", t + 20000 + 60000, retry)) << i;
    EXPECT_FALSE(rate.TryTake("a", t + 20000 + 60000, retry));
}

// At one a minute, a key used at time 0 has rested by 60000. While the table is full of keys still
// counting, an unseen key is refused instead of pushing one out, since a forgotten key would get
// its burst back early.
TEST(CreationRate, KeysThatRestedAreForgottenToMakeRoomAndBusyOnesAreNot) {
    Auth::CCreationRate rate(1);
    ULONG retry = 0;
    for (std::size_t i = 0; i < Auth::CCreationRate::kMaxKeys; ++i)
        ASSERT_TRUE(rate.TryTake(std::to_string(i), 0, retry));
    // Every key still counting: a new one waits too.
    EXPECT_FALSE(rate.TryTake("new", 1000, retry));
    EXPECT_GE(retry, 1u);
    // A minute later they have all rested, and are forgotten.
    EXPECT_TRUE(rate.TryTake("new", 60000, retry));
    EXPECT_TRUE(rate.TryTake("0", 60000, retry));
}

// The IPv6 key is the first 8 bytes of the address, so a client cannot gain a fresh allowance by
// changing the lower half. The second address differs only there; the third differs in the fourth
// group, inside the first 64 bits.
TEST(CreationRate, AnIpv6ClientIsCountedByItsSlash64) {
    sockaddr_in6 one{};
    one.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1:2::1", &one.sin6_addr), 1);
    sockaddr_in6 sameNetwork = one;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1:2:ffff::9", &sameNetwork.sin6_addr), 1);
    sockaddr_in6 otherNetwork = one;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1:3::1", &otherNetwork.sin6_addr), 1);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr), 1);

    auto key = [](const void* address) {
        HTTP_REQUEST request{};
        request.Address.pRemoteAddress = static_cast<sockaddr*>(const_cast<void*>(address));
        return Auth::CreationRateKey(request);
    };
    EXPECT_EQ(key(&one), key(&sameNetwork));
    EXPECT_NE(key(&one), key(&otherNetwork));
    EXPECT_EQ(key(&one).size(), 8u);
    // The IPv4 key is the four raw address bytes. The length is given because the second byte is
    // zero and would end a C string.
    EXPECT_EQ(key(&v4), std::string("\xC0\x00\x02\x01", 4));
    EXPECT_EQ(key(nullptr), "");
}

namespace {

// Sets the variables for one scope, and takes every TESSALOOM_ one of the
// auth settings away around it.
class CEnvironment {
  public:
    // Clearing comes first so that settings from the shell cannot reach the test. It also wipes
    // what another live CEnvironment has set, so two must not overlap.
    explicit CEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
        Clear();
        for (const auto& [name, value] : values) ::setenv(name, value, 1);
    }
    // A copy would clear the variables in its destructor while the original was still in use.
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;
    ~CEnvironment() { Clear(); }

  private:
    // Removes the variables without restoring earlier values. A new auth setting has to be added
    // to this list, or a value from outside could change the results.
    static void Clear() {
        for (const char* name : {"TESSALOOM_BASIC_USER", "TESSALOOM_BASIC_PASSWORD", "TESSALOOM_DIGEST_USER",
                                 "TESSALOOM_DIGEST_PASSWORD", "TESSALOOM_DIGEST_REALM", "TESSALOOM_ACCOUNTS_MAX",
                                 "TESSALOOM_ACCOUNTS_MAX_BYTES", "TESSALOOM_ACCOUNTS_PER_MINUTE"})
            ::unsetenv(name);
    }
};

}  // namespace

// Each row sets one variable and expects the exact line. Control characters in a quoted value
// appear escaped, as \x0D for CR, and a refused password is named without its value.
TEST(AuthSettings, SettingsThatCannotWorkAreRefusedWithALineNamingThem) {
    struct CCase {
        const char* m_Name;
        const char* m_Value;
        const char* m_Line;  // nullptr: accepted
    };
    // The accepted realm is split into two literals because a hex escape takes in every hex digit
    // that follows, and the "a" of "alm" is one.
    const std::vector<CCase> cases{
        {"TESSALOOM_DIGEST_REALM", "a\r\nb",
         "TESSALOOM_DIGEST_REALM=\"a\\x0D\\x0Ab\" is not valid: it must not hold a control character (CR, LF, ...)"},
        {"TESSALOOM_DIGEST_REALM", "a\"b",
         "TESSALOOM_DIGEST_REALM=\"a\"b\" is not valid: it must not hold '\"' or "
         "'\\', which would end or escape the quoted realm of the challenge"},
        {"TESSALOOM_DIGEST_REALM", "a\\b",
         "TESSALOOM_DIGEST_REALM=\"a\\b\" is not valid: it must not hold '\"' or "
         "'\\', which would end or escape the quoted realm of the challenge"},
        {"TESSALOOM_DIGEST_REALM",
         "Tessaloom demo, r\xC3\xA9"
         "alm",
         nullptr},
        {"TESSALOOM_BASIC_USER", "a:b",
         "TESSALOOM_BASIC_USER=\"a:b\" is not valid: it must not hold \":\", which ends the user name in Basic "
         "credentials"},
        {"TESSALOOM_BASIC_USER", "tab\tuser",
         "TESSALOOM_BASIC_USER=\"tab\\x09user\" is not valid: it must not hold a control character (CR, LF, ...)"},
        {"TESSALOOM_BASIC_PASSWORD", "p:w", nullptr},  // a colon is fine in a password
        {"TESSALOOM_BASIC_PASSWORD", "se\ncret",
         "TESSALOOM_BASIC_PASSWORD is not valid: it must not hold a control character (CR, LF, ...)"},
        {"TESSALOOM_DIGEST_USER", "a\x7F",
         "TESSALOOM_DIGEST_USER=\"a\\x7F\" is not valid: it must not hold a "
         "control character (CR, LF, ...)"},
        {"TESSALOOM_DIGEST_PASSWORD", "\x01",
         "TESSALOOM_DIGEST_PASSWORD is not valid: it must not hold a control character (CR, LF, ...)"},
        {"TESSALOOM_ACCOUNTS_MAX", "0",
         "TESSALOOM_ACCOUNTS_MAX=\"0\" is not valid: it must be a whole number from 1 to 100000000"},
        {"TESSALOOM_ACCOUNTS_MAX", "12x",
         "TESSALOOM_ACCOUNTS_MAX=\"12x\" is not valid: it must be a whole number from 1 to 100000000"},
        {"TESSALOOM_ACCOUNTS_MAX_BYTES", "1000",
         "TESSALOOM_ACCOUNTS_MAX_BYTES=\"1000\" is not valid: it must be a whole number from 65536 to "
         "1099511627776"},
        {"TESSALOOM_ACCOUNTS_PER_MINUTE", "-1",
         "TESSALOOM_ACCOUNTS_PER_MINUTE=\"-1\" is not valid: it must be a whole number from 1 to 1000000"},
        {"TESSALOOM_ACCOUNTS_PER_MINUTE", "120", nullptr},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name + std::string("=") + c.m_Value);
        CEnvironment environment(std::vector<std::pair<const char*, const char*>>{{c.m_Name, c.m_Value}});
        Auth::CAuthSettings settings;
        // Filled beforehand so that a refusal has to reset it: leaving the struct untouched would
        // fail the check below.
        settings.m_BasicUserName = "stale";
        const std::string problem = Auth::ReadAuthSettings(settings);
        EXPECT_EQ(problem, c.m_Line == nullptr ? "" : c.m_Line);
        if (c.m_Line != nullptr) {
            EXPECT_EQ(settings.m_BasicUserName, "");  // the defaults, not a half-read set
        }
    }
}

// Both variables are bad in the first part, and only the user name may be reported. The inner
// block ends that environment before the second one is set up.
TEST(AuthSettings, TheFirstProblemIsTheOneReportedAndGoodValuesAreRead) {
    {
        CEnvironment environment(std::vector<std::pair<const char*, const char*>>{{"TESSALOOM_BASIC_USER", "a:b"},
                                                                                  {"TESSALOOM_DIGEST_REALM", "\r"}});
        Auth::CAuthSettings settings;
        // rfind from position 0 can match only at the start, so this checks the beginning of the
        // line and not its wording.
        EXPECT_EQ(Auth::ReadAuthSettings(settings).rfind("TESSALOOM_BASIC_USER=", 0), 0u);
    }
    CEnvironment environment(
        std::vector<std::pair<const char*, const char*>>{{"TESSALOOM_BASIC_USER", "basic"},
                                                         {"TESSALOOM_DIGEST_REALM", "realm"},
                                                         {"TESSALOOM_ACCOUNTS_MAX", "5"},
                                                         {"TESSALOOM_ACCOUNTS_MAX_BYTES", "70000"},
                                                         {"TESSALOOM_ACCOUNTS_PER_MINUTE", ""}});  // empty: the default
    Auth::CAuthSettings settings;
    EXPECT_EQ(Auth::ReadAuthSettings(settings), "");
    EXPECT_EQ(settings.m_BasicUserName, "basic");
    EXPECT_EQ(settings.m_DigestRealm, "realm");
    EXPECT_EQ(settings.m_Accounts.m_MaxAccounts, 5u);
    EXPECT_EQ(settings.m_Accounts.m_MaxBytes, 70000u);
    // Compared with a default-constructed CAccountLimits, so the test still holds when the default
    // changes.
    EXPECT_EQ(settings.m_Accounts.m_CreationsPerMinute, Auth::CAccountLimits{}.m_CreationsPerMinute);
}
