// A zeroed record from the module's heap, freed at the end of the scope. Taking one may sleep.
#pragma once

#include "platform/memory.h"

template <typename T>
class heap_block {
public:
    heap_block() : block_(static_cast<T*>(kzalloc(sizeof(T), GFP_KERNEL))) {}
    ~heap_block() { kfree(block_); }
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;

    explicit operator bool() const { return block_ != nullptr; }
    T& operator*() const { return *block_; }
    T* operator->() const { return block_; }

private:
    T* block_;
};
