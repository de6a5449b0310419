#pragma once
// An archive sent while it is packed: the pack writes it on a thread of its own, the sender reads
// what is written so far from the event loop's thread. A file holds it, so memory stays flat
// whatever its size, and the legacy wire can still send it whole once the pack is done.
#include "Streams.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The next share of the pack stored as it is, in percent, from what the link did since the last
// look: how many times it had taken every byte there was (it waits for the compression: more chunks
// go as they are) and how many times it held bytes back (it is the slower: more are compressed).
// A step at a time; none once `written` passes half the most a delivery may be, so that stored
// chunks never push a pack past it. A receiver on this machine (`sameMachine`) shares its
// processors with the pack: compressing there only takes time from both, so everything is stored.
int NextStoreShare(int share, int linkWaited, int linkHeld, std::uint64_t written, bool sameMachine = false);

// The next level the pack's compressed chunks get (0: the pack's own, the fastest; then 3 and 6,
// the most), from the same looks: once nothing is stored and the link still holds bytes back, each
// chunk is worth more work (the link, not the compression, sets the pace); as soon as the link
// waits for the pack, a step back, and only at the pack's own level is anything stored again.
// A receiver on this machine gets the pack's own level.
int NextChunkLevel(int level, int share, int linkWaited, int linkHeld, bool sameMachine = false);

// Whether a peer at `peer`, reached from `local` (IPv4, host order), is this machine: a loopback
// address, or the very address the connection leaves from.
bool SameMachine(std::uint32_t local, std::uint32_t peer);

class TGrowingArchive : public std::enable_shared_from_this<TGrowingArchive> {
public:
    // The most a delivery may be (the archive's own counts are 32 bits).
    static constexpr std::uint64_t kMostBytes = 0x7FFFFFFE;

    // Makes `path` empty, for writing and reading. Throws KalvoError naming it.
    static std::shared_ptr<TGrowingArchive> Create(const std::string &path);
    ~TGrowingArchive();
    TGrowingArchive(const TGrowingArchive &) = delete;
    TGrowingArchive &operator=(const TGrowingArchive &) = delete;

    // The pack's side: appends; going back is refused (a header the pack would patch keeps what it
    // said first, as on a pipe). Past kMostBytes every write fails.
    kalvo::TStream &Writer() { return m_writer; }
    // The pack has ended; `failure` is empty when the archive is whole. Called once, on the pack's thread.
    void Finish(const std::string &failure);

    // The reader's side: the bytes written so far, whether the pack has ended and why not well.
    std::uint64_t Written() const { return m_written.load(); }
    bool Finished() const { return m_finished.load(); }
    std::string Failure() const;
    // Reads up to `length` bytes at `offset` (below Written()): the count, or -1 with errno.
    long Read(char *buffer, size_t length, std::uint64_t offset) const;
    const std::string &Path() const { return m_path; }
    // How much of the pack is stored as it is instead of compressed, in percent: the pack's own
    // setting while it runs (Steer, from the pack's thread; null when it ends), set by the sender
    // (SetStoreShare) as it sees the link outrun the pack or fall behind it.
    void Steer(std::atomic<int> *share, std::atomic<int> *level = nullptr);
    void SetStoreShare(int percent);
    int StoreShare() const { return m_share.load(); }
    // The user's share for the whole pack: SetStoreShare no longer changes it.
    void FixStoreShare(int percent);
    bool StoreShareFixed() const { return m_fixed.load(); }
    // The level of the pack's compressed chunks (TBackupFile::ChunkLevel), set as the share is;
    // the pack's own stays when it was not steered with a level (the user chose another).
    void SetChunkLevel(int level);
    int ChunkLevel() const { return m_level.load(); }
    // Called on the event loop's thread after more is written and once the pack ends (not for
    // every write: one call answers all that came before it).
    void SetWake(std::function<void()> wake) { m_wake = std::move(wake); }

private:
    class TWriter : public kalvo::TStream {
    public:
        explicit TWriter(TGrowingArchive &owner) : m_owner(owner) {}
        std::int64_t Read(void *, std::int64_t) override { return -1; }
        std::int64_t Write(const void *buffer, std::int64_t count) override;
        std::int64_t Seek(std::int64_t offset, kalvo::TSeekOrigin origin) override;
        std::string Label() const override;

    private:
        TGrowingArchive &m_owner;
    };

    TGrowingArchive(std::string path, int fd);
    void wake();
    static void relay(std::atomic<int> &own, std::atomic<int> *pack, int value);

    const std::string m_path;
    int m_fd = -1;
    TWriter m_writer{*this};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_tooBig{false};
    std::atomic<bool> m_wakePending{false};
    mutable std::mutex m_lock;
    std::string m_failure;
    std::atomic<int> *m_steered = nullptr; // under m_lock
    std::atomic<int> *m_steeredLevel = nullptr; // under m_lock
    std::atomic<int> m_level{0};
    std::atomic<int> m_share{0};
    std::atomic<bool> m_fixed{false};
    std::function<void()> m_wake;
};
