// Basic types of the client interface: handles of core objects, addresses,
// registers and the VM's register context.
#ifndef ZOV_CLIENT_TYPES_H
#define ZOV_CLIENT_TYPES_H

#include <cstdint>

#include "../contract/zov_contract.h"

#include "base_types.h"
#include "types_core.h"

namespace LEVEL_ZOVCLIENT {

using LEVEL_BASE::ADDRINT;
using LEVEL_BASE::BOOL;
using LEVEL_BASE::THREADID;
using LEVEL_CORE::IADDR;

// Core object handles: 32-bit indices into the pools shared with the VM.
using LEVEL_CORE::BBL;
using LEVEL_CORE::IMG;
using LEVEL_CORE::INS;
using LEVEL_CORE::RTN;
using LEVEL_CORE::SEC;

// The framework's register numbers.
typedef int32_t REG;
const REG REG_STACK_PTR = ZOV_CONTRACT::CONTEXT_REG_RSP;
const REG REG_INST_PTR = ZOV_CONTRACT::CONTEXT_REG_RIP;

// The VM's saved register context of a call. Its contents are the VM's and
// are reached only through the context-register services; the tool makes
// zero-filled contexts of this size, which holds any context of the VM.
struct alignas(16) REG_CONTEXT {
    uint8_t opaque[1024];
};

}  // namespace LEVEL_ZOVCLIENT

#endif
