// The owner of one security context, shared by a page and the session entries
// of its handshake; the context is deleted with the last share.
#pragma once

#include "platform/Sspi.h"

namespace Auth {

class CSecHandle {
  public:
    CSecHandle() = default;
    CSecHandle(const CSecHandle&) = delete;
    CSecHandle& operator=(const CSecHandle&) = delete;
    // Deletes the context when either word is set; an empty handle calls nothing.
    ~CSecHandle();

    CtxtHandle m_Handle{};
};

}  // namespace Auth
