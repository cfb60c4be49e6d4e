// Private: lets tests make UuidCreate fail, which the real generator does not
// do on demand. Only tests include this.
#pragma once

#include "platform/Rpc.h"

namespace Platform {

// While set to a value other than RPC_S_OK, every UuidCreate returns that value
// without touching its argument (RPC_S_UUID_LOCAL_ONLY makes it succeed with
// that status). RPC_S_OK restores normal behaviour.
void SetUuidCreateResultForTesting(RPC_STATUS result);

}  // namespace Platform
