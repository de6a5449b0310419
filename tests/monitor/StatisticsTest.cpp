// The link statistics over made-up registry data of both families and over broken layouts.
#include "DialUpStatistics.h"
#include "FakeRegistry.h"
#include "QtPrinters.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>
#include <gtest/gtest.h>

namespace reg = kalvo::reg;

namespace {
// The Enum key is under LocalMachine and lists the sources; the three PerfStats keys below are
// under DynData.
const char EnumPath[] = "System\\CurrentControlSet\\Control\\PerfStats\\Enum";
const char StartPath[] = "PerfStats\\StartStat";
const char StopPath[] = "PerfStats\\StopStat";
const char DataPath[] = "PerfStats\\StatData";

// A 95/98/Me registry with the given sources; those named in `withSpeed` have all three statistics.
void addSources(FakeRegistry &r, const std::vector<std::string> &sources, const std::vector<std::string> &withSpeed)
{
    // The four keys are created even when both lists are empty, so a test with no usable source
    // meets an empty key and not a missing one.
    r.addKey(reg::LocalMachine, EnumPath);
    r.addKey(reg::DynData, StartPath);
    r.addKey(reg::DynData, StopPath);
    r.addKey(reg::DynData, DataPath);
    for (const auto &s : sources)
        r.addSubKey(reg::LocalMachine, EnumPath, s);
    for (const auto &s : withSpeed)
        for (const char *stat : {"TotalBytesXmit", "TotalBytesRecvd", "ConnectSpeed"}) {
            // Source and statistic form one value name, such as "alpha\TotalBytesXmit"; the
            // backslash is part of that name and no subkey is added for it.
            r.setDword(reg::DynData, StartPath, s + "\\" + stat, 0);
            r.setDword(reg::DynData, StopPath, s + "\\" + stat, 0);
            r.setDword(reg::DynData, DataPath, s + "\\" + stat, 0);
        }
}

// Changes StatData alone, as a running link would. StartStat and StopStat keep the zeros from
// addSources, so a count that shows up in a property must have been read from StatData.
void setRaw(FakeRegistry &r, const std::string &source, std::uint32_t xmit, std::uint32_t recvd, std::uint32_t speed = 28800)
{
    r.setDword(reg::DynData, DataPath, source + "\\TotalBytesXmit", xmit);
    r.setDword(reg::DynData, DataPath, source + "\\TotalBytesRecvd", recvd);
    r.setDword(reg::DynData, DataPath, source + "\\ConnectSpeed", speed);
}

// The scope takes the address of the registry, so the registry has to be declared first: members
// are built in that order and destroyed in reverse.
class Win9xStatistics : public ::testing::Test {
protected:
    FakeRegistry registry{reg::PlatformWin9x};
    ProviderScope scope{&registry};
};

class NTStatistics : public ::testing::Test {
protected:
    // PerfBufferSize is static and keeps its grown value between objects. Without the reset, the
    // sizes a test sees offered would depend on the tests run before it.
    void SetUp() override { TDialUpStatistics::PerfBufferSize = 0; }
    // Replaces the whole performance data, so a second call stands for a later snapshot and not
    // for more objects.
    void give(const std::vector<PerfObjectSpec> &objects) { registry.perfData = buildPerf(objects).bytes; }
    FakeRegistry registry{reg::PlatformNT};
    ProviderScope scope{&registry};
};

// Each row is one counter block in the order of the indexes: 872 is sent, 874 is received. An
// instance count of -1 or 0 means a single block that belongs to no instance.
PerfObjectSpec sentReceived(std::vector<std::vector<std::int32_t>> rows, std::int32_t instances)
{
    return PerfObjectSpec{{872, 874}, instances, std::move(rows)};
}
} // namespace

TEST_F(Win9xStatistics, AdapterSearchKeepsSourcesWithSpeedSorted)
{
    addSources(registry, {"zeta", "alpha", "omega"}, {"zeta", "alpha"});
    TDialUpStatistics s;
    // Enumeration fills the list but leaves the key alone; choosing an adapter is left to
    // SetStatistics.
    s.EnumDUNA();
    EXPECT_EQ(s.DUNA(), QStringList({"alpha", "zeta"}));
    EXPECT_EQ(s.DUNA_Key(), QString());
    EXPECT_EQ(registry.openHandles(), 0u);

    // With true as second argument SetStatistics searches for adapters first and takes the first
    // of the sorted list, here "alpha" although "zeta" was added first.
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.DUNA_Key(), "alpha");
    EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(Win9xStatistics, AdapterSortIgnoresCase)
{
    // The default locale is shared by the whole process, so it is fixed for the comparison and put
    // back at the end. The check between is an EXPECT, so a failure there still reaches the
    // restore. A plain byte order would give Alpha, Gamma, beta, delta.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    addSources(registry, {"Gamma", "beta", "Alpha", "delta"}, {"Gamma", "beta", "Alpha", "delta"});
    TDialUpStatistics s;
    s.EnumDUNA();
    EXPECT_EQ(s.DUNA(), QStringList({"Alpha", "beta", "delta", "Gamma"}));
    QLocale::setDefault(QLocale::system());
}

TEST_F(Win9xStatistics, AdapterSearchAsksStartStatWithoutData)
{
    addSources(registry, {"zeta", "omega"}, {"zeta"});
    TDialUpStatistics s;
    s.EnumDUNA();
    // The last field tells whether the caller passed a data buffer; false means the query asks for
    // existence and size alone. The order is that of the registry, since sorting comes after the
    // search.
    const std::vector<FakeRegistry::Query> expected = {
        {StartPath, "zeta\\ConnectSpeed", false},
        {StartPath, "omega\\ConnectSpeed", false},
    };
    EXPECT_EQ(registry.queries, expected);
    // The fake logs an opened key as its path, a bar and the access asked for.
    EXPECT_EQ(registry.opened, (std::vector<std::string>{std::string(EnumPath) + "|read", std::string(StartPath) + "|read"}));
}

TEST_F(Win9xStatistics, LongSourceNamesAreLeftOut)
{
    // Both long names have a full set of statistics, so length alone decides: 32 characters are
    // accepted, 33 are not.
    const std::string longName(33, 'x');
    const std::string fits(32, 'y');
    addSources(registry, {longName, fits, "modem"}, {longName, fits, "modem"});
    TDialUpStatistics s;
    s.EnumDUNA();
    EXPECT_EQ(s.DUNA(), QStringList({"modem", QString::fromStdString(fits)}));
}

TEST_F(Win9xStatistics, EnumRefillsTheList)
{
    addSources(registry, {"alpha"}, {"alpha"});
    TDialUpStatistics s;
    s.EnumDUNA();
    s.EnumDUNA();
    EXPECT_EQ(s.DUNA(), QStringList({"alpha"}));
    // The list is emptied before the keys are opened, so a search that cannot open StartStat
    // leaves no adapters from the run before.
    registry.removeKey(reg::DynData, StartPath);
    s.EnumDUNA();
    EXPECT_TRUE(s.DUNA().isEmpty());
    EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(Win9xStatistics, StartRebasesToZero)
{
    addSources(registry, {"alpha"}, {"alpha"});
    // The start takes 500 and 700 as the base, so both counts begin at 0. The speed is no running
    // count and is passed on as it stands.
    setRaw(registry, "alpha", 500, 700, 33600);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
    EXPECT_EQ(s.ConnectionSpeed(), 33600u);
}

TEST_F(Win9xStatistics, StartQueriesEachValueTwiceThenReads)
{
    addSources(registry, {"alpha"}, {"alpha"});
    TDialUpStatistics s;
    s.EnumDUNA();
    s.setDUNA_Key("alpha");
    // Drops the log of the search above, so that what follows is the start alone.
    registry.queries.clear();
    registry.opened.clear();
    ASSERT_TRUE(s.SetStatistics(true, false));
    // Each statistic is asked for its size and then for its data, which is what starts it. After
    // the three StartStat pairs comes one plain read of StatData, where the data is fetched at
    // once.
    const std::vector<FakeRegistry::Query> expected = {
        {StartPath, "alpha\\TotalBytesXmit", false}, {StartPath, "alpha\\TotalBytesXmit", true},
        {StartPath, "alpha\\TotalBytesRecvd", false}, {StartPath, "alpha\\TotalBytesRecvd", true},
        {StartPath, "alpha\\ConnectSpeed", false},   {StartPath, "alpha\\ConnectSpeed", true},
        {DataPath, "alpha\\TotalBytesXmit", true},    {DataPath, "alpha\\TotalBytesRecvd", true},
        {DataPath, "alpha\\ConnectSpeed", true},
    };
    EXPECT_EQ(registry.queries, expected);
    // StartStat is opened with full access and StatData for reading. The Enum key is absent
    // because the second argument false skips the search.
    EXPECT_EQ(registry.opened, (std::vector<std::string>{std::string(StartPath) + "|all", std::string(DataPath) + "|read"}));
    EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(Win9xStatistics, StopQueriesStopStatAndRebasesWithoutReading)
{
    addSources(registry, {"alpha"}, {"alpha"});
    setRaw(registry, "alpha", 500, 700);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    setRaw(registry, "alpha", 800, 900);
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 300u);
    registry.queries.clear();
    ASSERT_TRUE(s.SetStatistics(false, false));
    // Three statistics with two queries each. The size is asserted first because the loop would
    // also pass on an empty log.
    ASSERT_EQ(registry.queries.size(), 6u);
    for (const auto &q : registry.queries)
        EXPECT_EQ(q.key, StopPath);
    // StatData was not queried, so the zeros come from moving the base to 800 and 900, the counts
    // of the last read.
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
    // Rebased on the raw counts last read: the next read counts from 800.
    setRaw(registry, "alpha", 850, 950);
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 50u);
    EXPECT_EQ(s.BytesRecv(), 50u);
}

// One step of a series: the raw counts put into StatData, then the properties expected after
// reading them.
struct Reading {
    std::uint32_t xmit, recvd;
    std::uint32_t bytesXmit, bytesRecv;
};
struct SeriesCase {
    const char *name;
    std::uint32_t startXmit, startRecvd;
    std::vector<Reading> reads;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const SeriesCase &c, std::ostream *os) { *os << c.name; }

class Win9xSeries : public Win9xStatistics, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(Win9xSeries, CountsFromTheBaseAndRebasesOnAStepBack)
{
    const SeriesCase &c = GetParam();
    addSources(registry, {"alpha"}, {"alpha"});
    setRaw(registry, "alpha", c.startXmit, c.startRecvd);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    // The same object lives through the whole series, so each expected value depends on the base
    // left by the steps before it.
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const Reading &r = c.reads[i];
        setRaw(registry, "alpha", r.xmit, r.recvd);
        ASSERT_TRUE(s.ReadStatistics()) << "read " << i;
        EXPECT_EQ(s.BytesXmit(), r.bytesXmit) << "read " << i;
        EXPECT_EQ(s.BytesRecv(), r.bytesRecv) << "read " << i;
    }
}

// A property is the raw count minus its base. If either raw count falls below its base, both bases
// move to the current counts: 120 is under 500, so the base becomes 120 and 1600, both properties
// drop to 0, and the next read gives 220 - 120 = 100 and 1700 - 1600 = 100. A counter that wraps
// is handled as such a step back: 4294967295 - 4294967000 = 295, then 200 starts again from 0. The
// comparison with the base is unsigned, as FullRange needs.
INSTANTIATE_TEST_SUITE_P(Table, Win9xSeries,
    ::testing::Values(
        SeriesCase{"Rises", 500, 1000, {{800, 1500, 300, 500}, {800, 1500, 300, 500}}},
        SeriesCase{"SentBelowBaseRebasesBoth", 500, 1000, {{800, 1500, 300, 500}, {120, 1600, 0, 0}, {220, 1700, 100, 100}}},
        SeriesCase{"ReceivedBelowBaseRebasesBoth", 500, 1000, {{600, 900, 0, 0}, {650, 1000, 50, 100}}},
        SeriesCase{"WrapPast32Bits", 4294967000u, 10, {{4294967295u, 20, 295, 10}, {200, 30, 0, 0}, {300, 40, 100, 10}}},
        SeriesCase{"FullRange", 0, 0, {{4294967295u, 2147483648u, 4294967295u, 2147483648u}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Win9xStatistics, FailedReadKeepsTheProperties)
{
    addSources(registry, {"alpha"}, {"alpha"});
    setRaw(registry, "alpha", 500, 1000, 28800);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    setRaw(registry, "alpha", 800, 1200, 28800);
    ASSERT_TRUE(s.ReadStatistics());

    setRaw(registry, "alpha", 900, 1300, 9600);
    // The speed is the last of the three values read, so sent and received have already been
    // fetched when the read fails. The old 300, 200 and 28800 show that the properties are set
    // after the third success.
    registry.removeValue(reg::DynData, DataPath, "alpha\\ConnectSpeed");
    EXPECT_FALSE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 300u);
    EXPECT_EQ(s.BytesRecv(), 200u);
    EXPECT_EQ(s.ConnectionSpeed(), 28800u);
    EXPECT_EQ(registry.openHandles(), 0u);

    registry.removeKey(reg::DynData, DataPath);
    EXPECT_FALSE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 300u);
}

TEST_F(Win9xStatistics, ValueWiderThanFourBytesFailsTheRead)
{
    addSources(registry, {"alpha"}, {"alpha"});
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    // Eight bytes do not fit the four-byte variable and the read fails. A shorter value is
    // accepted: the bytes 0x10, 0x01 are taken low byte first with the rest zero, which gives
    // 0x110.
    registry.setValue(reg::DynData, DataPath, "alpha\\TotalBytesRecvd", {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(s.ReadStatistics());
    registry.setValue(reg::DynData, DataPath, "alpha\\TotalBytesRecvd", {0x10, 0x01});
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(s.BytesRecv(), 0x110u);
}

TEST_F(Win9xStatistics, StartFailuresLeaveKeyAndCounters)
{
    // The lambdas capture nothing, so they convert to a plain function pointer.
    struct Case {
        const char *name;
        void (*breakIt)(FakeRegistry &);
    };
    const Case cases[] = {
        {"no Enum key", [](FakeRegistry &r) { r.removeKey(reg::LocalMachine, EnumPath); }},
        {"no StartStat key", [](FakeRegistry &r) { r.removeKey(reg::DynData, StartPath); }},
        {"no source with a speed", [](FakeRegistry &r) {
             // Both sources stay listed under Enum, but without a speed in StartStat neither
             // counts as an adapter.
             r.removeValue(reg::DynData, StartPath, "alpha\\ConnectSpeed");
             r.removeValue(reg::DynData, StartPath, "zeta\\ConnectSpeed");
         }},
    };
    for (const Case &c : cases) {
        // Every case gets its own registry, installed over the one of the fixture, so damage and
        // open handles do not carry over.
        FakeRegistry r(reg::PlatformWin9x);
        ProviderScope local(&r);
        addSources(r, {"zeta", "alpha"}, {"zeta", "alpha"});
        setRaw(r, "alpha", 500, 700);
        TDialUpStatistics s;
        ASSERT_TRUE(s.SetStatistics(true, true)) << c.name;
        setRaw(r, "alpha", 800, 900);
        ASSERT_TRUE(s.ReadStatistics()) << c.name;
        // A name that matches no source, so it can be told apart from a key chosen by the search.
        s.setDUNA_Key("kept");
        c.breakIt(r);
        EXPECT_FALSE(s.SetStatistics(true, true)) << c.name;
        // The search has already cleared the list when the start fails, while the key and the
        // counts (800 - 500 and 900 - 700) are not touched until an adapter is found.
        EXPECT_TRUE(s.DUNA().isEmpty()) << c.name;
        EXPECT_EQ(s.DUNA_Key(), "kept") << c.name;
        EXPECT_EQ(s.BytesXmit(), 300u) << c.name;
        EXPECT_EQ(s.BytesRecv(), 200u) << c.name;
        EXPECT_EQ(r.openHandles(), 0u) << c.name;
    }
}

TEST_F(Win9xStatistics, MissingStatisticStopsTheStartAtIt)
{
    addSources(registry, {"alpha"}, {"alpha"});
    // Received is the second of the three statistics. Its size query fails, so neither its data
    // nor the speed is asked for, and StatData is not read.
    registry.removeValue(reg::DynData, StartPath, "alpha\\TotalBytesRecvd");
    TDialUpStatistics s;
    s.setDUNA_Key("alpha");
    registry.queries.clear();
    EXPECT_FALSE(s.SetStatistics(true, false));
    const std::vector<FakeRegistry::Query> expected = {
        {StartPath, "alpha\\TotalBytesXmit", false},
        {StartPath, "alpha\\TotalBytesXmit", true},
        {StartPath, "alpha\\TotalBytesRecvd", false},
    };
    EXPECT_EQ(registry.queries, expected);
    EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(Win9xStatistics, StartWhoseReadFailsStillRebases)
{
    addSources(registry, {"alpha"}, {"alpha"});
    setRaw(registry, "alpha", 500, 700);
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    setRaw(registry, "alpha", 800, 900);
    ASSERT_TRUE(s.ReadStatistics());
    // StartStat is still complete, so the start itself works and the read after it fails. The
    // result is false, yet the counts are rebased, unlike a start that fails in the search.
    registry.removeValue(reg::DynData, DataPath, "alpha\\ConnectSpeed");
    EXPECT_FALSE(s.SetStatistics(true, false));
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
}

TEST_F(Win9xStatistics, WithoutAdaptersReadLooksUnderTheEmptyName)
{
    addSources(registry, {"omega"}, {});
    TDialUpStatistics s;
    EXPECT_FALSE(s.SetStatistics(true, true));
    EXPECT_FALSE(s.ReadStatistics());
    ASSERT_FALSE(registry.queries.empty());
    // With no adapter chosen the key is empty and the value name begins with the backslash. The
    // failed query for the sent bytes ends the read, so it is the last in the log.
    EXPECT_EQ(registry.queries.back().name, "\\TotalBytesXmit");
    EXPECT_EQ(registry.queries.back().key, DataPath);
}

TEST(PlatformNone, NothingAnswersTrue)
{
    FakeRegistry registry(reg::PlatformNone);
    ProviderScope scope(&registry);
    // Data for both families is present, so the refusal can come from the platform alone. The
    // empty logs show that the registry is not even asked.
    addSources(registry, {"alpha"}, {"alpha"});
    registry.perfData = buildPerf({sentReceived({{700, 800}}, -1)}).bytes;
    TDialUpStatistics s;
    s.EnumDUNA();
    EXPECT_TRUE(s.DUNA().isEmpty());
    EXPECT_FALSE(s.SetStatistics(true, true));
    EXPECT_FALSE(s.SetStatistics(false, false));
    EXPECT_FALSE(s.ReadStatistics());
    EXPECT_TRUE(registry.queries.empty());
    EXPECT_TRUE(registry.opened.empty());
}

TEST_F(NTStatistics, PerfStatsKeysAreNotConsulted)
{
    addSources(registry, {"alpha"}, {"alpha"});
    give({sentReceived({{700, 800}}, -1)});
    TDialUpStatistics s;
    s.EnumDUNA();
    EXPECT_TRUE(s.DUNA().isEmpty());
    ASSERT_TRUE(s.SetStatistics(true, true));
    // Reading performance data opens no key, so the log stays empty even though a complete
    // 95/98/Me layout is there.
    EXPECT_TRUE(registry.opened.empty());
    EXPECT_EQ(s.DUNA_Key(), QString());
    EXPECT_EQ(s.BytesXmit(), 0u);
    EXPECT_EQ(s.BytesRecv(), 0u);
    // After the rebase the next read lifts them to the counters themselves.
    ASSERT_TRUE(s.ReadStatistics());
    // This family keeps no base: a start or stop sets the properties to 0, and the next read
    // raises them to the full counter, 700 and not 700 - 700.
    EXPECT_EQ(s.BytesXmit(), 700u);
    EXPECT_EQ(s.BytesRecv(), 800u);
    EXPECT_EQ(s.ConnectionSpeed(), 0u);
    EXPECT_TRUE(s.SetStatistics(false, true));
    EXPECT_EQ(s.BytesXmit(), 0u);
}

// One complete snapshot and the properties expected once it has been read.
struct NTRead {
    std::vector<PerfObjectSpec> objects;
    std::uint32_t bytesXmit, bytesRecv;
};
struct NTCase {
    const char *name;
    std::vector<NTRead> reads;
};
void PrintTo(const NTCase &c, std::ostream *os) { *os << c.name; }
class NTSeries : public NTStatistics, public ::testing::WithParamInterface<NTCase> {};

TEST_P(NTSeries, TakesTheHighestCounterAndOnlyRises)
{
    // No start is needed before reading here. The object is kept over the reads so that a lower
    // snapshot meets the higher value from before.
    TDialUpStatistics s;
    for (std::size_t i = 0; i < GetParam().reads.size(); ++i) {
        const NTRead &r = GetParam().reads[i];
        give(r.objects);
        ASSERT_TRUE(s.ReadStatistics()) << "read " << i;
        EXPECT_EQ(s.BytesXmit(), r.bytesXmit) << "read " << i;
        EXPECT_EQ(s.BytesRecv(), r.bytesRecv) << "read " << i;
    }
}

// Counters are signed 32-bit numbers and a property moves only if one exceeds it, over all
// instances and objects: 100, 200 and 150 sent give 200. Instance counts -1 and 0 both mean one
// block. Columns are found by index and not by position, so {10, 874, 12, 872} takes sent from the
// fourth column, 31, and received from the second, 41. Data without 872 or 874 is still a
// successful read. The lowest value is written as -2147483647 - 1 because 2147483648 does not fit
// an int.
INSTANTIATE_TEST_SUITE_P(Table, NTSeries,
    ::testing::Values(
        NTCase{"TwoInstancesThenLower", {{{sentReceived({{700, 10}, {900, 20}}, 2)}, 900, 20},
                                         {{sentReceived({{800, 15}}, 1)}, 900, 20}}},
        NTCase{"NegativeIgnored", {{{sentReceived({{-5, -1}, {300, 400}}, 2)}, 300, 400},
                                   {{sentReceived({{-2147483647 - 1, 500}}, 1)}, 300, 500}}},
        NTCase{"NoInstancesOneBlock", {{{sentReceived({{123, 456}}, -1)}, 123, 456},
                                       {{sentReceived({{124, 400}}, 0)}, 124, 456}}},
        NTCase{"HighestOverObjects", {{{sentReceived({{100, 900}}, -1), sentReceived({{200, 50}, {150, 60}}, 2)}, 200, 900}}},
        NTCase{"ObjectWithoutCountersSkipped", {{{PerfObjectSpec{{}, -1, {}}, sentReceived({{77, 88}}, -1)}, 77, 88}}},
        NTCase{"OtherCountersOnly", {{{PerfObjectSpec{{10, 12, 14}, -1, {{500, 600, 700}}}}, 0, 0}}},
        NTCase{"CountersInAnyPlace", {{{PerfObjectSpec{{10, 874, 12, 872}, 2, {{1, 40, 2, 30}, {3, 41, 4, 31}}}}, 31, 41}}},
        NTCase{"LargestSigned", {{{sentReceived({{2147483647, 0}}, -1)}, 2147483647u, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NTStatistics, FiftyCountersAreReadFiftyOneAreNot)
{
    // Fifty counters per object is the limit. With 51 the read fails before a block is looked at,
    // so the 640 in the first column is not taken.
    for (int count : {50, 51}) {
        std::vector<std::uint32_t> counters(count, 10);
        counters[0] = 872;
        std::vector<std::int32_t> row(count, 0);
        row[0] = 640;
        give({PerfObjectSpec{counters, -1, {row}}});
        TDialUpStatistics s;
        EXPECT_EQ(s.ReadStatistics(), count == 50) << count;
        EXPECT_EQ(s.BytesXmit(), count == 50 ? 640u : 0u) << count;
    }
}

TEST_F(NTStatistics, ValueRaisedBeforeAFailureStaysRaised)
{
    std::vector<std::uint32_t> many(51, 874);
    // The first object is sound and raises the properties as it is walked; the second has 51
    // counters and ends the read, so its 9000 is not taken. A failed read may therefore leave new
    // values here, unlike in the 95/98/Me family.
    give({sentReceived({{500, 600}}, -1), PerfObjectSpec{many, -1, {std::vector<std::int32_t>(51, 9000)}}});
    TDialUpStatistics s;
    EXPECT_FALSE(s.ReadStatistics());
    EXPECT_EQ(s.BytesXmit(), 500u);
    EXPECT_EQ(s.BytesRecv(), 600u);
}

TEST_F(NTStatistics, BufferGrowsByStepsAndKeepsItsSize)
{
    give({sentReceived({{1, 2}}, -1)});
    registry.perfRequired = 9000;
    TDialUpStatistics s;
    ASSERT_TRUE(s.ReadStatistics());
    // 8192 is less than the 9000 required, so one step of 1024 is added and 9216 suffices.
    EXPECT_EQ(registry.perfOffers, (std::vector<std::uint32_t>{8192, 9216}));
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 9216);

    registry.perfOffers.clear();
    TDialUpStatistics other;
    ASSERT_TRUE(other.ReadStatistics());
    ASSERT_TRUE(s.ReadStatistics());
    // The size belongs to the class, so a new object starts at 9216 and does not repeat the
    // attempt with 8192.
    EXPECT_EQ(registry.perfOffers, (std::vector<std::uint32_t>{9216, 9216}));
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 9216);
}

TEST_F(NTStatistics, FirstQueryOffers8192)
{
    give({sentReceived({{1, 2}}, -1)});
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 0);
    TDialUpStatistics s;
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_EQ(registry.perfOffers, (std::vector<std::uint32_t>{8192}));
    EXPECT_EQ(TDialUpStatistics::PerfBufferSize, 8192);
}

TEST_F(NTStatistics, NoDataOrNoObjectIsFalse)
{
    TDialUpStatistics s;
    // The data given below is valid, so the status alone makes the read fail.
    registry.perfStatus = reg::FileNotFound;
    give({sentReceived({{1, 2}}, -1)});
    EXPECT_FALSE(s.ReadStatistics());

    registry.perfStatus = reg::Success;
    give({});
    EXPECT_FALSE(s.ReadStatistics()); // NumObjectTypes 0

    auto layout = buildPerf({sentReceived({{5, 6}}, -1)}).bytes;
    layout.resize(99);
    registry.perfData = layout;
    EXPECT_FALSE(s.ReadStatistics()); // fewer than 100 bytes
    EXPECT_EQ(s.BytesXmit(), 0u);
}

TEST_F(NTStatistics, PendingEventsRunDuringTheWalk)
{
    give({sentReceived({{1, 2}}, -1)});
    bool ran = false;
    // The event waits in the queue until something processes events. It runs inside
    // ReadStatistics, so queued code may change state, or call back into the object, in the middle
    // of a walk.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
    TDialUpStatistics s;
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_TRUE(ran);
}

TEST_F(Win9xStatistics, ReadDispatchesNothing)
{
    addSources(registry, {"alpha"}, {"alpha"});
    TDialUpStatistics s;
    ASSERT_TRUE(s.SetStatistics(true, true));
    bool ran = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(s.ReadStatistics());
    EXPECT_FALSE(ran);
    // Runs the event while the variable it refers to still exists, and shows that it had been
    // waiting in the queue.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
}

// Layouts whose lengths or offsets lead outside the data, or would visit a structure again and again.
struct BrokenCase {
    const char *name;
    void (*breakIt)(PerfLayout &);
};
void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.name; }
class BrokenLayout : public NTStatistics, public ::testing::WithParamInterface<BrokenCase> {};

// Two instances in the first object and one in the second, so the damage can hit a structure that
// has a successor or the last of its kind. The highest values, 900 and 1000, are in the second
// object.
PerfLayout twoObjects()
{
    return buildPerf({sentReceived({{700, 800}, {710, 810}}, 2), sentReceived({{900, 1000}}, 1)});
}

TEST_P(BrokenLayout, EndsTheReadWithFalse)
{
    PerfLayout l = twoObjects();
    GetParam().breakIt(l);
    registry.perfData = l.bytes;
    TDialUpStatistics s;
    // Only the result is checked, since objects walked before the damage may already have raised
    // the properties.
    EXPECT_FALSE(s.ReadStatistics());
}

// Offsets 24 and 28 of the data hold the header length and the number of objects. Within an
// object, 8 is its header length, 32 the number of counters and 40 the number of instances; 36
// within a definition is the counter offset. A zero length would keep the walk on the same spot,
// and a huge one leads past the end. The counter offset 0xFFFFFFFE, added in 32 bits, would wrap
// to two bytes before its block and pass a simple check against the end.
INSTANTIATE_TEST_SUITE_P(Table, BrokenLayout,
    ::testing::Values(
        BrokenCase{"HeaderLengthPastEnd", [](PerfLayout &l) { put32(l.bytes, 24, 0xFFFFFFF0u); }},
        BrokenCase{"HeaderLengthZero", [](PerfLayout &l) { put32(l.bytes, 24, 0); }},
        BrokenCase{"MoreObjectsThanData", [](PerfLayout &l) { put32(l.bytes, 28, 3); }},
        BrokenCase{"ObjectsCountHuge", [](PerfLayout &l) { put32(l.bytes, 28, 0xFFFFFFFFu); }},
        BrokenCase{"ObjectLengthZero", [](PerfLayout &l) { put32(l.bytes, l.objects[0], 0); }},
        BrokenCase{"ObjectLengthPastEnd", [](PerfLayout &l) { put32(l.bytes, l.objects[0], 0x7FFFFFFFu); }},
        BrokenCase{"ObjectHeaderZero", [](PerfLayout &l) { put32(l.bytes, l.objects[1] + 8, 0); }},
        BrokenCase{"ObjectHeaderPastEnd", [](PerfLayout &l) { put32(l.bytes, l.objects[1] + 8, 0xFFFFFFFFu); }},
        BrokenCase{"DefinitionLengthZero", [](PerfLayout &l) { put32(l.bytes, l.definitions[0][0], 0); }},
        BrokenCase{"LastDefinitionLengthZero", [](PerfLayout &l) { put32(l.bytes, l.definitions[0][1], 0); }},
        BrokenCase{"DefinitionLengthPastEnd", [](PerfLayout &l) { put32(l.bytes, l.definitions[1][1], 0x00100000u); }},
        BrokenCase{"CounterOffsetPastEnd", [](PerfLayout &l) { put32(l.bytes, l.definitions[1][0] + 36, 4096); }},
        BrokenCase{"CounterOffsetWraps", [](PerfLayout &l) { put32(l.bytes, l.definitions[0][1] + 36, 0xFFFFFFFEu); }},
        BrokenCase{"InstanceLengthZero", [](PerfLayout &l) { put32(l.bytes, l.instances[0][1], 0); }},
        BrokenCase{"InstanceLengthPastEnd", [](PerfLayout &l) { put32(l.bytes, l.instances[1][0], 0xFFFFFFFFu); }},
        BrokenCase{"BlockLengthZero", [](PerfLayout &l) { put32(l.bytes, l.blocks[0][0], 0); }},
        BrokenCase{"BlockLengthPastEnd", [](PerfLayout &l) { put32(l.bytes, l.blocks[0][0], 0x80000000u); }},
        BrokenCase{"InstancesCountHuge", [](PerfLayout &l) { put32(l.bytes, l.objects[1] + 40, 0x7FFFFFFFu); }},
        BrokenCase{"CountersCountHuge", [](PerfLayout &l) { put32(l.bytes, l.objects[0] + 32, 0xFFFFFFFFu); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NTStatistics, TruncatedDataNeverReadsPastItsEnd)
{
    const PerfLayout full = twoObjects();
    // The last byte the walk needs: the received counter of the second object's only block.
    const std::size_t needed = full.blocks[1][0] + 12;
    // Shorter data is refused by the minimum of 100 bytes, so the cuts begin there.
    for (std::size_t cut = 100; cut <= full.bytes.size(); ++cut) {
        registry.perfData.assign(full.bytes.begin(), full.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        // A new object for every cut, because properties raised by an earlier cut would stay.
        TDialUpStatistics s;
        const bool read = s.ReadStatistics();
        EXPECT_EQ(read, cut >= needed) << "cut at " << cut;
        if (read) {
            EXPECT_EQ(s.BytesXmit(), 900u);
            EXPECT_EQ(s.BytesRecv(), 1000u);
        }
    }
}

TEST_F(NTStatistics, ProviderClaimingMoreThanTheBufferIsHeldToIt)
{
    class Liar : public FakeRegistry {
    public:
        using FakeRegistry::FakeRegistry;
        Status queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size) override
        {
            Status s = FakeRegistry::queryValue(key, name, data, size);
            // Passes on the status and the data of the fake but claims almost 4 GB, so a walk
            // bounded by the reported size would run out of the buffer.
            size = 0xFFFFFFFFu;
            return s;
        }
    };
    Liar liar(reg::PlatformNT);
    liar.poisonPastAnswer = false;
    ProviderScope local(&liar);
    // Objects without counters fill the whole first buffer, and the count claims more of them.
    std::vector<std::uint8_t> bytes(8192, 0);
    put32(bytes, 24, 64);
    put32(bytes, 28, 1000);
    // (8192 - 64) / 64 gives 127 objects of 64 bytes, the last ending exactly at the end of the
    // buffer. The other bytes are zero, so they have no counters and are skipped by their length.
    for (std::size_t at = 64; at < bytes.size(); at += 64)
        put32(bytes, at, 64);
    liar.perfData = bytes;
    TDialUpStatistics s;
    // After 127 objects the count still asks for more, and the walk must stop at 8192 bytes
    // whatever size was reported.
    EXPECT_FALSE(s.ReadStatistics());
    // The status was success, so the huge size does not lead to a second, larger offer.
    EXPECT_EQ(liar.perfOffers, (std::vector<std::uint32_t>{8192}));

    // With the true count the same data is read to its last byte, which shows that the failure
    // above came from the count and not from the claimed size.
    put32(liar.perfData, 28, 127);
    EXPECT_TRUE(s.ReadStatistics());
}
