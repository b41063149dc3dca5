/*
 * Tests for File and read_whole_file. Each failure must carry an IoErrorKind, a message of the
 * form "system text (os error N)" and the raw errno. Short reads and refused seeks must fail
 * rather than return partial results. A test that writes uses a per-process temporary path and
 * deletes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "common/file.hpp"

using namespace weftpatch;

namespace {

// Builds the path under $TMPDIR, or /tmp when that is unset, with the process id in it so
// concurrent runs never share a file; the caller removes it.
std::string temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/weftpatch-file-test-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace

TEST(File, MissingFileRendersSystemTextAndNumber) {
    auto r = File::open_read("/nonexistent-dir/none");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(r.error().os_error, 2);
}

TEST(File, PathWithNulIsRefusedBeforeTheSystemSeesIt) {
    using namespace std::string_literals;
    // The s literal keeps the embedded NUL in the std::string; a plain "a\0b" would stop at the
    // NUL and name the file "a".
    auto r = read_whole_file("a\0b"s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "file name contained an unexpected NUL byte");
}

TEST(File, WholeFileAndExactReads) {
    std::string path = temp_path("whole");
    {
        auto f = File::create_truncate(path, false);
        ASSERT_TRUE(f);
        const std::uint8_t data[] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(f->write_all(data, sizeof data));
    }
    auto whole = read_whole_file(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, (Bytes{1, 2, 3, 4, 5}));

    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    // Seeking to 3 in the 5-byte file leaves 2 bytes, so the 3-byte read_exact below must fail
    // with UnexpectedEof instead of filling part of buf.
    ASSERT_TRUE(f->seek(3));
    auto rem = f->remaining();
    ASSERT_TRUE(rem);
    EXPECT_EQ(**rem, 2u);
    std::uint8_t buf[3];
    auto short_read = f->read_exact(buf, 3);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");

    auto huge = f->seek(std::uint64_t{1} << 63);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "Invalid argument (os error 22)");
    std::remove(path.c_str());
}

TEST(File, DirectoryOpensButCannotBeRead) {
    // Opening a directory read-only succeeds on POSIX; only the read fails, with EISDIR mapped to
    // IsADirectory.
    auto f = File::open_read("/");
    ASSERT_TRUE(f);
    std::uint8_t b[4];
    auto r = f->read_exact(b, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(r.error().kind, IoErrorKind::IsADirectory);
}
