// UTF-8 wrappers of the wide Windows functions the framework calls, and the
// Windows pieces of the support library's OS services.
#ifndef ZOV_BASE_W_OS_SERVICES_WINDOWS_H
#define ZOV_BASE_W_OS_SERVICES_WINDOWS_H

#include <windows.h>

#include <cstdint>
#include <string>

#include "os_services.h"
#include "util_windows.h"

namespace LEVEL_BASE {

// 0 on failure; the capacity when the name filled all 260 units; with a null
// buffer the UTF-8 length of the name; otherwise Utf16ToUtf8's result.
uint32_t GetModuleFileNameUtf8(HMODULE module, char* buffer, uint32_t capacity);
// 0 when the call fails or the text's UTF-8 length is at least the capacity;
// with a null buffer that length; otherwise Utf16ToUtf8's result.
uint32_t FormatMessageUtf8(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, char* buffer,
                           uint32_t capacity, va_list* arguments);
std::string WideStringToUtf8(const std::wstring& text);
// The VM library's GetModuleHandleW; null name: the main program's module.
HMODULE GetModuleHandleUtf8(const char* name);
BOOL CreateProcessUtf8(const char* application, const char* command_line, LPSECURITY_ATTRIBUTES process_attributes,
                       LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                       LPVOID environment, const char* current_directory, LPSTARTUPINFOW startup_info,
                       LPPROCESS_INFORMATION process_information);
HMODULE LoadLibraryExUtf8(const char* file_name, HANDLE file, DWORD flags);

// A lock over a Windows critical section (made by the VM library's
// InitializeCriticalSectionAndSpinCount, spin count 0).
class CRITICAL_SECTION_MUTEX : public MUTEX_INTERFACE {
  public:
    CRITICAL_SECTION_MUTEX();
    ~CRITICAL_SECTION_MUTEX() override;
    void Lock() override;
    bool TryLock() override;
    void Unlock() override;

  private:
    CRITICAL_SECTION _cs;
    bool _initialized;
};

// The framework's log file: a native file whose opening is guarded by a
// critical section; writers serialise themselves.
class NATIVE_LOG_FILE : public FILE_INTERFACE {
  public:
    void Open(const std::string& name, bool append) override;
    bool IsOpen() override { return _file.IsOpen(); }
    void Close() override { _file.Close(); }
    void Write(const void* data, uint32_t length) override;
    void WriteAt(const void* data, uint32_t length, int64_t offset) override;

  private:
    NATIVE_FILE _file;
    CRITICAL_SECTION_MUTEX _lock;
};

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_W_OS_SERVICES_WINDOWS_H
