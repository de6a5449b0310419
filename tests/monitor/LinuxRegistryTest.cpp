// The Linux provider over a made-up /proc/net/dev and /sys/class/net, and once over the real ones.
#include "DialUpStatistics.h"
#include "FakeRegistry.h"
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace reg = kalvo::reg;

namespace {
struct Row {
    std::string name;
    std::uint64_t received, sent;
};

class MadeUpNetDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        TDialUpStatistics::PerfBufferSize = 0;
        netDev = dir.filePath("dev").toStdString();
        sysNet = dir.filePath("class").toStdString();
        QDir(dir.path()).mkdir("class");
    }
    void write(const std::vector<Row> &rows)
    {
        std::ofstream out(netDev, std::ios::trunc);
        out << "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
        for (const Row &r : rows)
            out << "  " << r.name << ": " << r.received << " 10 0 0 0 0 0 0 " << r.sent << " 12 0 0 0 0 0 0\n";
    }
    void flags(const std::string &name, const std::string &text)
    {
        QDir(QString::fromStdString(sysNet)).mkdir(QString::fromStdString(name));
        std::ofstream(sysNet + "/" + name + "/flags") << text << "\n";
    }
    static std::vector<std::string> names(const std::vector<reg::LinuxRegistry::Interface> &list)
    {
        std::vector<std::string> out;
        for (const auto &i : list)
            out.push_back(i.name);
        return out;
    }

    QTemporaryDir dir;
    std::string netDev, sysNet;
};
} // namespace

TEST_F(MadeUpNetDev, ListsNonLoopbackPointToPointFirstCountedFromFirstReading)
{
    flags("lo", "0x9");
    flags("eth0", "0x1003");
    flags("ppp0", "0x10d1");
    write({{"lo", 5000, 5000}, {"eth0", 1000, 2000}, {"ppp0", 300, 400}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    EXPECT_EQ(names(list), (std::vector<std::string>{"ppp0", "eth0"}));
    EXPECT_TRUE(list[0].pointToPoint);
    EXPECT_FALSE(list[1].pointToPoint);
    for (const auto &i : list) {
        EXPECT_EQ(i.sent, 0u) << i.name;
        EXPECT_EQ(i.received, 0u) << i.name;
    }

    // Later: counts grow; a new interface counts all it has; one made again counts from zero.
    write({{"lo", 9000, 9000}, {"eth0", 1500, 2100}, {"ppp0", 50, 60}, {"wlan0", 70, 80}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    ASSERT_EQ(names(list), (std::vector<std::string>{"ppp0", "eth0", "wlan0"}));
    EXPECT_EQ(list[0].received, 50u);
    EXPECT_EQ(list[0].sent, 60u);
    EXPECT_EQ(list[1].received, 500u);
    EXPECT_EQ(list[1].sent, 100u);
    EXPECT_EQ(list[2].received, 70u);
    EXPECT_EQ(list[2].sent, 80u);

    write({{"ppp0", 150, 260}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    ASSERT_EQ(names(list), (std::vector<std::string>{"ppp0"}));
    EXPECT_EQ(list[0].received, 150u);
    EXPECT_EQ(list[0].sent, 260u);
}

TEST_F(MadeUpNetDev, WithoutFlagsLoopbackIsKnownByName)
{
    write({{"lo", 1, 1}, {"enp3s0", 2, 2}, {"tun0", 3, 3}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    EXPECT_EQ(names(list), (std::vector<std::string>{"enp3s0", "tun0"}));
}

TEST_F(MadeUpNetDev, MalformedLinesAreSkipped)
{
    {
        std::ofstream out(netDev);
        out << "heading\nheading\n  eth0: 1 2 3\n  : 1 2 3 4 5 6 7 8 9\n  eth1: 10 0 0 0 0 0 0 0 20 0 0 0 0 0 0 0\n"
               "  eth2: x y z\n";
    }
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    EXPECT_EQ(names(list), (std::vector<std::string>{"eth1"}));
}

TEST_F(MadeUpNetDev, StatisticsReadThroughTheProvider)
{
    flags("lo", "0x9");
    flags("eth0", "0x1003");
    flags("ppp0", "0x10d1");
    write({{"lo", 5000, 5000}, {"eth0", 1000, 2000}, {"ppp0", 300, 400}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    ProviderScope scope(&linuxReg);

    TDialUpStatistics s;
    s.EnumDUNA();
    EXPECT_TRUE(s.DUNA().isEmpty());
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);

    write({{"lo", 9000, 9000}, {"eth0", 1100, 2700}, {"ppp0", 1300, 450}});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 700u);  // eth0 sent the most
    EXPECT_EQ(s.BytesRecv(), 1000u); // ppp0 received the most

    write({{"eth0", 1100, 2700}, {"ppp0", 1400, 470}});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 700u);
    EXPECT_EQ(s.BytesRecv(), 1100u);
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 8192);
}

TEST_F(MadeUpNetDev, NoInterfaceButLoopbackReadsZero)
{
    flags("lo", "0x9");
    write({{"lo", 5000, 5000}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    write({{"lo", 6000, 7000}});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
}

TEST_F(MadeUpNetDev, UnreadableCountersFailTheRead)
{
    reg::LinuxRegistry linuxReg(netDev + ".missing", sysNet);
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    EXPECT_FALSE(s.SetStatistics(true, true));
    EXPECT_FALSE(s.ReadStatistics());
}

TEST_F(MadeUpNetDev, CountsBeyond31BitsStayAtTheHighest)
{
    write({{"eth0", 0, 0}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    write({{"eth0", 5000000000ull, 2147483648ull}});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 2147483647u);
    EXPECT_EQ(s.BytesRecv(), 2147483647u);
}

TEST_F(MadeUpNetDev, LayoutAnswersMoreDataWhenRoomIsShort)
{
    write({{"eth0", 1, 2}, {"ppp0", 3, 4}});
    reg::LinuxRegistry linuxReg(netDev, sysNet);
    std::vector<std::uint8_t> small(100);
    std::uint32_t size = static_cast<std::uint32_t>(small.size());
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "906", small.data(), size), reg::MoreData);
    EXPECT_GT(size, 100u);
    std::vector<std::uint8_t> room(size);
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "906", room.data(), size), reg::Success);
    EXPECT_EQ(room[0], 'P');
    EXPECT_EQ(room[2], 'E');
    std::uint32_t other = 4096;
    std::vector<std::uint8_t> buf(other);
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "238", buf.data(), other), reg::FileNotFound);
    reg::Key key = 0;
    EXPECT_NE(linuxReg.openKey(reg::DynData, "PerfStats\\StatData", reg::Access::Read, key), reg::Success);
    EXPECT_EQ(linuxReg.platformId(), reg::PlatformNT);
}

TEST(RealNetDev, DefaultProviderReadsTheKernelCounters)
{
    TDialUpStatistics::PerfBufferSize = 0;
    EXPECT_EQ(reg::provider().platformId(), reg::PlatformNT);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
    ASSERT_TRUE(s.ReadStatistics());

    // The interfaces listed are the kernel's, loopback left out.
    std::set<std::string> kernel;
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo")
            kernel.insert(name);
    }
    reg::LinuxRegistry fresh;
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(fresh.readInterfaces(list));
    std::set<std::string> listed;
    for (const auto &i : list)
        listed.insert(i.name);
    EXPECT_EQ(listed, kernel);
}
