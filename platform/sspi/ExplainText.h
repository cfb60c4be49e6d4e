// Building the lines of a handshake explanation. Every line is UTF-8 text
// ending in "\n"; text that came from a client goes through Printable first, so
// that a name can neither end a line early nor turn the console's text around.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Platform::Explain {

// C0 controls, DEL, C1 controls and the bidirectional embeddings, overrides
// and isolates shown as \xNN or \uNNNN; malformed UTF-8 is dropped, and a
// UTF-16 surrogate without its partner is shown as \uD800 (and so on).
// Everything else stays as it is.
std::string Printable(std::string_view utf8);
std::string Printable(std::u16string_view text);

std::string Hex32(std::uint32_t value);

class CLines {
  public:
    // Lines added from here on start with depth * 2 more spaces.
    void Indent(int depth) { m_Depth = depth; }
    int Depth() const { return m_Depth; }
    void Add(std::string_view line);
    // Each line of already explained text, indented at the current depth.
    void AddBlock(std::string_view lines);
    const std::string& Text() const { return m_Text; }

  private:
    std::string m_Text;
    int m_Depth = 0;
};

}  // namespace Platform::Explain
