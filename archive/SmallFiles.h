#pragma once
// Internal to the disk writer: small files written off the caller's thread and named by it in
// archive order.
#include "Backup.h"
#include "DiskTargets.h"
#include "Engine.h"
#include "EntryWriter.h"
#include "RunPartials.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvo::archive {

// A small file restored off the caller's thread. Its whole block list was read in one go; a
// worker inflates it, writes it into a new file that has no name yet (O_TMPFILE, or a temporary
// name where the file system cannot make such files) and sets its time; the caller then gives it
// its name, in archive order, so that files land, fail and are reported as one after another.
// A file that never gets its name leaves nothing behind, not even after a kill.
struct SmallFile {
    using Block = ListPiece;
    std::shared_ptr<Fd> folder;
    std::string leaf, path;
    int64_t start = 0; // where its block list begins in the volume
    int64_t number = -1; // its entry's number in the archive
    int32_t storedTime = -1;
    bool setTime = false;
    // Made under its own name at once: a stage's file, in a folder of the restore's own that goes
    // whole when the stage does not end well (a failed file is removed all the same).
    bool named = false;
    std::vector<Block> blocks;
    std::vector<unsigned char> data;
    // The worker's part.
    Fd file;
    std::string temp; // the temporary name, when the file has one
    RunPartial run;
    Fd lock;
    int err = 0;           // why the file could not be made or written
    int brokenBlock = -1;  // the block that did not inflate
    bool done = false;
    static constexpr size_t KeptRoom = 16 * 1024;
    ~SmallFile() { reset(); }
    // Ready for another file; its buffers keep their room, so that a run of small files does not
    // allocate and free them for each one.
    void reset()
    {
        if (!temp.empty() && folder)
            ::unlinkat(folder->get(), temp.c_str(), 0);
        temp.clear();
        run.clear();
        lock.reset();
        file.reset();
        folder.reset();
        blocks.clear();
        data.clear();
        if (data.capacity() > KeptRoom)
            std::vector<unsigned char>().swap(data); // a rare long list is not held on to
        err = 0;
        brokenBlock = -1;
        done = false;
        named = false;
    }
};

// The worker's part: decode every block (a broken one leaves no file), then create, write and
// date the file.
void writeSmallFile(SmallFile &f, Codec &codec, std::vector<unsigned char> &out, bool unnamed);
// Closes a small file that has its name; 0 or the system's reason.
int closeSmallFile(SmallFile &f);
// Puts a written small file in its target's place, replacing what is there as a finished
// restore does (a folder is refused, a file's permissions are kept); 0 or the system's reason.
// Whatever happens, the file is closed and no temporary name is left.
int commitSmallFile(SmallFile &f);
// Drops a small file that is not to land: it goes with its descriptor, or by its name.
void discardSmallFile(SmallFile &f);


// Workers for the small files, started once a few wait, taking them one at a time in order.
// The caller waits for them in order too; while the file it waits for is still being written it
// writes the next ones no worker has taken yet instead of sleeping, so every core stays busy
// whichever side is slower. The caller has work of its own (reading, naming), so it keeps one
// core: one worker fewer than the threads asked for. A worker with nothing to do is woken only
// once a few files wait: waking one for each file costs about as much as writing it.
class SmallFilePool {
public:
    explicit SmallFilePool(int threads)
        : workers_(std::max(0, (threads > 0 ? threads : int(std::thread::hardware_concurrency())) - 1)),
          unnamed_(::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0)
    {
    }
    ~SmallFilePool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear(); // not taken: nobody waits for them any more
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    SmallFilePool(const SmallFilePool &) = delete;
    SmallFilePool &operator=(const SmallFilePool &) = delete;

    void submit(SmallFile *f)
    {
        if (workers_ == 0) {
            writeSmallFile(*f, codec_, out_, unnamed_);
            f->done = true;
            return;
        }
        bool wake = false, start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(f);
            wake = idle_ > 0 && queue_.size() >= WakeAt;
            // Started once a few files wait: a handful of files is written here, threads and all.
            start = threads_.empty() && queue_.size() >= WakeAt;
        }
        if (start)
            for (int i = 0; i < workers_; ++i)
                threads_.emplace_back([this] { loop(); });
        if (wake)
            wake_.notify_one();
    }
    // Until `f` is written; meanwhile files no worker has taken are written here.
    void wait(SmallFile *f)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!f->done) {
            if (!queue_.empty()) {
                SmallFile *next = queue_.front();
                queue_.pop_front();
                lock.unlock();
                writeSmallFile(*next, codec_, out_, unnamed_);
                lock.lock();
                next->done = true;
                continue;
            }
            waitingFor_ = f;
            finished_.wait(lock);
        }
        waitingFor_ = nullptr;
    }
    // A file that will not land: taken back when no worker has it yet, else waited for.
    void withdraw(SmallFile *f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (const auto it = std::find(queue_.begin(), queue_.end(), f); it != queue_.end()) {
                queue_.erase(it);
                return;
            }
        }
        wait(f);
    }

private:
    static constexpr size_t WakeAt = 4;
    void loop()
    {
        Codec codec(ZlibLevels[clFastest]);
        std::vector<unsigned char> out;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                ++idle_;
                wake_.wait(lock);
                --idle_;
            }
            if (queue_.empty())
                return;
            SmallFile *f = queue_.front();
            queue_.pop_front();
            lock.unlock();
            writeSmallFile(*f, codec, out, unnamed_);
            lock.lock();
            f->done = true;
            if (f == waitingFor_)
                finished_.notify_one();
        }
    }

    const int workers_;
    const bool unnamed_;
    Codec codec_{ZlibLevels[clFastest]};
    std::vector<unsigned char> out_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<SmallFile *> queue_; // submitted, not taken yet, in order
    SmallFile *waitingFor_ = nullptr;
    int idle_ = 0;
    bool stopping_ = false;
};
} // namespace kalvo::archive
