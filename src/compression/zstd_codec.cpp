#include "compression/zstd_codec.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace weftpatch {
namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

struct DCtxFree {
    void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};
struct CCtxFree {
    void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// A context that cannot be created means memory is exhausted, like any other
// failed allocation; there is no error value for it.
DCtxPtr make_dctx() {
    DCtxPtr ctx(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}
CCtxPtr make_cctx() {
    CCtxPtr ctx(ZSTD_createCCtx());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

IoError library_error(std::size_t code) { return IoError::make(IoErrorKind::Other, ZSTD_getErrorName(code)); }

// Sizes `out` to `size` bytes without touching them. False when no buffer of
// that size can be reserved.
bool try_size(Bytes& out, std::size_t size) {
    if (size > out.max_size()) return false;
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The content size recorded in the first frame header, when there is one.
struct DeclaredSize {
    bool known = false;
    std::size_t size = 0;
};

DeclaredSize declared_content_size(ByteView data) {
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return {};
    if (declared > kSizeMax) return {};
    return {true, static_cast<std::size_t>(declared)};
}

}  // namespace

// The buffer handed to the library is sized so that memory follows the
// content: capacities run up to 512 times the stored length, far beyond
// what most frames hold.
//  - A frame header that records a content size within the capacity lets the
//    buffer be exactly that size. The library refuses a frame whose content
//    differs from its recorded size, so a valid single frame decodes the same
//    as into the full capacity. When the smaller buffer runs out (several
//    frames back to back, or a frame that lies about its size) the call is
//    made again with the full capacity, so the outcome, error text included,
//    is always that of the capacity.
//  - Otherwise the buffer has the full capacity, left uninitialised: pages
//    the library never writes are never committed. A successful result is
//    then copied into a buffer of its own length so that the caller does not
//    keep the capacity reserved.
//  - When the full capacity cannot be reserved and the header records a
//    content size larger than the capacity, the content cannot fit whatever
//    the buffer, so the call fails as the library does for a content that
//    does not fit ("Destination buffer is too small"). In every other case a
//    failed reservation is memory exhaustion and std::bad_alloc propagates:
//    content that might fit is never reported as not fitting.
IoResult<Bytes> decompress_data(ByteView data, std::size_t capacity) {
    DCtxPtr ctx = make_dctx();
    if (const std::size_t rc = ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(rc))
        return io_fail(library_error(rc));

    const DeclaredSize declared = declared_content_size(data);
    if (declared.known && declared.size <= capacity) {
        Bytes out;
        out.resize(declared.size);
        const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), data.data(), data.size());
        if (!ZSTD_isError(n)) {
            out.resize(n);
            return out;
        }
        if (declared.size == capacity || ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall)
            return io_fail(library_error(n));
    }

    Bytes out;
    if (!try_size(out, capacity)) {
        if (declared.known && declared.size > capacity)
            return io_fail(library_error(static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall)));
        throw std::bad_alloc();
    }
    const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return io_fail(library_error(n));
    if (n == out.size()) return out;
    Bytes exact;
    exact.resize(n);
    if (n != 0) std::memcpy(exact.data(), out.data(), n);
    return exact;
}

IoResult<Bytes> compress_payload(ByteView data, int level) {
    CCtxPtr ctx = make_cctx();
    if (const std::size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(rc))
        return io_fail(library_error(rc));
    if (const std::size_t rc = ZSTD_CCtx_loadDictionary(ctx.get(), nullptr, 0); ZSTD_isError(rc))
        return io_fail(library_error(rc));
    const std::size_t bound = ZSTD_compressBound(data.size());
    if (ZSTD_isError(bound)) return io_fail(library_error(bound));
    Bytes out;
    out.resize(bound);
    const std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return io_fail(library_error(n));
    out.resize(n);
    return out;
}

std::size_t decompression_start_capacity(std::size_t stored_len) {
    const std::size_t four = stored_len > kSizeMax / 4 ? kSizeMax : stored_len * 4;
    return four > 1024 ? four : 1024;
}

std::size_t decompression_next_capacity(std::size_t capacity) {
    return capacity > kSizeMax / 2 ? kSizeMax : capacity * 2;
}

std::size_t decompression_max_capacity(std::size_t stored_len) {
    std::size_t capacity = decompression_start_capacity(stored_len);
    for (int attempt = 1; attempt < kDecompressionAttempts; ++attempt)
        capacity = decompression_next_capacity(capacity);
    return capacity;
}

}  // namespace weftpatch
