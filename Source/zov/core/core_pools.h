// The tables behind the pools, stripes and attributes of core_pools.cpp.
#ifndef ZOV_CORE_CORE_POOLS_H
#define ZOV_CORE_CORE_POOLS_H

#include <cstddef>
#include <cstdint>

#include "types_core.h"

namespace LEVEL_CORE {

// Declares the constant tables that describe pools, stripes and attributes, each array paired with
// its element count. A stripe spec refers to its pool by index into PoolSpecs, and an attribute
// spec holds the fields an ATTRIBUTE is built from.
struct POOL_SPEC {
    const char* name;
    int32_t total;
    int32_t increment;
};
struct STRIPE_SPEC {
    const char* name;
    const char* family;
    int32_t element_size;
    size_t pool;  // index into PoolSpecs
};
struct ATTRIBUTE_SPEC {
    const char* name;
    const char* family;
    const char* description;
    const char* abbrev;
    int32_t mode;
    VAL_TYPE type;
    bool crosslink;
};

extern const POOL_SPEC PoolSpecs[];
extern const size_t PoolSpecCount;
extern const STRIPE_SPEC StripeSpecs[];
extern const size_t StripeSpecCount;
extern const ATTRIBUTE_SPEC AttributeSpecs[];
extern const size_t AttributeSpecCount;

}  // namespace LEVEL_CORE

#endif
