#include <gtest/gtest.h>
#include "vuq_decoder.h"

TEST(Smoke, Add) {
  vuq_tables_init();
  VUQ_DECODED_INST_T d;
  VUQ_STATE_T st = {1, 8};
  vuq_decoded_inst_init(&d, &st);
  const uint8_t b[] = {0x48, 0x01, 0xD1};
  ASSERT_EQ(vuq_decode(&d, b, 3), VUQ_ERROR_NONE);
  EXPECT_EQ(d.decoded_length, 3);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_REG0], VUQ_REG_RCX);
}
