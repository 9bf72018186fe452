/*
 * Reads and writes whole files through raw POSIX descriptors and turns a failed call into an
 * exception that carries its errno. The error code is saved before a cleanup close(), which could
 * overwrite it, and the reader closes its descriptor even when the caller's callback throws.
 */
#include "backend/core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/core/texts.h"

namespace brisolt {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int err) {
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
}

// On failure this closes fd before it throws, so a caller must not close it again; on success fd
// stays open and is still the caller's to close.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail(core_texts::kCannotWrite, path, err);
        }
        // write() may take fewer bytes than asked: of 100 bytes, a return of 60 leaves 40 for the
        // next call, starting at offset 60.
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void read_file_in_pieces(const std::filesystem::path& path,
                         const std::function<void(std::string_view)>& take) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(core_texts::kCannotRead, path, errno);
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail(core_texts::kCannotRead, path, err);
        }
        if (n == 0) break;
        try {
            take(std::string_view(buf, static_cast<size_t>(n)));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
}

std::string read_file(const std::filesystem::path& path) {
    std::string out;
    read_file_in_pieces(path, [&](std::string_view piece) { out.append(piece); });
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(core_texts::kCannotWrite, path, errno);
    write_all(fd, bytes, path);
    // close() is checked too, because some file systems report a delayed write error only here.
    if (::close(fd) != 0) fail(core_texts::kCannotWrite, path, errno);
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    std::string tmp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600 from creation
    if (fd < 0) fail(core_texts::kCannotWrite, path, errno);
    try {
        if (::fchmod(fd, 0600) != 0) {
            int err = errno;
            ::close(fd);
            fail(core_texts::kCannotWrite, path, err);
        }
        write_all(fd, bytes, path);
        if (::close(fd) != 0) fail(core_texts::kCannotWrite, path, errno);
        // rename() replaces an existing target in one step, but only within one file system, hence
        // a temporary name built from the target's own path.
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail(core_texts::kCannotWrite, path, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

}  // namespace brisolt
