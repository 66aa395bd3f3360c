// Names numbered in order of first appearance: a table of distinct strings (all their text in
// one buffer) and a table of distinct 64-bit keys, each with an open-addressing index of ids.
// Cost: one hash of the name and, on average, about one comparison per lookup; the index takes
// 4 to 8 bytes per entry beside the entries themselves. The order of ids never depends on the
// hash, only on the order of insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/big_array.hpp"

namespace orvi::name_interning {

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline std::uint64_t hash_bytes(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    while (n >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0x9fb21c651e98df25ULL;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return mix(h ^ word);
}

// Slots of ids addressed by hash, kept at most half full. A slot holds id + 1 (0: empty) and
// the upper half of the hash, so that a probe past another entry rarely reads that entry.
class IdIndex {
public:
    using Slot = std::uint64_t;

    static std::uint32_t id_plus_one(Slot slot) { return static_cast<std::uint32_t>(slot); }
    static Slot filled(std::uint64_t hash, std::uint32_t id) {
        return (hash & ~std::uint64_t{0xffffffff}) | (std::uint64_t{id} + 1);
    }

    // The slot of the entry with this hash for which same(id) holds, or the empty slot where
    // it would go.
    template <class Same>
    Slot& slot(std::uint64_t hash, Same&& same) {
        if (slots_.empty()) slots_.assign(16, 0);
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t tag = hash & ~std::uint64_t{0xffffffff};
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& entry = slots_[i];
            if (entry == 0) return entry;
            if ((entry & ~std::uint64_t{0xffffffff}) == tag && same(id_plus_one(entry) - 1))
                return entry;
        }
    }

    // The id + 1 of the entry for which same(id) holds, 0 if none; never writes.
    template <class Same>
    std::uint32_t find(std::uint64_t hash, Same&& same) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t tag = hash & ~std::uint64_t{0xffffffff};
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot entry = slots_[i];
            if (entry == 0) return 0;
            if ((entry & ~std::uint64_t{0xffffffff}) == tag && same(id_plus_one(entry) - 1))
                return id_plus_one(entry);
        }
    }

    // Call after filling an empty slot; hash_of(id) gives the hash of an id.
    template <class HashOf>
    void added(std::size_t count, HashOf&& hash_of) {
        if (2 * count <= slots_.size()) return;
        std::vector<Slot> old(slots_.size() * 2, 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot entry : old) {
            if (entry == 0) continue;
            std::size_t i = hash_of(id_plus_one(entry) - 1) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = entry;
        }
    }

private:
    std::vector<Slot> slots_;
};

// Distinct strings, ids from 0 in order of insertion. Each slot of the index holds the hash,
// the id and, for a name of at most 16 bytes (most node names), the name itself, so that a
// lookup of such a name touches one cache line and never the text buffer.
class StringTable {
public:
    std::size_t size() const { return hashes_.size(); }

    std::string_view operator[](std::size_t id) const {
        const std::size_t begin = id == 0 ? 0 : ends_[id - 1];
        return {text_.data() + begin, ends_[id] - begin};
    }
    std::uint64_t hash(std::size_t id) const { return hashes_[id]; }

    static constexpr std::uint32_t absent = 0xffffffff;

    // The id of `name`, or `absent`; never writes, so several threads may look up at once.
    std::uint32_t find(std::string_view name, std::uint64_t hash) const {
        if (slots_.empty()) return absent;
        const Inline key = inline_of(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.id_plus_one == 0) return absent;
            if (matches(slot, name, hash, key)) return slot.id_plus_one - 1;
        }
    }

    // The id of `name`, added at the end when new.
    std::uint32_t intern(std::string_view name, std::uint64_t hash) {
        if (slots_.empty()) slots_.resize(16);
        const Inline key = inline_of(name);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        for (;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.id_plus_one == 0) break;
            if (matches(slot, name, hash, key)) return slot.id_plus_one - 1;
        }
        const auto id = static_cast<std::uint32_t>(hashes_.size());
        text_.insert(text_.end(), name.begin(), name.end());
        ends_.push_back(text_.size());
        hashes_.push_back(hash);
        slots_[i] = Slot{key.low, key.high, hash, id + 1, static_cast<std::uint32_t>(name.size())};
        if (2 * hashes_.size() > slots_.size()) grow(2 * slots_.size());
        return id;
    }

    // Starts fetching the first slot a look-up of this hash reads: in a table larger than the
    // caches that read is a trip to memory, and several can be under way at once.
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // Room for `count` names in all, so that adding them rehashes once at most.
    void reserve(std::size_t count) {
        std::size_t room = slots_.empty() ? 16 : slots_.size();
        while (2 * count > room) room *= 2;
        if (room != slots_.size()) grow(room);
    }

private:
    static constexpr std::size_t inline_bytes = 16;

    // The first 16 bytes of a name, zero-padded.
    struct Inline {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
    };

    struct alignas(32) Slot {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::uint64_t hash = 0;
        std::uint32_t id_plus_one = 0;  // 0: empty
        std::uint32_t length = 0;
    };

    static Inline inline_of(std::string_view name) {
        char bytes[inline_bytes] = {};
        std::memcpy(bytes, name.data(), name.size() < inline_bytes ? name.size() : inline_bytes);
        Inline key;
        std::memcpy(&key.low, bytes, 8);
        std::memcpy(&key.high, bytes + 8, 8);
        return key;
    }

    bool matches(const Slot& slot, std::string_view name, std::uint64_t hash,
                 const Inline& key) const {
        if (slot.hash != hash || slot.length != name.size()) return false;
        if (slot.low != key.low || slot.high != key.high) return false;
        return name.size() <= inline_bytes || (*this)[slot.id_plus_one - 1] == name;
    }

    void grow(std::size_t room) {
        BigArray<Slot> old(room);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id_plus_one == 0) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<char> text_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint64_t> hashes_;
    BigArray<Slot> slots_;
};

// Distinct 64-bit keys, ids from 0 in order of insertion.
class KeyTable {
public:
    std::size_t size() const { return keys_.size(); }
    std::uint64_t operator[](std::size_t id) const { return keys_[id]; }
    const std::vector<std::uint64_t>& keys() const { return keys_; }

    std::uint32_t intern(std::uint64_t key) {
        const std::uint64_t hash = mix(key);
        IdIndex::Slot& entry =
            index_.slot(hash, [&](std::uint32_t id) { return keys_[id] == key; });
        if (entry != 0) return IdIndex::id_plus_one(entry) - 1;
        const auto id = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        entry = IdIndex::filled(hash, id);
        index_.added(keys_.size(), [&](std::uint32_t other) { return mix(keys_[other]); });
        return id;
    }

    // The id of a key known to be present; safe from several threads once the table is filled.
    std::uint32_t find(std::uint64_t key) const {
        return index_.find(mix(key), [&](std::uint32_t id) { return keys_[id] == key; }) - 1;
    }

private:
    std::vector<std::uint64_t> keys_;
    IdIndex index_;
};

}  // namespace orvi::name_interning
