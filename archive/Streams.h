#pragma once
// Byte streams as the archive component sees them: the archive's volumes, the files it reads and
// writes, and the caller's own streams for the stream mode (BackupStream / RestoreStream).
#include <cstdint>
#include <string>
#include <vector>

namespace kalvo {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    // Both return the number of bytes moved (0 at the end, -1 on a failure before any byte),
    // never throw.
    virtual int64_t Read(void *buffer, int64_t count) = 0;
    virtual int64_t Write(const void *buffer, int64_t count) = 0;
    // New position, or -1 when the stream refuses.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    // What messages call this stream: a file's name, or "fluxo".
    virtual std::string Label() const { return "fluxo"; }
    int64_t Size();
    // All or nothing: throw KalvoError "Não é possível ler arquivo: NAME (motivo)" / "... gravar ...".
    void ReadBuffer(void *buffer, int64_t count);
    void WriteBuffer(const void *buffer, int64_t count);
};

enum class TFileMode { fmCreate, fmOpenRead, fmOpenWrite, fmOpenReadWrite };

class TFileStream : public TStream {
public:
    // Throws KalvoError with cannotCreateFileText (fmCreate) or cannotOpenFileText.
    TFileStream(const std::string &fileName, TFileMode mode);
    // Takes over a descriptor the caller opened.
    TFileStream(int fd, const std::string &fileName);
    ~TFileStream() override;
    TFileStream(const TFileStream &) = delete;
    TFileStream &operator=(const TFileStream &) = delete;

    int64_t Read(void *buffer, int64_t count) override;
    int64_t Write(const void *buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    int Handle() const { return fd_; }
    // Closes the file now: 0, or the system's reason when the close failed (data may be lost).
    int Close();
    const std::string &FileName() const { return name_; }
    std::string Label() const override { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

class TMemoryStream : public TStream {
public:
    int64_t Read(void *buffer, int64_t count) override;
    int64_t Write(const void *buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    std::vector<unsigned char> &Bytes() { return data_; }
    const std::vector<unsigned char> &Bytes() const { return data_; }

private:
    std::vector<unsigned char> data_;
    int64_t position_ = 0;
};
} // namespace kalvo
