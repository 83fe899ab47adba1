// The image tracker: which image files are mapped where, turned into at
// most one load and one unload notice per mapping.
#ifndef ZOV_W_IMAGE_TRACKER_H
#define ZOV_W_IMAGE_TRACKER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace LEVEL_ZOVCLIENT {

class IMAGE_TRACKER {
  public:
    typedef void (*LOAD_CALLBACK)(const std::string &path, uint64_t base, uint64_t size);
    typedef void (*UNLOAD_CALLBACK)(uint64_t base);

    struct IMAGE_ENTRY {
        uint64_t base;
        uint64_t size;
        std::string path;
        bool loadDelivered;
    };

    static IMAGE_TRACKER &Instance();

    // Scans the address space and delivers every module already mapped.
    void Initialize(LOAD_CALLBACK load, UNLOAD_CALLBACK unload);
    bool AddImage(uint64_t base, uint64_t size, std::string path);
    // Runs the load callback for the mapping at the address, once. A load
    // that a load callback causes is queued and delivered after it returns.
    bool DeliverLoad(uint64_t address);
    bool RemoveImage(uint64_t base);
    void Clear();
    uint64_t FindImageBase(uint64_t address);

    // For callers that drive the tracker themselves (tests).
    void Activate(LOAD_CALLBACK load, UNLOAD_CALLBACK unload);
    bool IsActive() const { return _active; }
    size_t EvictedCount() const { return _evicted.size(); }

  private:
    const IMAGE_ENTRY *Lookup(uint64_t address);
    void DeliverEntry(IMAGE_ENTRY *entry);
    // One pass over the address space; true when it added a mapping.
    bool ScanAddressSpace();

    bool _active = false;
    std::map<uint64_t, IMAGE_ENTRY> _images;
    std::map<uint64_t, IMAGE_ENTRY> _evicted;
    const IMAGE_ENTRY *_lastHit = nullptr;
    LOAD_CALLBACK _load = nullptr;
    UNLOAD_CALLBACK _unload = nullptr;
    // A load callback is running: loads it causes wait here (by base) and
    // are delivered once it has returned, in the order they came.
    bool _delivering = false;
    std::vector<uint64_t> _pending;
};

}  // namespace LEVEL_ZOVCLIENT

namespace LEVEL_BASE {
uint64_t RoundUpPowerOf2(uint64_t value, uint64_t alignment);
}

#endif
