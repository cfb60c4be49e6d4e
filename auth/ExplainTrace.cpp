/*
 * Turns explanatory text into a single indented trace, reading the environment again on each call
 * so nothing is cached. Text is split at line feeds before each piece is escaped, which keeps the
 * intended line breaks while control characters within a line are shown as text.
 */
#include "auth/ExplainTrace.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

bool ExplainEnabled() {
    const char* value = std::getenv("TESSALOOM_EXPLAIN");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string ExplainPrintable(std::string_view text) {
    return HTTPServer::PrintableText(text);
}

std::string ExplainPrintable(std::u16string_view text) {
    return ExplainPrintable(HTTPServer::ToUtf8(text));
}

void TraceExplained(std::string_view text) {
    if (text.empty() || !ExplainEnabled()) return;
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        out += "    ";
        out += ExplainPrintable(text.substr(0, end));
        out += '\n';
        // Text without a final line feed ends here; "a\n" instead leaves the view empty, so no
        // blank line follows.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    HTTPServer::WriteTrace(out);
}

}  // namespace Auth
