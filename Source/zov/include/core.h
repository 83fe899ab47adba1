// The code object storage and the image object model: the operations on
// applications, images, sections, symbols, routines, basic blocks,
// instructions, attribute instances, edges, chunks and relocations.
#ifndef ZOV_INCLUDE_CORE_H
#define ZOV_INCLUDE_CORE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "core_records.h"
#include "reg.h"
#include "textobj.h"
#include "types_core.h"

namespace LEVEL_CORE {

// ------------------------------------------------------------ attributes

class ATTRIBUTE {
  public:
    static const uint32_t MAX_ATTRIBUTES = 256;

    // Registers the attribute under the next free number.
    ATTRIBUTE(const char* name, const char* family, const char* description, const char* abbrev, int32_t mode,
              VAL_TYPE type, bool crosslink, bool hidden);
    // An attribute that is not registered (the VM side's own table).
    struct UNREGISTERED {};
    ATTRIBUTE(UNREGISTERED, uint32_t number, const char* name, const char* family, const char* description,
              const char* abbrev, int32_t mode, VAL_TYPE type, bool crosslink, bool hidden);

    static ATTRIBUTE* AttributeByNumber(uint32_t no);
    static void Mirror(ATTRIBUTE** master);

    uint32_t _number;           //   0
    uint8_t _pad4[4];           //   4
    TEXT_OBJECT _family;        //   8
    TEXT_OBJECT _name;          //  48
    TEXT_OBJECT _description;   //  88
    TEXT_OBJECT _abbrev;        // 128
    int32_t _mode;              // 168
    int32_t _type;              // 172
    uint8_t _crosslink;         // 176
    uint8_t _hidden;            // 177

    static ATTRIBUTE* _registry[MAX_ATTRIBUTES];
    static uint32_t _count;

  private:
    ATTRIBUTE(const ATTRIBUTE&) = delete;
    ATTRIBUTE& operator=(const ATTRIBUTE&) = delete;
};
static_assert(offsetof(ATTRIBUTE, _number) == 0 && offsetof(ATTRIBUTE, _family) == 8 &&
                  offsetof(ATTRIBUTE, _name) == 48 && offsetof(ATTRIBUTE, _description) == 88 &&
                  offsetof(ATTRIBUTE, _abbrev) == 128 && offsetof(ATTRIBUTE, _mode) == 168 &&
                  offsetof(ATTRIBUTE, _type) == 172 && offsetof(ATTRIBUTE, _crosslink) == 176 &&
                  offsetof(ATTRIBUTE, _hidden) == 177,
              "ATTRIBUTE layout");

// The thirteen attributes of the library, registered at load in this order.
extern ATTRIBUTE ATTR_entry_point;
extern ATTRIBUTE ATTR_bbl_chunk;
extern ATTRIBUTE ATTR_ins_delete;
extern ATTRIBUTE ATTR_bbl_regsym;
extern ATTRIBUTE ATTR_bbl_dynsym;
extern ATTRIBUTE ATTR_chunk_regsym;
extern ATTRIBUTE ATTR_chunk_dynsym;
extern ATTRIBUTE ATTR_comment;
extern ATTRIBUTE ATTR_bbl_rel;
extern ATTRIBUTE ATTR_ins_rel;
extern ATTRIBUTE ATTR_chunk_rel;
extern ATTRIBUTE ATTR_gotchunk;
extern ATTRIBUTE ATTR_gotbbl;

EXT EXT_FindFirst(EXT ext, const ATTRIBUTE* attr);
void EXT_Free(EXT ext);
void EXT_UnlinkIns(EXT ext, INS ins);
void EXT_UnlinkBbl(EXT ext, BBL bbl);
void EXT_UnlinkRtn(EXT ext, RTN rtn);
void EXT_UnlinkChunk(EXT ext, CHUNK chunk);
std::string EXT_StringShort(EXT ext, bool bare);
// The value type of an instance: the _type of its attribute.
VAL_TYPE EXT_value_type(EXT ext);
// Whether the instance's attribute cross-links two objects.
bool EXT_IsCrosslink(EXT ext);

// -------------------------------------------------------------- routines

RTN RTN_Alloc();
void RTN_SetAddress(RTN rtn, uint64_t address);
void RTN_SetName(RTN rtn, const std::string& name);
void RTN_InsertBefore(RTN rtn, RTN before, SEC sec);
void RTN_Append(RTN rtn, SEC sec);
void RTN_InsertAfter(RTN rtn, RTN after, SEC sec);
void RTN_Unlink(RTN rtn);
uint32_t RTN_NumAttrCrosslink(RTN rtn);
void RTN_Free(RTN rtn);

// Replayed routine addresses: per instruction address, a list of entries of a
// 64-bit value and a 32-bit value. Built empty; only read by the runtime.
typedef std::map<uint64_t, std::list<std::pair<uint64_t, uint32_t> > > RTN_REPLAY_MAP;
extern RTN_REPLAY_MAP rtnAddressReplayMap;

// The shared default texts that every new routine copies.
extern const TEXT_OBJECT RtnDefaultName;
extern const TEXT_OBJECT RtnDefaultFile;

// ----------------------------------------------------------- instructions

INS INS_Alloc();
IADDR INS_Address(INS ins);
void INS_Append(INS ins, BBL bbl);
void INS_Unlink(INS ins);
void INS_Free(INS ins);
void INS_FreeWithRel(INS ins);

// ---------------------------------------------------------- basic blocks

bool BBL_IsData(BBL bbl);
BBL BBL_Alloc();
void BBL_Append(BBL bbl, RTN rtn);
void BBL_Unlink(BBL bbl);
CHUNK BBL_DataChunk(BBL bbl);
void BBL_DataUnlinkChunk(BBL bbl);
void BBL_FreeContents(BBL bbl);
void BBL_Free(BBL bbl);
void BBL_UnlinkFreeCode(BBL bbl);
void BBL_UnlinkFreeData(BBL bbl);

// ------------------------------------------------------------ short texts

std::string BBL_StringShort(int32_t type);
std::string BBL_StringId(BBL bbl);
std::string SEC_StringId(SEC sec);
std::string SYM_StringId(SYM sym);
std::string SYM_StringIdName(SYM sym);
std::string CHUNK_StringId(CHUNK chunk);
std::string REL_StringId(REL rel);
std::string RTN_StringId(RTN rtn);
std::string SEC_TypeStringShort(int32_t type);
std::string SEC_StateStringShort(int32_t state);
std::string SEC_SegmentStringShort(int32_t segment);
std::string REL_TypeStringShort(int32_t type);

// ---------------------------------------------------------- typed values

BBL VAL_bbl(VAL_TYPE t, const VAL* val);
INS VAL_ins(VAL_TYPE t, const VAL* val);
CHUNK VAL_chunk(VAL_TYPE t, const VAL* val);
CHUNK VAL_chunkoff_chunk(VAL_TYPE t, const VAL* val);
std::string VAL_StringShort(VAL_TYPE type, const VAL* val, bool bare);
std::string SACT_StringShort(SACT sact);
std::string str(uint32_t elf_value);

// Register names come from the instruction layer, which installs its
// REG_StringShort here; until then a register prints by number.
typedef std::string (*REG_NAME_FUNCTION)(uint32_t reg);
void SetRegisterNameFunction(REG_NAME_FUNCTION fn);

// --------------------------------------------------------------- sections

SEC SEC_Alloc();
void SEC_Init(SEC sec, const std::string& name, int32_t index, uint64_t address, uint32_t offset, uint32_t size,
              uint64_t data, uint32_t align, bool flag_s, bool mapped, bool raw_data, void* header);
bool SEC_Contains(SEC sec, IADDR address);
void SEC_Append(SEC sec, IMG img);
void SEC_Unlink(SEC sec);
void SEC_Free(SEC sec);
std::string SEC_StringLong(SEC sec);

// ---------------------------------------------------- application, images

APP APP_Alloc();
void APP_Free(APP app);
IMG IMG_Alloc();
void IMG_Init(IMG img, const std::string& name, uint64_t start, uint32_t size);
SEC IMG_FindSecByAddress(IMG img, IADDR address);
void IMG_Append(IMG img, APP app);
void IMG_Unlink(IMG img);
void IMG_Free(IMG img);

// ---------------------------------------------------------------- symbols

SYM SYM_Alloc();
void SYM_Init(SYM sym, VAL_TYPE type, bool dynamic, const std::string& name, int32_t index, uint64_t addr,
              uint64_t extra_quad, bool extra_flag_b, bool extra_flag_a, int32_t extra_word);
void SYM_StateSet(SYM sym, int32_t state);
void SYM_Free(SYM sym);
void SYM_InsertBefore(SYM sym, SYM before, IMG img);
void SYM_Append(SYM sym, IMG img);
void SYM_UnlinkRegsym(SYM sym);
void SYM_UnlinkDynsym(SYM sym);
void BBL_RemoveRegsyms(BBL bbl);
void CHUNK_RemoveRegsyms(CHUNK chunk);
std::string SYM_StringLong(SYM sym);
std::string IMG_StringRegsyms(IMG img);

// ----------------------------------------------- chunks, edges, relocations

void CHUNK_Free(CHUNK chunk);
void CHUNK_Unlink(CHUNK chunk);
void EDG_Unlink(EDG edg);
void EDG_Free(EDG edg);
bool REL_IsChunkType(REL rel);
bool REL_IsInsType(REL rel);
void REL_ValueUnlink(REL rel, bool relax);
void REL_UnlinkChunk(REL rel);
void REL_UnlinkIns(REL rel);
void REL_Free(REL rel);
std::string REL_StringShort(REL rel);

// ------------------------------------------------------------ master set
// A set of master pools, stripes and attributes built from this library's
// own tables, for whoever plays the VM's part: the pools are not on the
// client's pool list, every stripe is active (its region from the stripe
// memory service) and every pool recycles. The pool list and the table are
// what the VM hands to ARRAYBASE::MirrorFromMaster and ATTRIBUTE::Mirror.
struct MASTER_SET {
    LEVEL_BASE::ARRAYBASE* pools;  // first pool of the master list ("rel pool" first)
    ATTRIBUTE** attributes;        // table of 256 entries, numbers 1 to 13
};
// total 0 sizes each pool as the client's namesake; any other total sizes
// every pool for that many elements (they grow by doubling as needed).
MASTER_SET MasterSetCreate(int32_t total = 0);
void MasterSetDestroy(MASTER_SET& set);

}  // namespace LEVEL_CORE

#endif
