#pragma once
// A delivery restored while it arrives: the stored archive is read on a thread of its own as it
// grows, every file written into a stage folder beside the files' places; nothing lands until the
// unpacking step moves them, and a delivery that fails keeps nothing of the stage.
#include "Backup.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The stored archive as it is being written: reads wait for bytes not in yet, up to the size the
// offer announced; once stopped, what has not come is the archive's end.
class TArrivingStream : public kalvo::TStream {
public:
    // Takes over `fd`, a descriptor that reads the stored archive.
    TArrivingStream(int fd, std::int64_t total, std::string label);
    ~TArrivingStream() override;
    // This many more bytes are in the file.
    void Arrived(std::int64_t bytes);
    // The archive is `total` bytes after all (no more than announced, and all of them in).
    void Ends(std::int64_t total);
    // Nothing more is read: what follows is the archive's end.
    void Stop();

    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, kalvo::TSeekOrigin origin) override;
    std::string Label() const override { return m_label; }

private:
    // Waits until `end` bytes are in or nothing more will come; how many are in.
    std::int64_t waitFor(std::int64_t end);
    bool stopped();
    int m_fd;
    std::atomic<std::int64_t> m_total;
    const std::string m_label;
    std::int64_t m_position = 0;
    std::mutex m_lock;
    std::condition_variable m_more;
    std::int64_t m_arrived = 0;
    bool m_stopped = false;
};

class TDeliveryStage {
public:
    // Starts staging the archive that `archiveFd` (duplicated here) reads as it grows to `total`
    // bytes, into a stage made in `folder`; `label` names the archive in messages. Null when no
    // stage can be made there: the delivery is then restored once whole, as ever.
    static std::unique_ptr<TDeliveryStage> Start(const std::string &folder, long long reserve, int archiveFd,
                                                 std::int64_t total, const std::string &label);
    // Stops reading, waits for the thread and removes the stage with what is in it.
    ~TDeliveryStage();
    TDeliveryStage(const TDeliveryStage &) = delete;
    TDeliveryStage &operator=(const TDeliveryStage &) = delete;

    void Arrived(std::int64_t bytes) { m_stream->Arrived(bytes); }
    void Ends(std::int64_t total) { m_stream->Ends(total); }
    // Once the whole archive is in: waits for the stage to end, dispatching no input and no
    // socket. Empty when every file is staged, else why not (the archive is broken, a file could
    // not be written, the station was told to stop).
    std::string Finish();
    // The stage folder, for the restore's StagedFolder.
    const std::string &Folder() const { return m_stage->Path(); }

private:
    TDeliveryStage() = default;
    std::unique_ptr<TRestoreStage> m_stage;
    std::unique_ptr<TArrivingStream> m_stream;
    TBackupFile m_restore;
    std::string m_failure;
    bool m_ok = false;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
