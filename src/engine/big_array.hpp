// Storage for the large arrays of every layer: the engine's, and the file readers' name tables
// (src/files/name_interning.hpp). They are read at random (a node's neighbours lie all over
// memory, a name's slot anywhere in its table), and with 4 KiB pages nearly every such read also
// misses the address translation cache; large arrays are therefore placed on 2 MiB boundaries and
// offered to the kernel for transparent huge pages. Where the kernel declines, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace orvi {

template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    // An array smaller than a huge page stays on ordinary pages, as rounding it up would at
    // least double it; a larger one loses less than a huge page to the rounding, which is small
    // beside the time its random reads save (tables of 10-60 MiB, a file's names, read a tenth
    // faster on huge pages).
    static constexpr std::size_t smallest = huge_page;
    // A T may ask for more alignment than a plain operator new gives (the slots of a name table
    // lie on halves of cache lines).
    static constexpr bool over_aligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < smallest) {
            if constexpr (over_aligned)
                return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
            return static_cast<T*>(::operator new(bytes));
        }
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* memory = std::aligned_alloc(huge_page, rounded);
        if (memory == nullptr) throw std::bad_alloc();
        madvise(memory, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t count) noexcept {
        if (count * sizeof(T) >= smallest)
            std::free(memory);
        else if constexpr (over_aligned)
            ::operator delete(memory, std::align_val_t{alignof(T)});
        else
            ::operator delete(memory);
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
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using BigArray = std::vector<T, HugePageAllocator<T>>;

// Empties a vector and gives its memory back, where `v = {}` would assign an empty initialiser
// list and keep the memory until the vector's end.
template <class Vector>
void release(Vector& v) noexcept {
    Vector().swap(v);
}

}  // namespace orvi
