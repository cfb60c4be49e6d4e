// A user file for a test, and NTLM_USER_FILE naming it while the test runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class CUserFile {
  public:
    explicit CUserFile(const std::string& text) {
        char path[] = "/tmp/tessaloom-ntlm-users-XXXXXX";
        int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        ::close(fd);
        m_Path = path;
        std::ofstream(m_Path) << text;
        ::setenv("NTLM_USER_FILE", m_Path.c_str(), 1);
    }
    ~CUserFile() {
        ::unsetenv("NTLM_USER_FILE");
        std::remove(m_Path.c_str());
    }
    CUserFile(const CUserFile&) = delete;
    CUserFile& operator=(const CUserFile&) = delete;

  private:
    std::string m_Path;
};
