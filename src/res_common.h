// What the handle replacements of res_probes.cpp and res_gdi.cpp share: a
// family describes one prototype (its type codes), its success test and what
// a successful call records or releases; one replacement body serves every
// family, instantiated per family with the family's number of arguments.
#ifndef HNX_RES_COMMON_H
#define HNX_RES_COMMON_H

#include <cstdint>
#include <string>
#include <utility>

#include "res_probes.h"
#include "zov_client.h"
#include "zov_image.h"
#include "zov_probe.h"

namespace hnxres {

using LEVEL_ZOVCLIENT::IMG;
using LEVEL_ZOVCLIENT::PROTO;
using LEVEL_ZOVCLIENT::PROTO_PARAM;
using LEVEL_ZOVCLIENT::REG_CONTEXT;

enum class Test : uint8_t {
  NotZero,            // a zero result is failure
  NotZeroNorInvalid,  // zero and INVALID_HANDLE_VALUE are failure
  StatusOk,           // a 32-bit status with the top bit clear
  NotZeroNoError,     // not zero, and the last error after the call is 0
  Always,             // no test
};

enum class Effect : uint8_t {
  RecordResult,   // record the result with the kind
  RecordOut,      // record the handle stored through argument `arg`
  RecordArg,      // record argument `arg` itself
  ReleaseArg,     // release argument `arg` with the kind as hint
  ReleaseWindow,  // DestroyWindow: release argument 1 from the windows map
  Pipe,           // two handles through arguments 1 and 2, one stack
  ProcessInfo,    // process and thread from the record argument `arg` points to
  OpenProcess,    // record the result; the own process id joins the set
};

const uint32_t kMaxArgs = 14;

struct Family {
  const char* proto;  // prototype name
  uint8_t ret;        // return type code
  uint8_t count;      // number of parameters
  uint8_t params[kMaxArgs];
  Test test;
  Effect effect;
  uint8_t arg;        // 0-based argument index the effect reads
  CHNHandleType kind; // kind recorded, or hint of a release
  const char* file;   // source file named in the registration
};

// The one body of every family.
uint64_t runHandleFamily(const Family& family, void* original, const uint64_t* args, REG_CONTEXT* context,
                         uint64_t returnAddress);
// Calls the original routine with the arguments (the unused ones are
// harmless under the x64 calling convention: the caller owns the stack).
uint64_t callOriginal(void* original, const uint64_t* args);
// The result as the routine's return type gives it: 32-bit types are cut.
uint64_t resultValue(const Family& family, uint64_t raw);

// The family's prototype, created on its first registration and kept.
PROTO familyProto(const Family& family);
// Looks the routine up and replaces it with the list of Part "registration":
// prototype, original, each argument, context, return address, file, line.
void replaceFamilyRoutine(IMG img, const std::string& name, const Family& family, void* replacement,
                          uint32_t line);

// The VM hands a replacement at most 14 values: the original, the context,
// the return address and 11 arguments. A routine with more arguments gets
// its first 11 as values; the others are read from the call's stack, where
// the context's stack pointer (the entry's, before any correction) shows
// them: argument n at rsp + 8 + 8n.
const uint32_t kDirectArgs = 11;
constexpr uint32_t directArgs(const Family& f) { return f.count < kDirectArgs ? f.count : kDirectArgs; }
// Fills args[first..count) from the call's stack; false when it cannot.
bool readStackArgs(REG_CONTEXT* context, uint32_t first, uint32_t count, uint64_t* args);

template <size_t>
using Word = uint64_t;

template <const Family& F, typename Seq>
struct Replacement;

template <const Family& F, size_t... I>
struct Replacement<F, std::index_sequence<I...>> {
  static uint64_t fn(void* original, Word<I>... a, REG_CONTEXT* context, uint64_t returnAddress) {
    uint64_t args[kMaxArgs] = {a...};
    if (F.count > directArgs(F)) readStackArgs(context, directArgs(F), F.count, args);
    return runHandleFamily(F, original, args, context, returnAddress);
  }
};

template <const Family& F>
void registerFamily(IMG img, const std::string& name, uint32_t line) {
  static_assert(F.count >= 1 && F.count <= kMaxArgs, "family arity");
  replaceFamilyRoutine(img, name, F,
                       reinterpret_cast<void*>(&Replacement<F, std::make_index_sequence<directArgs(F)>>::fn), line);
}

// Calls registration(img, name) for the name and then its decorated form
// "_name@n" (n < 0: no decorated form).
template <typename Reg>
void withDecorated(IMG img, const char* name, int n, Reg reg) {
  reg(img, std::string(name));
  if (n >= 0) reg(img, "_" + std::string(name) + "@" + std::to_string(n));
}

}  // namespace hnxres

#endif
