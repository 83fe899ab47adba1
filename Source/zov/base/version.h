// Version records of the support library: the record in section .trivove
// (exported through TrivoVersionC), the short revision, the release, the long
// version, the kit line that opens the log file and the build records.
#ifndef ZOV_BASE_VERSION_H
#define ZOV_BASE_VERSION_H

#include <string>

extern "C" const char* TrivoVersionC();

namespace LEVEL_BASE {

std::string VersionShort();
std::string VersionRelease();
std::string VersionLong();
std::string VersionKitLine();
std::string VersionBuildRecords();
// The keyword line without the "@TRIVO-VERSION: " prefix.
const char* VersionKeywordLine();

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_VERSION_H
