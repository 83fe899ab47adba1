// A tool built on the client library that asks, at each image load of the
// program and its library, for routines by name and for the source lines of
// addresses given in the file named by SYM_E2E_QUERIES (lines "<module>
// <offset in hexadecimal>"), and reports the library's unload.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zov_client.h"
#include "zov_image.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

const char* const kRoutines[] = {"SymStaticAlpha", "SymStaticBeta",  "SymInlineEntry",   "SymDwarf5Routine",
                                 "SymLibHidden",   "SymLibExported", "main",             "__tmainCRTStartup"};

void Say(const std::string& line) {
  std::string text = "tool: " + line + "\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string BaseName(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Watched(const std::string& module) {
  return module == "sym_e2e_app.exe" || module == "sym_e2e_lib.dll";
}

// Exported routines of a system library, found by name through the
// server's records and compared with the loader's answer.
void CheckExports(IMG img, const char* module) {
  for (const char* name : {"NtMapViewOfSection", "RtlAllocateHeap", "NtClose"}) {
    RTN rtn = RTN_FindByName(img, name);
    FARPROC loader = GetProcAddress(GetModuleHandleA(module), name);
    const char* verdict = !RTN_Valid(rtn) ? "none"
                          : RTN_Address(rtn) == reinterpret_cast<uint64_t>(loader) ? "same" : "differs";
    Say(std::string("export ") + module + " " + name + " " + verdict);
  }
}

void OnImageLoad(IMG img, uint64_t) {
  std::string module = Lower(BaseName(IMG_Name(img)));
  if (module == "ntdll.dll") CheckExports(img, "ntdll.dll");
  if (!Watched(module)) return;
  uint64_t base = IMG_LowAddress(img);
  Say("load " + module);
  for (const char* name : kRoutines) {
    RTN rtn = RTN_FindByName(img, name);
    char offset[32] = "none";
    if (RTN_Valid(rtn)) snprintf(offset, sizeof offset, "%llx", (unsigned long long)(RTN_Address(rtn) - base));
    Say("rtn " + module + " " + name + " " + offset);
  }
  const char* queries = getenv("SYM_E2E_QUERIES");
  if (queries == nullptr) return;
  std::ifstream in(queries);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string m, offsetText;
    if (!(fields >> m >> offsetText) || m != module) continue;
    uint64_t offset = strtoull(offsetText.c_str(), nullptr, 16);
    int32_t number = 0;
    const char* file = nullptr;
    ZOV_GetSourceLine(base + offset, &number, &file);
    Say("line " + module + " " + offsetText + " " + (file != nullptr ? file : "?") + ":" + std::to_string(number));
  }
}

void OnImageUnload(IMG img, uint64_t) {
  std::string module = Lower(BaseName(IMG_Name(img)));
  if (Watched(module)) Say("unload " + module);
}

}  // namespace

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  if (ZOV_Init(argc, argv)) return -1;
  ZOV_EnableSymbols();
  IMG_AddInstrumentFunction(OnImageLoad, 0);
  IMG_AddUnloadFunction(OnImageUnload, 0);
  ZOV_StartProgramProbed();
  return 1;
}
