// A uniquely named scratch file in the temporary directory: ".tmp" plus six
// random letters or digits, created exclusively with mode 0600 and removed
// again when the owning object goes away, whichever way the caller leaves.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace weftpatch {

class TempFile {
public:
    static constexpr std::size_t kRandomChars = 6;
    using Name = std::array<char, kRandomChars>;
    // Fills a name with characters of [A-Za-z0-9], or reports why no random
    // bytes could be had.
    using NameSource = std::function<IoResult<void>(Name&)>;
    // Names tried before giving up on a directory crowded with clashes.
    static constexpr unsigned kMaxAttempts = 1000;

    // In $TMPDIR (when set and not empty), else /tmp.
    static IoResult<TempFile> create();
    // In `dir`, drawing names from `source` (the system's random source when
    // empty). Failures read "<cause> at path \"<attempted path>\"", or "too
    // many temporary files exist at path \"<dir>\"" once every name drawn
    // existed already.
    static IoResult<TempFile> create_in(std::string_view dir, NameSource source = {},
                                        unsigned max_attempts = kMaxAttempts);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }

    // The full path: the directory, a separator unless the directory already
    // ends in one, and the file name. Any bytes the directory name holds.
    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }

    // Unlinks the file (a failure is ignored) and closes the handle; later
    // calls do nothing.
    void remove() noexcept;

private:
    TempFile(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;
};

// The system temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

// Fills `name` from getrandom(2), uniformly over the 62 ASCII letters and
// digits.
IoResult<void> draw_random_name(TempFile::Name& name);

}  // namespace weftpatch
