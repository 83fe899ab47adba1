// The block the launcher writes into a new application process: what the VM
// needs to load the tool and call its main. One allocation, read by the
// loader stub (first four words) and by ZovVmStart.
#pragma once

#include <cstdint>

namespace zovvm {

constexpr uint32_t kLaunchMagic = 0x5A4F5631;  // "ZOV1"

struct LaunchBlock {
  // Read by the loader stub, which runs first in the new process.
  uint64_t loadLibraryW;    // address of LoadLibraryW
  uint64_t getProcAddress;  // address of GetProcAddress
  uint64_t vmPath;          // address of the VM's path (UTF-16, in this block)
  uint64_t startName;       // address of "ZovVmStart" (in this block)
  uint64_t exitProcess;     // address of ExitProcess, for a VM that does not load
  // Read by the VM. Offsets are from the start of the block.
  uint32_t magic;
  uint32_t size;            // bytes of the whole block
  uint32_t argc;            // arguments of the tool's main
  uint32_t argvOffset;      // argc UTF-8 texts, each ending with a 0 byte
  uint32_t toolOffset;      // the tool's path, UTF-16
  uint32_t vmLogOffset;     // the VM's log file (UTF-8), 0 for none
  uint32_t stubOffset;      // the loader stub's code
  uint32_t reserved;
};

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
constexpr int kVmStartFailure = 2;

}  // namespace zovvm
