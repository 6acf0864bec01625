#include "sys/linux/regular_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/text.hpp"

namespace qm::sys::linux {

namespace {

FileRead unusable(std::string problem) {
    FileRead r;
    r.outcome = FileRead::Outcome::Unusable;
    r.problem = std::move(problem);
    return r;
}

// Why a file with this metadata is no small regular file, or empty.
std::string problem_with(const struct stat& st, size_t max_bytes) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return format("larger than {} bytes", max_bytes);
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        done += static_cast<size_t>(n);
    }
    return {};
}

// A new file at the path, never through a link. A name left there (by a save
// that died, or planted) is removed, not followed, and creation tried again.
Result<UniqueFd> create_fresh(const std::filesystem::path& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), kFlags, 0666));
    if (!fd && errno == EEXIST) {
        if (::unlink(path.c_str()) != 0) return Error::last_os();
        fd.reset(::open(path.c_str(), kFlags, 0666));
    }
    if (!fd) return Error::last_os();
    return fd;
}

// Makes a rename in the folder survive a power cut. Some file systems refuse
// to sync a folder; the rename has happened either way.
void sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes, Links links) {
    // Look before opening: opening a FIFO waits for a writer, and opening a
    // device may do things of its own.
    struct stat st {};
    int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        int err = errno;
        struct stat link {};
        // A link to nothing is still something the user put there.
        if ((err == ENOENT || err == ENOTDIR) && ::lstat(path.c_str(), &link) != 0) return FileRead{};
        return unusable(err == ENOENT ? "a link to nothing" : Error::os(err).text);
    }
    if (links == Links::Refuse && S_ISLNK(st.st_mode)) return unusable("a symbolic link");
    if (auto problem = problem_with(st, max_bytes); !problem.empty()) return unusable(std::move(problem));

    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        if (errno == ENOENT) return FileRead{};
        return unusable(Error::last_os().text);
    }
    // What was opened may have been swapped in after the look.
    if (::fstat(fd.get(), &st) != 0) return unusable(Error::last_os().text);
    if (auto problem = problem_with(st, max_bytes); !problem.empty()) return unusable(std::move(problem));

    FileRead r;
    r.outcome = FileRead::Outcome::Read;
    r.owner = st.st_uid;
    r.bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unusable(Error::last_os().text);
        }
        if (n == 0) break;
        r.bytes.append(buf, static_cast<size_t>(n));
        // The file grew while being read.
        if (r.bytes.size() > max_bytes) return unusable(format("larger than {} bytes", max_bytes));
    }
    return r;
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view bytes,
                    const std::function<bool()>& ready) {
    auto created = create_fresh(temporary);
    if (!created) return std::move(created).error();
    UniqueFd fd = std::move(created).value();

    auto abandon = [&](Error e) -> Status {
        fd.reset();
        ::unlink(temporary.c_str());
        return e;
    };
    if (auto written = write_all(fd.get(), bytes); !written) return abandon(std::move(written).error());
    // The data reaches the disk before the rename makes it the file, so a
    // power cut leaves either the old file or the new one, never an empty one.
    if (::fdatasync(fd.get()) != 0) return abandon(Error::last_os());
    if (::close(fd.release()) != 0) return abandon(Error::last_os());
    if (ready && !ready()) return abandon(Error(ErrorKind::Other, "the save was abandoned"));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(Error::last_os());
    sync_folder(path.parent_path());
    return {};
}

Status rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return Error::last_os();
    // A file system without the flag: look, then rename (only a rival that
    // appears in between could be replaced).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return Error::os(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::last_os();
    return {};
}

}  // namespace qm::sys::linux
