// Client text as a trace may show it. A terminal acts on some characters
// instead of showing them: C0 controls and DEL (ESC starts a sequence, CR and
// LF forge lines), C1 controls (U+009B is the one-character form of ESC [),
// and the bidirectional controls, which reorder what follows on the line.
// Anything a client sent goes through these before it is traced.
#pragma once

#include <string>
#include <string_view>

namespace HTTPServer {

// Each such character as "\xNN" (up to U+00FF) or "\uNNNN" (the bidirectional
// controls), upper-case hex; everything else unchanged.
std::u16string PrintableText(std::u16string_view text);

// The same for bytes as they came from the client, read as UTF-8: a character
// above is escaped as above, and a byte that is not part of a well-formed
// UTF-8 sequence is shown as "\xNN", so the console never receives it raw.
std::string PrintableText(std::string_view bytes);

}  // namespace HTTPServer
