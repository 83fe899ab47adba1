#include "version.h"

#include "util.h"

// The record (prefix, keyword line and terminator) is a multiple of 8 bytes
// long, so that its section, aligned to 8, holds nothing after it.
#define ZOV_VERSION_KEYWORDS "$Id: version.cpp 104200 2026-12-14 06:00:00Z zovbuild $"

namespace {
const int kReleaseMajor = 1;
const int kReleaseMinor = 0;
const char kKeywordLine[] = ZOV_VERSION_KEYWORDS;
const char kBuilderRecord[] = "@TRIVO-BUILDER: BUILDER";
const char kCompilerRecord[] = "@TRIVO-COMPILER: gcc " __VERSION__;
const char kTargetRecord[] = "@TRIVO-TARGET: za32e";
const char kFlagsRecord[] = "@TRIVO-CFLAGS: "
#ifdef __OPTIMIZE__
                            "  __OPTIMIZE__=__OPTIMIZE__"
#endif
#ifdef __NO_INLINE__
                            "  __NO_INLINE__=__NO_INLINE__"
#endif
    ;
}  // namespace

// The version record fills its own section alone, so that the version can be
// read from the file on disk.
#if defined(_WIN32)
__attribute__((section(".trivove"), aligned(8), used))
#endif
extern const char zov_trivo_version_record[] = "@TRIVO-VERSION: " ZOV_VERSION_KEYWORDS;
static_assert(sizeof(zov_trivo_version_record) % 8 == 0, "the record fills its section alone");

extern "C" const char* TrivoVersionC() { return zov_trivo_version_record; }

namespace LEVEL_BASE {

const char* VersionKeywordLine() { return kKeywordLine; }

std::string VersionShort() {
    std::string words[3];
    uint32_t n = SplitWords(kKeywordLine, words, 3);
    return n >= 3 ? words[2] : std::string();
}

std::string VersionRelease() { return StringFromInt64(kReleaseMajor, 0, ' ') + "." + StringFromInt64(kReleaseMinor, 0, ' '); }

std::string VersionLong() {
    return "Zov " + VersionRelease() + "\n" + "Copyright (C) 2026 the Zov developers. All rights reserved.";
}

std::string VersionKitLine() { return "Zov " + VersionRelease() + " kit " + VersionShort() + "\n"; }

std::string VersionBuildRecords() {
    return VersionLong() + "\n" + zov_trivo_version_record + "\n" + kBuilderRecord + "\n" + kCompilerRecord + "\n" +
           kTargetRecord + "\n" + kFlagsRecord + "\n";
}

}  // namespace LEVEL_BASE
