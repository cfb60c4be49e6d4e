// The NTLM user table, read from a file in the format gss-ntlmssp uses:
// one "DOMAIN:user:password" per line (the password is the rest of the line and
// may hold colons), lines beginning with '#' and blank lines ignored. Only the
// NT hash of each password is kept in memory.
#pragma once

#include <string>
#include <vector>

#include "platform/sspi/NtlmCrypto.h"

namespace Platform::Ntlm {

struct CUserEntry {
    std::u16string m_Domain;
    std::u16string m_User;
    CKey m_NtHash{};

    CUserEntry() = default;
    CUserEntry(const CUserEntry&) = default;
    CUserEntry& operator=(const CUserEntry&) = default;
    ~CUserEntry() { Wipe(m_NtHash.data(), m_NtHash.size()); }
};

class CUserTable {
public:
    CUserTable() = default;
    CUserTable(const CUserTable&) = delete;
    CUserTable& operator=(const CUserTable&) = delete;

    // False when the file cannot be read, a line is malformed (no two colons),
    // or it names no user; why says which, with no secret in it.
    bool Load(const std::string& path, std::string& why);
    bool Parse(const std::string& text, std::string& why);

    // User names and domains compare without regard to case. A client that sends
    // no domain is matched on its user name alone (the first such line); a line
    // with an empty domain matches any domain.
    const CUserEntry* Find(std::u16string_view user, std::u16string_view domain) const;
    std::size_t Size() const { return m_Entries.size(); }

private:
    std::vector<CUserEntry> m_Entries;
};

// The NT one-way function: MD4 of the UTF-16LE password.
bool NtHash(std::u16string_view password, CKey& out);

}  // namespace Platform::Ntlm
