#include "image_tracker.h"

#include <windows.h>

#include <vector>

#include "client_messages.h"
#include "os_services_windows.h"
#include "util_windows.h"
#include "zov_symbol_server.h"

namespace LEVEL_BASE {

uint64_t RoundUpPowerOf2(uint64_t value, uint64_t alignment) {
    if (alignment == 0) return value;
    uint64_t align_1 = alignment - 1;
    if (LEVEL_ZOVCLIENT::AssertEnabled() && (alignment & align_1) != 0) {
        LEVEL_ZOVCLIENT::AssertMessage("Source\\zov\\zov_w\\image_tracker", "LEVEL_BASE::RoundUpPowerOf2", __LINE__,
                                       "assertion failed: (alignment & align_1) == 0\n");
    }
    return (value + align_1) & ~align_1;
}

}  // namespace LEVEL_BASE

namespace LEVEL_ZOVCLIENT {

namespace {

// The module's file path in UTF-8, read again with a larger buffer while it
// does not fit; empty when the system gives no name.
std::string ModulePath(HMODULE module) {
    std::vector<wchar_t> buffer(4096);
    for (;;) {
        DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string();
        if (n < buffer.size()) return LEVEL_BASE::WideStringToUtf8(std::wstring(buffer.data(), n));
        if (buffer.size() >= 65536) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

IMAGE_TRACKER &IMAGE_TRACKER::Instance() {
    static IMAGE_TRACKER tracker;
    return tracker;
}

uint64_t TrackerFindImageBase(uint64_t address) { return IMAGE_TRACKER::Instance().FindImageBase(address); }

const IMAGE_TRACKER::IMAGE_ENTRY *IMAGE_TRACKER::Lookup(uint64_t a) {
    if (!_active) return nullptr;
    if (_lastHit != nullptr && a >= _lastHit->base && a - _lastHit->base < _lastHit->size) return _lastHit;
    auto it = _images.upper_bound(a);
    if (it == _images.begin()) return nullptr;
    --it;
    if (a - it->second.base < it->second.size) {
        _lastHit = &it->second;
        return _lastHit;
    }
    return nullptr;
}

uint64_t IMAGE_TRACKER::FindImageBase(uint64_t address) {
    const IMAGE_ENTRY *e = Lookup(address);
    return e != nullptr ? e->base : ~static_cast<uint64_t>(0);
}

void IMAGE_TRACKER::DeliverEntry(IMAGE_ENTRY *e) {
    uint64_t base = e->base;
    if (_load != nullptr) _load(e->path, e->base, e->size);
    // The callback may have changed the tracker: look the entry up again.
    auto it = _images.find(base);
    if (it != _images.end()) it->second.loadDelivered = true;
}

bool IMAGE_TRACKER::DeliverLoad(uint64_t address) {
    IMAGE_ENTRY *e = const_cast<IMAGE_ENTRY *>(Lookup(address));
    if (e == nullptr || e->loadDelivered) return false;
    if (_delivering) {
        for (uint64_t b : _pending)
            if (b == e->base) return true;
        _pending.push_back(e->base);
        return true;
    }
    _delivering = true;
    DeliverEntry(e);
    // Loads the callbacks caused, each after the one before has returned; an
    // image unmapped meanwhile is no longer in the map and is skipped.
    for (size_t i = 0; i < _pending.size(); ++i) {
        auto it = _images.find(_pending[i]);
        if (it != _images.end() && !it->second.loadDelivered) DeliverEntry(&it->second);
    }
    _pending.clear();
    _delivering = false;
    return true;
}

bool IMAGE_TRACKER::AddImage(uint64_t base, uint64_t size, std::string path) {
    if (!_active || size == 0) return false;
    auto it = _images.lower_bound(base + size);
    while (it != _images.begin()) {
        auto c = std::prev(it);
        const IMAGE_ENTRY &e = c->second;
        bool overlaps = e.base - base < size || base - e.base < e.size;
        if (!overlaps) break;
        if (e.loadDelivered) {
            c->second.loadDelivered = false;
            if (_unload != nullptr) _unload(e.base);
        }
        _evicted.insert(std::make_pair(e.base, c->second));
        if (_lastHit == &c->second) _lastHit = nullptr;
        it = _images.erase(c);
    }
    SymbolServerNotifyModuleLoad(path, base);
    _images[base] = IMAGE_ENTRY{base, size, std::move(path), false};
    return true;
}

bool IMAGE_TRACKER::RemoveImage(uint64_t base) {
    if (!_active) return false;
    auto ev = _evicted.find(base);
    if (ev != _evicted.end()) {
        _evicted.erase(ev);
        return false;
    }
    auto it = _images.find(base);
    if (it == _images.end()) return false;
    SymbolServerNotifyModuleUnload(base);
    bool result = false;
    if (it->second.loadDelivered) {
        it->second.loadDelivered = false;
        if (_unload != nullptr) _unload(base);
        result = true;
    }
    // The unload callback may have changed the maps.
    it = _images.find(base);
    if (it != _images.end()) {
        if (_lastHit == &it->second) _lastHit = nullptr;
        _images.erase(it);
    }
    return result;
}

void IMAGE_TRACKER::Clear() {
    _pending.clear();
    _delivering = false;
    _evicted.clear();
    _images.clear();
    _active = false;
    _lastHit = nullptr;
}

void IMAGE_TRACKER::Activate(LOAD_CALLBACK load, UNLOAD_CALLBACK unload) {
    Clear();
    _load = load;
    _unload = unload;
    _active = true;
}

void IMAGE_TRACKER::Initialize(LOAD_CALLBACK load, UNLOAD_CALLBACK unload) {
    Activate(load, unload);
    // The program's own image comes first, wherever the system mapped its
    // libraries (Wine puts kernel32 below it), so that it is the first module
    // every client sees; the others follow in address order.
    uint64_t exe = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
    uint64_t exeSize = exe != 0 ? LEVEL_BASE::AllocationSizeAtBase(exe) : 0;
    if (exeSize != 0) {
        std::string path = ModulePath(reinterpret_cast<HMODULE>(exe));
        if (!path.empty() && AddImage(exe, exeSize, path)) DeliverLoad(exe);
    }
    // A load callback may map more modules (a tool loading a library of its
    // own); before the start no probe reports them, so the scan is repeated
    // until it finds nothing new.
    for (int pass = 0; pass < 16 && ScanAddressSpace(); ++pass) {
    }
}

bool IMAGE_TRACKER::ScanAddressSpace() {
    bool added = false;
    LEVEL_BASE::WIN_MEM_INFO &info = LEVEL_BASE::WIN_MEM_INFO::Instance();
    uint64_t low = info._lowestUserAddress;
    uint64_t high = info._highestUserAddress;
    uint64_t granule = info._allocationGranularity;
    uint64_t a = LEVEL_BASE::RoundUpPowerOf2(low, granule);
    while (a < high) {
        LEVEL_BASE::MEMORY_REGION_INFO region;
        region._process = GetCurrentProcess();
        if (!LEVEL_BASE::QueryMemoryRegion(region, a)) break;
        uint64_t next = reinterpret_cast<uint64_t>(region._info.BaseAddress) + region._info.RegionSize;
        if (region._info.State == MEM_FREE || region._info.Type != MEM_IMAGE) {
            a = LEVEL_BASE::RoundUpPowerOf2(next, granule);
            continue;
        }
        uint64_t size = LEVEL_BASE::AllocationSizeAtBase(a);
        if (size == 0) {
            a = LEVEL_BASE::RoundUpPowerOf2(next, granule);
            continue;
        }
        auto known = _images.find(a);
        if (known == _images.end() || known->second.size != size) {
            std::string path = ModulePath(reinterpret_cast<HMODULE>(a));
            if (!path.empty()) {
                AddImage(a, size, path);
                DeliverLoad(a);
                added = true;
            }
        }
        a = LEVEL_BASE::RoundUpPowerOf2(a + size, granule);
    }
    return added;
}

}  // namespace LEVEL_ZOVCLIENT
