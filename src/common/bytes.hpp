// Byte buffers. `Bytes` is a vector whose resize() leaves new bytes
// uninitialised: tensors and payloads run to hundreds of megabytes, and every
// buffer here is filled right after it is sized, so zero-filling is pure cost
// (and for decompression it would commit memory that the content never uses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace weftpatch {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind { using other = DefaultInitAllocator<U>; };
    using std::allocator<T>::allocator;
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;  // default-init: no zero fill
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                            std::forward<Args>(args)...);
    }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view_of(const Bytes& b) { return ByteView(b.data(), b.size()); }

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace weftpatch
