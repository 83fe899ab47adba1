// A whole image life: build, read a routine, close it, tear the image down.
#include <string>
#include <vector>

#include "core_fixture.h"

using namespace LEVEL_CORE;
using namespace CORE_TEST;
using VM_MASTER::Read;

namespace {

// Fixture on top of BoundCore that adds a count of live pool elements and an image close that
// walks an image from its innermost objects outwards.
class Scenario : public BoundCore {
  protected:
    // Elements of a master pool handed out and not on its free list.
    int32_t Live(const char* pool) const {
        const uint8_t* m = vm_->Pool(pool);
        const uint8_t* first = Read<const uint8_t*>(m, 56);
        const uint8_t* base = Read<const uint8_t*>(first, 120);
        const int32_t size = Read<int32_t>(first, 0);
        int32_t free = 0;
        // Counts free elements by walking the pool's free list. The head index is at byte 88 of
        // the pool, and each free element stores the next free index in its first word. That word
        // is found in the region of the pool's first stripe, with the region at byte 120 and the
        // element size at byte 0. Index 0 ends the list.
        for (int32_t i = Read<int32_t>(m, 88); i != 0; i = Read<int32_t>(base + i * size, 0)) ++free;
        // The pool's next index starts at 1, so the number handed out is next minus one. For
        // example, next 4 with one free element gives 4 - 1 - 1 = 2 live.
        return Read<int32_t>(m, 76) - 1 - free;
    }

    // The image close of the image API: blocks, routine instances, routines,
    // sections, symbols, then the image.
    void CloseImage(IMG img) {
        for (SEC sec = ImgRec(img).sec_head; sec > 0;) {
            for (RTN rtn = SecRec(sec).rtn_head; rtn > 0;) {
                for (BBL bbl = RtnRec(rtn).bbl_head; bbl > 0;) {
                    // The next block is saved before this one is unlinked and freed, so the walk
                    // can continue past it.
                    BBL next = BblRec(bbl).next;
                    // Data and code blocks go through separate unlink-and-free calls. The test
                    // later expects the edges, chunks and relocations attached to these blocks to
                    // be gone as well.
                    if (BBL_IsData(bbl))
                        BBL_UnlinkFreeData(bbl);
                    else
                        BBL_UnlinkFreeCode(bbl);
                    bbl = next;
                }
                // Attribute instances on the routine are removed from the head until its ext list
                // is empty.
                while (RtnRec(rtn).ext > 0) {
                    EXT e = RtnRec(rtn).ext;
                    EXT_UnlinkRtn(e, rtn);
                    EXT_Free(e);
                }
                RTN_Unlink(rtn);
                RTN_Free(rtn);
                rtn = RtnRec(rtn).next;
            }
            SEC next = SecRec(sec).next;
            SEC_Unlink(sec);
            TEXT_OBJECT::Destroy(SecRec(sec).name);  // the client does not own it
            SEC_Free(sec);
            sec = next;
        }
        // The regular symbol list and then the dynamic one are emptied in the same way as the
        // routines.
        for (SYM sym = ImgRec(img).regsym_head; sym > 0;) {
            SYM_UnlinkRegsym(sym);
            SYM_Free(sym);
            sym = SymRec(sym).next;
        }
        for (SYM sym = ImgRec(img).dynsym_head; sym > 0;) {
            SYM_UnlinkDynsym(sym);
            SYM_Free(sym);
            sym = SymRec(sym).next;
        }
        // The image leaves the app only after all its contents are gone, and its name text object
        // is destroyed before the record is freed.
        IMG_Unlink(img);
        TEXT_OBJECT::Destroy(ImgRec(img).name);
        IMG_Free(img);
    }
};

// Builds three images in one app, then reads and closes one routine. It gives the second image the
// objects the VM would attach, closes everything, and checks that every pool is empty and every
// list head cleared.
TEST_F(Scenario, BuildReadCloseAndTearDown) {
    APP app = APP_Alloc();
    std::vector<IMG> images;
    std::vector<RTN> first_rtns;
    for (int m = 0; m < 3; ++m) {
        IMG img = IMG_Alloc();
        // Image m is based at 0x180000000 + 0x100000*m, so image 1 starts at 0x180100000; each
        // image spans 0x20000 bytes.
        IMG_Init(img, "module" + std::to_string(m) + ".dll", 0x180000000ull + 0x100000ull * m, 0x20000);
        SEC text = SEC_Alloc();
        // The text section covers addresses 0x1000 to 0x9000 (size 0x8000) at file offset 0x400.
        // Its 8-bit type field at bit 13 of the flags is then set to executable.
        SEC_Init(text, ".text", 0, 0x1000, 0x400, 0x8000, 0, 4, false, true, true, nullptr);
        FieldSet(SecRec(text).flags, 13, 8, SEC_TYPE_EXEC);
        SEC_Append(text, img);
        SEC data = SEC_Alloc();
        SEC_Init(data, ".data", 1, 0x9000, 0x8400, 0x1000, 0, 4, false, true, true, nullptr);
        SEC_Append(data, img);
        // 0x9010 lies in the data section's range 0x9000 to 0xA000 and past the text section's
        // end, so the lookup must return the data section.
        EXPECT_EQ(IMG_FindSecByAddress(img, 0x9010), data);
        // symbols sorted by address, routines built from them
        for (int k = 0; k < 6; ++k) {
            SYM sym = SYM_Alloc();
            // Routine k sits at 0x1000 + 0x100*k, so the six routines occupy 0x1000 to 0x1500
            // inside the text section, each tied to a symbol of the same name and address.
            SYM_Init(sym, VAL_TYPE_RTN, false, "fn" + std::to_string(k), k + 1, 0x1000 + 0x100 * k, 0, true, false, 0);
            SYM_Append(sym, img);
            RTN rtn = RTN_Alloc();
            RtnRec(rtn).sym = sym;
            RTN_SetAddress(rtn, 0x1000 + 0x100 * k);
            RTN_SetName(rtn, "fn" + std::to_string(k));
            RTN_Append(rtn, text);
            if (k == 0) first_rtns.push_back(rtn);
        }
        IMG_Append(img, app);
        images.push_back(img);
    }
    // Images are appended in order, so the app's list runs from image 0 to image 2.
    EXPECT_EQ(AppRec(app).img_head, images[0]);
    EXPECT_EQ(AppRec(app).img_tail, images[2]);

    // Read a routine: one block of instructions, then close it again.
    RTN rtn = first_rtns[1];
    BBL bbl = BBL_Alloc();
    BBL_Append(bbl, rtn);
    std::vector<INS> read;
    for (int k = 0; k < 10; ++k) {
        INS ins = INS_Alloc();
        InsRec(ins).original_address = 0x180101000ull + 4 * k;
        INS_Append(ins, bbl);
        read.push_back(ins);
    }
    int n = 0;
    // Walking the block's instruction list must yield the instructions in the order they were
    // appended.
    for (INS i = BblRec(bbl).ins_head; i > 0; i = InsRec(i).next) EXPECT_EQ(i, read[n++]);
    EXPECT_EQ(n, 10);
    for (INS i = BblRec(bbl).ins_head; i > 0;) {
        INS next = InsRec(i).next;
        INS_Unlink(i);
        INS_Free(i);
        i = next;
    }
    BBL_Unlink(bbl);
    BBL_Free(bbl);
    EXPECT_EQ(RtnRec(rtn).bbl_head, 0);
    // With every instruction and the only block freed, both pools are back to no live elements.
    EXPECT_EQ(Live("ins pool"), 0);
    EXPECT_EQ(Live("bbl pool"), 0);

    // The VM's view of the second image: code and data blocks with edges,
    // chunks, relocations and attribute instances.
    IMG img = images[1];
    // Image 1's sections are text then data, as appended above, and r0 is the routine emptied
    // above.
    SEC text = ImgRec(img).sec_head;
    SEC data_sec = SecRec(text).next;
    RTN r0 = SecRec(text).rtn_head;
    RTN r1 = RtnRec(r0).next;
    BBL code[3];
    for (BBL& b : code) {
        b = BBL_Alloc();
        BBL_Append(b, r0);
        for (int k = 0; k < 3; ++k) INS_Append(INS_Alloc(), b);
    }
    // The edges form the cycle 0 to 1 to 2 to 0 plus a self-loop on block 1, so every block has
    // predecessors and successors to drop on close.
    MakeEdge(code[0], code[1]);
    MakeEdge(code[1], code[2]);
    MakeEdge(code[2], code[0]);
    MakeEdge(code[1], code[1]);
    BBL datab = BBL_Alloc();
    SetBblType(datab, BBL_TYPE_DATA);
    BBL_Append(datab, r1);
    // A 32-byte chunk in the data section belongs to the data block. Its relocations at offsets 0,
    // 8 and 16 point to a block, an instruction, and 8 bytes into the chunk itself.
    CHUNK chunk = MakeChunk(data_sec, datab, 32);
    MakeChunkRel(chunk, 0, VAL_TYPE_BBL, code[2]);
    MakeChunkRel(chunk, 8, VAL_TYPE_INS, BblRec(code[0]).ins_head);
    MakeChunkRel(chunk, 16, VAL_TYPE_CHUNKOFF, chunk, 8);
    // The last instruction of block 1 gets a relocation pointing to the chunk, so references run
    // both ways between code and data.
    MakeInsRel(BblRec(code[1]).ins_tail, REL_TYPE_INSPC, VAL_TYPE_CHUNK, chunk);
    SYM dsym = SYM_Alloc();
    SYM_Init(dsym, VAL_TYPE_CHUNKOFF, false, "table", 9, 0x9000, 0, true, false, 0);
    // Each symbol's value word names its target, and an attribute instance on that target points
    // back to the symbol.
    VAL_set_word(SymRec(dsym).val, 0, chunk);
    SYM_Append(dsym, img);
    MakeExt(ATTR_chunk_regsym, dsym, ChunkRec(chunk).ext);
    SYM lsym = SYM_Alloc();
    SYM_Init(lsym, VAL_TYPE_BBL, false, "label", 10, 0x1010, 0, true, false, 0);
    VAL_set_word(SymRec(lsym).val, 0, code[1]);
    SYM_Append(lsym, img);
    MakeExt(ATTR_bbl_regsym, lsym, BblRec(code[1]).ext);
    MakeExt(ATTR_comment, 0, BblRec(code[0]).ext);
    // The comment attribute's value is a heap text object made as the VM would make it.
    VAL_set_quad(ExtRec(BblRec(code[0]).ext).value, reinterpret_cast<uintptr_t>(VM_MASTER::SET::NewText("entry block")));
    MakeExt(ATTR_ins_delete, 0, InsRec(BblRec(code[2]).ins_head).ext);
    MakeExt(ATTR_entry_point, 0, RtnRec(r0).ext);
    // A symbol of the dynamic list, as the VM keeps them.
    SYM dyn = SYM_Alloc();
    // The dynamic symbol is made the list's only member by writing the image's head and tail
    // directly rather than through SYM_Append.
    SYM_Init(dyn, VAL_TYPE_DATA, true, "dyn", 0, 0x9100, 0, true, false, 0);
    SymRec(dyn).img = img;
    ImgRec(img).dynsym_head = dyn;
    ImgRec(img).dynsym_tail = dyn;

    // All three images are closed, then the app itself is freed.
    for (IMG i : images) CloseImage(i);
    APP_Free(app);

    // Every pool must have no live elements, so closing an image must also have released the
    // edges, chunks, relocations and attribute instances hung off its blocks.
    for (const char* pool : {"bbl pool", "rtn pool", "ins pool", "ext pool", "app pool", "sec pool", "img pool",
                             "sym pool", "edg pool", "chunk pool", "rel pool"}) {
        EXPECT_EQ(Live(pool), 0) << pool;
    }
    // The remaining checks expect every list head and link touched above to read zero after the
    // close.
    EXPECT_EQ(AppRec(app).img_head, 0);
    EXPECT_EQ(AppRec(app).img_tail, 0);
    for (IMG i : images) {
        EXPECT_EQ(ImgRec(i).app, 0);
    }
    EXPECT_EQ(SecRec(data_sec).chunk_head, 0);
    EXPECT_EQ(SecRec(data_sec).chunk_tail, 0);
    EXPECT_EQ(SecRec(text).rtn_head, 0);
    EXPECT_EQ(ImgRec(img).sec_head, 0);
    EXPECT_EQ(ImgRec(img).regsym_head, 0);
    EXPECT_EQ(ImgRec(img).dynsym_head, 0);
    EXPECT_EQ(ChunkRec(chunk).rel_head, 0);
    for (BBL b : code) {
        EXPECT_EQ(BblRec(b).edg_pred, 0);
        EXPECT_EQ(BblRec(b).edg_succ, 0);
        EXPECT_EQ(BblRec(b).ins_head, 0);
    }
}

}  // namespace
