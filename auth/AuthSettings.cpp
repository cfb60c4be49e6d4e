/*
 * Reads the page credentials, the realm and the account bounds from the environment, all or
 * nothing. ReadAuthSettings fills a local copy through CChecker, whose Text and Whole leave the
 * default in place for an unset variable and report a bad value to Refuse. The copy reaches the
 * caller only if the problem text that Refuse writes to is still empty at the end.
 */
#include "auth/AuthSettings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "server/TraceText.h"

namespace Auth {

namespace {

// Unset and empty are the same, as shells write them.
bool Read(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    value = text;
    return true;
}

bool IsControl(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

class CChecker {
  public:
    explicit CChecker(std::string& problem) : m_Problem(problem) {}

    // forbidden: characters refused beside the controls; secret: the value is
    // never repeated in the line.
    void Text(const char* name, std::string& target, std::string_view forbidden, const char* why, bool secret) {
        std::string value;
        if (!Read(name, value)) return;
        for (char c : value) {
            if (IsControl(c)) return Refuse(name, value, secret, "it must not hold a control character (CR, LF, ...)");
            if (forbidden.find(c) != std::string_view::npos) return Refuse(name, value, secret, why);
        }
        // Assigned only after every character has passed, so a refused value never reaches the
        // target.
        target = std::move(value);
    }

    template <typename TNumber>
    void Whole(const char* name, TNumber& target, std::uint64_t low, std::uint64_t high) {
        std::string value;
        if (!Read(name, value)) return;
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // from_chars stops at the first character that does not fit, so the end test is what
        // refuses "30x". "-1", "+5" and " 5" fail as well, and a number too large for 64 bits sets
        // error.
        if (error != std::errc{} || end != value.data() + value.size() || parsed < low || parsed > high) {
            return Refuse(name, value, false,
                          "it must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        }
        // The cast loses nothing as long as high fits TNumber, which a caller has to see to.
        target = static_cast<TNumber>(parsed);
    }

  private:
    void Refuse(const char* name, const std::string& value, bool secret, const std::string& why) {
        // Later refusals are dropped, so the order of the checks in ReadAuthSettings decides which
        // one is reported.
        if (!m_Problem.empty()) return;
        m_Problem = std::string(name) +
                    (secret ? std::string() : "=\"" + HTTPServer::PrintableText(std::string_view(value)) + "\"") +
                    " is not valid: " + why;
    }

    std::string& m_Problem;
};

}  // namespace

std::string ReadAuthSettings(CAuthSettings& settings) {
    CAuthSettings read;
    std::string problem;
    CChecker check(problem);
    check.Text("TESSALOOM_BASIC_USER", read.m_BasicUserName, ":",
               "it must not hold \":\", which ends the user name in Basic credentials", false);
    check.Text("TESSALOOM_BASIC_PASSWORD", read.m_BasicPassword, "", "", true);
    check.Text("TESSALOOM_DIGEST_USER", read.m_DigestUserName, "", "", false);
    check.Text("TESSALOOM_DIGEST_PASSWORD", read.m_DigestPassword, "", "", true);
    check.Text("TESSALOOM_DIGEST_REALM", read.m_DigestRealm, "\"\\",
               "it must not hold '\"' or '\\', which would end or escape the quoted realm of the challenge", false);
    check.Whole("TESSALOOM_ACCOUNTS_MAX", read.m_Accounts.m_MaxAccounts, 1, 100000000);
    // From 64 KiB to 1 TiB. The 1 must be 64 bits wide before a shift by 40.
    check.Whole("TESSALOOM_ACCOUNTS_MAX_BYTES", read.m_Accounts.m_MaxBytes, 1u << 16, std::uint64_t{1} << 40);
    check.Whole("TESSALOOM_ACCOUNTS_PER_MINUTE", read.m_Accounts.m_CreationsPerMinute, 1, 1000000);
    // One bad variable also discards the good ones and whatever the caller's settings held before.
    settings = problem.empty() ? std::move(read) : CAuthSettings{};
    return problem;
}

CAuthSettings ReadAuthSettingsFromEnvironment() {
    CAuthSettings settings;
    (void)ReadAuthSettings(settings);
    return settings;
}

}  // namespace Auth
