/*
 * Puts a failed start into one line of advice. StartFailureAdvice cuts the refused prefix with
 * SplitPrefix and picks a message by failure code; for a malformed prefix it asks
 * PrefixFormProblem, which checks the parts from left to right and reports the first that is
 * wrong. SplitPrefix only cuts and PortNumber only converts, so judging the form is left to their
 * callers. Nothing is shared between calls.
 */
#include "app/StartFailure.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>

#include "server/WideText.h"

namespace App {

namespace {

constexpr std::string_view kSchemeMark = "://";

// A prefix cut at its scheme, authority and path, as far as it has them.
struct CPrefixParts {
    std::string m_Scheme;
    std::string m_Host;
    // Kept as typed, digits or not, so that a message can quote it.
    std::string m_Port;
    bool m_HasPort = false;
    // Starts with its "/", or is empty when the prefix has none.
    std::string m_Path;
};

std::optional<CPrefixParts> SplitPrefix(std::string_view text) {
    std::size_t mark = text.find(kSchemeMark);
    if (mark == std::string_view::npos) return std::nullopt;
    CPrefixParts parts;
    parts.m_Scheme = text.substr(0, mark);
    std::string_view rest = text.substr(mark + kSchemeMark.size());
    std::size_t slash = rest.find('/');
    // Without a slash the count is npos, which takes all of the rest and leaves the path empty.
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) parts.m_Path = rest.substr(slash);
    // An [IPv6] literal holds colons of its own.
    std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
    // In "[::1]:8080" the search starts at the "]" (index 4) and finds the port's colon at 5. A
    // bracket that is never closed makes it start from 0, so "[::1" is cut into host "[" and port
    // ":1".
    std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    parts.m_Host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        parts.m_HasPort = true;
        parts.m_Port = authority.substr(colon + 1);
    }
    return parts;
}

// The port as a number from 1 to 65535, or 0 when it is none.
unsigned PortNumber(const CPrefixParts& parts) {
    const std::string& port = parts.m_Port;
    // At most five digits keep the sum below 100000, so it cannot overflow. A leading zero is
    // refused, which covers "0" itself.
    if (port.empty() || port.size() > 5 || port[0] == '0') return 0;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 65535 ? 0 : value;
}

// Only A to Z change, so the bytes of other UTF-8 characters stay as they are, whatever the
// locale.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string Quoted(std::string_view text) {
    return fmt::format("\"{}\"", text);
}

}  // namespace

std::string PrefixFormProblem(std::u16string_view wide) {
    std::string url = HTTPServer::ToUtf8(wide);
    std::optional<CPrefixParts> split = SplitPrefix(url);
    if (!split) {
        std::string example = "http://" + url;
        if (!url.empty() && url.find('/') == std::string::npos) example += '/';
        return fmt::format("it has no scheme: a prefix begins with http:// or https://, e.g. {}",
                           Quoted(url.empty() ? std::string("http://localhost:8080/") : example));
    }
    const CPrefixParts& parts = *split;
    if (parts.m_Scheme != "http" && parts.m_Scheme != "https")
        return fmt::format("its scheme {} is unknown: use http:// or https:// (in lower case)", Quoted(parts.m_Scheme));
    if (parts.m_Host.empty()) return "it has no host: name one, e.g. localhost, 127.0.0.1, or + for every interface";
    if (!parts.m_HasPort || parts.m_Port.empty())
        return fmt::format("it has no port: add one, e.g. {}",
                           Quoted(fmt::format("{}://{}:8080{}", parts.m_Scheme, parts.m_Host,
                                              parts.m_Path.empty() ? "/" : parts.m_Path)));
    // PortNumber gives 0 for several reasons, told apart here: "80a" is not a number, "080" begins
    // with 0, and "0", "70000" or the six-digit "000080" are out of range. The port is not empty
    // by now, so its first character can be read.
    if (PortNumber(parts) == 0) {
        bool digits = parts.m_Port.find_first_not_of("0123456789") == std::string::npos;
        if (!digits)
            return fmt::format("its port {} is not a number: a port is a number from 1 to 65535", Quoted(parts.m_Port));
        if (parts.m_Port[0] == '0' && parts.m_Port.find_first_not_of('0') != std::string::npos &&
            parts.m_Port.size() <= 5)
            return fmt::format("its port {} begins with 0: write it without", Quoted(parts.m_Port));
        return fmt::format("its port {} is out of range: a port is a number from 1 to 65535", Quoted(parts.m_Port));
    }
    // Everything before the path has passed by now, so adding the "/" completes the prefix.
    if (parts.m_Path.empty() || !parts.m_Path.ends_with('/'))
        return fmt::format("it has no trailing /: write {}", Quoted(url + "/"));
    return {};
}

std::string StartFailureAdvice(const std::vector<std::u16string>& urls, std::u16string_view refused, HRESULT result) {
    if (refused.empty()) return {};
    std::string url = HTTPServer::ToUtf8(refused);
    std::optional<CPrefixParts> parts = SplitPrefix(url);
    // 0 when the prefix cannot be cut or its port is no valid number. The branches that ask for a
    // nonzero port may therefore use parts without testing it, and the other cases fall to the
    // general message at the end.
    unsigned port = parts ? PortNumber(*parts) : 0;

    if (result == HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)) {
        std::string problem = PrefixFormProblem(refused);
        // The form can look right here and still have been refused, so the full form is spelled
        // out instead.
        if (problem.empty())
            problem =
                "the form is http://host:port/path/ (host a name, +, *, an IPv4 or [IPv6] address; "
                "each path segment a name; the path ending in /)";
        return fmt::format("the prefix {} is malformed: {}", Quoted(url), problem);
    }
    if (result == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) && port != 0)
        return fmt::format(
            "port {} (of {}) is in use: another program holds it; stop that program, or give "
            "another port",
            port, Quoted(url));
    if (result == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) && port != 0)
        return fmt::format(
            "port {} (of {}) is below 1024: only root (or a program with CAP_NET_BIND_SERVICE) may "
            "listen on it; give a port from 1024 up, e.g. 8080",
            port, Quoted(url));
    if (result == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) && port != 0) {
        // The prefixes before the refused one were registered: one of them
        // clashes with it.
        for (const std::u16string& earlier : urls) {
            if (earlier == refused) break;
            std::string other = HTTPServer::ToUtf8(earlier);
            std::optional<CPrefixParts> otherParts = SplitPrefix(other);
            if (!otherParts || PortNumber(*otherParts) != port) continue;
            if (otherParts->m_Scheme != parts->m_Scheme)
                return fmt::format(
                    "port {} was given both http and https ({} and {}): a port speaks one of them; "
                    "give each scheme a port of its own",
                    port, Quoted(other), Quoted(url));
            if (Lower(otherParts->m_Host) == Lower(parts->m_Host) && Lower(otherParts->m_Path) == Lower(parts->m_Path))
                return fmt::format(
                    "the prefix {} was given twice ({} and {}; host and path are compared "
                    "without case): give it once",
                    Quoted(url), Quoted(other), Quoted(url));
        }
        return fmt::format("the prefix {} is registered already: give it once", Quoted(url));
    }
    // HRESULT_FROM_WIN32 keeps the Win32 code in the low 16 bits, so 0x80070005 is shown as error
    // 5.
    return fmt::format("the prefix {} could not be registered (error {})", Quoted(url),
                       static_cast<DWORD>(result) & 0xFFFFu);
}

}  // namespace App
