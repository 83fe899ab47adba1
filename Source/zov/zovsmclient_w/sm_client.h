// This process's side of the symbol-manager server: module notices, the
// symbol records of a module, source lines, the search path and the limit
// on loaded debug information.
#ifndef ZOV_ZOVSMCLIENT_W_SM_CLIENT_H
#define ZOV_ZOVSMCLIENT_W_SM_CLIENT_H

#include <cstdint>
#include <map>
#include <string>

#include "ipc_client_windows.h"
#include "sm_dbginfo.h"

namespace LEVEL_ZOVSM {

using LEVEL_BASE::IPC_REPLY_STATUS;

enum SM_CLIENT_REQUEST {
    SM_REQUEST_NOTIFY_MODULE_LOAD = 0,
    SM_REQUEST_NOTIFY_MODULE_UNLOAD = 1,
    SM_REQUEST_SET_SYMBOL_PATH = 2,
    SM_REQUEST_SET_DEBUG_INFO_SIZE_LIMIT = 3,
    SM_REQUEST_GET_SYMBOL_INFO = 4,
    SM_REQUEST_GET_LINE_INFO_BY_ADDRESS = 5,
    SM_REQUEST_UNREGISTER_CLIENT = 6,
};

// Cuts text at the first separator: returns what comes before it and leaves
// what follows in text (the whole text and an empty rest when it is absent).
std::string SplitAtFirstSeparator(std::string& text, const std::string& separator);

// The numbers of a reply: decimal, octal after 0 or hexadecimal after 0x;
// false for an empty or malformed text or one out of range.
bool ParseReplyUint32(const std::string& text, uint32_t* value);
bool ParseReplyAddress(const std::string& text, uint64_t* value);

class SM_CLIENT : public LEVEL_BASE::IPC_CLIENT {
  public:
    static SM_CLIENT& Instance();

    bool Start(bool localMode);
    bool Stop();
    IPC_REPLY_STATUS NotifyModuleLoad(const std::string& path, uint64_t base);
    IPC_REPLY_STATUS NotifyModuleUnload(uint64_t base);
    IPC_REPLY_STATUS SetSymbolPath(const std::string& path, std::string* out);
    IPC_REPLY_STATUS SetDebugInfoSizeLimit(int32_t mb, uint32_t* out);
    IPC_REPLY_STATUS GetSymbolInfo(uint64_t base, SM_SYMBOL_INFO** out);
    IPC_REPLY_STATUS GetLineInfoByAddress(uint64_t address, uint64_t base, uint32_t* line, uint32_t* number,
                                          std::string* file);

    SM_CLIENT();
    ~SM_CLIENT() override;

    bool IsStarted() const { return m_started; }
    bool IsLocalMode() const { return m_localMode; }
    // The id the server gave the module at base, 0 when none.
    uint32_t ModuleId(uint64_t base);

  protected:
    // Sends name + " " + arguments; false when the exchange failed.
    bool Request(SM_CLIENT_REQUEST kind, const std::string& arguments, std::string& reply);

    bool m_started;
    bool m_localMode;
    std::map<uint64_t, uint32_t> m_moduleIds;
};

}  // namespace LEVEL_ZOVSM

#endif
