// Explain mode (TESSALOOM_EXPLAIN=1): each authentication step adds indented
// lines after its usual traces, saying in words what the client sent and why
// the server answered as it did. Off, nothing is added and nothing is decoded.
// Explained lines never show a password, a password hash, HA1, an NT hash, a
// session key or a "SID" value.
#pragma once

#include <string>
#include <string_view>

namespace Auth {

// True when TESSALOOM_EXPLAIN is "1".
bool ExplainEnabled();

// Client text as an explained line may hold it: C0 and C1 controls, DEL, the
// bidirectional embeddings, overrides and isolates, and bytes that are not
// UTF-8 shown as \xNN or \u{NNNN}, so it can neither end a line nor turn the
// console's text around.
std::string ExplainPrintable(std::string_view text);
std::string ExplainPrintable(std::u16string_view text);

// Each line of text, indented by four spaces, as one trace; every line goes
// through ExplainPrintable. Nothing when explain mode is off or text is empty.
void TraceExplained(std::string_view text);

}  // namespace Auth
