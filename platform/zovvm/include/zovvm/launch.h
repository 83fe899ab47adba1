// The block the launcher writes into a new application process: what the VM
// needs to load the tool and call its main. One allocation, read by the
// loader stub (first four words) and by ZovVmStart.
#pragma once

#include <cstdint>

#include "zov_contract.h"

namespace zovvm {

constexpr uint32_t kLaunchMagic = ZOV_CONTRACT::LAUNCH_MAGIC;
typedef ZOV_CONTRACT::LAUNCH_BLOCK LaunchBlock;

// The loader stub: an APC routine taking the block's address. It loads the
// VM, looks up ZovVmStart and calls it with the block; when either fails
// the process ends with kVmStartFailure.
//   push rbx; sub rsp,32; mov rbx,rcx; mov rcx,[rbx+16]; call [rbx]
//   test rax,rax; jz fail; mov rcx,rax; mov rdx,[rbx+24]; call [rbx+8]
//   test rax,rax; jz fail; mov rcx,rbx; call rax
//   add rsp,32; pop rbx; ret
//   fail: mov ecx,2; call [rbx+32]; int3
constexpr uint8_t kLoaderStub[] = {
    0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB, 0x48, 0x8B, 0x4B, 0x10, 0xFF, 0x13,
    0x48, 0x85, 0xC0, 0x74, 0x1A, 0x48, 0x89, 0xC1, 0x48, 0x8B, 0x53, 0x18, 0xFF, 0x53,
    0x08, 0x48, 0x85, 0xC0, 0x74, 0x0B, 0x48, 0x89, 0xD9, 0xFF, 0xD0, 0x48, 0x83, 0xC4,
    0x20, 0x5B, 0xC3, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xFF, 0x53, 0x20, 0xCC};

// Exit status of a process whose VM or tool could not be started.
constexpr int kVmStartFailure = ZOV_CONTRACT::VM_START_FAILURE;

}  // namespace zovvm
