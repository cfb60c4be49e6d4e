// Limits of the post echo, which stages every body on disk before it answers.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace Pages {

struct CEchoSettings {
    // A longer body gets 413; large enough for bodies of a few gigabytes.
    ULONGLONG m_MaxBytes = 4ULL << 30;
    // Free space of the temporary directory's file system that an echo never
    // takes: a body that would need it gets 500, so other users of that disk
    // (and the server's own next echo) are not left without a block.
    ULONGLONG m_DiskReserveBytes = 256ULL << 20;
};

// TESSALOOM_ECHO_MAX_BYTES and TESSALOOM_ECHO_DISK_RESERVE_BYTES, decimal
// byte counts; unset or empty keeps the default. Returns an empty text, or a
// message naming the setting that is not a number in its range (settings then
// keeps the defaults).
std::string ReadEchoSettings(CEchoSettings& settings);

// The settings of this process, read from the environment on first use.
const CEchoSettings& EchoSettings();

}  // namespace Pages
