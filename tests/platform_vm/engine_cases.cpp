// Routines with the prologues the probe engine must move, and a caller that
// checks the callee-saved registers across a call.
// Global assembly, so that the build needs no assembler language of its own.
__asm__(R"(
        .intel_syntax noprefix
        .text

        .globl case_push_sub            # a + 2b
        .balign 16
case_push_sub:
        push rbx
        sub rsp, 0x20
        lea rax, [rcx + rdx*2]
        add rsp, 0x20
        pop rbx
        ret

        .globl case_rip_lea             # case_data + a
        .balign 16
case_rip_lea:
        lea rax, [rip + case_data]
        mov rax, [rax]
        add rax, rcx
        ret

        .globl case_rip_mov             # case_data + a
        .balign 16
case_rip_mov:
        mov rax, qword ptr [rip + case_data]
        add rax, rcx
        ret

        .globl case_rip_test            # a + 100 when bit 3 of case_flag is set, else a
        .balign 16
case_rip_test:
        test byte ptr [rip + case_flag], 8
        jne 1f
        mov rax, rcx
        ret
1:      lea rax, [rcx + 100]
        ret

        .globl case_import_stub         # an import stub into case_push_sub
        .balign 16
case_import_stub:
        .byte 0x48, 0x8d, 0xa4, 0x24, 0, 0, 0, 0
        jmp qword ptr [rip + case_import_slot]

        .globl case_short_jcc           # 2 when a is 0, else 1
        .balign 16
case_short_jcc:
        test rcx, rcx
        je 1f
        mov eax, 1
        ret
1:      mov eax, 2
        ret

        .globl case_call_rel            # 3a + 1
        .balign 16
case_call_rel:
        sub rsp, 0x28
        call case_triple
        add rax, 1
        add rsp, 0x28
        ret
case_triple:
        lea rax, [rcx + rcx*2]
        ret

        .globl case_nop_prologue        # a, with a long no-op in the first bytes
        .balign 16
case_nop_prologue:
        push rsi
        push rbx
        sub rsp, 0x28
        mov rsi, rcx
        .byte 0x0f, 0x1f, 0x80, 0, 0, 0, 0
        mov rax, rsi
        add rsp, 0x28
        pop rbx
        pop rsi
        ret

        .globl case_jrcxz               # a jrcxz first: not movable
        .balign 16
case_jrcxz:
        jrcxz 1f
1:      mov rax, rcx
        ret

        .globl case_ret_filler          # ret then filler: movable
        .balign 16
case_ret_filler:
        ret
        .byte 0xcc, 0xcc, 0xcc, 0xcc, 0xcc

        .globl case_tiny                # too short: code follows the ret
        .balign 16
case_tiny:
        xor eax, eax
        ret
        .byte 0x55, 0x48, 0x89

        .globl case_split               # a + 1, starting 13 bytes into a 16-byte block
        .balign 16
        .skip 13, 0xcc
case_split:
        mov rax, rcx
        add rax, 1
        ret

        .globl case_add_double          # a + b, in xmm registers
        .balign 16
case_add_double:
        push rbx
        sub rsp, 0x20
        addsd xmm0, xmm1
        add rsp, 0x20
        pop rbx
        ret

        .globl call_preserving          # call_preserving(fn, arg) -> mask of changed registers
        .balign 16
call_preserving:
        push rbx
        push rbp
        push rsi
        push rdi
        push r12
        push r13
        push r14
        push r15
        sub rsp, 0x28
        mov rax, rcx
        mov rcx, rdx
        movabs rbx, 0x1111111111111111
        movabs rbp, 0x2222222222222222
        movabs rsi, 0x3333333333333333
        movabs rdi, 0x4444444444444444
        movabs r12, 0x5555555555555555
        movabs r13, 0x6666666666666666
        movabs r14, 0x7777777777777777
        movabs r15, 0x8888888888888888
        call rax
        xor edx, edx
        movabs rax, 0x1111111111111111
        cmp rbx, rax
        je 1f
        or edx, 1
1:      movabs rax, 0x2222222222222222
        cmp rbp, rax
        je 1f
        or edx, 2
1:      movabs rax, 0x3333333333333333
        cmp rsi, rax
        je 1f
        or edx, 4
1:      movabs rax, 0x4444444444444444
        cmp rdi, rax
        je 1f
        or edx, 8
1:      movabs rax, 0x5555555555555555
        cmp r12, rax
        je 1f
        or edx, 16
1:      movabs rax, 0x6666666666666666
        cmp r13, rax
        je 1f
        or edx, 32
1:      movabs rax, 0x7777777777777777
        cmp r14, rax
        je 1f
        or edx, 64
1:      movabs rax, 0x8888888888888888
        cmp r15, rax
        je 1f
        or edx, 128
1:      mov eax, edx
        add rsp, 0x28
        pop r15
        pop r14
        pop r13
        pop r12
        pop rdi
        pop rsi
        pop rbp
        pop rbx
        ret

        .globl case_call_handled        # CallHandledThrower(a) + 1, under a frame handler
        .balign 16                      # (its first call lies in the moved bytes)
        .seh_proc case_call_handled
case_call_handled:
        sub rsp, 0x28
        .seh_stackalloc 0x28
        .seh_endprologue
        .seh_handler CallHandledHandler, @except, @unwind
        call CallHandledThrower
        add rax, 1
        add rsp, 0x28
        ret
        .seh_endproc

        .globl call_with_flags          # call_with_flags(fn, arg, rflags) -> fn(arg), called with those flags
        .balign 16
call_with_flags:
        sub rsp, 0x28
        mov rax, rcx
        mov rcx, rdx
        push r8
        popfq
        call rax
        add rsp, 0x28
        ret

        .data
        .balign 8
        .globl case_data, case_flag, case_import_slot
case_data:
        .quad 1000
case_flag:
        .quad 8
case_import_slot:
        .quad case_push_sub
        .text
        .att_syntax prefix
)");
