// Pieces of the VM shared between its source files.
#pragma once

#include <cstdint>
#include <string>

#include "zov_contract.h"

namespace zovvm {

// Number of pointer-sized slots of the tool's slot table.
constexpr int kSlotCount = ZOV_CONTRACT::NUM_SLOTS;
constexpr uint32_t kSlotMagic = ZOV_CONTRACT::SLOT_TABLE_MAGIC;

// A text object of the tool's C++ runtime (32 bytes, data pointer and
// length first), copied; empty for a null or implausible one.
std::string CopyForeignText(const void* text);

// Libraries registered with the VM (RegisterModule): their runtime's
// per-thread start and end routines.
typedef void (*EnableFn)();
typedef int (*ThreadFn)();
struct RegisteredModule {
  void* module;
  ThreadFn attach;
  ThreadFn detach;
};
constexpr int kMaxModules = 32;
int SnapshotModules(RegisteredModule* out);

// Fills the VM's service slots of the tool's table.
void FillServiceSlots(void** table);

// Following child processes (follow_child.cpp): InitFollowChild takes the
// tool's table and command line (following is on when the framework part
// holds the launcher's switch); slot 139 answers whether it is on, slot 108
// takes the client's process events.
void InitFollowChild(void** table, int argc, char** argv);
int __cdecl FollowChildWanted();
int __cdecl ReportProcessEvent(uint32_t code, int flag, void* a, void* b, void* c);

// Thread ids: the small id (below 2048, 0 for the thread that started the
// tool) used for the tool's thread-local storage, 0xFFFFFFFF when none is
// free; the VM's id is the small id + 1, so it is never 0.
uint32_t SmallThreadId();
void ReleaseSmallThreadId();

// The VM's log file; lines are dropped while none is open.
void OpenVmLog(const char* path);
void VmLog(const std::string& category, const std::string& text);
// A line for the user: on standard error and in the log.
void VmComplain(const std::string& text);

// What the VM needs from the project's core object code. Each has a
// stand-in that answers "nothing" until that code is linked in.
struct CoreServices {
  // Slot 16: the master pools, the master attribute registry, a message hook.
  void (*masters)(void** arrays, void** attributes, void** hook);
  // Slot 94: decode the instruction at *address into ins, advance *address.
  int (*decodeOriginal)(int32_t ins, uint64_t* address, void* exceptionInfo);
  // Slot 119: a routine holding the code that starts at an address.
  int32_t (*codeRoutine)(uint64_t address);
  void (*releaseCodeRoutine)(int32_t rtn);
};
CoreServices& Core();

}  // namespace zovvm
