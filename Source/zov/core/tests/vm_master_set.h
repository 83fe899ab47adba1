// A test-support "VM master set": master pools, stripes and an attribute table
// built the way the VM side lays them out, by writing raw bytes at the shared
// offsets, without the client's own classes or tables. Binding the client to
// it shows any layout mistake of the client. Objects the VM makes (edges,
// chunks, relocations, attribute instances) are written raw as well.
#ifndef ZOV_CORE_TESTS_VM_MASTER_SET_H
#define ZOV_CORE_TESTS_VM_MASTER_SET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VM_MASTER {

struct OPTIONS {
    int32_t total = 8;            // elements each master pool is sized for (its increment too)
    bool recycle = true;          // masters reuse freed indices
    uint32_t first_attribute = 3;  // number of the first library attribute in the VM's table
    uint32_t attribute_step = 2;   // distance between two attribute numbers
    std::vector<std::string> omit;  // names of pools or stripes to leave out
    // Stripes to build under another name and family: {name, new name, new family}.
    struct RENAME {
        std::string name, new_name, new_family;
    };
    std::vector<RENAME> rename;
};

class SET {
  public:
    explicit SET(const OPTIONS& options = OPTIONS());
    ~SET();

    void* pools() const { return head_; }          // first master pool ("rel pool" first)
    void** attributes() const { return table_; }   // 256 attribute pointers

    // Raw views of the masters.
    uint8_t* Pool(const std::string& name) const;
    uint8_t* Stripe(const std::string& name) const;
    uint8_t* Element(const std::string& stripe, int32_t index) const;
    uint32_t AttributeNumber(const std::string& name) const;

    // Text object helpers (raw layout).
    static void WriteText(uint8_t* at, const std::string& text);
    static std::string ReadText(const uint8_t* at);
    // A heap text object in the shared layout, as the VM would make it.
    static void* NewText(const std::string& text);

  private:
    struct STRIPE_RAW {
        std::string name;
        uint8_t* raw;
    };
    std::vector<std::pair<std::string, uint8_t*> > pools_;
    std::vector<STRIPE_RAW> stripes_;
    std::vector<uint8_t*> attributes_;
    void* head_ = nullptr;
    void** table_ = nullptr;
};

template <typename T>
inline T Read(const uint8_t* p, size_t offset) {
    T v;
    __builtin_memcpy(&v, p + offset, sizeof v);
    return v;
}
template <typename T>
inline void Write(uint8_t* p, size_t offset, T v) {
    __builtin_memcpy(p + offset, &v, sizeof v);
}

}  // namespace VM_MASTER

#endif
