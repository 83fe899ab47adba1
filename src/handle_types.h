// The kinds of handles the checker records: the name the text report prints
// and the code the XML report writes for each.
#ifndef HNX_HANDLE_TYPES_H
#define HNX_HANDLE_TYPES_H

#include <cstdint>
#include <string>

// Kinds 0 to 35 are named below; any other number is a kind of its own,
// "Unknown handle", kept in the default map.
typedef uint32_t CHNHandleType;

namespace hnx_handle_types {
struct KindRow {
  const char* name;
  int code;
};
const KindRow kKinds[36] = {
    {"Thread handle", 1030},
    {"Process handle", 1030},
    {"Pipe handle", 1025},
    {"Token handle", 1020},
    {"Duplicated handle", 1027},
    {"FindFirst Object handle", 1026},
    {"Mailslot handle", 1025},
    {"Change Notification handle", 1021},
    {"Synchronization Object handle", 1031},
    {"Snapshot Object handle", 1027},
    {"File handle", 1025},
    {"Job Object handle", 1030},
    {"Screen Buffer handle", 1025},
    {"Memory Resource Notification handle", 1028},
    {"Event Log handle", 1024},
    {"Resource handle", 1032},
    {"Window Station handle", 1033},
    {"Desktop handle", 1023},
    {"Memory resource handle", 1027},
    {"FileMapping handle", 1025},
    {"Module handle", 1029},
    {"Critical Section object", 1022},
    {"Window handle", 1056},
    {"Window Position handle", 1057},
    {"Window Hook handle", 1058},
    {"Accelerator Table handle", 1050},
    {"Caret Object handle", 1051},
    {"DDE Conversation handle", 1053},
    {"Cursor Object handle", 1052},
    {"Icon Object handle", 1054},
    {"Menu Object handle", 1055},
    {"GDI object handle", 1041},
    {"Device Context handle", 1040},
    {"GDI Meta File handle", 1042},
    {"GDI Meta File Device Context handle", 1043},
    {"File handle", 1027},
};
}  // namespace hnx_handle_types

inline std::string handleTypeName(CHNHandleType kind) {
  return kind < 36 ? hnx_handle_types::kKinds[kind].name : "Unknown handle";
}

inline int handleTypeDiagCode(CHNHandleType kind) {
  return kind < 36 ? hnx_handle_types::kKinds[kind].code : 1027;
}

#endif
