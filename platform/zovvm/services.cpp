// The VM's service slots of the tool's slot table.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "vm_internal.h"
#include "zovvm/engine.h"

namespace zovvm {

// The slot's thread id: the small id + 1, 0xFFFFFFFF when there is none.
uint32_t __cdecl VmThreadId();

namespace {

// ------------------------------------------------------------ argument lists

// Argument kinds of a list; the ones that carry a value take the next slot.
enum ArgKind : uint32_t {
  kArgConstant = ZOV_CONTRACT::ARG_KIND_CONSTANT,
  kArgValue = ZOV_CONTRACT::ARG_KIND_ARG_VALUE,
  kArgReturnAddress = ZOV_CONTRACT::ARG_KIND_RETURN_ADDRESS,
  kArgOriginal = ZOV_CONTRACT::ARG_KIND_ORIGINAL_FUNCTION,
  kArgProto = ZOV_CONTRACT::ARG_KIND_PROTO,
  kArgThreadId = ZOV_CONTRACT::ARG_KIND_THREAD_ID,
  kArgContext = ZOV_CONTRACT::ARG_KIND_CALL_CONTEXT,
  kArgDefault = ZOV_CONTRACT::ARG_KIND_DEFAULT_40,
  kArgSourceFile = ZOV_CONTRACT::ARG_KIND_SOURCE_FILE,
  kArgSourceLine = ZOV_CONTRACT::ARG_KIND_SOURCE_LINE,
  kArgEnd = ZOV_CONTRACT::ARG_KIND_END,
};

bool KindTakesValue(uint32_t kind) { return ZOV_CONTRACT::ArgKindTakesValue(kind); }

struct ArgEntry {
  uint32_t kind;
  uint64_t value;
};

struct ArgList {
  std::vector<ArgEntry> entries;
  uint64_t routine = 0;
};

// Kinds after which a list is taken to be corrupt.
const size_t kMaxListEntries = 256;

void* __cdecl ArgListCreate() { return new ArgList(); }

void __cdecl ArgListFree(void* list) { delete static_cast<ArgList*>(list); }

// The sequence is read as pointer-sized slots, the kind in the low 32 bits.
void __cdecl ArgListAppend(void* list, const uint64_t* sequence, uint64_t, uint64_t routine) {
  ArgList* l = static_cast<ArgList*>(list);
  if (l == nullptr) return;
  if (routine != 0) l->routine = routine;
  if (sequence == nullptr) return;
  for (size_t n = 0; n < kMaxListEntries; ++n) {
    uint32_t kind = static_cast<uint32_t>(*sequence++);
    if (kind == kArgEnd) return;
    uint64_t value = 0;
    if (KindTakesValue(kind)) value = *sequence++;
    l->entries.push_back(ArgEntry{kind, value});
  }
  VmComplain("argument list without an end mark; the rest is ignored");
}

BOOL __cdecl ArgListHas(void* list, uint32_t kind) {
  ArgList* l = static_cast<ArgList*>(list);
  if (l == nullptr) return FALSE;
  for (const ArgEntry& e : l->entries) {
    if (e.kind == kind) return TRUE;
  }
  return FALSE;
}

uint32_t __cdecl DefaultArgValue() { return 0; }

// Turns a list into the arguments of a bridge call; false with a reason for
// a kind the bridge cannot pass.
bool BridgeArgsOf(const ArgList* list, std::vector<BridgeArg>* out, std::string* why) {
  for (const ArgEntry& e : list->entries) {
    switch (e.kind) {
      case kArgConstant: out->push_back({BridgeArg::kValue, e.value}); break;
      case kArgValue: out->push_back({BridgeArg::kRoutineArg, e.value}); break;
      case kArgReturnAddress: out->push_back({BridgeArg::kReturnAddress, 0}); break;
      case kArgOriginal: out->push_back({BridgeArg::kOriginal, 0}); break;
      case kArgContext: out->push_back({BridgeArg::kContext, 0}); break;
      case kArgProto: case kArgDefault: case kArgSourceFile: case kArgSourceLine: break;
      default:
        *why = "argument kind " + std::to_string(e.kind) + " is not supported";
        return false;
    }
  }
  return true;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// ------------------------------------------------------------ prototypes

struct ProtoParam {
  uint32_t type;
  uint64_t size;
};
struct Proto {
  ProtoParam ret;
  uint32_t callingStd;
  std::vector<ProtoParam> params;
};
const uint32_t kParamEnd = ZOV_CONTRACT::PROTO_PARAM_END;

void* __cdecl ProtoCreate(const ProtoParam* ret, uint32_t callingStd,
                          const ProtoParam* const* params) {
  Proto* p = new Proto();
  if (ret != nullptr) p->ret = *ret;
  p->callingStd = callingStd;
  for (size_t n = 0; params != nullptr && n < 64; ++n) {
    const ProtoParam* q = params[n];
    if (q == nullptr || q->type == kParamEnd) break;
    p->params.push_back(*q);
  }
  return p;
}

// ------------------------------------------------------------ probes

BOOL g_probeMode = FALSE;

void __cdecl SetProbeMode(BOOL on) { g_probeMode = on; }
BOOL __cdecl ProbeModeActive() { return g_probeMode; }
BOOL __cdecl FalseService() { return FALSE; }
uint32_t __cdecl ZeroService() { return 0; }
void __cdecl NoService() {}

uint8_t* SystemResumeRoutine() {
  static uint8_t* routine = reinterpret_cast<uint8_t*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtResumeThread"));
  return routine;
}

// The threads suspended while a probe is written are resumed through the
// system's resume routine; when that routine is the one probed, they are
// resumed through its trampoline, which the probe does not reach.
// Without a trampoline at hand (a probe to a fragment) one is made.
bool ResumeAroundProbe(uint8_t* at, void* original) {
  if (at != SystemResumeRoutine()) return true;
  std::string why;
  if (original == nullptr) original = BuildTrampoline(at, &why);
  if (original != nullptr) SetThreadResumeRoutine(reinterpret_cast<ThreadResumeRoutine>(original));
  return true;
}

// Builds trampoline and bridge and plants the probe; 0 with a log line
// when the routine cannot be replaced.
void* ReplaceWithBridge(uint64_t routine, const void* function, const ArgList* list,
                        bool thenOriginal) {
  std::string why;
  std::vector<BridgeArg> args;
  uint8_t* at = reinterpret_cast<uint8_t*>(routine);
  void* original = nullptr;
  void* bridge = nullptr;
  if (routine == 0) {
    why = "no routine address in the argument list";
  } else if (HasProbe(at)) {
    why = "a probe is already planted there";
  } else if (BridgeArgsOf(list, &args, &why) &&
             (original = BuildTrampoline(at, &why)) != nullptr &&
             (bridge = BuildBridge(at, function, original, args, thenOriginal, &why)) != nullptr &&
             ResumeAroundProbe(at, original) && PlantProbe(at, bridge, &why)) {
    VmLog("PROBE", "probe at " + Hex(routine) + " to bridge " +
                       Hex(reinterpret_cast<uint64_t>(bridge)) + ", original " +
                       Hex(reinterpret_cast<uint64_t>(original)) + "\n");
    return original;
  }
  VmComplain("cannot probe the routine at " + Hex(routine) + ": " + why);
  return nullptr;
}

const ArgList kEmptyList;

const ArgList* ListOf(void* list) {
  return list != nullptr ? static_cast<const ArgList*>(list) : &kEmptyList;
}

void __cdecl ReplaceProbed(int32_t rtn, const void* replacement, uint64_t* original, void* list,
                           BOOL relocate) {
  void* o = ReplaceWithBridge(ListOf(list)->routine, replacement, ListOf(list), false);
  if (original != nullptr) *original = reinterpret_cast<uint64_t>(o);
}

void __cdecl InsertProbedCall(int32_t rtn, uint32_t point, const void* analysis, void* list,
                              BOOL relocate) {
  ReplaceWithBridge(ListOf(list)->routine, analysis, ListOf(list), true);
}

// Fragments: a piece of code the client asks the VM to prepare. Kind 1 and
// 7 at an application address is the routine's relocated start (its
// trampoline); at an address in a module of the VM or the tool it is the
// code as it stands.
struct Fragment {
  uint64_t address;
  uint32_t kind;
  uint64_t code;
  int32_t rtn;
};

bool InVmOrToolModule(uint64_t address) {
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &m)) {
    return false;
  }
  HMODULE vm = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&InVmOrToolModule), &vm);
  return m == vm || GetProcAddress(m, "ClientIntC") != nullptr;
}

// The code addresses of every fragment made: the only targets a probe may
// lead to through slot 123.
std::set<uint64_t>& FragmentCode() {
  static std::set<uint64_t>* code = new std::set<uint64_t>();
  return *code;
}
SRWLOCK g_fragmentLock = SRWLOCK_INIT;

bool IsFragmentCode(uint64_t address) {
  AcquireSRWLockShared(&g_fragmentLock);
  bool known = FragmentCode().count(address) != 0;
  ReleaseSRWLockShared(&g_fragmentLock);
  return known;
}

void* __cdecl FragmentCreate(uint64_t address, uint32_t kind, int32_t rtn) {
  return new Fragment{address, kind, 0, 0};
}

// Makes the fragment's code; done once, before its address is read.
void __cdecl FragmentPrepare(void* fragment) {
  Fragment* f = static_cast<Fragment*>(fragment);
  if (f == nullptr || f->code != 0) return;
  if (InVmOrToolModule(f->address)) {
    f->code = f->address;
  } else {
    std::string why;
    void* t = BuildTrampoline(reinterpret_cast<uint8_t*>(f->address), &why);
    if (t == nullptr) VmComplain("cannot relocate the routine at " + Hex(f->address) + ": " + why);
    f->code = reinterpret_cast<uint64_t>(t);
  }
  if (f->code != 0) {
    AcquireSRWLockExclusive(&g_fragmentLock);
    FragmentCode().insert(f->code);
    ReleaseSRWLockExclusive(&g_fragmentLock);
  }
}

int32_t __cdecl FragmentRoutine(void* fragment) {
  Fragment* f = static_cast<Fragment*>(fragment);
  if (f == nullptr) return 0;
  FragmentPrepare(f);
  if (f->rtn == 0 && f->code != 0) f->rtn = Core().codeRoutine(f->code);
  return f->rtn;
}

void __cdecl FragmentRelease(void* fragment) {
  Fragment* f = static_cast<Fragment*>(fragment);
  if (f == nullptr) return;
  if (f->rtn != 0) Core().releaseCodeRoutine(f->rtn);
  delete f;
}

void __cdecl PlantProbeService(uint64_t at, uint64_t target, int32_t img) {
  std::string why;
  if (at == 0 || !IsFragmentCode(target)) {
    why = "the target " + Hex(target) + " is no code the VM prepared";
  } else if (ResumeAroundProbe(reinterpret_cast<uint8_t*>(at), nullptr) &&
             PlantProbe(reinterpret_cast<uint8_t*>(at), reinterpret_cast<void*>(target), &why)) {
    VmLog("PROBE", "probe at " + Hex(at) + " to " + Hex(target) + "\n");
    return;
  }
  VmComplain("cannot probe " + Hex(at) + ": " + why);
}

void __cdecl RemoveProbeService(uint64_t at, BOOL) {
  RemoveProbe(reinterpret_cast<uint8_t*>(at));
}

BOOL __cdecl ProbePresent(uint64_t at) { return HasProbe(reinterpret_cast<void*>(at)); }

// ------------------------------------------------------------ the rest

uint32_t __cdecl TlsThreadId() { return SmallThreadId(); }

void __cdecl Masters(void** arrays, void** attributes, void** hook) {
  Core().masters(arrays, attributes, hook);
}

int __cdecl DecodeOriginal(int32_t ins, uint64_t* address, void* exceptionInfo) {
  return Core().decodeOriginal(ins, address, exceptionInfo);
}

void __cdecl LogLine(const char* category, const void* text) {
  std::string t = CopyForeignText(text);
  if (!t.empty()) VmLog(category != nullptr ? category : "", t);
}

void __cdecl WriteContextReg(Context* ctxt, uint32_t reg, uint64_t value) {
  ContextWrite(ctxt, reg, value);
}
uint64_t __cdecl ReadContextReg(const Context* ctxt, uint32_t reg) {
  return ContextRead(ctxt, reg);
}

const uint64_t* __cdecl OsVersion() {
  static uint64_t version = 0;
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof info;
  typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOW*);
  RtlGetVersionFn get = reinterpret_cast<RtlGetVersionFn>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  if (get != nullptr && get(&info) == 0) {
    version = (static_cast<uint64_t>(info.dwMajorVersion) << 32) | info.dwMinorVersion;
  }
  return &version;
}

void DefaultMasters(void** arrays, void** attributes, void** hook) {
  if (arrays) *arrays = nullptr;
  if (attributes) *attributes = nullptr;
  if (hook) *hook = nullptr;
}
int DefaultDecode(int32_t, uint64_t*, void*) { return FALSE; }
int32_t DefaultCodeRoutine(uint64_t) { return 0; }
void DefaultReleaseCodeRoutine(int32_t) {}

template <typename F>
void Set(void** table, ZOV_CONTRACT::ZOV_SLOT slot, F f) {
  table[slot] = reinterpret_cast<void*>(f);
}

}  // namespace

CoreServices& Core() {
  static CoreServices core = {DefaultMasters, DefaultDecode, DefaultCodeRoutine,
                              DefaultReleaseCodeRoutine};
  return core;
}

void FillServiceSlots(void** t) {
  using namespace ZOV_CONTRACT;
  // Slot 3 is filled by the start-up code.
  Set(t, SLOT_VM_THREAD_ID, VmThreadId);  // in vm_start.cpp, beside the ids
  Set(t, SLOT_TLS_THREAD_ID, TlsThreadId);
  Set(t, SLOT_FINI_STEP, NoService);
  Set(t, SLOT_MASTER_TABLES, Masters);
  Set(t, SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE, FalseService);
  Set(t, SLOT_FINI_AFTER, NoService);
  Set(t, SLOT_FINI_BEFORE, NoService);
  Set(t, SLOT_FINI_WANTED, FalseService);
  // 34, 35: null, the client allocates natively.
  Set(t, SLOT_ARGLIST_CREATE, ArgListCreate);
  Set(t, SLOT_ARGLIST_FREE, ArgListFree);
  Set(t, SLOT_ARGLIST_APPEND, ArgListAppend);
  Set(t, SLOT_ARGLIST_HAS_KIND, ArgListHas);
  Set(t, SLOT_DECODE_INS, DecodeOriginal);
  Set(t, SLOT_ARG40_DEFAULT, DefaultArgValue);
  Set(t, SLOT_REPLACE_PROBED, ReplaceProbed);
  Set(t, SLOT_INSERT_CALL_PROBED, InsertProbedCall);
  Set(t, SLOT_IMAGE_PROBED, NoService);
  Set(t, SLOT_REPORT_PROCESS_EVENT, ReportProcessEvent);
  Set(t, SLOT_OS_VERSION, OsVersion);
  Set(t, SLOT_FRAGMENT_CREATE, FragmentCreate);
  Set(t, SLOT_FRAGMENT_PREPARE_AFTER, FragmentPrepare);
  Set(t, SLOT_FRAGMENT_RTN, FragmentRoutine);
  Set(t, SLOT_FRAGMENT_RELEASE, FragmentRelease);
  Set(t, SLOT_PLANT_PROBE, PlantProbeService);
  Set(t, SLOT_REMOVE_PROBE, RemoveProbeService);
  Set(t, SLOT_FRAGMENT_PREPARE, FragmentPrepare);
  Set(t, SLOT_FRAGMENT_UNINSTRUMENTED, NoService);
  Set(t, SLOT_IMAGE_UNLOADING, NoService);
  Set(t, SLOT_PROBE_AT, ProbePresent);
  Set(t, SLOT_PROBE_MODE_ACTIVE, ProbeModeActive);
  Set(t, SLOT_FOLLOW_CHILD_WANTED, FollowChildWanted);
  Set(t, SLOT_PROTO_CREATE, ProtoCreate);
  Set(t, SLOT_CHOOSE_PROBE_MODE, SetProbeMode);
  Set(t, SLOT_LOG, LogLine);
  Set(t, SLOT_WRITE_CONTEXT_REGISTER, WriteContextReg);
  Set(t, SLOT_READ_CONTEXT_REGISTER, ReadContextReg);
  Set(t, SLOT_RELEASE_THREAD_BUFFERS, NoService);
  Set(t, SLOT_NUM_BUFFERS, ZeroService);
  Set(t, SLOT_THREAD_BUFFER, FalseService);
  Set(t, SLOT_END_AFTER_FINI, FalseService);
}

}  // namespace zovvm
