#include "common/temp_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/file.hpp"

namespace weftpatch {

namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kNameAlphabet.size() == 62);

IoError at_path(IoError cause, std::string_view path) {
    cause.message += " at path ";
    cause.message += quote_path(path);
    return cause;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

void append_hex_escape(std::string& out, char letter, std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c{%x}", letter, static_cast<unsigned>(value));
    out += buf;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when
// the bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < path.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(path, i, cp);
        if (len == 0) {
            append_hex_escape(out, 'x', static_cast<std::uint8_t>(path[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    append_hex_escape(out, 'u', cp);
                } else {
                    out.append(path.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

IoResult<void> draw_random_name(TempFile::Name& name) {
    // 248 = 4 * 62: bytes at or above it are redrawn so that every character
    // is equally likely.
    std::size_t filled = 0;
    while (filled < name.size()) {
        std::uint8_t buf[16];
        const ssize_t got = ::getrandom(buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_errno(errno));
        }
        for (ssize_t k = 0; k < got && filled < name.size(); ++k) {
            if (buf[k] < 248) name[filled++] = kNameAlphabet[buf[k] % 62];
        }
    }
    return {};
}

IoResult<TempFile> TempFile::create() { return create_in(temp_directory()); }

IoResult<TempFile> TempFile::create_in(std::string_view dir, NameSource source, unsigned max_attempts) {
    if (!source) source = draw_random_name;
    for (unsigned attempt = 0; attempt < max_attempts; ++attempt) {
        Name name{};
        if (auto drawn = source(name); !drawn) return io_fail(drawn.error());
        std::string file_name = ".tmp";
        file_name.append(name.data(), name.size());
        std::string path = join(dir, file_name);

        auto c_path = path_to_c_string(path);
        if (!c_path) return io_fail(at_path(c_path.error(), path));
        int fd;
        do {
            fd = ::open(c_path->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return TempFile(std::move(path), fd);
        if (errno == EEXIST) continue;
        return io_fail(at_path(IoError::from_errno(errno), path));
    }
    return io_fail(at_path(IoError::make(IoErrorKind::AlreadyExists, "too many temporary files exist"), dir));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

void TempFile::remove() noexcept {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // the path was checked for NUL at creation
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace weftpatch
