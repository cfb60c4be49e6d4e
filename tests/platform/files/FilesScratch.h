// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

class CScratchDir {
  public:
    CScratchDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "files-test-XXXXXX").string();
        m_Path = ::mkdtemp(pattern.data());
    }
    ~CScratchDir() {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing from the
        // destructor.
        std::filesystem::remove_all(m_Path, ignored);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }
    // An empty name gives the directory with a trailing slash, ready for a pattern or name to be
    // appended.
    std::u16string Wide(const std::string& name) const { return (m_Path / name).u16string(); }

    void Write(const std::string& name, const std::string& content) const {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file on return.
        std::ofstream(m_Path / name, std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(m_Path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path m_Path;
};
