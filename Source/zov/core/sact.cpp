// Typed values, special-action annotations and their texts.
#include <cstring>

#include "core.h"
#include "core_check.h"
#include "core_text.h"

namespace LEVEL_CORE {

namespace {

// Turns typed values and special-action annotations into short text for diagnostics. Register
// numbers go through a replaceable name function, which by default names only numbers 0 to 4.
// VAL_StringShort picks the layout from the value type. The bare flag drops the type wrapper and,
// for handles, prints only the index. The typed accessors check the stated type before returning
// the value's first word.
std::string RegisterByNumber(uint32_t reg) {
    switch (reg) {
        case 0: return "*invalid*";
        case 1: return "*none*";
        case 2: return "*imm8*";
        case 3: return "*imm*";
        case 4: return "*imm32*";
        default: return "*UNKNOWN REG " + LEVEL_BASE::StringFromInt64(static_cast<int32_t>(reg), 0, ' ') + "*";
    }
}

// The active register namer used by RegName; SetRegisterNameFunction replaces it.
REG_NAME_FUNCTION g_register_name = RegisterByNumber;

std::string RegName(int32_t reg) { return g_register_name(static_cast<uint32_t>(reg)); }
// The value's first word as a signed decimal, used for the bare form of handles.
std::string Index(const VAL* v) { return LEVEL_BASE::StringFromInt64(VAL_word(*v, 0), 0, ' '); }
std::string Hex(int32_t w) { return LEVEL_BASE::HexStringFromUint32(static_cast<uint32_t>(w), 0, true); }

}  // namespace

// Passing null restores the built-in namer, so g_register_name is never null.
void SetRegisterNameFunction(REG_NAME_FUNCTION fn) { g_register_name = fn ? fn : RegisterByNumber; }

// The short text of an instruction handle: "ins[<index>]" or "*ins-invalid*".
std::string InsStringId(INS ins) {
    if (ins > 0) return "ins[" + LEVEL_BASE::StringFromInt64(ins, 0, ' ') + "]";
    return "*ins-invalid*";
}

// Each accessor reports a type mismatch but still returns word 0 of the value.
BBL VAL_bbl(VAL_TYPE t, const VAL* val) {
    ZOV_CHECK_TEXT(t == VAL_TYPE_BBL, "t==VAL_TYPE_BBL");
    return VAL_word(*val, 0);
}
INS VAL_ins(VAL_TYPE t, const VAL* val) {
    ZOV_CHECK_TEXT(t == VAL_TYPE_INS, "t==VAL_TYPE_INS");
    return VAL_word(*val, 0);
}
CHUNK VAL_chunk(VAL_TYPE t, const VAL* val) {
    ZOV_CHECK_TEXT(t == VAL_TYPE_CHUNK, "t==VAL_TYPE_CHUNK");
    return VAL_word(*val, 0);
}
CHUNK VAL_chunkoff_chunk(VAL_TYPE t, const VAL* val) {
    ZOV_CHECK_TEXT(t == VAL_TYPE_CHUNKOFF, "t==VAL_TYPE_CHUNKOFF");
    return VAL_word(*val, 0);
}

// Always reports an error and returns an empty string; the value is ignored.
std::string str(uint32_t elf_value) {
    (void)elf_value;
    ZOV_CHECK_MSG(false, "Elf usage on Windows");
    return "";
}

std::string SACT_StringShort(SACT sact) {
    using LEVEL_BASE::HexStringFromUint64;
    using LEVEL_BASE::StringFromUint64;
    // Counts and register numbers use only the low 32 bits, while the hex cases print the full
    // 64-bit value.
    const uint32_t u32 = static_cast<uint32_t>(sact.value);
    switch (sact.kind) {
        case SACT_TARGET_MAX_OUTPUTS: return "TARGET_MAX_OUTPUTS: " + StringFromUint64(u32, 0, ' ');
        case SACT_TARGET_INDIRECT_REG: return "TARGET_INDIRECT_REG: " + RegName(static_cast<int32_t>(u32));
        case SACT_TARGET_INDIRECT_NYI: return "TARGET_INDIRECT_NYI ";
        case SACT_NATIVE_CALL_TARGET: return "NATIVE_CALL_TARGET ";
        case SACT_INDIRECT_HASHTABLE_BASE: return "INDIRECT_HASHTABLE_BASE: " + HexStringFromUint64(sact.value, 0);
        case SACT_SPILLPTR_VALUE: return "SPILLPTR_VALUE: " + HexStringFromUint64(sact.value, 0);
        case SACT_CHAIN_LENGTH: return "CHAIN_LENGTH: " + StringFromUint64(u32, 0, ' ');
        case SACT_ACALL: return "ACALL: ";
        case SACT_ACALL_ACON_BRIDGE: return "ACALL_ACON_BRIDGE: ";
        case SACT_ACALL_ALIGN_REPLACEMENT: return "ACALL_ALIGN_REPLACEMENT: ";
        case SACT_VERSION: return "VERSION: " + HexStringFromUint64(sact.value, 0);
        case SACT_PUSH_CALLSITE: return "PUSH_CALLSITE";
        case SACT_POP_CALLSITE: return "POP_CALLSITE";
        default: break;
    }
    // Any kind not listed is reported and gives an empty string.
    ZOV_CHECK_TEXT(false, "false");
    return "";
}

std::string VAL_StringShort(VAL_TYPE type, const VAL* val, bool bare) {
    using namespace LEVEL_BASE;
    const VAL& v = *val;
    switch (static_cast<int32_t>(type)) {
        case VAL_TYPE_NONE: return "NONE";
        // Example: an instruction value with word 0 equal to 7 gives "7" when bare and "ins[7]"
        // otherwise.
        case VAL_TYPE_INS: return bare ? Index(val) : InsStringId(VAL_word(v, 0));
        case VAL_TYPE_BBL: return bare ? Index(val) : BBL_StringId(VAL_word(v, 0));
        case VAL_TYPE_REL: return bare ? Index(val) : REL_StringId(VAL_word(v, 0));
        case VAL_TYPE_RTN: return bare ? Index(val) : RTN_StringId(VAL_word(v, 0));
        case VAL_TYPE_SYM: return bare ? Index(val) : SYM_StringId(VAL_word(v, 0));
        case VAL_TYPE_META: return "META";
        case VAL_TYPE_DATA: return "DATA";
        case VAL_TYPE_ADDRINT: return StringFromAddrint(VAL_quad(v));
        case VAL_TYPE_OPD: return "opd[" + StringFromUint64(static_cast<uint32_t>(VAL_word(v, 0)), 0, ' ') + "]";
        case VAL_TYPE_ELF: return str(static_cast<uint32_t>(VAL_word(v, 0)));
        case VAL_TYPE_CHUNK: return bare ? Index(val) : CHUNK_StringId(VAL_word(v, 0));
        case VAL_TYPE_PLT: return "PLT[" + StringFromUint64(static_cast<uint32_t>(VAL_word(v, 0)), 0, ' ') + "]";
        case VAL_TYPE_FLT64: {
            double d;
            // The double is copied out of the raw bytes instead of being read through a cast
            // pointer.
            std::memcpy(&d, v.bytes, sizeof(d));
            std::string text = StringFromDouble(d, 0, 0);
            return bare ? text : "flt64[" + text + "]";
        }
        case VAL_TYPE_UINT32: return bare ? Hex(VAL_word(v, 0)) : "uint32[" + Hex(VAL_word(v, 0)) + "]";
        case VAL_TYPE_INT32: return bare ? Hex(VAL_word(v, 0)) : "int32[" + Hex(VAL_word(v, 0)) + "]";
        // Always wrapped regardless of bare. The section's name text is used, or nothing when it
        // has none, followed by "+" and word 1 in hex.
        case VAL_TYPE_SECOFF: {
            SEC sec = VAL_word(v, 0);
            const TEXT_OBJECT* name = SecRec(sec).name;
            return "secoff[" + (name ? name->Str() : std::string()) + "+" + Hex(VAL_word(v, 1)) + "]";
        }
        case VAL_TYPE_SYMOFF: {
            std::string text = Index(val) + "+" + Hex(VAL_word(v, 1));
            return bare ? text : "symoff[" + text + "]";
        }
        // Always printed in its wrapped form; the bare flag has no effect here.
        case VAL_TYPE_CHUNKOFF: return "chunkoff[" + Index(val) + "+" + Hex(VAL_word(v, 1)) + "]";
        case VAL_TYPE_ZERO: return "ZERO";
        case VAL_TYPE_TRANSPARENT: return "TRANSPARENT";
        case VAL_TYPE_GP: return "GP";
        case VAL_TYPE_STRING: {
            // The quad holds a TEXT_OBJECT pointer; a null pointer gives an empty string.
            const TEXT_OBJECT* t = reinterpret_cast<const TEXT_OBJECT*>(static_cast<uintptr_t>(VAL_quad(v)));
            return t ? t->Str() : std::string();
        }
        case VAL_TYPE_NEXTUSE_HEX: return "nextuse[" + RegName(VAL_word(v, 0)) + "]=" + Hex(VAL_word(v, 1));
        case VAL_TYPE_NEXTUSE_DEC:
            return "nextuse[" + RegName(VAL_word(v, 0)) + "]=" + StringFromInt64(VAL_word(v, 1), 0, ' ');
        case VAL_TYPE_REGALLOCHINT:
            // The hint is read from word 2, not word 1.
            return RegName(VAL_word(v, 0)) + "'s regalloc hint=" + REGALLOCHINT_String(VAL_word(v, 2));
        case VAL_TYPE_SACT: {
            SACT sact;
            std::memcpy(&sact, v.bytes, sizeof(sact));
            return SACT_StringShort(sact);
        }
        case VAL_TYPE_PAIR: return StringFromAddrint(VAL_quad(v)) + "," + StringFromInt64(VAL_word(v, 2), 0, ' ');
        case VAL_TYPE_CONST_PTR: {
            std::string text = HexStringFromUint64(VAL_quad(v), 0);
            return bare ? text : "const_ptr[" + text + "]";
        }
        case VAL_TYPE_PTR: {
            std::string text = HexStringFromUint64(VAL_quad(v), 0);
            return bare ? text : "ptr[" + text + "]";
        }
        default: return "INVALID";
    }
}

}  // namespace LEVEL_CORE
