// Decoder printers: the assembly forms of decoded instructions, the brief form, the
// field listing and the dump, the bounded text helpers, and a capacity sweep that checks
// that no printer writes past the capacity it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vuq_print.h"

namespace {

struct Decoded {
  VUQ_DECODED_INST_T d;
  VUQ_ERROR_ENUM_T err;
};

Decoded decode(const std::vector<uint8_t>& bytes, unsigned machine_mode = 1) {
  vuq_tables_init();
  Decoded r;
  VUQ_STATE_T st = {machine_mode, machine_mode == 1 ? 8u : machine_mode == 2 ? 4u : 2u};
  vuq_decoded_inst_init(&r.d, &st);
  r.err = vuq_decode(&r.d, bytes.data(), (uint32_t)bytes.size());
  return r;
}

std::string format(VUQ_SYNTAX_ENUM_T syntax, const VUQ_DECODED_INST_T& d, uint64_t address = 0,
                   uint32_t capacity = 100) {
  std::vector<char> buf(capacity + 1, 0);
  EXPECT_EQ(1, vuq_format(syntax, &d, buf.data(), capacity, address));
  return buf.data();
}

struct WorkedLine {
  std::vector<uint8_t> bytes;
  unsigned mode;
  uint64_t address;
  const char* orvane;
  const char* att;
};

// 64-bit mode unless the mode says otherwise; trailing and double blanks matter.
const WorkedLine kWorkedLines[] = {
    {{0x48, 0x8b, 0x44, 0xcb, 0x10}, 1, 0, "mov rax, qword ptr [rbx+rcx*8+0x10]", "movq  0x10(%rbx,%rcx,8), %rax"},
    {{0xf0, 0x83, 0x00, 0x01}, 1, 0, "lock add dword ptr [rax], 0x1", "lock addl  $0x1, (%rax)"},
    {{0x83, 0xc0, 0xff}, 1, 0, "add eax, 0xffffffff", "add $0xffffffff, %eax"},
    {{0x80, 0xc0, 0xff}, 1, 0, "add al, 0xff", "add $0xff, %al"},
    {{0x6a, 0xff}, 1, 0, "push 0xffffffffffffffff", "pushq  $0xffffffffffffffff"},
    {{0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0}, 1, 0, "mov rax, qword ptr fs:[0x28]", "movq  %fs:0x28, %rax"},
    {{0xe8, 0, 0, 0, 0}, 1, 0x100, "call 0x105", "callq  0x105"},
    {{0xe8, 0, 0, 0, 0}, 1, 0, "call 0x0", "callq  0x0"},
    {{0xeb, 0x80}, 1, 0x1000, "jmp 0xf82", "jmp 0xf82"},
    {{0xff, 0x25, 0, 0, 0, 0}, 1, 0, "jmp qword ptr [rip]", "jmpq  (%rip)"},
    {{0xc3}, 1, 0, "ret ", "retq  "},
    {{0x48, 0x8d, 0x43, 0x08}, 1, 0, "lea rax, ptr [rbx+0x8]", "lea 0x8(%rbx), %rax"},
    {{0xf3, 0xa4}, 1, 0, "rep movsb byte ptr [rdi], byte ptr [rsi]", "rep movsbb  (%rsi), (%rdi)"},
    {{0x64, 0xd7}, 1, 0, "xlat fs", "xlatb  fs:"},
    {{0xc8, 0x10, 0x00, 0x00}, 1, 0, "enter 0x10, 0x0", "enterq  $0x10, $0x0"},
    {{0x67, 0xe3, 0xfe}, 1, 0, "addr32 jecxz 0xfffffffffffffffe", "addr32 jecxz 0xfffffffffffffffe"},
    {{0x2e, 0x74, 0xfe}, 1, 0, "hint-not-taken jz 0xfffffffffffffffe", "hint-not-taken jz 0xfffffffffffffffe"},
    {{0x66, 0x98}, 1, 0, "data16 cbw ", "data16 cbw "},
    {{0x67, 0x98}, 2, 0, "addr16 cwde ", "addr16 cwde "},
    {{0x67, 0xac}, 1, 0, "lodsb byte ptr [esi]", "lodsbb  (%esi)"},
    {{0x9c}, 1, 0, "pushfq ", "pushfqq  "},
    {{0xcb}, 1, 0, "ret far ", "lret "},
    // Further cases: a negative displacement, an index of scale 1, a bare displacement of 0,
    // an operand-size prefix on an instruction with shown operands, a lone nop.
    {{0x48, 0x8b, 0x45, 0xf8}, 1, 0, "mov rax, qword ptr [rbp-0x8]", "movq  -0x8(%rbp), %rax"},
    {{0x8b, 0x04, 0x0b}, 1, 0, "mov eax, dword ptr [rbx+rcx*1]", "movl  (%rbx,%rcx,1), %eax"},
    {{0x8b, 0x04, 0x25, 0, 0, 0, 0}, 1, 0, "mov eax, dword ptr [0x0]", "movl  0x0, %eax"},
    {{0x66, 0x01, 0xc8}, 1, 0, "add ax, cx", "add %cx, %ax"},
    {{0x90}, 1, 0, "nop ", "nop "},
    // The SSE forms named like string instructions print under their assembly names.
    {{0xf2, 0x0f, 0xc2, 0xee, 0x01}, 1, 0, "cmpsd xmm5, xmm6, 0x1", "cmpsd $0x1, %xmm6, %xmm5"},
    {{0xf2, 0x0f, 0x10, 0x44, 0x24, 0x08}, 1, 0, "movsd xmm0, qword ptr [rsp+0x8]", "movsdq  0x8(%rsp), %xmm0"},
};

TEST(Printers, WorkedLinesInBothSyntaxes) {
  for (const WorkedLine& w : kWorkedLines) {
    Decoded r = decode(w.bytes, w.mode);
    ASSERT_EQ(VUQ_ERROR_NONE, r.err) << w.orvane;
    EXPECT_EQ(w.orvane, format(VUQ_SYNTAX_ORVANE, r.d, w.address));
    EXPECT_EQ(w.att, format(VUQ_SYNTAX_ATT, r.d, w.address));
  }
}

TEST(Printers, BriefFormAndFieldListing) {
  Decoded r = decode({0x48, 0x8b, 0x44, 0xcb, 0x10});
  const std::string listing =
      "DISP_WIDTH:8, EASZ:3, EOSZ:3, MEM_WIDTH:8, MEM0:qword ptr [RBX+RCX*8+0x10], MOD:1, MODE:2, MODRM, "
      "NEED_MEMDISP, OUTREG:RAX, P4, REG0:RAX, REX, REXW, RM:4, SIBBASE:3, SMODE:2, USING_DEFAULT_SEGMENT0";
  EXPECT_EQ("MOV " + listing, format(VUQ_SYNTAX_VUQ, r.d, 0, 600));
  char buf[600];
  vuq_decoded_inst_print_operands(&r.d, buf, sizeof buf);
  EXPECT_EQ(listing, buf);

  Decoded x = decode({0x64, 0xd7});
  EXPECT_NE(std::string::npos, format(VUQ_SYNTAX_VUQ, x.d, 0, 600).find("MEM0:byte ptr FS[RBX+AL*1]"));
}

TEST(Printers, DumpAndOperandRows) {
  Decoded r = decode({0x48, 0x8b, 0x44, 0xcb, 0x10});
  char buf[1024];
  vuq_decoded_inst_dump(&r.d, buf, sizeof buf);
  EXPECT_EQ(
      "MOV MOV_GPRv_MEMv DISP_WIDTH:8, EASZ:3, EOSZ:3, MEM_WIDTH:8, MEM0:qword ptr [RBX+RCX*8+0x10], MOD:1, "
      "MODE:2, MODRM, NEED_MEMDISP, OUTREG:RAX, P4, REG0:RAX, REX, REXW, RM:4, SIBBASE:3, SMODE:2, "
      "USING_DEFAULT_SEGMENT0\n"
      "0\t\tREG0/W/V/EXPLICIT/NT_LOOKUP_FN/GPRV_R\n"
      "1\t\tMEM0/R/V/EXPLICIT/IMM_CONST/1\n"
      "YDIS: mov rax, qword ptr [rbx+rcx*8+0x10]",
      std::string(buf));

  VUQ_DECODED_INST_T blank;
  VUQ_STATE_T st = {1, 8};
  vuq_decoded_inst_init(&blank, &st);
  vuq_decoded_inst_dump(&blank, buf, sizeof buf);
  EXPECT_STREQ("NOT DECODED YET", buf);
  vuq_decoded_inst_dump(&blank, buf, 4);
  EXPECT_STREQ("NOT", buf);
}

TEST(Printers, RefusedCallsLeaveTheBufferAlone) {
  Decoded r = decode({0x90});
  VUQ_DECODED_INST_T blank;
  VUQ_STATE_T st = {1, 8};
  vuq_decoded_inst_init(&blank, &st);
  char buf[32];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(0, vuq_format(0, &r.d, buf, sizeof buf, 0));
  EXPECT_EQ(0, vuq_format(4, &r.d, buf, sizeof buf, 0));
  for (VUQ_SYNTAX_ENUM_T s : {VUQ_SYNTAX_VUQ, VUQ_SYNTAX_ATT, VUQ_SYNTAX_ORVANE}) {
    EXPECT_EQ(0, vuq_format(s, &r.d, buf, 15, 0));
    EXPECT_EQ(0, vuq_format(s, &blank, buf, sizeof buf, 0));
  }
  for (char c : buf) ASSERT_EQ('x', c);
  for (VUQ_SYNTAX_ENUM_T s : {VUQ_SYNTAX_VUQ, VUQ_SYNTAX_ATT, VUQ_SYNTAX_ORVANE})
    EXPECT_EQ(1, vuq_format(s, &r.d, buf, 16, 0));
}

TEST(Printers, BoundedTextHelpers) {
  char buf[32];
  // strncpy always terminates within the capacity.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(1, vuq_strncpy(buf, "abcdef", 4));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ('x', buf[4]);
  EXPECT_EQ(0, vuq_strncpy(buf, "abc", 0));
  EXPECT_EQ(2, vuq_strncpy(buf, "ab", 4));
  EXPECT_STREQ("ab", buf);
  // strncat: all or nothing; an exact fit leaves 1.
  EXPECT_EQ(1, vuq_strncat(buf, "cd", 3));
  EXPECT_STREQ("abcd", buf);
  EXPECT_EQ(0, vuq_strncat(buf, "ef", 2));
  EXPECT_STREQ("abcd", buf);
  EXPECT_EQ(0, vuq_strncat(buf, "ef", 0));
  // strncat_lower cuts.
  EXPECT_EQ(1, vuq_strncat_lower(buf, "XYZ", 3));
  EXPECT_STREQ("abcdxy", buf);
  EXPECT_EQ(0, vuq_strncat_lower(buf, "XYZ", 0));
  // Numbers.
  struct { uint64_t v; uint32_t bits; const char* text; } hex[] = {
      {~0ull, 8, "ff"}, {~0ull, 64, "ffffffffffffffff"}, {0, 32, "0"}, {0x1234, 8, "34"}, {0xabc, 16, "abc"}};
  for (auto& h : hex) {
    buf[0] = 0;
    vuq_format_hex(buf, h.v, h.bits, sizeof buf);
    EXPECT_STREQ(h.text, buf);
  }
  buf[0] = 0;
  vuq_format_decimal_s64(buf, -1234567890123ll, sizeof buf);
  EXPECT_STREQ("-1234567890123", buf);
  buf[0] = 0;
  vuq_format_decimal_u64(buf, 18446744073709551615ull, sizeof buf);
  EXPECT_STREQ("18446744073709551615", buf);
  buf[0] = 0;
  EXPECT_EQ(1, vuq_format_decimal_u32(buf, 0, 2));
  EXPECT_STREQ("0", buf);
}

// Where a text is cut: words, punctuation and size words go in whole or not at all (and
// nothing goes in after a refused one), names and numbers are cut to what fits.
TEST(Printers, ShortBuffersCutWhereTheAppendRulesSay) {
  struct Cut {
    std::vector<uint8_t> bytes;
    VUQ_SYNTAX_ENUM_T syntax;
    uint32_t capacity;
    const char* text;
  };
  const std::vector<uint8_t> mov = {0x48, 0x8b, 0x44, 0xcb, 0x10}, prefetch = {0x0f, 0x0d, 0x00};
  const Cut cuts[] = {
      {mov, VUQ_SYNTAX_ORVANE, 16, "mov rax, qword "},   // "ptr " refused
      {mov, VUQ_SYNTAX_ORVANE, 26, "mov rax, qword ptr [rbx+r"},  // register cut
      {mov, VUQ_SYNTAX_ORVANE, 31, "mov rax, qword ptr [rbx+rcx*8+"},  // "0x" refused
      {mov, VUQ_SYNTAX_ORVANE, 34, "mov rax, qword ptr [rbx+rcx*8+0x1"},  // digits cut
      {mov, VUQ_SYNTAX_ORVANE, 35, "mov rax, qword ptr [rbx+rcx*8+0x10"},
      {mov, VUQ_SYNTAX_ATT, 17, "movq  0x10(%rbx"},  // ",%" refused with 2 bytes left
      {mov, VUQ_SYNTAX_ATT, 18, "movq  0x10(%rbx,%"},
      {mov, VUQ_SYNTAX_ATT, 27, "movq  0x10(%rbx,%rcx,8), %"},
      {prefetch, VUQ_SYNTAX_ORVANE, 16, "prefetch_exclus"},  // mnemonic cut
      {prefetch, VUQ_SYNTAX_ORVANE, 19, "prefetch_exclusive"},
      {prefetch, VUQ_SYNTAX_VUQ, 16, "PREFETCH_EXCLUS"},
      {{0x6a, 0xff}, VUQ_SYNTAX_ORVANE, 16, "push 0xffffffff"},
      {{0x6a, 0xff}, VUQ_SYNTAX_ORVANE, 23, "push 0xfffffffffffffff"},
      {{0xf3, 0xa4}, VUQ_SYNTAX_ORVANE, 30, "rep movsb byte ptr [rdi], "},
      {mov, VUQ_SYNTAX_VUQ, 16, "MOV DISP_WIDTH:"},  // the value refused
      {mov, VUQ_SYNTAX_VUQ, 24, "MOV DISP_WIDTH:8, EASZ:"},
      {mov, VUQ_SYNTAX_VUQ, 60, "MOV DISP_WIDTH:8, EASZ:3, EOSZ:3, MEM_WIDTH:8, MEM0:qword "},
  };
  for (const Cut& c : cuts) {
    Decoded r = decode(c.bytes);
    ASSERT_EQ(VUQ_ERROR_NONE, r.err) << c.text;
    EXPECT_EQ(c.text, format(c.syntax, r.d, 0x1000, c.capacity)) << "capacity " << c.capacity;
  }
}

// Every printer at every capacity up to past the full text: the byte behind the capacity
// stays untouched, the text is terminated within the capacity, and a shortened text is a
// prefix of the full one.
TEST(Printers, CapacitySweepWithCanary) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0x48, 0x8b, 0x44, 0xcb, 0x10}, {0xf3, 0xa4}, {0x64, 0xd7}, {0xc8, 0x10, 0, 0}, {0x67, 0xe3, 0xfe},
      {0xf0, 0x83, 0x00, 0x01},       {0x66, 0x98}, {0x9c}};
  const uint8_t kCanary = 0xA5;
  for (const auto& bytes : inputs) {
    Decoded r = decode(bytes);
    ASSERT_EQ(VUQ_ERROR_NONE, r.err);
    for (int which = 0; which < 6; which++) {
      auto run = [&](char* b, uint32_t cap) {
        switch (which) {
          case 0: vuq_format(VUQ_SYNTAX_VUQ, &r.d, b, cap, 0x1000); break;
          case 1: vuq_format(VUQ_SYNTAX_ATT, &r.d, b, cap, 0x1000); break;
          case 2: vuq_format(VUQ_SYNTAX_ORVANE, &r.d, b, cap, 0x1000); break;
          case 3: vuq_operand_values_print(&r.d, b, cap); break;
          case 4: vuq_decoded_inst_dump(&r.d, b, cap); break;
          case 5: if (cap) b[0] = 0; vuq_operand_record_print(&vuq_operand_table[r.d.inst_row->first_operand], b, (int32_t)cap); break;
        }
      };
      std::vector<char> full(2048, 0);
      run(full.data(), 2000);
      const std::string whole = full.data();
      for (uint32_t cap = 0; cap <= whole.size() + 2; cap++) {
        std::vector<char> buf(cap + 1, 0);
        buf[cap] = (char)kCanary;
        run(buf.data(), cap);
        ASSERT_EQ((char)kCanary, buf[cap]) << "printer " << which << " capacity " << cap;
        if (cap == 0 || (which <= 2 && cap < 16)) continue;
        // The dump measures its text again after each part, so a part that did not fit
        // may be followed by a shorter one: only its termination is checked.
        ASSERT_LT(strnlen(buf.data(), cap), (size_t)cap) << "printer " << which << " capacity " << cap;
        if (which != 4) {
          ASSERT_EQ(0u, whole.find(buf.data())) << "printer " << which << " capacity " << cap;
        }
      }
    }
  }
}

}  // namespace
