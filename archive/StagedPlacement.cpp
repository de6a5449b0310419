// The disk writer's placement of an earlier stage's files: each file moved into its place, a
// new folder taken whole, and the journal that puts everything back when the placement fails.
#include "DiskWriter.h"

#include "FileSystem.h"
#include "FileTime.h"
#include "PartialFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo::archive {

// What the name holds (a file or a link) goes aside under a held temporary name before a file
// lands there; 0 or the system's reason. A folder in the way is left for the landing to refuse.
int DiskWriter::setAside(int folder, const std::string &leaf)
{
    aside_.clear();
    asideLock_.reset();
    if (!journaling_)
        return 0;
    struct stat st {};
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode))
        return 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        if (::renameat2(folder, leaf.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
            aside_ = name;
            break;
        }
        if (errno != EEXIST)
            return errno;
    }
    if (aside_.empty())
        return EEXIST;
    // Held, so that no cleaner of leftovers takes it while it waits.
    if (S_ISREG(st.st_mode)) {
        asideLock_.reset(::openat(folder, aside_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (asideLock_.get() >= 0)
            holdPartial(asideLock_.get());
    }
    // Known before the landing is tried: a landing that fails still puts it back.
    journal_.push_back(journalEntry(folder, leaf));
    journal_.back().aside = aside_;
    journal_.back().lock = asideLock_.release();
    return 0;
}

// After a file landed on `leaf` with nothing set aside: removed again if the placement fails.
void DiskWriter::landed(int folder, const std::string &leaf)
{
    if (journaling_ && aside_.empty())
        journal_.push_back(journalEntry(folder, leaf));
    aside_.clear();
}

// A target below the destination is found again by its folders, walked from the destination
// without following links as when it landed, and only if the placement has to be undone: a
// delivery of many files keeps no descriptor and makes no call per file for it. Names of one
// folder share its text. A target elsewhere keeps a descriptor of its folder.
DiskWriter::Replaced DiskWriter::journalEntry(int folder, const std::string &leaf)
{
    Replaced r;
    r.leaf = leaf;
    if (!target_.confined) {
        r.folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        return r;
    }
    std::string below;
    for (size_t i = 0; i + 1 < target_.parts.size(); ++i)
        below += (i ? "/" : "") + target_.parts[i];
    if (!journalFolder_ || *journalFolder_ != below)
        journalFolder_ = std::make_shared<const std::string>(below);
    r.below = journalFolder_;
    return r;
}

void DiskWriter::closeJournal(bool keep)
{
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
        if (it->lock >= 0)
            ::close(it->lock);
        const bool work = !keep || !it->aside.empty();
        int folder = it->folder;
        if (work && it->below) {
            std::vector<std::string> parts;
            for (size_t at = 0; !it->below->empty() && at <= it->below->size();) {
                const size_t slash = std::min(it->below->find('/', at), it->below->size());
                parts.push_back(it->below->substr(at, slash - at));
                at = slash + 1;
            }
            parts.push_back(it->leaf);
            folder = folders_.open(dest_, parts, false);
        }
        if (work && folder >= 0 && it->wholeFolder) {
            // Back into the stage, which goes with everything in it.
            const std::string back = "u" + std::to_string(journal_.rend() - it);
            ::renameat(folder, it->leaf.c_str(), staged_.get(), back.c_str());
        } else if (work && folder >= 0) {
            if (keep)
                ::unlinkat(folder, it->aside.c_str(), 0);
            else if (!it->aside.empty())
                ::renameat(folder, it->aside.c_str(), folder, it->leaf.c_str());
            else
                ::unlinkat(folder, it->leaf.c_str(), 0);
        }
        if (it->folder >= 0)
            ::close(it->folder);
    }
    journal_.clear();
    journalFolder_.reset();
}

std::string DiskWriter::stagedPath(int64_t number) const
{
    return stagedParts_.empty() ? std::to_string(number) : joinParts(stagedParts_, stagedParts_.size());
}

// A file bound below a folder that is missing here lands with that folder, taken whole from the
// stage when the placement ends: no folder is made and no file is moved for it now. Its staged
// file must be where the folder's twin holds it, or is moved there first.
std::vector<std::string> DiskWriter::adopt(int64_t number, bool &failed)
{
    const std::vector<std::string> &parts = target_.parts; // the target's folders, then its name
    const size_t depth = parts.size() - 1;
    const std::string staged = stagedPath(number);
    if (const Adoption *a = adoptions_.holding(parts, depth)) {
        std::vector<std::string> want = a->source;
        want.insert(want.end(), parts.begin() + ptrdiff_t(a->target.size()), parts.end());
        if (want != stagedParts_) {
            const int into = stageFolders_.open(stageDest_, want, true);
            if (into < 0 || ::renameat2(staged_.get(), staged.c_str(), into, want.back().c_str(), RENAME_NOREPLACE) != 0) {
                const int err = errno ? errno : ENOENT;
                settle();
                failWrite({err});
                failed = true;
                return {};
            }
        }
        return want;
    }
    if (stagedParts_.empty() || stagedParts_.back() != parts.back())
        return {};
    const std::vector<std::string> stagedFolder(stagedParts_.begin(), stagedParts_.end() - 1);
    if (adoptions_.touchesSource(stagedFolder))
        return {};
    if (folders_.open(dest_, parts, false) >= 0 || errno != ENOENT || folders_.failedAt() == 0)
        return {};
    // The first missing folder and those below it must be the twin's own, below its root token.
    const size_t first = folders_.failedAt() - 1;
    const size_t missing = depth - first;
    const auto missingFrom = parts.begin() + ptrdiff_t(first);
    if (stagedFolder.size() < missing + 2 || folders_.device() != stageDevice_ ||
        !std::equal(missingFrom, parts.end() - 1, stagedFolder.end() - ptrdiff_t(missing)))
        return {};
    Adoption a;
    a.source.assign(stagedFolder.begin(), stagedFolder.end() - ptrdiff_t(missing) + 1);
    a.target.assign(parts.begin(), missingFrom + 1);
    adoptions_.plan(std::move(a));
    return stagedParts_;
}

// The staged file of an entry that lands with its folder: counted and announced now. Its size is
// the one the stage wrote, when this process staged it; else it is looked at.
bool DiskWriter::placeAdopted(const std::vector<std::string> &staged, int64_t number)
{
    struct stat st {};
    if (number >= 0 && size_t(number) < stagedSizes_.size() && stagedSizes_[size_t(number)] >= 0) {
        st.st_mode = S_IFREG;
        st.st_size = stagedSizes_[size_t(number)];
    } else if (::fstatat(staged_.get(), joinParts(staged, staged.size()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !S_ISREG(st.st_mode)) {
        const int err = errno ? errno : ENOENT;
        settle();
        failWrite({err});
        return false;
    }
    settle();
    if (!c_.continue_)
        return false;
    Fd none;
    restored(st, none);
    return true;
}

// The new folders, each with one rename from the stage; a folder that appeared meanwhile fails
// the placement, and every folder taken goes back.
void DiskWriter::adoptPlanned()
{
    for (const Adoption &a : adoptions_.planned()) {
        const int parent = folders_.open(dest_, a.target, false);
        const std::string source = joinParts(a.source, a.source.size());
        if (parent < 0 || ::renameat2(staged_.get(), source.c_str(), parent, a.target.back().c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno ? errno : ENOENT;
            c_.currentFile_ = dest_ + joinParts(a.target, a.target.size());
            failWrite({err});
            return;
        }
        Replaced r;
        r.below = std::make_shared<const std::string>(joinParts(a.target, a.target.size() - 1));
        r.leaf = a.target.back();
        r.wholeFolder = true;
        journal_.push_back(std::move(r));
    }
}

// The entry's staged file moved into the place the ordinary way would write: a folder there is
// refused, a file's permissions are kept, anything else is replaced. False, with nothing read,
// when there is no staged file or the place is on another file system: then it is written.
bool DiskWriter::placeStaged(const std::string &staged)
{
    // The staged file is opened only when the application wants it as a stream once in place:
    // the descriptor then follows it there, and nothing is opened again.
    Fd file;
    struct stat st {};
    if (c_.OnFileRestored && c_.RestoredFileStream) {
        file.reset(::openat(staged_.get(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
    } else if (::fstatat(staged_.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    settle();
    if (!c_.continue_)
        return false;
    Fd own;
    int folder = -1;
    std::string leaf;
    int err = 0;
    if (target_.confined) {
        folder = folders_.open(dest_, target_.parts, false);
        leaf = target_.parts.back();
    } else {
        const std::string dir = folderOf(target_.path);
        leaf = target_.path.substr(dir.size());
        own.reset(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder = own.get();
    }
    if (folder < 0) {
        err = errno ? errno : ENOENT;
    } else {
        // Each folder is rid of a killed run's leftovers once: a folder this run made has none.
        if (!target_.confined) {
            cleanLeftovers(folder);
        } else if (folders_.current() != lastCleaned_) {
            if (!folders_.madeHere())
                cleanLeftovers(folder);
            lastCleaned_ = folders_.current();
        }
        aside_.clear();
        if (leaf.empty() || leaf == "." || leaf == "..") {
            err = EISDIR;
        } else if (::renameat2(staged_.get(), staged.c_str(), folder, leaf.c_str(), RENAME_NOREPLACE) == 0) {
            landed(folder, leaf); // the name was free: one rename, nothing to set aside
        } else if (errno != EEXIST && errno != EINVAL) {
            err = errno;
        } else {
            // Something has the name (or the file system cannot tell): a folder is refused, a
            // file's permissions are kept, and what is there waits aside until the end.
            struct stat found {};
            if (::fstatat(folder, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(found.st_mode))
                    err = EISDIR;
                else if (S_ISREG(found.st_mode))
                    ::fchmodat(staged_.get(), staged.c_str(), found.st_mode & 0777, 0); // the new keeps the old's
            } else if (errno != ENOENT) {
                err = errno;
            }
            if (!err)
                err = setAside(folder, leaf);
            if (!err && ::renameat(staged_.get(), staged.c_str(), folder, leaf.c_str()) != 0)
                err = errno;
            if (!err)
                landed(folder, leaf);
        }
    }
    if (err == EXDEV)
        return false;
    if (err) {
        failWrite({err});
        return true;
    }
    restored(st, file);
    return true;
}

void DiskWriter::restored(const struct stat &st, Fd &file)
{
    c_.processedSize_ += st.st_size;
    c_.progress(c_.currentFile_);
    if (c_.OnFileRestored) {
        std::optional<TFileStream> placed;
        if (file.get() >= 0)
            placed.emplace(file.release(), c_.currentFile_);
        TFileStream *stream = placed ? &*placed : nullptr;
        c_.restoredSize_ = st.st_size;
        c_.OnFileRestored(&c_, c_.currentFile_, stream);
        if (stream && stream != (placed ? &*placed : nullptr)) {
            setFileDosDateTime(stream->Handle(), storedTime_);
            delete stream; // the handler handed us its own stream: it is closed like ours
        }
    }
}

} // namespace kalvo::archive
