// One security package's inbound server credentials, acquired once.
#pragma once

#include "platform/WinTypes.h"

class CCredHandle {
public:
    CCredHandle() = default;
    CCredHandle(const CCredHandle&) = delete;
    CCredHandle& operator=(const CCredHandle&) = delete;
    ~CCredHandle();

    // Never fails the caller: a failure is kept in the status.
    void Acquire(PCWSTR package);
};
