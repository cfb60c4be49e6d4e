/*
 * Builds the table of NTLM accounts from a text file and finds an account in it by user and
 * domain. Load reads the file and passes its text to Parse, which hashes the passwords with NtHash
 * and installs the new table at the very end; Find then walks that table in file order. Failures
 * are told through why, to which Load adds the path.
 */
#include "platform/sspi/NtlmUsers.h"

#include <fstream>
#include <sstream>

#include "platform/sspi/SspiText.h"

namespace Platform::Ntlm {

bool NtHash(std::u16string_view password, CKey& out) {
    CBytes bytes = SspiText::ToUtf16Le(password);
    bool ok = Md4(bytes, out);
    Wipe(bytes.data(), bytes.size());
    return ok;
}

bool CUserTable::Load(const std::string& path, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot read the NTLM user file " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    bool ok = Parse(content, why);
    Wipe(content.data(), content.size());
    if (!ok) why += " in " + path;
    return ok;
}

bool CUserTable::Parse(const std::string& text, std::string& why) {
    std::vector<CUserEntry> entries;
    std::size_t start = 0;
    unsigned number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number in a message matches what an editor
        // shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t first = line.find(':');
        // Only the first two colons split the line: in "CORP:ann:a:b" first is 4, second is 8 and
        // the password is "a:b". A missing first colon carries npos into second, so one test
        // covers both cases.
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            why = "line " + std::to_string(number) + " is not DOMAIN:user:password";
            return false;
        }
        CUserEntry entry;
        entry.m_Domain = SspiText::FromUtf8(line.substr(0, first));
        entry.m_User = SspiText::FromUtf8(line.substr(first + 1, second - first - 1));
        std::u16string password = SspiText::FromUtf8(line.substr(second + 1));
        bool hashed = NtHash(password, entry.m_NtHash);
        Wipe(password.data(), password.size() * sizeof(char16_t));
        if (!hashed) {
            why = "MD4 is not available (OpenSSL's legacy provider)";
            return false;
        }
        if (entry.m_User.empty()) {
            why = "line " + std::to_string(number) + " has no user name";
            return false;
        }
        // CUserEntry declares its copy operations and so has no move: this copies, and the
        // destructor then wipes the hash in the local entry.
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        why = "no user";
        return false;
    }
    // Reached only when the whole text was good, so a failed Parse leaves the earlier table in
    // place.
    m_Entries = std::move(entries);
    return true;
}

const CUserEntry* CUserTable::Find(std::u16string_view user, std::u16string_view domain) const {
    for (const CUserEntry& entry : m_Entries) {
        if (!SspiText::EqualNoCase(entry.m_User, user)) continue;
        // The first match wins, so a line ":ann:..." placed above "CORP:ann:..." answers for ann
        // of CORP as well.
        if (domain.empty() || entry.m_Domain.empty() || SspiText::EqualNoCase(entry.m_Domain, domain)) return &entry;
    }
    return nullptr;
}

}  // namespace Platform::Ntlm
