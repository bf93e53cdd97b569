#include "service_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace hostbinder::registry {
namespace {

// Longest descriptor an entry records, and so the most an entry can hold: a device's descriptors
// are a few dozen characters, and a listing has no use for more.
constexpr size_t kMaxDescriptorLength = 255;
constexpr size_t kMaxRecordLength = kMaxInstanceLength + kMaxDescriptorLength + 64;

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string configuredPath() {
    const char* chosen = std::getenv(kDirectoryVariable);
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/binder-services";
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return (temporary / ("binder-services-" + std::to_string(::geteuid()))).string();
}

// Directories are opened once per path and kept: the socket paths of running servers and client
// sessions name the descriptor. A directory that was removed meanwhile is opened afresh.
std::mutex openedMutex;
std::map<std::string, int>& opened() {
    static auto* const table = new std::map<std::string, int>();  // never destroyed: see above
    return *table;
}

// A real directory, this user's, closed to everybody else. Otherwise another user could plant a
// service of theirs or read ours. Tools keeping private files of their own use it too
// (ABinderHost_checkPrivateDirectory), so that the rule is this one.
Directory check(int fd, const std::string& path) {
    Directory directory{fd, path, DirectoryFault::kNone, ""};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        directory.fault = DirectoryFault::kUnusable;
        directory.reason = path + ": " + std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        directory.fault = DirectoryFault::kNotPrivate;
        directory.reason = path + " is not a directory";
    } else if (info.st_uid != ::geteuid()) {
        directory.fault = DirectoryFault::kNotPrivate;
        directory.reason = path + " belongs to another user";
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        directory.fault = DirectoryFault::kNotPrivate;
        directory.reason = path + " is open to other users (expected mode 0700)";
    }
    return directory;
}

bool removed(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string stem(const std::string& instance) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(instance)));
    return std::string("s-") + hex;
}

// One byte of an entry, as an open-file-description lock: whole-process locks (F_SETLK) would be
// dropped when any descriptor of the file closes, and flock would give no way to ask without
// taking the lock.
struct flock byteLock(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

int openEntry(const Directory& directory, const std::string& instance, bool create) {
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    const int fd = ::openat(directory.fd, entryName(instance).c_str(), flags, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool validInstance(const char* instance) {
    if (instance == nullptr) return false;
    const std::string_view name(instance);
    if (name.empty() || name.size() > kMaxInstanceLength) return false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            if (!nameCharacter(c)) return false;
        }
        if (end == name.size()) return true;
        start = end + 1;
    }
}

Directory openDirectory() {
    const std::string path = configuredPath();
    std::lock_guard<std::mutex> lock(openedMutex);
    auto found = opened().find(path);
    if (found != opened().end() && !removed(found->second)) return check(found->second, path);

    // mkdir never widens what the umask leaves; an existing directory is checked as it is.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Directory{-1, path, DirectoryFault::kUnusable,
                         "cannot create " + path + ": " + std::strerror(errno)};
    }
    // O_NOFOLLOW with O_PATH opens a link itself, which then fails the directory test.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Directory{-1, path, DirectoryFault::kUnusable, path + ": " + std::strerror(errno)};
    }
    Directory directory = check(fd, path);
    if (directory.fault != DirectoryFault::kNone) {
        ::close(fd);
        directory.fd = -1;
        return directory;
    }
    // The one it replaces stays open: paths through it may still be in use.
    opened()[path] = fd;
    return directory;
}

Directory checkPrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return Directory{-1, path,
                         error == ENOENT ? DirectoryFault::kMissing : DirectoryFault::kUnusable,
                         path + ": " + std::strerror(error)};
    }
    Directory directory = check(fd, path);
    ::close(fd);
    directory.fd = -1;
    return directory;
}

std::string entryName(const std::string& instance) { return stem(instance) + ".entry"; }
std::string socketName(const std::string& instance) { return stem(instance) + ".sock"; }

std::string socketPath(const Directory& directory, const std::string& instance) {
    return "/proc/self/fd/" + std::to_string(directory.fd) + "/" + socketName(instance);
}

bool claim(const Directory& directory, const std::string& instance, Claim* claim,
           bool* unusable) {
    *unusable = false;
    const int fd = openEntry(directory, instance, true);
    if (fd < 0) {
        *unusable = true;
        return false;
    }
    struct flock lock = byteLock(F_WRLCK, 0);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return false;
    }
    claim->fd = fd;
    return true;
}

void publish(const Claim& claim, const std::string& instance, uint64_t serial,
             const std::string& descriptor) {
    // A descriptor that would not read back as one line of bounded length is not recorded.
    const bool printable = descriptor.size() <= kMaxDescriptorLength &&
                           std::ranges::all_of(descriptor, [](char c) { return c > ' ' && c < 0x7f; });
    const std::string record = instance + "\n" + std::to_string(::getpid()) + " " +
                               std::to_string(serial) + "\n" + (printable ? descriptor : "") + "\n";
    // The record is advisory (a listing, a restart told apart); the lock is what counts, so a
    // failed write leaves a service that works but whose waiters wake only on its socket.
    if (::ftruncate(claim.fd, 0) == 0) {
        ssize_t written = ::pwrite(claim.fd, record.data(), record.size(), 0);
        (void)written;
    }
}

bool live(const Directory& directory, const std::string& instance, std::string* record) {
    const int fd = openEntry(directory, instance, false);
    if (fd < 0) return false;
    struct flock lock = byteLock(F_RDLCK, 0);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    char buffer[kMaxRecordLength];
    const ssize_t length = held ? ::pread(fd, buffer, sizeof buffer, 0) : -1;
    ::close(fd);
    if (length <= 0) return false;
    // Another name with the same hash, or a service that has not published yet.
    const std::string_view text(buffer, static_cast<size_t>(length));
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos || text.substr(0, newline) != instance) return false;
    if (record != nullptr) record->assign(text.substr(newline + 1));
    return true;
}

std::vector<Entry> entries(const Directory& directory) {
    std::vector<Entry> found;
    // The directory descriptor is O_PATH, which cannot be read: a readable one beside it.
    const int fd = ::openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return found;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return found;
    }
    const std::string suffix = ".entry";
    while (const dirent* file = ::readdir(listing)) {
        const std::string_view name(file->d_name);
        if (!name.starts_with("s-") || !name.ends_with(suffix)) continue;
        const int entryFd = ::openat(directory.fd, file->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (entryFd < 0) continue;
        struct stat info {};
        char buffer[kMaxRecordLength];
        ssize_t length = -1;
        bool held = false;
        if (::fstat(entryFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            struct flock lock = byteLock(F_RDLCK, 0);
            held = ::fcntl(entryFd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
            length = ::pread(entryFd, buffer, sizeof buffer, 0);
        }
        ::close(entryFd);
        if (length <= 0) continue;  // claimed and not yet published, or only a start right
        // "<instance>\n<pid> <serial>\n<descriptor>\n"; entries written before descriptors were
        // recorded end after the serial.
        const std::string_view text(buffer, static_cast<size_t>(length));
        const size_t first = text.find('\n');
        if (first == std::string_view::npos) continue;
        Entry entry;
        entry.instance.assign(text.substr(0, first));
        // Only what this layout would have written: a valid name, filed under its own hash.
        if (!validInstance(entry.instance.c_str()) || entryName(entry.instance) != name) continue;
        const size_t second = text.find('\n', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string numbers(text.substr(first + 1, second - first - 1));
        long long pid = 0;
        if (std::sscanf(numbers.c_str(), "%lld", &pid) != 1 || pid <= 0) continue;
        entry.pid = static_cast<pid_t>(pid);
        const size_t third = text.find('\n', second + 1);
        if (third != std::string_view::npos) {
            entry.descriptor.assign(text.substr(second + 1, third - second - 1));
        }
        entry.alive = held;
        found.push_back(std::move(entry));
    }
    ::closedir(listing);
    std::ranges::sort(found, {}, &Entry::instance);
    return found;
}

int takeStartRight(const Directory& directory, const std::string& instance) {
    const int fd = openEntry(directory, instance, true);
    if (fd < 0) return -1;
    struct flock lock = byteLock(F_WRLCK, 1);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace hostbinder::registry
