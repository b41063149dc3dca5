// Throughput and peak memory of the diff and of patch writing on large and
// on many-tensor checkpoint pairs. Disabled: run by hand on a release build,
//   weftpatch_tests --gtest_also_run_disabled_tests --gtest_filter='DiffBench.*'
// Each measurement runs in a child process so that its peak resident size
// (ru_maxrss) is its own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "diff/patch_writer.hpp"
#include "safetensors/checkpoint.hpp"

namespace weftpatch {
namespace {

// The label starts every printed result line; tensors times elements times 4 gives the data size
// of each checkpoint.
struct Shape {
    const char* label;
    std::size_t tensors;
    std::size_t elements;  // F32 elements per tensor
};

// A whole checkpoint file of F32 tensors. The destination is the origin with
// every element nudged by a relative amount around 1e-3, as fine-tuning does.
Bytes build_checkpoint(const Shape& s, bool nudged) {
    std::string header = "{";
    std::size_t offset = 0;
    for (std::size_t t = 0; t < s.tensors; ++t) {
        std::size_t bytes = s.elements * 4;
        // Tensor t gets a name unique to its index and occupies bytes [offset, offset + bytes), so
        // the tensors are contiguous from 0 and pass the parser's offset checks.
        header.append(t ? "," : "").append("\"model.layers.").append(std::to_string(t));
        header.append(".weight\":{\"dtype\":\"F32\",\"shape\":[").append(std::to_string(s.elements));
        header.append("],\"data_offsets\":[").append(std::to_string(offset)).append(",");
        header.append(std::to_string(offset + bytes)).append("]}");
        offset += bytes;
    }
    header += "}";
    Bytes file;
    // Sized once for the prefix, the header and all data; the loop below writes the header length
    // little-endian into the first 8 bytes.
    file.resize(8 + header.size() + offset);
    std::uint64_t n = header.size();
    for (int k = 0; k < 8; ++k) file[k] = static_cast<std::uint8_t>(n >> (8 * k));
    std::memcpy(file.data() + 8, header.data(), header.size());
    std::uint8_t* p = file.data() + 8 + header.size();
    // Both generators restart from the same seeds on every call, so origin and destination draw
    // identical weights, and the destination differs only by the nudge.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL, noise = 0xD1B54A32D192ED03ULL;
    for (std::size_t i = 0; i < offset / 4; ++i) {
        // One xorshift step with shifts 13, 7 and 17.
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // Weights of magnitude ~0.05 with a random mantissa.
        float w = (static_cast<float>(state >> 40) / 16777216.0f - 0.5f) * 0.1f;
        if (nudged) {
            noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
            // The factor lies in [−1e-3, 1e-3), so each destination weight moves by at most 0.1%
            // of itself.
            w += w * ((static_cast<float>(noise >> 40) / 16777216.0f - 0.5f) * 2e-3f);
        }
        std::memcpy(p + 4 * i, &w, 4);
    }
    return file;
}

long peak_kib() {
    struct rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux, ru_maxrss is the peak resident size in kilobytes.
    return ru.ru_maxrss;
}

void measure(const Shape& s, const char* op,
             const std::function<void(const ParsedCheckpoint&, const ParsedCheckpoint&)>& run) {
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each child builds and parses its own copies, so no measurement inherits memory from an
        // earlier one.
        Bytes origin = build_checkpoint(s, false), dest = build_checkpoint(s, true);
        auto o = ParsedCheckpoint::parse(view_of(origin));
        auto d = ParsedCheckpoint::parse(view_of(dest));
        // Exit code 1 marks a parse failure; the lambdas use 2 and 3 for diff and write failures,
        // and the parent checks only for a zero status.
        if (!o || !d) ::_exit(1);
        // This peak already includes both input files and their parses, and is printed as
        // "buffers" next to the peak after the run.
        long before = peak_kib();
        auto start = std::chrono::steady_clock::now();
        run(*o, *d);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double mb = static_cast<double>(origin.size() + dest.size()) / 1e6;
        std::printf("%-22s %-16s input %8.1f MB  %7.3f s  %8.1f MB/s  peak RSS %7.1f MB (buffers %7.1f MB)\n",
                    s.label, op, mb, secs, mb / secs, peak_kib() / 1024.0, before / 1024.0);
        // _exit skips stdio's flushing at exit, so the results would be lost without this flush.
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash, a signal or a non-zero exit in the child fails the test here in the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void run_all(const Shape& s) {
    measure(s, "resolve_diff", [](const ParsedCheckpoint& o, const ParsedCheckpoint& d) {
        auto diff = resolve_diff(o, d);
        if (!diff) ::_exit(2);
    });
    std::string file_name = "diff_bench_";
    // The parent's pid keeps the name unique to this run; every child writes to the same path, and
    // the parent removes it after each measurement.
    file_name.append(std::to_string(::getpid())).append(".tpatch");
    std::string out = (std::filesystem::temp_directory_path() / file_name).string();
    // Each DiffCopies mode is measured in its own child, so the two peaks can be compared
    // directly.
    for (DiffCopies copies : {DiffCopies::Discard, DiffCopies::Keep}) {
        measure(s, copies == DiffCopies::Discard ? "write (discard)" : "write (keep)",
                [&](const ParsedCheckpoint& o, const ParsedCheckpoint& d) {
                    auto diff = resolve_diff_and_write_patch(o, d, out, false, copies);
                    if (!diff) ::_exit(3);
                    std::printf("%-22s patch %.1f MB\n", s.label, std::filesystem::file_size(out) / 1e6);
                });
        std::filesystem::remove(out);
    }
}

// 4 Mi F32 elements are 16 MiB per tensor, or 1 GiB of data per checkpoint.
TEST(DiffBench, DISABLED_LargeTensors) { run_all({"64 x 16 MiB F32", 64, 4u << 20}); }

// 256 F32 elements are 1 KiB per tensor, so the cost of handling each tensor dominates over data
// size.
TEST(DiffBench, DISABLED_ManySmallTensors) { run_all({"5000 x 1 KiB F32", 5000, 256}); }

}  // namespace
}  // namespace weftpatch
