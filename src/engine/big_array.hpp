// Storage for the engine's large arrays. They are read at random (a node's neighbours lie all
// over memory), and with 4 KiB pages nearly every such read also misses the address
// translation cache; arrays of 64 MiB and more are therefore placed on 2 MiB boundaries and offered
// to the kernel for transparent huge pages. Where the kernel declines, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

// Arrays of `Smallest` bytes and more go on huge pages.
template <class T, std::size_t Smallest = std::size_t{64} << 20>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    // Smaller arrays stay on ordinary pages: their rounding to whole huge pages would cost more
    // memory than the translations save time.
    static constexpr std::size_t smallest = Smallest;

    template <class U>
    struct rebind {
        using other = HugePageAllocator<U, Smallest>;
    };

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U, Smallest>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < smallest) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* memory = std::aligned_alloc(huge_page, rounded);
        if (memory == nullptr) throw std::bad_alloc();
        madvise(memory, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t count) noexcept {
        if (count * sizeof(T) < smallest)
            ::operator delete(memory);
        else
            std::free(memory);
    }

    // Elements made without a value are left uninitialised, as a new[] of them would be: every
    // array that is sized this way is written in full before it is read, often in parallel,
    // so that the pages are first touched by the threads that use them.
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U, Smallest>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U, Smallest>&) const noexcept {
        return false;
    }
};

template <class T>
using BigArray = std::vector<T, HugePageAllocator<T>>;

// The per-node arrays that every visit of a sweep reads at random (labels, pass-over flags):
// read some twenty times per node and sweep, their translations pay from a few MiB.
template <class T>
using SweptArray = std::vector<T, HugePageAllocator<T, std::size_t{4} << 20>>;
