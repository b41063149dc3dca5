/*
 * Tests resolve_diff_and_write_patch end to end. Fixture checkpoints are diffed and written as a
 * patch file, which is reopened with FilePatchFile; each stored entry, applied to the origin
 * tensor, must give the destination bytes. Further cases check which stored form, named by its
 * compression label, the writer chooses: a quantised residual appears only when lossy output is
 * allowed, and a float residual that would not rebuild the destination exactly is never chosen.
 * Failures must come back as OSError with fixed messages. Each fixture test works in its own
 * directory under the gtest temporary directory.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint_fixture.hpp"
#include "common/file.hpp"
#include "compression/candidate_evaluator.hpp"
#include "compression/payload_codecs.hpp"
#include "diff/patch_writer.hpp"
#include "random_bytes.hpp"
#include "tensor_patch/streams.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

namespace weftpatch {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTensor;
using testing::make_checkpoint;
using testing::names_of;
using testing::parse_or_die;
using testing::random_bytes;

// Either failure is turned into an exception, so helpers that return values still end the test
// when the patch cannot be opened.
FilePatchFile open_patch(const std::string& p) {
    auto file = File::open_read(p);
    if (!file) throw std::runtime_error(file.error().text());
    auto patch = FilePatchFile::open(FileStream(std::move(*file)));
    if (!patch) throw std::runtime_error(patch.error().text());
    return std::move(*patch);
}

// Applies every entry of the patch to the origin tensors and checks that
// each gives the destination bytes; returns the stored labels by name.
std::map<std::string, std::string> check_rebuilds(const std::string& patch_path, const Bytes& origin_file,
                                                         const Bytes& dest_file) {
    ParsedCheckpoint origin = parse_or_die(origin_file), dest = parse_or_die(dest_file);
    FilePatchFile patch = open_patch(patch_path);
    std::map<std::string, std::string> labels;
    // Only names the patch lists are checked; a name absent from the destination is reported and
    // skipped.
    for (const std::string& name : patch.available_patches()) {
        auto d = dest.tensor(name);
        EXPECT_TRUE(d) << name;
        if (!d) continue;
        // The origin view stays empty for tensors new in the destination, so read_and_apply_patch
        // gets no origin for them.
        std::optional<ByteView> o;
        if (auto t = origin.tensor(name)) o = t->data;
        auto applied = patch.read_and_apply_patch(name, o);
        EXPECT_TRUE(applied) << name << ": " << (applied ? "" : applied.error().text());
        if (!applied) continue;
        const TensorPatch& entry = applied->entry;
        EXPECT_TRUE(entry.is_delta) << name;
        EXPECT_EQ(entry.dtype, d->dtype) << name;
        EXPECT_EQ(entry.shape, d->shape) << name;
        // std::equal with four iterators also fails when the lengths differ, so a longer or
        // shorter payload fails.
        EXPECT_TRUE(std::equal(applied->payload.begin(), applied->payload.end(), d->data.begin(), d->data.end()))
            << name << " stored as " << entry.compression.value_or("<none>");
        // An entry without a label is recorded as "", which is why the allowed label sets below
        // include "".
        labels[name] = entry.compression.value_or("");
    }
    return labels;
}


class PatchWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the pid and the test name and is cleared before and after, so
        // leftovers from an earlier run never affect a test.
        dir_ = fs::path(::testing::TempDir()) /
               ("patch_writer_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes the patch for two checkpoints and returns the result.
    EngineResult<TensorDiff> write(const Bytes& origin, const Bytes& dest, const std::string& out, bool lossy,
                                   DiffCopies copies = DiffCopies::Keep) {
        // Both checkpoints are parsed again on each call; the result holds the diff the writer
        // resolved.
        return resolve_diff_and_write_patch(parse_or_die(origin), parse_or_die(dest), out, lossy, copies);
    }

    fs::path dir_;
};

template <class F>
Bytes floats(const std::vector<F>& values) {
    Bytes out(values.size() * sizeof(F));
    // memcpy is skipped for an empty vector, whose data() may be null; values are copied in host
    // byte order.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// For every element type: a tensor with a few changed elements, one with
// every element changed, a tensor whose length changed, a new tensor and a
// removed one. Float tensors hold values whose small changes are exact.
struct EveryTypePair {
    std::vector<FixtureTensor> origin, dest;
};

// Builds five origin and five destination tensors for each dtype index from 0 to kDtypeCount - 1.
// The seed advances on every random buffer, so no two buffers repeat.
EveryTypePair every_type_pair() {
    EveryTypePair pair;
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < kDtypeCount; ++i) {
        auto dtype = static_cast<Dtype>(i);
        std::string type(dtype_name(dtype));
        std::size_t width = dtype_size(dtype);
        std::size_t n = 2048;
        Bytes base = random_bytes(n * width, seed++);
        if (dtype == Dtype::F32) {
            std::vector<float> v(n);
            std::mt19937 rng(seed);
            // Integers below 2^20 fit the 24-bit float mantissa with room to spare, so the +1
            // shift below is exact; the F64 values below 2^40 make the -2 shift exact in the same
            // way.
            for (auto& x : v) x = static_cast<float>(rng() % (1u << 20));  // shifts by 1 stay exact
            base = floats(v);
        } else if (dtype == Dtype::F64) {
            std::vector<double> v(n);
            std::mt19937_64 rng(seed);
            for (auto& x : v) x = static_cast<double>(rng() % (1ull << 40));
            base = floats(v);
        } else if (dtype == Dtype::BOOL) {
            // Bytes are masked to 0 or 1, so every BOOL element stays a valid value.
            for (auto& b : base) b &= 1;
        }
        Bytes few = base;
        // Flips the low bit of the first byte of elements 0, 301, 602 and so on up to 1806, so 7
        // of the 2048 elements change.
        for (std::size_t k = 0; k < n; k += 301) few[k * width] ^= 1;
        Bytes all = base;
        if (dtype == Dtype::F32) {
            std::vector<float> v(n);
            std::memcpy(v.data(), base.data(), base.size());
            for (auto& x : v) x += 1.0f;
            all = floats(v);
        } else if (dtype == Dtype::F64) {
            std::vector<double> v(n);
            std::memcpy(v.data(), base.data(), base.size());
            for (auto& x : v) x -= 2.0;
            all = floats(v);
        } else {
            // Other types have the low bit of the first byte flipped in every element, so every
            // element changes.
            for (std::size_t k = 0; k < all.size(); k += width) all[k] ^= 1;
        }
        // Three more elements of fresh random data, so the ".len" tensor changes length as well as
        // content.
        Bytes longer = random_bytes((n + 3) * width, seed++);
        if (dtype == Dtype::BOOL) for (auto& b : longer) b &= 1;

        pair.origin.push_back({type + ".few", type, {n}, base});
        // ".all" is shaped n/2 by 2 and ".new" below is shaped 1 by n, so shapes other than one
        // dimension are written and compared.
        pair.origin.push_back({type + ".all", type, {n / 2, 2}, base});
        pair.origin.push_back({type + ".len", type, {n}, base});
        // ".gone" exists only in the origin, ".new" only in the destination, and ".same" is
        // identical in both.
        pair.origin.push_back({type + ".gone", type, {n}, base});
        pair.origin.push_back({type + ".same", type, {n}, base});
        pair.dest.push_back({type + ".few", type, {n}, few});
        pair.dest.push_back({type + ".all", type, {n / 2, 2}, all});
        pair.dest.push_back({type + ".len", type, {n + 3}, longer});
        pair.dest.push_back({type + ".new", type, {1, n}, random_bytes(n * width, seed++)});
        pair.dest.push_back({type + ".same", type, {n}, base});
    }
    return pair;
}

// Float tensors are recognised by their name prefix, which is the dtype name.
bool is_float(const std::string& name) { return name.starts_with("F32.") || name.starts_with("F64."); }

TEST_F(PatchWriterTest, EveryEntryRebuildsTheDestination) {
    EveryTypePair pair = every_type_pair();
    Bytes origin = make_checkpoint(pair.origin), dest = make_checkpoint(pair.dest);
    const std::set<std::string> raw_labels = {"", "raw_zstd"};
    const std::set<std::string> exact_float_labels = {"", "raw_zstd", "residual", "residual_zstd", "sparse",
                                                      "sparse_zstd"};
    // Both copy modes must write a patch that rebuilds the destination; they differ only in the
    // delta bytes the returned diff keeps.
    for (DiffCopies copies : {DiffCopies::Keep, DiffCopies::Discard}) {
        std::string out = path("every.tpatch");
        auto written = write(origin, dest, out, false, copies);
        ASSERT_TRUE(written) << written.error().message;
        auto plain = resolve_diff(parse_or_die(origin), parse_or_die(dest));
        ASSERT_TRUE(plain);
        EXPECT_EQ(names_of(*written), names_of(*plain));
        // The writer's diff must agree with a plain resolve_diff of the same checkpoints in names,
        // hashes and each delta's shape and dtype.
        EXPECT_EQ(written->origin_hash, plain->origin_hash);
        EXPECT_EQ(written->dest_hash, plain->dest_hash);
        EXPECT_TRUE(written->metadata.empty());
        for (const auto& [name, delta] : plain->changes) {
            const TensorDelta& got = written->changes.at(name);
            EXPECT_EQ(got.shape, delta.shape) << name;
            EXPECT_EQ(got.dtype, delta.dtype) << name;
            EXPECT_FALSE(got.compressed);
            // Discard: nothing will read the bytes, so none were copied.
            if (copies == DiffCopies::Keep) EXPECT_EQ(got.data, delta.data) << name;
            else EXPECT_TRUE(got.data.empty()) << name;
        }

        FilePatchFile patch = open_patch(out);
        EXPECT_EQ(patch.header().origin_hash, plain->origin_hash);
        EXPECT_EQ(patch.header().dest_hash, plain->dest_hash);
        auto available = patch.available_patches();
        EXPECT_EQ(std::set<std::string>(available.begin(), available.end()), names_of(*plain));

        auto labels = check_rebuilds(out, origin, dest);
        EXPECT_EQ(labels.size(), plain->changes.size());
        for (const auto& [name, label] : labels) {
            // Only float tensors of unchanged length may use the residual or sparse forms; every
            // other entry must be stored raw, with or without zstd.
            bool both_same_length = name.ends_with(".few") || name.ends_with(".all");
            const auto& allowed = is_float(name) && both_same_length ? exact_float_labels : raw_labels;
            EXPECT_TRUE(allowed.count(label)) << name << " stored as " << label;
        }
        // Exact residuals of whole-tensor shifts of incompressible values are
        // the smallest form.
        EXPECT_TRUE(labels.at("F32.all").starts_with("residual")) << labels.at("F32.all");
        EXPECT_TRUE(labels.at("F64.all").starts_with("residual")) << labels.at("F64.all");
    }
}

TEST_F(PatchWriterTest, NoChangesGivesHeaderOnlyAndTruncates) {
    Bytes same = make_checkpoint({{"a", "F32", {2}, Bytes(8, 3)}});
    std::string out = path("same.tpatch");
    {
        // Pre-filling the output with 10000 bytes shows that the writer truncates: for identical
        // checkpoints only the header remains.
        std::ofstream junk(out, std::ios::binary);
        junk << std::string(10000, 'x');
    }
    auto written = write(same, same, out, true);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(written->changes.empty());
    EXPECT_EQ(written->origin_hash, written->dest_hash);
    // No entries were written, so the size checked here is that of the header alone.
    EXPECT_EQ(fs::file_size(out), 237u);
    FilePatchFile patch = open_patch(out);
    EXPECT_TRUE(patch.available_patches().empty());
    EXPECT_EQ(patch.header().origin_hash, written->origin_hash);
}

TEST_F(PatchWriterTest, NewFileModeFollowsTheUmask) {
    Bytes a = make_checkpoint({{"a", "U8", {1}, {1}}});
    Bytes b = make_checkpoint({{"a", "U8", {1}, {2}}});
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        // The file must be created with mode 0666 less the umask, so umask 077 gives 0600. The old
        // mask is restored before any assertion can return early.
        mode_t old = ::umask(mask);
        std::string out = path("mode" + std::to_string(mask) + ".tpatch");
        auto written = write(a, b, out, false);
        ::umask(old);
        ASSERT_TRUE(written) << written.error().message;
        struct stat st;
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

TEST_F(PatchWriterTest, LossyCandidateOnlyWhenAllowed) {
    // Noise on every element: the int8 residual is a quarter of the raw size.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> o(4096), d(4096);
    for (std::size_t k = 0; k < o.size(); ++k) {
        o[k] = value(rng);
        d[k] = o[k] + value(rng) * 0.01f;
    }
    // The same values widened to double; only the F32 tensor is expected to take the quantised
    // form.
    std::vector<double> o64(o.begin(), o.end()), d64(d.begin(), d.end());
    Bytes origin = make_checkpoint({{"f32", "F32", {4096}, floats(o)}, {"f64", "F64", {4096}, floats(o64)}});
    Bytes dest = make_checkpoint({{"f32", "F32", {4096}, floats(d)}, {"f64", "F64", {4096}, floats(d64)}});

    std::string lossy = path("lossy.tpatch");
    ASSERT_TRUE(write(origin, dest, lossy, true));
    FilePatchFile patch = open_patch(lossy);
    EXPECT_TRUE(patch.index().at("f32").compression.value_or("").starts_with("quant_res8"));
    EXPECT_FALSE(patch.index().at("f64").compression.value_or("").starts_with("quant"));

    std::string exact = path("exact.tpatch");
    ASSERT_TRUE(write(origin, dest, exact, false));
    // Without lossy output, no entry is quantised and each one still rebuilds the destination
    // exactly.
    for (const auto& [name, label] : check_rebuilds(exact, origin, dest))
        EXPECT_FALSE(label.starts_with("quant")) << name;
}

// Element 7 of a tensor otherwise shifted by an exact +1: origin value and
// destination value of that one element.
struct Fault {
    // One element whose change a float residual cannot carry: its origin value and its destination
    // value.
    const char* what;
    double origin, dest;
};

const std::vector<Fault> kFaults = {
    {"weight shrinking 1000x", 3.14159, 3.14159 / 1000.0},
    {"infinity becoming finite", std::numeric_limits<double>::infinity(), 1.0},
    {"+0.0 becoming -0.0", 0.0, -0.0},
};

template <class F>
std::pair<Bytes, Bytes> fault_tensors(const Fault& fault, bool shift_others) {
    // Values are k % 1000, so every other element, shifted by exactly 1, gives a residual that
    // would be the smallest form if the faulty element did not break it.
    std::vector<F> o(4096), d(4096);
    for (std::size_t k = 0; k < o.size(); ++k) {
        o[k] = static_cast<F>(k % 1000);
        d[k] = shift_others ? o[k] + F(1) : o[k];
    }
    o[7] = static_cast<F>(fault.origin);
    d[7] = static_cast<F>(fault.dest);
    return {floats(o), floats(d)};
}

template <class F>
void check_fault_mended(Dtype dtype, const std::string& out) {
    for (const Fault& fault : kFaults) {
        auto [a, b] = fault_tensors<F>(fault, true);
        // The fixture does exercise the fault: the residual does not rebuild
        // the destination, and offered, it would be the smallest form.
        auto residual = compute_residual_bytes(view_of(a), view_of(b), dtype);
        ASSERT_TRUE(residual);
        auto rebuilt = apply_residual_bytes(view_of(a), view_of(*residual), dtype);
        ASSERT_TRUE(rebuilt);
        ASSERT_NE(*rebuilt, b) << fault.what;
        std::vector<PayloadCandidate> unmended;
        unmended.push_back({"raw", b});
        unmended.push_back({"residual", *residual});
        unmended.push_back({"sparse", *compute_sparse_bytes(view_of(a), view_of(b), dtype)});
        // substr(0, 8) takes the first eight characters, so both "residual" and "residual_zstd"
        // count as choosing the residual.
        ASSERT_EQ(evaluate_payload_candidates(std::move(unmended), false, false).label.value_or("").substr(0, 8),
                  "residual")
            << fault.what;

        std::string type(dtype_name(dtype));
        Bytes origin = make_checkpoint({{"w", type, {4096}, a}});
        Bytes dest = make_checkpoint({{"w", type, {4096}, b}});
        auto written = resolve_diff_and_write_patch(parse_or_die(origin), parse_or_die(dest), out, false);
        ASSERT_TRUE(written) << written.error().message;
        auto labels = check_rebuilds(out, origin, dest);
        ASSERT_EQ(labels.size(), 1u);
        // The writer must drop the residual that fails to rebuild and store another form that
        // check_rebuilds confirms is exact.
        EXPECT_FALSE(labels.at("w").starts_with("residual")) << type << " " << fault.what;
    }
}

TEST_F(PatchWriterTest, ResidualThatDoesNotRebuildIsNotOffered) {
    check_fault_mended<float>(Dtype::F32, path("f32.tpatch"));
    check_fault_mended<double>(Dtype::F64, path("f64.tpatch"));
}

// Every element moves by one except a few -0.0 and infinities, which stay.
template <class F>
std::pair<Bytes, Bytes> unchanged_specials_tensors() {
    const F inf = std::numeric_limits<F>::infinity();
    std::vector<F> o(4096), d(4096);
    for (std::size_t k = 0; k < o.size(); ++k) {
        o[k] = static_cast<F>(k % 1000);
        d[k] = o[k] + F(1);
    }
    std::size_t slot = 100;
    // The specials sit at slots 100, 1097, 2094, 3091 and 4088, each unchanged from origin to
    // destination.
    for (F special : {-F(0), inf, -inf, -F(0), inf}) {
        o[slot] = d[slot] = special;
        slot += 997;
    }
    return {floats(o), floats(d)};
}

TEST_F(PatchWriterTest, UnchangedSignedZerosAndInfinitiesKeepTheResidual) {
    // Fake-quantised weights hold -0.0 and infinities that stay as they are
    // while everything around them moves; they must not cost the residual.
    for (Dtype dtype : {Dtype::F32, Dtype::F64}) {
        auto [a, b] = dtype == Dtype::F32 ? unchanged_specials_tensors<float>() : unchanged_specials_tensors<double>();
        std::string type(dtype_name(dtype));
        Bytes origin = make_checkpoint({{"w", type, {4096}, a}});
        Bytes dest = make_checkpoint({{"w", type, {4096}, b}});
        std::string out = path("specials.tpatch");
        ASSERT_TRUE(write(origin, dest, out, false));
        // Unchanged -0.0 and infinities must not stop the residual from being chosen and
        // rebuilding exactly.
        EXPECT_TRUE(check_rebuilds(out, origin, dest).at("w").starts_with("residual")) << type;
    }
}

TEST_F(PatchWriterTest, SparseStillFollowsADroppedResidual) {
    for (const Fault& fault : kFaults) {
        // Two elements change, one of them faulty, inside incompressible
        // values: the sparse form (two records) is the smallest exact one.
        std::mt19937 rng(3);
        std::vector<float> o(4096);
        // Random floats in [1, 2) with a fixed seed leave little for zstd to remove, so
        // compression cannot make the raw or residual forms the smallest.
        for (auto& x : o) x = std::uniform_real_distribution<float>(1.0f, 2.0f)(rng);
        std::vector<float> d = o;
        o[100] = static_cast<float>(fault.origin);
        d[100] = static_cast<float>(fault.dest);
        d[200] = o[200] * 2.0f;  // an exact change, so that every case changes the tensor
        Bytes origin = make_checkpoint({{"w", "F32", {4096}, floats(o)}});
        Bytes dest = make_checkpoint({{"w", "F32", {4096}, floats(d)}});
        std::string out = path("sparse.tpatch");
        ASSERT_TRUE(write(origin, dest, out, false));
        // The label must be exactly "sparse"; with only two changed records, adding zstd is not
        // expected to help.
        EXPECT_EQ(check_rebuilds(out, origin, dest).at("w"), "sparse") << fault.what;
    }
}

TEST_F(PatchWriterTest, LossyResidualIsStillBuiltFromADroppedResidual) {
    // Every weight shrinks 1000x: almost no element comes back from the
    // residual, yet the quantised residual is still offered when allowed.
    std::mt19937 rng(11);
    std::vector<float> o(4096), d(4096);
    for (std::size_t k = 0; k < o.size(); ++k) {
        o[k] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        d[k] = o[k] / 1000.0f;
    }
    Bytes origin = make_checkpoint({{"w", "F32", {4096}, floats(o)}});
    Bytes dest = make_checkpoint({{"w", "F32", {4096}, floats(d)}});
    std::string out = path("q.tpatch");
    // With lossy output allowed, the quantised residual is still built and chosen; without it, the
    // exact residual must not be stored.
    ASSERT_TRUE(write(origin, dest, out, true));
    EXPECT_TRUE(open_patch(out).index().at("w").compression.value_or("").starts_with("quant_res8"));
    ASSERT_TRUE(write(origin, dest, out, false));
    EXPECT_FALSE(check_rebuilds(out, origin, dest).at("w").starts_with("residual"));
}

TEST(ResidualRestores, AgreesWithApplyingTheResidual) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> origin, dest;
        bool restores;
    };
    // Each case states whether applying the residual gives the destination back. +0.0 to -0.0
    // fails while -0.0 to +0.0 restores, and a finite value becoming infinity or NaN restores
    // while infinity becoming finite does not.
    const std::vector<Case> cases = {
        {"exact steps", {1.0f, 2.0f, -3.5f}, {1.5f, 2.0f, 4.0f}, true},
        {"empty", {}, {}, true},
        {"shrink 1000x", {3.14159f, 1.0f}, {3.14159f / 1000.0f, 1.0f}, false},
        {"infinities kept", {1.0f, inf, -inf}, {2.0f, inf, -inf}, true},
        {"-0.0 kept", {1.0f, -0.0f}, {2.0f, -0.0f}, true},
        {"infinity to finite", {inf}, {1.0f}, false},
        {"infinity to the other infinity", {inf}, {-inf}, false},
        {"+0.0 to -0.0", {0.0f}, {-0.0f}, false},
        {"-0.0 to +0.0", {-0.0f}, {0.0f}, true},
        {"finite to infinity", {1.0f}, {inf}, true},
        {"finite to NaN", {1.0f}, {nan}, true},
        {"late mismatch past the first block", std::vector<float>(10000, 1.0f), [] {
             // Only the last of 10000 elements fails to restore, so a check that looked at the
             // early elements alone would wrongly pass.
             std::vector<float> v(10000, 2.0f);
             v[9999] = 1e-30f;
             return v;
         }(), false},
    };
    for (const auto& c : cases) {
        Bytes a = floats(c.origin), b = floats(c.dest);
        auto residual = compute_residual_bytes(view_of(a), view_of(b), Dtype::F32);
        ASSERT_TRUE(residual);
        auto rebuilt = apply_residual_bytes(view_of(a), view_of(*residual), Dtype::F32);
        ASSERT_TRUE(rebuilt);
        // The table is checked first against the codec itself, then residual_restores is checked
        // against the table.
        EXPECT_EQ(*rebuilt == b, c.restores) << c.what << " (codec)";
        EXPECT_EQ(residual_restores(view_of(a), view_of(*residual), view_of(b), Dtype::F32), c.restores) << c.what;

        std::vector<double> a64(c.origin.begin(), c.origin.end()), b64(c.dest.begin(), c.dest.end());
        Bytes a8 = floats(a64), b8 = floats(b64);
        auto residual64 = compute_residual_bytes(view_of(a8), view_of(b8), Dtype::F64);
        ASSERT_TRUE(residual64);
        auto rebuilt64 = apply_residual_bytes(view_of(a8), view_of(*residual64), Dtype::F64);
        ASSERT_TRUE(rebuilt64);
        // For F64 the widened cases are compared with the codec's own outcome rather than with the
        // F32 expectations.
        EXPECT_EQ(residual_restores(view_of(a8), view_of(*residual64), view_of(b8), Dtype::F64), *rebuilt64 == b8)
            << c.what << " (F64)";
    }
    // Inputs the residual codec refuses never restore.
    Bytes four(4, 0), five(5, 0), eight(8, 0);
    // Refused inputs: origin and destination of different lengths, a length that is not a whole
    // number of F32 elements, and a non-float dtype.
    EXPECT_FALSE(residual_restores(view_of(four), view_of(four), view_of(eight), Dtype::F32));
    EXPECT_FALSE(residual_restores(view_of(five), view_of(five), view_of(five), Dtype::F32));
    EXPECT_FALSE(residual_restores(view_of(four), view_of(four), view_of(four), Dtype::I32));
    // An origin NaN is refused: the NaN a decoder yields is not certain.
    Bytes n = floats(std::vector<float>{nan});
    EXPECT_FALSE(residual_restores(view_of(n), view_of(n), view_of(n), Dtype::F32));
}

TEST_F(PatchWriterTest, FailuresAreOSErrorsWithFixedMessages) {
    Bytes origin = make_checkpoint({{"a", "U8", {1}, {1}}});
    Bytes dest = make_checkpoint({{"a", "U8", {1}, {2}}});

    // The explicit length keeps the NUL inside the name; the failure is reported before the system
    // sees the path.
    auto nul = write(origin, dest, std::string("bad\0name", 8), false);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().type, ExceptionType::OSError);
    EXPECT_EQ(nul.error().message, "failed to create patch file: file name contained an unexpected NUL byte");

    std::string missing = path("no/such/dir/x.tpatch");
    auto absent = write(origin, dest, missing, false);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().type, ExceptionType::OSError);
    EXPECT_EQ(absent.error().message, "failed to create patch file: No such file or directory (os error 2)");
    // A failed create leaves no directories behind.
    EXPECT_FALSE(fs::exists(path("no")));

    // /dev/full opens but every write fails with ENOSPC; the case is skipped where the device does
    // not exist.
    if (fs::exists("/dev/full")) {
        auto full = write(origin, dest, "/dev/full", false);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().type, ExceptionType::OSError);
        EXPECT_EQ(full.error().message, "failed to create TensorPatchFile: No space left on device (os error 28)");
    }
}

TEST_F(PatchWriterTest, EntryWriteFailureNamesTheTensor) {
    Bytes origin = make_checkpoint({{"small", "U8", {1}, {1}}});
    Bytes dest = make_checkpoint({{"big", "U8", {65536}, random_bytes(65536, 5)}});
    std::string out = path("limited.tpatch");
    // A file-size limit turns the payload write into EFBIG (with SIGXFSZ
    // ignored), after the header has been written.
    struct sigaction ignore{}, old_action{};
    ignore.sa_handler = SIG_IGN;
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE returns EFBIG instead of ending the process.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // A 4096-byte limit is too small for the 65536 random bytes of "big" to fit after the header.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto written = write(origin, dest, out, false);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().type, ExceptionType::OSError);
    // A payload write failure names the tensor being written, unlike the create failures above.
    EXPECT_EQ(written.error().message, "failed to write patch for big: File too large (os error 27)");
    EXPECT_TRUE(fs::exists(out));  // left as the failing write left it
}

}  // namespace
}  // namespace weftpatch
