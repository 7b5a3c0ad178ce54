// A weights file read straight from the page cache through a read-only mapping: no buffer of fresh
// memory to fault in and no copy. A file cut short under the mapping would raise SIGBUS on the
// vanished pages; a handler turns those pages into zeros instead and marks the mapping torn, so
// that the loader can throw away what it made and read the file again the ordinary way.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "quant_internal.hpp"

namespace qent_core::quant {

namespace {

// The mappings the handler looks after; a slot is free while its end is 0.
struct Slot {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> torn{false};
};
constexpr size_t kSlots = 16;
Slot g_slots[kSlots];
std::mutex g_slots_lock;  // taking and giving back slots (never in the handler)
struct sigaction g_previous {};
uintptr_t g_page_mask = ~uintptr_t(4095);

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
        const uintptr_t begin = s.begin.load(std::memory_order_acquire), end = s.end.load(std::memory_order_acquire);
        if (end == 0 || at < begin || at >= end) continue;
        // Zero pages over the rest of the mapping from the vanished page on; the access is retried.
        const uintptr_t page = at & g_page_mask;
        void* p = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
        if (p == MAP_FAILED) break;
        s.torn.store(true, std::memory_order_release);
        return;
    }
    // Not ours: whoever handled it before, or the default action once the access is retried.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        return g_previous.sa_handler(sig);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
}

bool install_handler() {
    static const bool installed = [] {
        if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) g_page_mask = ~uintptr_t(page - 1);
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        ::sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &g_previous) == 0;
    }();
    return installed;
}

}  // namespace

std::shared_ptr<MappedFile> MappedFile::map(int fd, size_t size) {
    if (size == 0 || !install_handler()) return nullptr;
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> held(g_slots_lock);
        for (Slot& s : g_slots)
            if (s.end.load() == 0 && s.begin.load() == 0) {
                slot = &s;
                s.begin.store(1);  // taken
                break;
            }
    }
    if (!slot) return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        std::lock_guard<std::mutex> held(g_slots_lock);
        slot->begin.store(0);
        return nullptr;
    }
    // Start reading ahead whatever is not cached yet.
    ::madvise(p, size, MADV_WILLNEED);
    slot->torn.store(false);
    slot->begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    slot->end.store(reinterpret_cast<uintptr_t>(p) + size, std::memory_order_release);
    auto m = std::shared_ptr<MappedFile>(new MappedFile);
    m->data_ = static_cast<const uint8_t*>(p);
    m->size_ = size;
    m->slot_ = slot;
    return m;
}

MappedFile::~MappedFile() {
    auto* slot = static_cast<Slot*>(slot_);
    {
        std::lock_guard<std::mutex> held(g_slots_lock);
        slot->end.store(0, std::memory_order_release);
        slot->begin.store(0, std::memory_order_release);
    }
    ::munmap(const_cast<uint8_t*>(data_), size_);
}

bool MappedFile::torn() const { return static_cast<const Slot*>(slot_)->torn.load(std::memory_order_acquire); }

}  // namespace qent_core::quant
