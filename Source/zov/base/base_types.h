// Basic types of the framework's base layer.
#ifndef ZOV_BASE_BASE_TYPES_H
#define ZOV_BASE_BASE_TYPES_H

#include <cstdint>

namespace LEVEL_BASE {

// The framework's boolean: TRUE 1, FALSE 0 (the width of the Windows BOOL).
typedef int BOOL;
typedef uint64_t ADDRINT;
typedef int64_t ADDRDELTA;
typedef uint32_t THREADID;

}  // namespace LEVEL_BASE

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif  // ZOV_BASE_BASE_TYPES_H
