// A delivery restored while its archive is being stored: the stage reads the file as it grows,
// writes files that nothing sees before the unpacking step, and ends at once when told to stop.
#include "DeliveryStage.h"

#include "Events.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct Scratch {
    std::string dir = [] {
        std::string t = "/tmp/kvt-stage-XXXXXX";
        return std::string(::mkdtemp(t.data()));
    }();
    ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files a stage holds at any depth (it keeps them in folders of its own).
size_t filesBelow(const std::string &folder)
{
    std::error_code e;
    size_t n = 0;
    for (std::filesystem::recursive_directory_iterator it(folder, e), end; !e && it != end; it.increment(e))
        n += it->is_regular_file(e) ? 1 : 0;
    return n;
}

std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        kalvo::waitNonInput(5);
    }
    return true;
}

// Thirty files of random bytes, too big to be held back with the small ones: an archive of some
// megabytes whose first half holds many whole files.
std::string packThirty(const Scratch &s, std::vector<std::string> &contents)
{
    const std::string src = s.dir + "/src";
    ::mkdir(src.c_str(), 0755);
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) {
        std::string text;
        unsigned x = 2463534242u + unsigned(i);
        for (int k = 0; k < 300000 + i * 100; ++k) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            text += char(x);
        }
        contents.push_back(text);
        files.push_back(src + "/f" + std::to_string(i) + ".txt");
        writeText(files.back(), text);
    }
    TBackupFile packer;
    const std::string archive = s.dir + "/sent.kvt";
    EXPECT_TRUE(packer.Backup(files, archive));
    return readText(archive);
}

// The stored archive, written piece by piece as a delivery writes it.
struct Arrival {
    int fd;
    explicit Arrival(const std::string &path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~Arrival() { ::close(fd); }
    void write(TDeliveryStage &stage, const std::string &bytes, size_t from, size_t to)
    {
        ASSERT_EQ(::pwrite(fd, bytes.data() + from, to - from, off_t(from)), ssize_t(to - from));
        stage.Arrived(std::int64_t(to - from));
    }
};
} // namespace

TEST(DeliveryStage, FilesAreRestoredWhileTheArchiveComesAndLandOnlyWhenPlaced)
{
    Scratch s;
    std::vector<std::string> contents;
    const std::string archive = packThirty(s, contents);
    const std::string dest = s.dir + "/dest/";
    ::mkdir(dest.c_str(), 0755);
    Arrival stored(s.dir + "/Compactado.kvt");
    auto stage = TDeliveryStage::Start(dest, 0, stored.fd, std::int64_t(archive.size()), "Compactado.kvt");
    ASSERT_TRUE(stage);

    // Half the archive in: files are being staged already, and none is in its place.
    stored.write(*stage, archive, 0, archive.size() / 2);
    EXPECT_TRUE(waitUntil([&] { return filesBelow(stage->Folder()) >= 5; }, 20000))
        << "nothing was staged from the first half";
    const std::vector<std::string> early = namesIn(dest);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].rfind(kPartialPrefix, 0), 0u) << early[0];

    for (size_t at = archive.size() / 2; at < archive.size(); at += 777)
        stored.write(*stage, archive, at, std::min(archive.size(), at + 777));
    EXPECT_EQ(stage->Finish(), "");

    TBackupFile restore;
    restore.StagedFolder = stage->Folder();
    ASSERT_TRUE(restore.Restore(s.dir + "/Compactado.kvt", dest)) << restore.LastErrorMessage();
    stage.reset();
    std::vector<std::string> expected;
    for (size_t i = 0; i < contents.size(); ++i)
        expected.push_back("f" + std::to_string(i) + ".txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dest), expected) << "the stage or a temporary file was left";
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(readText(dest + "f" + std::to_string(i) + ".txt"), contents[i]) << i;
}

TEST(DeliveryStage, AStoppedOrCutDeliveryKeepsNothingAndSaysWhy)
{
    Scratch s;
    std::vector<std::string> contents;
    const std::string archive = packThirty(s, contents);
    const std::string dest = s.dir + "/dest/";
    ::mkdir(dest.c_str(), 0755);

    // Dropped midway (the sender went): the stage reading ahead of the bytes ends at once.
    {
        Arrival stored(s.dir + "/a.kvt");
        auto stage = TDeliveryStage::Start(dest, 0, stored.fd, std::int64_t(archive.size()), "a.kvt");
        ASSERT_TRUE(stage);
        stored.write(*stage, archive, 0, archive.size() / 3);
        EXPECT_TRUE(waitUntil([&] { return filesBelow(stage->Folder()) > 0; }, 20000));
    }
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();

    // Every announced byte came, but the archive inside is cut: the stage says so, naming it.
    const std::string cut = archive.substr(0, archive.size() - 100);
    {
        Arrival stored(s.dir + "/b.kvt");
        auto stage = TDeliveryStage::Start(dest, 0, stored.fd, std::int64_t(cut.size()), "b.kvt");
        ASSERT_TRUE(stage);
        stored.write(*stage, cut, 0, cut.size());
        const std::string why = stage->Finish();
        EXPECT_NE(why.find("b.kvt"), std::string::npos) << why;
        EXPECT_NE(why.find("cortado"), std::string::npos) << why;
    }
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();

    // No stage where none can be made: the delivery is restored once whole, as ever.
    Arrival stored(s.dir + "/c.kvt");
    EXPECT_FALSE(TDeliveryStage::Start(s.dir + "/missing/", 0, stored.fd, 10, "c.kvt"));
}
