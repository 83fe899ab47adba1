# Hand-written routines with known first bytes, for the image reader and the
# probe safety check. Each exported label starts a routine that runs to the
# next exported label.
        .text
        .globl  DllEntry
DllEntry:
        movl    $1, %eax
        ret
        .p2align 4, 0x90

        .globl  tiny6                   # 6 bytes: too small for a probe
tiny6:
        nop; nop; nop; nop; nop
        ret

        .globl  exact7                  # exactly 7 bytes
exact7:
        nop; nop; nop; nop; nop; nop
        ret

        .globl  call_first              # a call whose return lies in the probe
call_first:
        call    exact7
        nop; nop; nop; nop
        ret

        .globl  call_at7                # a call that ends at byte 7
call_at7:
        xchg    %ax, %ax
        call    exact7
        nop; nop
        ret

        .globl  jmp_nops5               # short jump, then 5 no-ops: 2 + 5 = 7
jmp_nops5:
        .byte   0xeb, 0x05
        nop; nop; nop; nop; nop
        ret
        nop; nop; nop

        .globl  jmp_nops4               # short jump, then 4 no-ops: 6 < 7
jmp_nops4:
        .byte   0xeb, 0x04
        nop; nop; nop; nop
        ret
        nop; nop; nop; nop

        .globl  branch_back             # a branch to the routine's address + 3
branch_back:
        nop; nop; nop; nop; nop; nop; nop; nop
        jmp     branch_back + 3
        ret

        .globl  fixup_first             # an absolute address in the first bytes
fixup_first:
        movabs  $probe_data, %rax
        ret
        nop; nop; nop; nop; nop

        .globl  big_routine             # 200001 bytes of code
big_routine:
        .fill   200000, 1, 0x90
        ret

        .globl  hidden_ordinal          # exported by ordinal only
hidden_ordinal:
        nop; nop; nop; nop; nop; nop; nop; nop
        ret

        .data
        .globl  probe_data
probe_data:
        .quad   0x1122334455667788
