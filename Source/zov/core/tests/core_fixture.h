// A fixture that binds the client's pools and attributes to a fresh raw VM
// master set for each test and undoes the binding afterwards, with helpers
// that make the objects only the VM creates (instances, edges, chunks,
// relocations).
#ifndef ZOV_CORE_TESTS_CORE_FIXTURE_H
#define ZOV_CORE_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core.h"
#include "core_test_support.h"
#include "vm_master_set.h"

namespace CORE_TEST {

class BoundCore : public ::testing::Test {
  protected:
    void Bind(const VM_MASTER::OPTIONS& options);
    void SetUp() override { Bind(VM_MASTER::OPTIONS()); }
    void TearDown() override;

    std::unique_ptr<VM_MASTER::SET> vm_;

  private:
    LEVEL_CORE::ATTRIBUTE* saved_registry_[LEVEL_CORE::ATTRIBUTE::MAX_ATTRIBUTES];
    uint32_t saved_count_ = 0;
    uint32_t saved_numbers_[LEVEL_CORE::ATTRIBUTE::MAX_ATTRIBUTES];
    bool bound_ = false;
};

// Objects made on the VM's side.
LEVEL_CORE::EXT MakeExt(const LEVEL_CORE::ATTRIBUTE& attr, int32_t word0, int32_t& head);
LEVEL_CORE::EXT MakeExtInsBbl(const LEVEL_CORE::ATTRIBUTE& attr, int32_t word0, int32_t word1, int32_t& head);
LEVEL_CORE::EDG MakeEdge(LEVEL_CORE::BBL src, LEVEL_CORE::BBL dst);
LEVEL_CORE::CHUNK MakeChunk(LEVEL_CORE::SEC sec, LEVEL_CORE::BBL data_bbl, size_t data_bytes);
LEVEL_CORE::REL MakeChunkRel(LEVEL_CORE::CHUNK site, uint32_t offset, LEVEL_CORE::VAL_TYPE vt, int32_t value,
                             int32_t value_offset = 0);
LEVEL_CORE::REL MakeInsRel(LEVEL_CORE::INS site, int32_t type, LEVEL_CORE::VAL_TYPE vt, int32_t value);
// Sets a block's kind as the VM does.
void SetBblType(LEVEL_CORE::BBL bbl, int32_t type);

// Number of instances in a list.
int ListLength(int32_t ext_head);

}  // namespace CORE_TEST

#define EXPECT_CHECK_FAILS(statement, regex) \
    EXPECT_DEATH({ CORE_TEST::RouteAssertionsToStderr(); statement; }, regex)

#endif
