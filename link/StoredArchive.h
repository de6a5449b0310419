#pragma once
// The archive a delivery is stored in while it comes in, and the room it may take on its file system:
// a delivery never drives free space below the reserve, and what is said of it names the file by its
// own name only (the text also goes to the peer).
#include <cstdint>
#include <string>

// Throws the failure text when `bytes` more would leave less than the reserve free where `path`
// would be stored. `reserve`: bytes, or -1 for the larger of 64 MiB and 1 % of that file system.
void CheckRoomFor(const std::string &path, std::int64_t bytes, long long reserve);

// Why nothing can be written into `folder` (the text names it), empty when something can.
std::string UnwritableFolder(const std::string &folder);

// The stored archive, written as it comes in; removed unless it was completed and handed on.
class TStoredArchive {
public:
    // Whatever has this name is the station's own leftover: it is replaced, never written through.
    TStoredArchive(const std::string &path, long long reserve);
    ~TStoredArchive();
    TStoredArchive(const TStoredArchive &) = delete;
    TStoredArchive &operator=(const TStoredArchive &) = delete;
    // Free space is looked at again every so often while writing.
    void write(const char *data, size_t length);
    void close();
    // Reads the file as it is written, until close().
    int handle() const { return m_fd; }
    // The file's own name, as messages say it.
    const std::string &name() const { return m_name; }
    // The unpacking step removes it from here on.
    void handOver() { m_kept = true; }
private:
    [[noreturn]] void fail(int code);
    static constexpr size_t kCheckEvery = 1 << 20;
    std::string m_path;
    std::string m_name;
    long long m_reserve;
    int m_fd = -1;
    bool m_kept = false;
    size_t m_sinceCheck = kCheckEvery;
};
