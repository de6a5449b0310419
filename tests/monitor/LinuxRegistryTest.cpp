// The Linux provider over made-up /proc/net/dev, /proc/net/route and interface flags, and once over
// the real ones.
#include "DialUpStatistics.h"
#include "FakeRegistry.h"
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace reg = kalvo::reg;

namespace {
// What one line of the made-up counters file says about an interface, in running totals of bytes.
struct Row {
    std::string name;
    std::uint64_t received, sent;
};

// Flags as the kernel shows them: up, loopback, point-to-point, and the usual others.
const char *const kLoopback = "0x9";
const char *const kEthernetUp = "0x1003";
const char *const kEthernetDown = "0x1002";
// Bit 0x1 means up, 0x8 loopback and 0x10 point-to-point. This value has both 0x10 and 0x1; the
// one for a link that is down differs only in lacking 0x1. The Ethernet values have no 0x10.
const char *const kPppUp = "0x10d1";
const char *const kPppDown = "0x10d0";
const char *const kTunnelUp = "0x1091";

// One /proc/net/route line; gateway and the rest are filler.
std::string route(const std::string &iface, const std::string &destination, const std::string &mask,
                  const std::string &flags = "0003", int metric = 0)
{
    // Follows the kernel's column order, in which the mask stands four columns after the flags. A
    // reader that takes fields by position depends on it.
    return iface + "\t" + destination + "\t0102A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask
        + "\t0\t0\t0\n";
}
std::string defaultRoute(const std::string &iface, int metric = 0)
{
    // Destination and mask must both be zero for a default route, and flags 0003 include the bit
    // that says the route is up.
    return route(iface, "00000000", "00000000", "0003", metric);
}

// Gives each test its own counters file, flags folder and routes file in a temporary folder, and a
// provider that reads those in place of the kernel's. Tests rewrite the files between readings to
// make time pass.
class MadeUpNetDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A static member, so a size reached in one test would carry over into the next.
        TDialUpStatistics::PerfBufferSize = 0;
        netDev = dir.filePath("dev").toStdString();
        sysNet = dir.filePath("class").toStdString();
        routes = dir.filePath("route").toStdString();
        QDir(dir.path()).mkdir("class");
    }
    void write(const std::vector<Row> &rows)
    {
        // Truncates, so the file holds just the rows of the latest call, and an interface left out
        // has vanished for the next reading.
        std::ofstream out(netDev, std::ios::trunc);
        out << "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
        // Received bytes are the first number after the colon and sent bytes the ninth; the fixed
        // numbers around them fill the 16 columns.
        for (const Row &r : rows)
            out << "  " << r.name << ": " << r.received << " 10 0 0 0 0 0 0 " << r.sent << " 12 0 0 0 0 0 0\n";
    }
    void flags(const std::string &name, const std::string &text)
    {
        QDir(QString::fromStdString(sysNet)).mkpath(QString::fromStdString(name));
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // provider looks for it.
        std::ofstream(sysNet + "/" + name + "/flags", std::ios::trunc) << text << "\n";
    }
    void writeRoutes(const std::string &lines)
    {
        std::ofstream(routes, std::ios::trunc)
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" << lines;
    }
    // Every call makes a provider with no reading behind it, so a test that follows counts over
    // time must keep one object.
    reg::LinuxRegistry provider() const { return reg::LinuxRegistry(netDev, sysNet, routes); }
    static std::vector<std::string> names(const std::vector<reg::LinuxRegistry::Interface> &list)
    {
        std::vector<std::string> out;
        for (const auto &i : list)
            out.push_back(i.name);
        return out;
    }

    QTemporaryDir dir;
    std::string netDev, sysNet, routes;
};
} // namespace

TEST_F(MadeUpNetDev, TheInstancesAreTheDialUpLinkElseTheDefaultRouteNeverLoopback)
{
    using Flags = std::map<std::string, std::string>;
    using Names = std::vector<std::string>;
    const std::vector<Row> lan{{"lo", 9, 9}, {"eth0", 1000, 2000}, {"wlan0", 10, 20}};
    const std::vector<Row> lanAndPpp{{"lo", 9, 9}, {"eth0", 1000, 2000}, {"ppp0", 300, 400}, {"wlan0", 10, 20}};
    // The second line is a route to a network over the same interface, which must not be taken for
    // another default route.
    const std::string eth0Default = defaultRoute("eth0") + route("eth0", "0002A8C0", "00FFFFFF", "0001");
    struct Case {
        const char *what;
        std::vector<Row> rows;
        Flags flags;
        std::string routes; // none written when empty
        Names expected;
    };
    // Three rules are crossed here: point-to-point links that are up win over any route; otherwise
    // the default route with the lowest metric chooses, and the first of equals wins; loopback is
    // never listed, known by its flags or, without them, by its name. When the chosen interface is
    // missing from the counters, the list is empty and no other interface takes its place.
    const Case cases[] = {
        {"a dial-up link that is up is the only instance", lanAndPpp,
         {{"lo", kLoopback}, {"eth0", kEthernetUp}, {"ppp0", kPppUp}, {"wlan0", kEthernetUp}}, eth0Default, {"ppp0"}},
        {"every point-to-point interface that is up, in the counters' order",
         {{"ppp1", 1, 1}, {"eth0", 5, 5}, {"tun0", 2, 2}, {"ppp0", 3, 3}, {"ppp2", 4, 4}},
         {{"ppp1", kPppUp}, {"eth0", kEthernetUp}, {"tun0", kTunnelUp}, {"ppp0", kPppUp}, {"ppp2", kPppDown}},
         eth0Default, {"ppp1", "tun0", "ppp0"}},
        {"a dial-up link that is down counts for nothing", lanAndPpp,
         {{"lo", kLoopback}, {"eth0", kEthernetUp}, {"ppp0", kPppDown}, {"wlan0", kEthernetUp}}, eth0Default, {"eth0"}},
        {"the default route's interface, not the others", lan,
         {{"lo", kLoopback}, {"eth0", kEthernetUp}, {"wlan0", kEthernetUp}},
         route("eth0", "0002A8C0", "00FFFFFF", "0001") + defaultRoute("wlan0"), {"wlan0"}},
        {"of two default routes the lower metric", lan, {{"eth0", kEthernetUp}, {"wlan0", kEthernetUp}},
         defaultRoute("wlan0", 600) + defaultRoute("eth0", 100), {"eth0"}},
        {"of two default routes of one metric the first", lan, {{"eth0", kEthernetUp}, {"wlan0", kEthernetUp}},
         defaultRoute("wlan0", 100) + defaultRoute("eth0", 100), {"wlan0"}},
        {"a route that is down, or to a network, is no default route", lan,
         {{"eth0", kEthernetUp}, {"wlan0", kEthernetUp}},
         route("wlan0", "00000000", "00000000", "0000") + route("eth0", "00000000", "00FFFFFF"), {}},
        {"no routes file and no dial-up link: nothing", lan, {{"eth0", kEthernetUp}}, "", {}},
        {"a default route over loopback: nothing", lan, {{"lo", kLoopback}, {"eth0", kEthernetUp}}, defaultRoute("lo"),
         {}},
        {"loopback is never an instance, whatever its flags", {{"lo", 9, 9}, {"eth0", 1, 1}},
         {{"lo", "0x19"}, {"eth0", kEthernetUp}}, eth0Default, {"eth0"}},
        {"without flags loopback is known by its name", lan, {}, defaultRoute("lo"), {}},
        {"without flags nothing is taken for a dial-up link", lanAndPpp, {}, defaultRoute("eth0"), {"eth0"}},
        {"a default route over an interface the counters lack: nothing", lan, {{"eth0", kEthernetUp}},
         defaultRoute("eth9"), {}},
        {"broken route lines are passed over", lan, {{"eth0", kEthernetUp}, {"wlan0", kEthernetUp}},
         "wlan0\tzz\n\nwlan0 00000000 0 3 0 0 x 00000000\n" + defaultRoute("eth0"), {"eth0"}},
        {"an interface that is down may still carry the default route", lan,
         {{"eth0", kEthernetDown}, {"wlan0", kEthernetUp}}, defaultRoute("eth0"), {"eth0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Flags and routes from the previous case would change this one, so both are removed. An
        // empty routes text then means that there is no file at all, not a file without routes.
        QDir(QString::fromStdString(sysNet)).removeRecursively();
        QDir(dir.path()).mkdir("class");
        QFile::remove(QString::fromStdString(routes));
        for (const auto &[name, text] : c.flags)
            flags(name, text);
        if (!c.routes.empty())
            writeRoutes(c.routes);
        write(c.rows);
        // Made anew for each case, so the zero counts checked below come from a first reading.
        reg::LinuxRegistry linuxReg = provider();
        std::vector<reg::LinuxRegistry::Interface> list;
        ASSERT_TRUE(linuxReg.readInterfaces(list));
        EXPECT_EQ(names(list), c.expected);
        for (const auto &i : list) {
            // Should be true only for an interface whose flags are known and are neither of the
            // Ethernet values. Loopback flags need no mention, since loopback does not reach the
            // list.
            EXPECT_EQ(i.pointToPoint, c.flags.count(i.name) && c.flags.at(i.name) != kEthernetUp
                                          && c.flags.at(i.name) != kEthernetDown)
                << i.name;
            EXPECT_EQ(i.sent, 0u) << i.name; // counted from this first reading
            EXPECT_EQ(i.received, 0u) << i.name;
        }
    }
}

TEST_F(MadeUpNetDev, CountsRunFromTheFirstReadingAndGoOnWhenTheLinkChanges)
{
    flags("lo", kLoopback);
    flags("eth0", kEthernetUp);
    writeRoutes(defaultRoute("eth0"));
    write({{"lo", 5000, 5000}, {"eth0", 1000, 2000}});
    reg::LinuxRegistry linuxReg = provider();
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    ASSERT_EQ(names(list), std::vector<std::string>{"eth0"});
    EXPECT_EQ(list[0].received, 0u);

    write({{"lo", 9000, 9000}, {"eth0", 1500, 2100}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    // The growth since the first reading: 1500 - 1000 received and 2100 - 2000 sent.
    EXPECT_EQ(list[0].received, 500u);
    EXPECT_EQ(list[0].sent, 100u);

    // A dial comes up: ppp0, made since the last reading, goes on from there with all it carried.
    flags("ppp0", kPppUp);
    write({{"eth0", 1600, 2200}, {"ppp0", 30, 40}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    ASSERT_EQ(names(list), std::vector<std::string>{"ppp0"});
    // The interface is new, so its whole count is added: 500 + 30 received, 100 + 40 sent. The 100
    // bytes eth0 moved each way in the same interval are left out.
    EXPECT_EQ(list[0].received, 530u);
    EXPECT_EQ(list[0].sent, 140u);

    write({{"eth0", 9600, 9200}, {"ppp0", 80, 60}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    // ppp0 grew by 50 and 20. The 8000 and 7000 bytes eth0 moved meanwhile do not show.
    EXPECT_EQ(list[0].received, 580u);
    EXPECT_EQ(list[0].sent, 160u);

    // Redialled between two readings: the new ppp0's counts are all new.
    write({{"eth0", 9600, 9200}, {"ppp0", 7, 5}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    // A count lower than before, 7 after 80, means the interface started over, so all of it is
    // added: 580 + 7 and 160 + 5.
    EXPECT_EQ(list[0].received, 587u);
    EXPECT_EQ(list[0].sent, 165u);

    // The dial ends: eth0 goes on from there with what it carried since the last reading.
    QDir(QString::fromStdString(sysNet + "/ppp0")).removeRecursively();
    // eth0 last stood at 9600 and 9200, so it adds 100 and 50. Its position has to be followed
    // even while it is not listed; otherwise the bytes it moved during the dial would be added
    // now.
    write({{"eth0", 9700, 9250}});
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    ASSERT_EQ(names(list), std::vector<std::string>{"eth0"});
    EXPECT_EQ(list[0].received, 687u);
    EXPECT_EQ(list[0].sent, 215u);
}

TEST_F(MadeUpNetDev, TheMonitorFollowsTheDialUpLinkNotTheBusierLan)
{
    // The LAN sends 5000 B/s and the dial-up link 3000 B/s; the LAN has moved more than 2 GiB.
    flags("lo", kLoopback);
    flags("eth0", kEthernetUp);
    writeRoutes(defaultRoute("eth0"));
    write({{"lo", 1, 1}, {"eth0", 100, 3000000000ull}});
    reg::LinuxRegistry linuxReg = provider();
    // Declared after linuxReg and therefore destroyed before it, so the previous provider is back
    // in place before this one ceases to exist.
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);

    std::uint64_t lan = 3000000000ull;
    for (std::uint32_t second = 1; second <= 2; ++second) {
        lan += 5000;
        write({{"lo", 1, 1}, {"eth0", 100, lan}});
        ASSERT_TRUE(s.ReadStatistics());
        // Counted from the starting 3000000000, so the sum is 5000 and then 10000, although the
        // raw counter is already beyond 31 bits.
        EXPECT_EQ(s.BytesXmit(), 5000u * second);
    }
    flags("ppp0", kPppUp);
    std::uint64_t link = 0;
    for (std::uint32_t second = 1; second <= 3; ++second) {
        // More than 2 GiB is added to the LAN each second, so counting it by mistake would push
        // the total to its upper limit at once.
        lan += 5000 + 2147483648ull;
        link += 3000;
        write({{"lo", 1, 1}, {"eth0", 100, lan}, {"ppp0", 50, link}});
        ASSERT_TRUE(s.ReadStatistics());
        // Goes on from the 10000 bytes of the LAN: 13000, 16000, 19000. The first 3000 count in
        // full because ppp0 is new.
        EXPECT_EQ(s.BytesXmit(), 10000u + 3000u * second);
        // The 50 bytes ppp0 shows at its first appearance are added once; neither interface
        // receives anything after that.
        EXPECT_EQ(s.BytesRecv(), 50u);
    }
}

TEST_F(MadeUpNetDev, MalformedLinesAreSkipped)
{
    {
        std::ofstream out(netDev);
        // After two heading lines come too few numbers, a line without a name, one good line with
        // 16 numbers, and one with letters for numbers.
        out << "heading\nheading\n  eth0: 1 2 3\n  : 1 2 3 4 5 6 7 8 9\n  eth1: 10 0 0 0 0 0 0 0 20 0 0 0 0 0 0 0\n"
               "  eth2: x y z\n";
    }
    // All three named interfaces are marked as dial-up links that are up, so only the shape of
    // their lines can keep eth0 and eth2 out of the list.
    flags("eth1", kPppUp);
    flags("eth2", kPppUp);
    flags("eth0", kPppUp);
    reg::LinuxRegistry linuxReg = provider();
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(linuxReg.readInterfaces(list));
    EXPECT_EQ(names(list), (std::vector<std::string>{"eth1"}));
}

TEST_F(MadeUpNetDev, StatisticsReadThroughTheProvider)
{
    flags("lo", kLoopback);
    flags("eth0", kEthernetUp);
    flags("ppp0", kPppUp);
    writeRoutes(defaultRoute("eth0"));
    write({{"lo", 5000, 5000}, {"eth0", 1000, 2000}, {"ppp0", 300, 400}});
    reg::LinuxRegistry linuxReg = provider();
    ProviderScope scope(&linuxReg);

    TDialUpStatistics s;
    s.EnumDUNA();
    // The provider offers no registry keys to list from, and an empty list must not keep the
    // statistics below from working.
    EXPECT_TRUE(s.DUNA().isEmpty());
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);

    write({{"lo", 9000, 9000}, {"eth0", 1100, 2700}, {"ppp0", 1300, 450}});
    ASSERT_TRUE(s.ReadStatistics());
    // 450 - 400 sent; the 1000 received are 1300 - 300.
    EXPECT_EQ(s.BytesXmit(), 50u);   // the dial-up link's, not eth0's 700
    EXPECT_EQ(s.BytesRecv(), 1000u);

    write({{"eth0", 1100, 2700}, {"ppp0", 1400, 470}});
    ASSERT_TRUE(s.ReadStatistics());
    // Totals keep growing from the first reading: 50 + 20 sent and 1000 + 100 received.
    EXPECT_EQ(s.BytesXmit(), 70u);
    EXPECT_EQ(s.BytesRecv(), 1100u);
    // SetUp put it at zero, so this is the size the reads above settled on.
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 8192);
}

TEST_F(MadeUpNetDev, NoInterfaceButLoopbackReadsZero)
{
    flags("lo", kLoopback);
    writeRoutes(defaultRoute("lo"));
    write({{"lo", 5000, 5000}});
    reg::LinuxRegistry linuxReg = provider();
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    write({{"lo", 6000, 7000}});
    // Having no interface to count is not a failure: the read succeeds and the 1000 and 2000 bytes
    // that loopback moved stay out.
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
}

TEST_F(MadeUpNetDev, UnreadableCountersFailTheRead)
{
    // The counters file does not exist. Unlike an empty list of interfaces, this has to fail both
    // the start and any later read.
    reg::LinuxRegistry linuxReg(netDev + ".missing", sysNet, routes);
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    EXPECT_FALSE(s.SetStatistics(true, true));
    EXPECT_FALSE(s.ReadStatistics());
}

TEST_F(MadeUpNetDev, CountsBeyond31BitsStayAtTheHighest)
{
    writeRoutes(defaultRoute("eth0"));
    write({{"eth0", 0, 0}});
    reg::LinuxRegistry linuxReg = provider();
    ProviderScope scope(&linuxReg);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    // Received passes the 31-bit limit by far and sent by exactly one byte, since 2147483648 is
    // 2147483647 + 1. Both stop at the limit and do not wrap. No flags are written, so eth0 is
    // chosen through its default route.
    write({{"eth0", 5000000000ull, 2147483648ull}});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 2147483647u);
    EXPECT_EQ(s.BytesRecv(), 2147483647u);
}

TEST_F(MadeUpNetDev, LayoutAnswersMoreDataWhenRoomIsShort)
{
    flags("ppp0", kPppUp);
    flags("ppp1", kPppUp);
    write({{"ppp1", 1, 2}, {"ppp0", 3, 4}});
    reg::LinuxRegistry linuxReg = provider();
    std::vector<std::uint8_t> small(100);
    std::uint32_t size = static_cast<std::uint32_t>(small.size());
    // 100 bytes cannot hold the layout for two instances. The refusal puts the needed size into
    // size, and a buffer of exactly that size must then be enough.
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "906", small.data(), size), reg::MoreData);
    EXPECT_GT(size, 100u);
    std::vector<std::uint8_t> room(size);
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "906", room.data(), size), reg::Success);
    // The letters of the signature stand two bytes apart, so 'E' is at offset 2.
    EXPECT_EQ(room[0], 'P');
    EXPECT_EQ(room[2], 'E');
    // Ample room, so the refusal of "238" can only come from its name.
    std::uint32_t other = 4096;
    std::vector<std::uint8_t> buf(other);
    EXPECT_EQ(linuxReg.queryValue(reg::PerformanceData, "238", buf.data(), other), reg::FileNotFound);
    reg::Key key = 0;
    // Registry keys are refused altogether; this provider answers performance data alone.
    EXPECT_NE(linuxReg.openKey(reg::DynData, "PerfStats\\StatData", reg::Access::Read, key), reg::Success);
    EXPECT_EQ(linuxReg.platformId(), reg::PlatformNT);
}

TEST(RealNetDev, DefaultProviderReadsTheKernelCounters)
{
    TDialUpStatistics::PerfBufferSize = 0;
    // No ProviderScope here: this is the provider that programs get when none was installed.
    EXPECT_EQ(reg::provider().platformId(), reg::PlatformNT);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
    ASSERT_TRUE(s.ReadStatistics());

    // What the kernel shows: the point-to-point interfaces that are up, else the default route's.
    auto flagsOf = [](const std::string &name) {
        std::ifstream in("/sys/class/net/" + name + "/flags");
        std::string text;
        return (in >> text) ? std::stoul(text, nullptr, 16) : 0ul;
    };
    std::set<std::string> dialUp, all;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        // The heading lines have no colon, which is how they are told from interfaces.
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // The kernel pads names on the left to line them up, so the spaces must go before the name
        // is used in a path.
        name.erase(0, name.find_first_not_of(' '));
        const unsigned long f = flagsOf(name);
        if (f & 0x8)
            continue;
        all.insert(name);
        // Both bits are needed: a point-to-point link that is down does not count.
        if ((f & 0x10) && (f & 0x1))
            dialUp.insert(name);
    }
    std::set<std::string> expected = dialUp;
    if (expected.empty()) {
        std::ifstream routesIn("/proc/net/route");
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask, rest;
        // Drops the heading, which would otherwise be read as a route.
        std::getline(routesIn, line);
        // Starts at the largest value so that any usual metric beats it; the strict comparison
        // below keeps the first of equal metrics.
        unsigned long best = ~0ul;
        std::string chosen;
        while (routesIn >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask) {
            // Discards the columns after the mask, so the next extraction starts at the next
            // interface name.
            std::getline(routesIn, rest);
            if (destination == "00000000" && mask == "00000000" && (std::stoul(flags, nullptr, 16) & 1)
                && std::stoul(metric) < best) {
                best = std::stoul(metric);
                chosen = iface;
            }
        }
        // A route over loopback, or over an interface the counters do not show, leaves the
        // expected set empty, and so does having no route.
        if (all.count(chosen))
            expected.insert(chosen);
    }
    // Compared as sets because only membership matters here. Both sides read the live system one
    // after the other, so the result assumes no link comes up or goes down in between.
    reg::LinuxRegistry fresh;
    std::vector<reg::LinuxRegistry::Interface> list;
    ASSERT_TRUE(fresh.readInterfaces(list));
    std::set<std::string> listed;
    for (const auto &i : list)
        listed.insert(i.name);
    EXPECT_EQ(listed, expected);
}
