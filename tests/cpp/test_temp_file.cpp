/*
 * Tests for TempFile, which creates a private scratch file inside a directory and removes it when
 * it is destroyed. The helpers give each test its own directory, made with mkdtemp and deleted
 * with everything in it. `scripted` replaces random naming with a fixed list of names, so tests
 * can force clashes. `EnvVar` sets TMPDIR for a single test and restores it afterwards. The tests
 * check four things: the ".tmp" plus six alphanumeric characters name shape and the 0600
 * read-write open, removal following ownership through moves, retrying past names that already
 * exist up to a limit, and how failures are reported.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/temp_file.hpp"

using namespace weftpatch;

namespace {

// Uses lstat, so the path itself is tested rather than what a link points to; any failure counts
// as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A private directory per test, removed with whatever is left in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = temp_directory() + "/weftpatch-tempfile-test-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // buffer rather than the string's own data.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    // Runs even when a fatal assertion ends the test early, so nothing from a failed test is left
    // behind.
    ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Draws the given names in turn.
TempFile::NameSource scripted(std::vector<std::string> names) {
    // The counter lives behind a shared_ptr because the lambda is not mutable and its copies
    // inside NameSource must advance one shared position.
    auto next = std::make_shared<std::size_t>(0);
    return [names = std::move(names), next](TempFile::Name& out) -> IoResult<void> {
        // Draws wrap around: with {"AAAAAA", "BBBBBB"} the third draw is "AAAAAA" again, and a
        // one-name script repeats forever.
        const std::string& n = names.at(*next % names.size());
        ++*next;
        // Copies only the name's own characters into the front of out; the scripts here use six
        // characters, matching the suffix length the first test checks.
        std::copy(n.begin(), n.end(), out.begin());
        return {};
    };
}

void touch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    // ASSERT_NE in a void helper only returns from the helper, so the calling test carries on.
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
}

class EnvVar {
public:
    // Saves the current value before changing it; a null value unsets the variable instead of
    // setting it.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~EnvVar() {
        // Puts back exactly the state found at construction: the old value, or no variable at all.
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(TempFile, CreatedPrivateAndExclusiveThenRemoved) {
    ScratchDir dir;
    std::string path;
    {
        auto tf = TempFile::create_in(dir.path());
        ASSERT_TRUE(tf) << tf.error().message;
        path = tf->path();
        const std::string prefix = dir.path() + "/.tmp";
        // With dir "/d" the path must be "/d/.tmp" followed by exactly six characters, each
        // checked to be alphanumeric.
        ASSERT_EQ(path.size(), prefix.size() + 6);
        EXPECT_EQ(path.substr(0, prefix.size()), prefix);
        for (char c : path.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;

        struct stat st;
        ASSERT_EQ(::fstat(tf->fd(), &st), 0);
        // Only the permission bits are compared; the file-type bits are checked separately below.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(exists(path));
        // Opened for reading and writing.
        ASSERT_EQ(::write(tf->fd(), "ab", 2), 2);
        char back[2];
        // Reading back from offset 0 shows the descriptor was opened for reading as well as
        // writing.
        ASSERT_EQ(::pread(tf->fd(), back, 2, 0), 2);
    }
    // The inner scope has ended, so the destructor must already have removed the file.
    EXPECT_FALSE(exists(path));
}

TEST(TempFile, MoveTransfersOwnershipOfRemoval) {
    ScratchDir dir;
    auto a = TempFile::create_in(dir.path());
    auto b = TempFile::create_in(dir.path());
    ASSERT_TRUE(a && b);
    const std::string pa = a->path(), pb = b->path();
    EXPECT_NE(pa, pb);

    std::optional<TempFile> moved(std::move(*a));
    // Assigning an error destroys the moved-from TempFile; pa surviving shows the move took the
    // duty to remove it.
    a = io_fail(IoError::make(IoErrorKind::Other, "gone"));  // destroys the moved-from object
    EXPECT_TRUE(exists(pa));

    *moved = std::move(*b);  // the file held before is removed
    // Move assignment removes the file held before (pa) and takes over pb.
    EXPECT_FALSE(exists(pa));
    EXPECT_TRUE(exists(pb));
    moved.reset();
    EXPECT_FALSE(exists(pb));
}

TEST(TempFile, RemoveToleratesAFileAlreadyGone) {
    ScratchDir dir;
    auto tf = TempFile::create_in(dir.path());
    ASSERT_TRUE(tf);
    ASSERT_EQ(::unlink(tf->path().c_str()), 0);
    // The file is already unlinked, yet remove must still close the descriptor (fd becomes -1)
    // without failing.
    tf->remove();
    EXPECT_EQ(tf->fd(), -1);
    // A second remove on an already-removed TempFile must also be harmless.
    tf->remove();
}

TEST(TempFile, ClashingNameIsNeverReused) {
    ScratchDir dir;
    touch(dir.path() + "/.tmpAAAAAA");
    // The first draw hits the existing file, so creation retries and gets the second name; the
    // clashing file is left untouched.
    auto tf = TempFile::create_in(dir.path(), scripted({"AAAAAA", "BBBBBB"}));
    ASSERT_TRUE(tf) << tf.error().message;
    EXPECT_EQ(tf->path(), dir.path() + "/.tmpBBBBBB");
    tf->remove();
    EXPECT_TRUE(exists(dir.path() + "/.tmpAAAAAA"));
}

TEST(TempFile, GivesUpWhenEveryDrawnNameExists) {
    ScratchDir dir;
    touch(dir.path() + "/.tmpAAAAAA");
    // All five attempts draw the same existing name; the message quotes the directory exactly as
    // given, trailing slash included.
    auto tf = TempFile::create_in(dir.path() + "/", scripted({"AAAAAA"}), 5);
    ASSERT_FALSE(tf);
    EXPECT_EQ(tf.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(tf.error().message, "too many temporary files exist at path \"" + dir.path() + "/\"");
}

TEST(TempFile, OperatingSystemFailureNamesTheAttemptedPath) {
    ScratchDir dir;
    // The double quote in the directory name must appear escaped in the message, and the quoted
    // path includes the attempted file name.
    const std::string missing = dir.path() + "/no\"such";
    auto tf = TempFile::create_in(missing, scripted({"x1y2z3"}));
    ASSERT_FALSE(tf);
    EXPECT_EQ(tf.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(tf.error().message,
              "No such file or directory (os error 2) at path \"" + dir.path() + "/no\\\"such/.tmpx1y2z3\"");
}

TEST(TempFile, NameSourceFailureIsPassedOn) {
    ScratchDir dir;
    auto tf = TempFile::create_in(dir.path(), [](TempFile::Name&) -> IoResult<void> {
        // The name source's own error is returned unchanged; no file is attempted.
        return io_fail(IoError::from_errno(ENOSYS));
    });
    ASSERT_FALSE(tf);
    EXPECT_EQ(tf.error().os_error, ENOSYS);
}

TEST(TempFile, RandomNamesUseTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> names;
    // 2000 names of six characters each give the 12000 draws the comment below relies on.
    for (int i = 0; i < 2000; ++i) {
        TempFile::Name name{};
        ASSERT_TRUE(draw_random_name(name));
        for (char c : name) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << int(c);
            seen.insert(c);
        }
        names.insert(std::string(name.data(), name.size()));
    }
    // 12000 uniform draws miss one of 62 characters with negligible probability.
    EXPECT_EQ(seen.size(), 62u);
    // No name may repeat across the 2000 draws.
    EXPECT_EQ(names.size(), 2000u);
}

struct TempDirCase {
    const char* tmpdir;  // nullptr: unset
    const char* expected;
};

class TempDirectory : public ::testing::TestWithParam<TempDirCase> {};

TEST_P(TempDirectory, FollowsTmpdir) {
    EnvVar env("TMPDIR", GetParam().tmpdir);
    EXPECT_EQ(temp_directory(), GetParam().expected);
}

// An unset TMPDIR and an empty TMPDIR both fall back to "/tmp".
INSTANTIATE_TEST_SUITE_P(Env, TempDirectory,
                         ::testing::Values(TempDirCase{nullptr, "/tmp"}, TempDirCase{"", "/tmp"},
                                           TempDirCase{"/var/scratch", "/var/scratch"}));

TEST(TempFile, CreateUsesTmpdir) {
    ScratchDir dir;
    EnvVar env("TMPDIR", dir.path().c_str());
    auto tf = TempFile::create();
    ASSERT_TRUE(tf);
    // The compared prefix is the directory plus "/.tmp", five characters longer than the directory
    // path.
    EXPECT_EQ(tf->path().substr(0, dir.path().size() + 5), dir.path() + "/.tmp");
}
