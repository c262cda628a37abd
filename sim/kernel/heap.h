// Every block that a module has been given, so that a wrong free, and whatever is left at unload, can be named.
#pragma once

#include "platform/types.h"
#include "sim/kernel/service.h"

#include <map>

namespace sim {

class Heap : public Service<Heap> {
public:
    enum Kind {
        Small,    // kmalloc
        Large,    // vmalloc
        Coherent, // dma_alloc_coherent
    };

    ~Heap();

    void set_limit(size_t bytes) { limit_ = bytes; }
    // The Nth allocation or mapping from now fails, once.
    void fail_request(u32 nth) { requests_to_failure_ = nth; }
    bool failure_is_pending() const { return requests_to_failure_ != 0; }
    bool refuses_request() { return requests_to_failure_ != 0 && --requests_to_failure_ == 0; }

    // Memory that is not cleared holds a pattern, so that reading it gives the same wrong result in every run.
    void* allocate(Kind kind, size_t size, bool cleared);
    void free(Kind kind, void* block);

    size_t block_count() const { return blocks_.size(); }
    void report(Leftovers& leftovers) const;

private:
    struct Block {
        Kind kind;
        size_t size;
    };

    std::map<void*, Block> blocks_;
    size_t limit_ = ~size_t{0}; // of the small blocks together
    size_t small_bytes_ = 0;
    u32 requests_to_failure_ = 0;
};

} // namespace sim
