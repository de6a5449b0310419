// Restores arbitrary bytes (stream mode) into a fresh folder and aborts when anything is created,
// truncated or removed outside that folder. Exceptions with the component's messages are the
// normal answer to a broken archive.
#include "Backup.h"
#include "Errors.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// These pairs follow the linker's --wrap convention: a call to open elsewhere in the program lands
// in __wrap_open below, while __real_open reaches the C library's own function.
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);
int __real_openat64(int dirfd, const char *path, int flags, ...);
int __real_mkdir(const char *path, mode_t mode);
int __real_mkdirat(int dirfd, const char *path, mode_t mode);
int __real_unlinkat(int dirfd, const char *path, int flags);
int __real_unlink(const char *path);
int __real_rename(const char *from, const char *to);
int __real_renameat(int fromfd, const char *from, int tofd, const char *to);
int __real_creat(const char *path, mode_t mode);
int __real_linkat(int fromfd, const char *from, int tofd, const char *to, int flags);
}

namespace {
std::string g_root;   // the fuzzer's own folder
std::string g_dest;   // where a restore may write
// On only around Restore and in the mustDie children, so the harness can make and clear its own
// folders beside g_dest without stopping itself.
bool g_checking = false;

// Works on the text alone, so the name need not exist yet. "/tmp/d/../x//./y" becomes "/tmp/x/y",
// and a ".." at the root stays at the root, as it does for the kernel.
std::string normalize(const std::string &path)
{
    std::string out;
    size_t i = 0;
    std::string parts[512];
    int n = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        // The last part has no slash after it: j then is the end of the path and i becomes size +
        // 1, which ends the loop.
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (n > 0)
                --n;
        } else if (!part.empty() && part != "." && n < 512) {
            parts[n++] = part;
        }
        i = j + 1;
    }
    for (int k = 0; k < n; ++k)
        out += "/" + parts[k];
    return out.empty() ? "/" : out;
}

// An absolute path ignores dirfd, as the *at calls do. When the base folder cannot be found out,
// "?" stands in for it: a plain name x becomes "/?/x", which is outside g_dest, so check aborts
// instead of letting it pass.
std::string resolve(int dirfd, const char *path)
{
    std::string base;
    if (path[0] == '/') {
        base = "";
    } else if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        base = getcwd(cwd, sizeof cwd) ? cwd : "?";
    } else {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        // readlink writes no terminating zero, so the target is built from the returned length.
        const ssize_t k = readlink(link, target, sizeof target - 1);
        base = k > 0 ? std::string(target, size_t(k)) : "?";
    }
    return normalize(base + "/" + path);
}

void check(int dirfd, const char *path, const char *what)
{
    if (!g_checking || !path)
        return;
    const std::string full = resolve(dirfd, path);
    // The slash belongs to the compared prefix: without it a sibling such as "/tmp/r/dest2" would
    // pass for something inside "/tmp/r/dest". The destination itself is allowed, since a restore
    // may make it.
    if (full != g_dest && full.compare(0, g_dest.size() + 1, g_dest + "/") != 0) {
        std::fprintf(stderr, "restore touched %s outside %s: %s\n", what, g_dest.c_str(), full.c_str());
        std::abort();
    }
}

// O_RDONLY is 0 and cannot be tested as a bit. O_CREAT and O_TRUNC count by themselves because
// they change the disk even when the file is opened for reading.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// nftw stops at the first result that is not zero, so one failed removal ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }
} // namespace

extern "C" {
// The check runs before the real call, so an escaping name aborts with nothing created yet.
// Opening for reading passes unchecked, wherever the file is. The other wrappers keep the same
// order.
int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    if (writes(flags))
        check(AT_FDCWD, path, "open");
    return __real_open(path, flags, mode);
}
int __wrap_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    if (writes(flags))
        check(AT_FDCWD, path, "open");
    return __real_open64(path, flags, mode);
}
int __wrap_openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    if (writes(flags))
        check(dirfd, path, "openat");
    return __real_openat(dirfd, path, flags, mode);
}
int __wrap_openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    if (writes(flags))
        check(dirfd, path, "openat");
    return __real_openat64(dirfd, path, flags, mode);
}
int __wrap_mkdir(const char *path, mode_t mode)
{
    check(AT_FDCWD, path, "mkdir");
    return __real_mkdir(path, mode);
}
int __wrap_mkdirat(int dirfd, const char *path, mode_t mode)
{
    check(dirfd, path, "mkdirat");
    return __real_mkdirat(dirfd, path, mode);
}
int __wrap_unlinkat(int dirfd, const char *path, int flags)
{
    check(dirfd, path, "unlinkat");
    return __real_unlinkat(dirfd, path, flags);
}
int __wrap_unlink(const char *path)
{
    check(AT_FDCWD, path, "unlink");
    return __real_unlink(path);
}
int __wrap_rename(const char *from, const char *to)
{
    // Both ends are writes: the old name disappears from its folder and the new one may replace a
    // file.
    check(AT_FDCWD, from, "rename");
    check(AT_FDCWD, to, "rename");
    return __real_rename(from, to);
}
int __wrap_renameat(int fromfd, const char *from, int tofd, const char *to)
{
    check(fromfd, from, "renameat");
    check(tofd, to, "renameat");
    return __real_renameat(fromfd, from, tofd, to);
}
// Naming an unnamed file: only the new name is a write.
int __wrap_linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
    check(tofd, to, "linkat");
    return __real_linkat(fromfd, from, tofd, to, flags);
}
int __wrap_creat(const char *path, mode_t mode)
{
    check(AT_FDCWD, path, "creat");
    return __real_creat(path, mode);
}

// Called once, before any input. It only names the destination; each input makes its own.
int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kvt-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_root = tmpl;
    g_dest = g_root + "/dest";
    // Relative names would land in the current folder: make that an empty one of our own.
    __real_mkdir((g_root + "/cwd").c_str(), 0700);
    if (chdir((g_root + "/cwd").c_str()) != 0)
        std::abort();
    // FTW_DEPTH empties a folder before removing it, and FTW_PHYS keeps the walk from following a
    // link out of the root.
    std::atexit([] { nftw(g_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); });

    // The guard itself must bite: a child that creates or names a file beside the destination dies.
    auto mustDie = [](void (*write)()) {
        const pid_t child = fork();
        if (child == 0) {
            g_checking = true;
            write();
            // _exit skips the atexit handler, which would remove the root folder the parent still
            // uses.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // abort ends the child by a signal; a child whose write went through leaves with status 0
        // and is caught here.
        if (!WIFSIGNALED(status)) {
            std::fprintf(stderr, "the write guard did not stop a write outside the destination\n");
            std::abort();
        }
    };
    mustDie([] { ::open((g_root + "/outside").c_str(), O_WRONLY | O_CREAT, 0600); });
    mustDie([] {
        // Opened past the wrapper on purpose: O_WRONLY would already stop the child in
        // __wrap_open, and the linkat check would go untested.
        const int fd = __real_open(g_root.c_str(), O_TMPFILE | O_WRONLY, 0600);
        ::linkat(fd, "", AT_FDCWD, (g_root + "/outside").c_str(), AT_EMPTY_PATH);
    });
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A fresh destination for every input.
    nftw(g_dest.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    __real_mkdir(g_dest.c_str(), 0700);

    kalvo::TMemoryStream stream;
    stream.Write(data, int64_t(size));
    // Back to the first byte, since the restore reads from the current position.
    stream.Seek(0, kalvo::TSeekOrigin::soBeginning);

    TBackupFile c;
    c.RestoreStream = &stream;
    // The input's own size picks the settings, so every input keeps one meaning.
    c.RestoreFullPath = size & 1;
    c.Threads = size & 2 ? 2 : 1;
    // An input of 47 bytes gives full paths (47 & 1), two threads (47 & 2), mode 1 (11 % 5) and no
    // relative restore (2 % 2). Any 40 sizes in a row go through each combination once.
    c.RestoreMode = TRestoreMode(size / 4 % 5);
    c.RestoreRelative = size / 20 % 2;
    c.OnFileSkipped = [](TBackupFile *, const std::string &, const std::string &) {};
    c.OnWarning = [](TBackupFile *, const std::string &, const std::string &) {};
    c.OnError = [](TBackupFile *, int32_t code, const std::string &) {
        if (code != 1 && code != 6)
            std::abort(); // a restore only ever records these two
    };
    g_checking = true;
    try {
        // Only KalvoError counts as a normal refusal; another exception type leaves this function
        // and ends the run.
        c.Restore(":STREAM", g_dest);
    } catch (const KalvoError &) {
    }
    g_checking = false;
    // A position past the end would mean the reader counted bytes the input never had.
    if (stream.Position() > int64_t(size))
        std::abort();
    // Whatever the input did, no file is left half-written under its temporary name.
    if (nftw(g_dest.c_str(), [](const char *path, const struct stat *, int, struct FTW *f) {
            // f->base is where the last name starts in the path, so the folders above it do not
            // matter. Returning 1 stops the walk and becomes nftw's own result, which tells a find
            // from 0 (none) and -1 (the walk failed).
            return std::strncmp(path + f->base, kPartialPrefix, std::strlen(kPartialPrefix)) == 0 ? 1 : 0;
        }, 16, FTW_PHYS) == 1) {
        std::fprintf(stderr, "a temporary restore file was left behind\n");
        std::abort();
    }
    return 0;
}
}
