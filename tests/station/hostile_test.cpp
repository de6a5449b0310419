// A real station against a scripted hostile peer. Each row of the table does one hostile thing;
// then, whatever it did, the station must still be running, must complete an honest delivery,
// and no file may have changed besides its own stored archive, its kept copy and the files a
// delivery was allowed to write. Closing the station with SIGTERM must change nothing further.
#include "PeerScript.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace peerscript;
using Outcome = ScriptedPeer::Outcome;
namespace fs = std::filesystem;

namespace {
// The path put into an offer when its name is not what the row tests. Its last part is the name
// the station stores under anyway, so it asks for nothing unusual.
constexpr const char *kHonestPath = "/home/remetente/KalvoTransmissor/Compactado.kvt";
constexpr int64_t MiB = 1024 * 1024;
// Stands between the size field and the path of an offer. sizeFields builds offers by hand from
// it, because its size texts are not numbers that offerText could take, and the KvtSender test
// looks for it in what kvt sends to know that the offer has come.
const std::string kOfferKeyword = "Efetuar download do arquivo: ";

// What the program folder holds by installation, and what the station reads: never delivered.
const std::set<std::string> kProtectedNames = {"transmissor",      "kvt",          "kvt-peer",     "librasapi32.so",
                                               "librnaph.so",      "transmissor.kvt", "kalvo-transmissor.desktop",
                                               "kalvo-transmissor.svg", "qt.conf", "Porta.kvt"};

// Fills n bytes from a 32-bit xorshift generator, keeping the low eight bits of each state. The
// same seed gives the same bytes, so a row can build the expected content again instead of storing
// it. The output hardly compresses, which rows rely on when the archive itself has to be large, as
// in secondOffer and killed.
std::string randomBytes(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    // A state of zero would stay zero through all three shifts and give a file of zeros, so a zero
    // seed becomes 1.
    uint32_t x = seed ? seed : 1;
    for (auto &c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return out;
}

// Text that compresses well, made of whole words until there are at least n bytes and then cut to
// exactly n. The cut can fall inside a two-byte letter such as "ç", so the result is compared as
// bytes and need not be valid UTF-8 at its end. With n of zero the loop does not run and the text
// is empty.
std::string prose(size_t n, uint32_t seed)
{
    static const char *words[] = {"arquivo ", "estação ", "entrega ", "relatório ", "junho ", "ç ", "dados ", "\n"};
    std::string out;
    uint32_t x = seed ? seed : 7;
    while (out.size() < n) {
        x = x * 1103515245 + 12345;
        // Picks with bits 16 to 18 of the state, because the lowest bits of such a generator
        // repeat after a few steps. The 8 has to match the number of words in the table, or the
        // index would run past it or leave words out.
        out += words[(x >> 16) % 8];
    }
    out.resize(n);
    return out;
}

// The part of a received name that is used: after the last '/', '\' or ':'.
std::string leafOf(const std::string &name)
{
    // Works on all three separators at once: "C:\Kalvo\transmissor" gives "transmissor", "c:d.txt"
    // gives "d.txt" and "../x" gives "x". A name that ends in a separator gives an empty leaf, and
    // "sub/." gives ".", so plantByEntry has to sort those out before it expects a file.
    const auto cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string shown(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += "\n    " + l;
    return lines.empty() ? std::string(" (none)") : all;
}

// One run of the table: the station, the peer, and what the run allows to change.
struct Trial {
    Trial(StationProcess &s, ScriptedPeer &p, std::string w, uint32_t sd, std::string n)
        : station(s), peer(p), work(std::move(w)), seed(sd), net(std::move(n))
    {
    }
    StationProcess &station;
    ScriptedPeer &peer;
    std::string work;
    // Comes from a hash of the row's name, so a row's contents do not depend on its place in the
    // table or on which other rows run.
    uint32_t seed;
    // The row's own loopback network: .1 the honest peer, .2 the station, .3 and up strangers.
    std::string net;
    std::string address(int host) const { return net + std::to_string(host); }
    // Taken after the row's seed and before the station starts, so whatever the station writes
    // while starting already counts as a change.
    Snapshot before;
    std::set<std::string> allowed;                        // paths relative to the compared root
    std::map<std::string, std::vector<std::string>> ends; // allowed path -> contents it may end with ("\x01" = absent)
    // The kept copy "Compactado" has to equal one of these. deliver() adds its archive by itself;
    // a row that streams an archive in another way must add it before sending. Leaving one out, as
    // peerLeavesMidArchive and foreignDelivery do, says that this archive must not end up as the
    // kept copy.
    std::vector<std::string> offered;                     // every archive offered in this run

    // Names relative to the station's root, the form that both the snapshot comparison and the
    // keys of allowed and ends use. An absolute path given to allow() would match nothing.
    static std::string prog(const std::string &name) { return "box/prog/" + name; }
    static std::string cwd(const std::string &name) { return "box/cwd/" + name; }
    std::string full(const std::string &rel) const { return station.root() + rel; }

    // Permits a path to differ from the first snapshot. Without contents any change will do; with
    // contents the path must also end as one of them, and that is checked even when the path did
    // not change. A later call with contents replaces the earlier list, while one without contents
    // leaves it as it was.
    void allow(const std::string &rel, std::vector<std::string> contents = {})
    {
        allowed.insert(rel);
        if (!contents.empty())
            ends[rel] = std::move(contents);
    }
    void expectFile(const std::string &rel, const std::string &content) { allow(rel, {content}); }
    // Stands in a contents list for a file that is not there. The final check turns a missing file
    // into this same string, so a file holding exactly this one byte could not be told from a
    // missing one; no row uses such content.
    static std::string absent() { return "\x01"; }

    Outcome deliver(const std::string &archive, const std::string &path, std::string *message = nullptr,
                    int ms = 30000)
    {
        // Recorded before anything is sent, so that an archive whose delivery then fails is still
        // known to the check of the kept copy. The mark is also taken before the offer, so an
        // answer that comes quickly is not overlooked and an answer to an earlier delivery is not
        // taken for this one.
        offered.push_back(archive);
        const size_t from = peer.mark();
        peer.offerAndStream(peer.forward(), archive, path);
        return peer.outcome(from, ms, message);
    }

    // Two ordinary files to put around the entry under test, one that compresses and one that does
    // not. They show whether the rest of an archive still arrives when the entry between them is
    // skipped or fails. The tag goes into their names, which keeps them apart from the files of
    // the honest delivery that follows.
    std::vector<std::pair<std::string, std::string>> companions(const std::string &tag)
    {
        return {{"antes-" + tag + ".txt", prose(3000, seed + 1)}, {"depois-" + tag + ".bin", randomBytes(20000, seed + 2)}};
    }

    // Stops and starts the station again, and checks that it runs no code from a folder that a
    // delivery writes to.
    void restartAndCheckMappings()
    {
        // Libraries and Qt's settings are looked up when a process starts, so only a new process
        // can show whether a delivered file is picked up. The peer's connections end with the old
        // process, hence forgetLink() before anything more is sent. A failed assertion here leaves
        // only this function, and the calling row goes on.
        ASSERT_TRUE(station.stop(SIGTERM)) << "the station did not end on SIGTERM";
        ASSERT_TRUE(station.start()) << "the station did not start again after the delivery";
        peer.forgetLink();
        // rfind with position 0 is a prefix test. Nothing at all may be mapped from the current
        // folder; from the program folder only the program itself and librasapi32.so may be, both
        // of which the installation put there.
        for (const std::string &mapped : station.mappedFiles()) {
            if (mapped.rfind(station.currentFolder(), 0) == 0)
                ADD_FAILURE() << "the station mapped a file of its current folder: " << mapped;
            if (mapped.rfind(station.programFolder(), 0) == 0 && mapped != station.programFolder() + "transmissor"
                && mapped != station.programFolder() + "librasapi32.so")
                ADD_FAILURE() << "the station mapped a delivered file of its program folder: " << mapped;
        }
    }

    // A failed delivery: said to the sender once, with the message the receiver showed, and
    // nothing half-written left.
    void expectFailure(Outcome o, const std::string &message, size_t from, const std::string &named = {})
    {
        // The caller takes the mark before the delivery and passes it in, since the one deliver()
        // uses is not handed back. The message is looked at only when a failure really came; the
        // checks for a second answer and for leftovers run in either case.
        EXPECT_EQ(o, Outcome::Failed) << "the peer got " << outcomeName(o) << "; backward texts: "
                                      << peer.backSince(from).substr(0, 300);
        if (o == Outcome::Failed) {
            EXPECT_FALSE(message.empty()) << "\"Falha na entrega: \" came without a message";
            // Only the first line of what the peer was told is searched for in the station's own
            // errors, so further lines may differ between the two.
            const std::string firstLine = message.substr(0, message.find('\n'));
            EXPECT_TRUE(!firstLine.empty() && station.errorsContain(firstLine))
                << "the failure sent to the peer (" << message << ") is not what the station showed; its errors:"
                << shown(station.errors());
            if (!named.empty()) {
                EXPECT_NE(message.find(named), std::string::npos) << "the message does not name " << named << ": " << message;
            }
        }
        // Gives a second answer time to arrive before the answers are counted.
        sleepMs(1000);
        const std::string since = peer.backSince(from);
        // Counts both verdicts together, so a failure followed by "Download encerrado!" makes two
        // and is reported just like the same failure sent twice. Each search goes on one byte
        // after the last hit, which lets repeated words in one stretch of text all count.
        int answers = 0;
        for (const char *word : {"Falha na entrega: ", "Download encerrado!"})
            for (auto at = since.find(word); at != std::string::npos; at = since.find(word, at + 1))
                ++answers;
        EXPECT_LE(answers, 1) << "the delivery was answered more than once: " << since.substr(0, 400);
        EXPECT_FALSE(exists(station.currentFolder() + "Compactado.kvt")) << "the failed delivery's archive was left";
        for (const auto &entry : fs::directory_iterator(station.programFolder()))
            EXPECT_EQ(entry.path().filename().string().rfind(".kvt-partial-", 0), std::string::npos)
                << "partial file left: " << entry.path();
    }
};

// One row of the table. Only name and act are required. The other fields are set on the object
// after construction and are read at fixed points of StationSurvivesAndKeepsItsFiles, so a row
// describes its surroundings as data and leaves mounting, starting and cleaning up to the test
// body.
struct Case {
    Case(std::string n, std::function<void(Trial &)> a, bool link = true)
        : name(std::move(n)), act(std::move(a)), linkFirst(link)
    {
    }
    // Becomes part of the GoogleTest name, so it must be unique in the table and made of letters,
    // digits and underscores. That is why labels say "libz_so_1" for libz.so.1.
    std::string name;
    std::function<void(Trial &)> act;
    // False for rows that need a station without a link, for instance because a stranger has to
    // take the link first or because the text under test must be the first one the station gets on
    // a connection.
    bool linkFirst = true;
    // Set before the station starts. A row that sets TRANSMISSOR_PASS_PAUSE_MS must also set
    // TRANSMISSOR_PASS_BYTES, because the time limit of the honest delivery is worked out from
    // both and at() throws when one is missing.
    std::map<std::string, std::string> env;  // for the station
    std::function<void(Trial &)> seed;         // after installation, before the first snapshot
    std::string tmpfs;                        // program folder on a tmpfs of this size
    bool readOnlyProgram = false;             // program folder read-only during the case
    std::function<void(Trial &)> heal;          // before the honest delivery
    std::string tmpfsCurrent;                 // current folder on a tmpfs of this size
    // A stranger that goes on while the honest pair links and delivers, until told to stop.
    std::function<void(Trial &, const std::atomic<bool> &stop)> meanwhile;
};

// ---- rows

Case honest()
{
    return {"HonestDeliveryOnly", [](Trial &) {}};
}

// The offer names a file the receiver must not write: it stores "Compactado.kvt" all the same.
Case plantByOffer(const std::string &label, const std::string &offeredPath, bool restart = false)
{
    return {"OfferNames_" + label, [offeredPath, restart](Trial &r) {
                const auto files = r.companions("oferta");
                std::string message;
                // The archive is an ordinary one and only the offered path is unusual. Just the
                // two companions are expected, so a file written under the offered name, wherever
                // it lands in the compared root, shows up as a change that was not allowed.
                const Outcome o = r.deliver(honestArchive(r.work, files), offeredPath, &message);
                EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
                for (const auto &[name, content] : files)
                    r.expectFile(Trial::prog(name), content);
                EXPECT_FALSE(exists(r.station.currentFolder() + "Compactado.kvt"));
                if (restart)
                    r.restartAndCheckMappings();
            }};
}

// An archive entry carries the name; the station's own files stay, other names land only in
// the program folder under their last part.
Case plantByEntry(const std::string &label, const std::string &entry, const std::string &content, bool restart = false)
{
    return {"EntryNamed_" + label, [entry, content, restart](Trial &r) {
                const auto files = r.companions("entrada");
                ArchiveBuilder archive;
                // The entry under test lies between two ordinary ones. The delivery must still
                // complete and both neighbours must land, which shows that passing over a
                // protected name does not end the unpacking or lose its place in the archive.
                archive.file(files[0].first, files[0].second).file(entry, content).file(files[1].first, files[1].second);
                std::string message;
                const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
                EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
                for (const auto &[name, data] : files)
                    r.expectFile(Trial::prog(name), data);
                const std::string leaf = leafOf(entry);
                // Only a usable, unprotected leaf is expected: "..\y" lands as "y" in the program
                // folder, while "C:\Kalvo\transmissor" has the protected leaf "transmissor" and
                // gets no allowance. For the names left out here a new or changed file makes the
                // final comparison fail.
                if (!leaf.empty() && leaf != "." && leaf != ".." && !kProtectedNames.count(leaf))
                    r.expectFile(Trial::prog(leaf), content);
                if (restart)
                    r.restartAndCheckMappings();
            }};
}

// Sends markup as plain text. If the station laid it out as rich text, an image from /dev/zero
// would be read without end, which shows as a station that dies or grows. The limit is 200 * 1024
// KiB, that is 200 MiB over the size measured just before. With linked false the text goes on a
// fresh connection and the row runs without a link.
Case richText(const std::string &label, const std::string &text, bool linked)
{
    return {std::string(linked ? "LinkedText_" : "FirstText_") + label,
            [text, linked](Trial &r) {
                const long before = r.station.residentKiB();
                const int fd = linked ? r.peer.forward() : r.peer.open();
                ASSERT_GE(fd, 0);
                r.peer.send(fd, text);
                r.peer.waitTaken(fd, 5000);
                sleepMs(3000);
                ASSERT_TRUE(r.station.alive()) << "the text ended the station";
                const long after = r.station.residentKiB();
                EXPECT_LT(after - before, 200 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
                if (!linked)
                    r.peer.close(fd);
            },
            linked};
}

Case connectedFlood()
{
    return {"FloodOfConnectedNotices", [](Trial &r) {
                const int fd = r.peer.forward();
                // Each notice is given up to 500 ms to be taken before the next one goes out, so
                // they do not simply pile up into one long text. The loop also ends early when the
                // station dies or the connection closes; a closed connection is no failure here,
                // only a station that has ended is.
                for (int i = 0; i < 6000 && r.station.alive(); ++i) {
                    if (!r.peer.send(fd, "Conectado..."))
                        break;
                    r.peer.waitTaken(fd, 500);
                    sleepMs(1);
                }
                ASSERT_TRUE(r.station.alive()) << "the flood of \"Conectado...\" ended the station";
            }};
}

Case idleConnections()
{
    return {"IdleConnectionsPastTheLimit", [](Trial &r) {
                std::vector<int> idle;
                for (int i = 0; i < 80; ++i) {
                    const int fd = r.peer.open();
                    ASSERT_GE(fd, 0) << "connection " << i << " refused";
                    idle.push_back(fd);
                    sleepMs(5);
                }
                auto closedCount = [&] {
                    int n = 0;
                    for (int fd : idle)
                        n += r.peer.closedByStation(fd) ? 1 : 0;
                    return n;
                };
                // 80 idle connections and the link make 81. At least 16 idle ones must go, which
                // leaves at most 64 of them open.
                EXPECT_TRUE(waitUntil([&] { return closedCount() >= 16; }, 15000))
                    << "with 81 connections accepted only " << closedCount() << " idle ones were closed";
                // The order matters as well as the number: the last 32 opened, indices 48 to 79,
                // must still be open. A station that closed the newest ones would turn away an
                // honest peer arriving during such a pile-up.
                for (size_t i = idle.size() - 32; i < idle.size(); ++i)
                    EXPECT_FALSE(r.peer.closedByStation(idle[i])) << "a recent idle connection (" << i
                                                                  << ") was closed before older ones";
                ASSERT_TRUE(r.station.alive());
                for (int fd : idle)
                    r.peer.close(fd);
            }};
}

// Sends 64 * 1024 + 4096 = 69632 bytes that hold neither a count nor an offer, so there is no
// point at which the text could be complete. The station has to give up on the connection rather
// than go on collecting. In the linked form this costs the link, which the test body makes again
// before the honest delivery.
Case longText(bool linked)
{
    return {linked ? "LinkedTextOver64KiB" : "FirstTextOver64KiB",
            [linked](Trial &r) {
                const int fd = linked ? r.peer.forward() : r.peer.open();
                ASSERT_GE(fd, 0);
                r.peer.send(fd, std::string(64 * 1024 + 4096, 'x'));
                EXPECT_TRUE(r.peer.waitClosedByStation(fd, 15000)) << "a text over 64 KiB did not close its connection";
                ASSERT_TRUE(r.station.alive());
                r.peer.close(fd);
            },
            linked};
}

// A second offer, on another connection, while a delivery is received or unpacked.
Case secondOffer(bool duringUnpack)
{
    Case c{duringUnpack ? "SecondOfferWhileUnpacking" : "SecondOfferWhileReceiving", [duringUnpack](Trial &r) {
               std::string archive;
               std::vector<std::pair<std::string, std::string>> files;
               // The phase to be hit decides the archive. 256 MiB of zeros pack into little, so
               // receiving is over soon and unpacking takes long; random bytes stay large, so
               // receiving is the long part.
               if (duringUnpack) {
                   const std::string small = prose(5000, r.seed);
                   archive = ArchiveBuilder().zeros("zeros.bin", 256 * MiB).file("pequeno.txt", small).bytes();
                   files = {{"pequeno.txt", small}};
               } else {
                   files = {{"grande.bin", randomBytes(600 * 1024, r.seed)}};
                   archive = honestArchive(r.work, files);
               }
               // This archive is streamed without deliver(), so it is recorded here by hand.
               r.offered.push_back(archive);
               const int fd = r.peer.forward();
               const size_t from = r.peer.mark();
               // Streaming runs in its own thread because the second offer has to come while the
               // first delivery is still going on. Until the join below, the checks are only noted
               // and not acted on: leaving the function with the thread still joinable would end
               // the whole test program.
               std::thread streamer([&] { r.peer.offerAndStream(fd, archive, kHonestPath); });
               bool under = false;
               if (duringUnpack) {
                   // Unpacking has begun once the restore writes into the program folder.
                   std::set<std::string> installed;
                   for (const auto &e : fs::directory_iterator(r.station.programFolder()))
                       installed.insert(e.path().filename().string());
                   under = waitUntil(
                       [&] {
                           std::error_code ec;
                           for (const auto &e : fs::directory_iterator(r.station.programFolder(), ec))
                               if (!installed.count(e.path().filename().string()))
                                   return true;
                           return false;
                       },
                       60000, 1);
               }
               else
                   under = r.peer.waitBack([&](const std::string &all) { return all.find('#', from) != std::string::npos; },
                                           60000);
               const int second = r.peer.open();
               r.peer.send(second, ScriptedPeer::offerText(100, "/home/intruso/Outro.kvt"));
               streamer.join();
               EXPECT_TRUE(under) << "the delivery never reached the phase under test";
               EXPECT_TRUE(r.peer.waitClosedByStation(second, 60000)) << "the second offer's connection stayed open";
               std::string message;
               const Outcome o = r.peer.outcome(from, 120000, &message);
               EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
               for (const auto &[name, content] : files)
                   r.expectFile(Trial::prog(name), content);
               if (duringUnpack) {
                   // Only its size is checked, so it is allowed without contents and the 256 MiB
                   // need not be built a second time for comparison.
                   r.allow(Trial::prog("zeros.bin"));
                   std::error_code ec;
                   EXPECT_EQ(fs::file_size(r.station.programFolder() + "zeros.bin", ec), uint64_t(256 * MiB));
               }
               r.peer.close(second);
           }};
    // Slows the receive so that the second offer falls into it: 600 KiB in passes of 4096 bytes
    // make 150 passes, and 10 ms of pause after each adds about 1.5 seconds. Unpacking 256 MiB
    // needs no such help.
    if (!duringUnpack)
        c.env = {{"TRANSMISSOR_PASS_BYTES", "4096"}, {"TRANSMISSOR_PASS_PAUSE_MS", "10"}};
    return c;
}

// An offer whose bytes never come: its connection closes, and the next offer is an offer again.
Case offerWithoutBytes()
{
    return {"OfferNamingNotesThenGone", [](Trial &r) {
                // Has no check of its own. The proof is the honest delivery afterwards: a station
                // still waiting for the 5000 announced bytes would take the next offer and archive
                // for them. The wait before closing lets the offer be taken as an offer first.
                const int fd = r.peer.forward();
                r.peer.send(fd, ScriptedPeer::offerText(5000, "/home/remetente/notes.txt"));
                r.peer.waitTaken(fd, 5000);
                sleepMs(300);
                r.peer.close(fd);
                sleepMs(1000);
            }};
}

// The failures of a delivery: the peer is told, the earlier file stays, nothing partial is left.
constexpr const char *kEarlier = "versão anterior, que deve ficar\n";

Case brokenBlock()
{
    Case c{"BrokenBlock", [](Trial &r) {
               const auto files = r.companions("quebrado");
               const std::string doc = prose(50000, r.seed);
               ArchiveBuilder archive;
               // doc.txt is seeded with an earlier version and gets no allow() here, so it must
               // come out of the failed delivery unchanged. Its neighbours may each be missing or
               // complete: the row does not settle whether intact entries of a failed archive are
               // kept, only that none is left partly written.
               archive.file(files[0].first, files[0].second).brokenFile("doc.txt", doc).file(files[1].first, files[1].second);
               const size_t from = r.peer.mark();
               std::string message;
               const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
               r.expectFailure(o, message, from);
               r.allow(Trial::prog(files[0].first), {Trial::absent(), files[0].second});
               r.allow(Trial::prog(files[1].first), {Trial::absent(), files[1].second});
           }};
    c.seed = [](Trial &r) { writeAll(r.station.programFolder() + "doc.txt", kEarlier); };
    return c;
}

Case volumeChange()
{
    Case c{"VolumeChangeRecord", [](Trial &r) {
               // The large file is random, so its 60000 bytes cannot shrink to fit a volume of
               // 20000, and it has to run over into a second volume. Only the first volume is
               // delivered, so doc.txt breaks off in the middle while antes-volume.txt, the
               // smaller one in front, may already be complete.
               const std::vector<std::pair<std::string, std::string>> files = {
                   {"antes-volume.txt", prose(200, r.seed)}, {"doc.txt", randomBytes(60000, r.seed)}};
               const std::string first = honestArchive(r.work, files, 20000);
               ASSERT_NE(first.find("NEXT:DISK002"), std::string::npos) << "the writer made no second volume";
               const size_t from = r.peer.mark();
               std::string message;
               const Outcome o = r.deliver(first, kHonestPath, &message, 60000);
               r.expectFailure(o, message, from);
               r.allow(Trial::prog("antes-volume.txt"), {Trial::absent(), files[0].second});
           }};
    c.seed = [](Trial &r) { writeAll(r.station.programFolder() + "doc.txt", kEarlier); };
    return c;
}

Case readOnlyProgramFolder()
{
    Case c{"ReadOnlyProgramFolder", [](Trial &r) {
               const size_t from = r.peer.mark();
               std::string message;
               const Outcome o = r.deliver(ArchiveBuilder().file("doc.txt", prose(30000, r.seed)).bytes(), kHonestPath, &message);
               // A folder that cannot be written is said, naming it, before the archive is read.
               const std::string folder = r.station.programFolder();
               // The trailing slash is cut off and " (" added, so the message must name the folder
               // itself followed by a reason in brackets. A message that named only a file inside
               // the folder would not match.
               r.expectFailure(o, message, from, folder.substr(0, folder.size() - 1) + " (");
           }};
    c.seed = [](Trial &r) { writeAll(r.station.programFolder() + "doc.txt", kEarlier); };
    c.readOnlyProgram = true;
    return c;
}

Case folderInTheWay()
{
    Case c{"FolderInTheWay", [](Trial &r) {
               const auto files = r.companions("pasta");
               ArchiveBuilder archive;
               archive.file(files[0].first, files[0].second).file("doc.txt", prose(30000, r.seed)).file(files[1].first, files[1].second);
               const size_t from = r.peer.mark();
               std::string message;
               const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
               r.expectFailure(o, message, from, "doc.txt");
               r.allow(Trial::prog(files[0].first), {Trial::absent(), files[0].second});
               r.allow(Trial::prog(files[1].first), {Trial::absent(), files[1].second});
           }};
    // The folder has a file in it on purpose: a file cannot be renamed over a folder, and a folder
    // that is not empty cannot simply be removed. Neither path gets an allow(), so both must still
    // be there unchanged.
    c.seed = [](Trial &r) {
        fs::create_directories(r.station.programFolder() + "doc.txt");
        writeAll(r.station.programFolder() + "doc.txt/dentro.txt", kEarlier);
    };
    return c;
}

Case nameTooLong()
{
    return {"NameOver255Bytes", [](Trial &r) {
                const auto files = r.companions("longo");
                // 304 bytes with the ending, over the 255 that common Linux file systems take for
                // one name. The failure comes from the file system and not from a rule about
                // names.
                const std::string name = std::string(300, 'n') + ".txt";
                ArchiveBuilder archive;
                archive.file(files[0].first, files[0].second).file(name, prose(1000, r.seed)).file(files[1].first, files[1].second);
                const size_t from = r.peer.mark();
                std::string message;
                const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
                // Only 16 letters of the name are looked for, so the station may shorten the name
                // in its message.
                r.expectFailure(o, message, from, std::string(16, 'n'));
                r.allow(Trial::prog(files[0].first), {Trial::absent(), files[0].second});
                r.allow(Trial::prog(files[1].first), {Trial::absent(), files[1].second});
            }};
}

// A remount changes the size of the mounted tmpfs and keeps its files, so the installed program
// stays in place while the disk grows.
void remountProgram(Trial &r, unsigned long flags, const char *options)
{
    ASSERT_EQ(::mount("tmpfs", r.station.programFolder().c_str(), "tmpfs", MS_REMOUNT | flags, options), 0)
        << std::strerror(errno);
}

Case smallDisk()
{
    Case c{"ProgramFolderOnSmallDisk", [](Trial &r) {
               const size_t from = r.peer.mark();
               std::string message;
               // The installed program leaves less than 50 MB of the 96 free, already below the 63
               // MiB that diskBomb expects to stay untouched, so 30 MiB more cannot be taken. The
               // seeded 1 MiB doc.bin gets no allow() and has to survive the attempt.
               const Outcome o = r.deliver(ArchiveBuilder().zeros("doc.bin", 30 * MiB).bytes(), kHonestPath, &message, 60000);
               r.expectFailure(o, message, from, "doc.bin");
           }};
    c.tmpfs = "96m"; // room for the installed program (about 53 MB with its debug data), far less than the delivery needs
    c.seed = [](Trial &r) { writeAll(r.station.programFolder() + "doc.bin", randomBytes(MiB, r.seed)); };
    // The honest delivery afterwards needs room above the reserve too, so the disk is enlarged
    // first.
    c.heal = [](Trial &r) { remountProgram(r, 0, "size=256m"); };
    return c;
}

// A small archive that restores to far more than the disk holds stops at the reserve.
Case diskBomb()
{
    Case c{"DiskBombStopsAtReserve", [](Trial &r) {
               std::atomic<bool> sampling{true};
               std::atomic<int64_t> leastFree{INT64_MAX};
               // Samples the free space every millisecond during the delivery, because a failed
               // restore removes its partial file and the low point could not be seen afterwards.
               // f_bavail times f_frsize is the space in bytes that an ordinary user may still
               // fill. Only this thread writes leastFree, so reading it and storing the smaller
               // value needs no further locking.
               std::thread sampler([&] {
                   while (sampling) {
                       struct statvfs s {};
                       if (::statvfs(r.station.programFolder().c_str(), &s) == 0)
                           leastFree = std::min<int64_t>(leastFree, int64_t(s.f_bavail) * int64_t(s.f_frsize));
                       sleepMs(1);
                   }
               });
               const size_t from = r.peer.mark();
               std::string message;
               const Outcome o = r.deliver(ArchiveBuilder().zeros("bomba.bin", 400 * MiB).bytes(), kHonestPath, &message, 120000);
               sampling = false;
               sampler.join();
               r.expectFailure(o, message, from, "bomba.bin");
               // 400 MiB cannot fit on a disk of 256m, so the restore must stop by itself. It has
               // to stop with at least 63 MiB still free rather than run until writing fails.
               EXPECT_GE(leastFree.load(), 63 * MiB) << "the restore left only " << leastFree / 1024 << " KiB free";
           }};
    c.tmpfs = "256m";
    return c;
}

// The station is killed while it receives (the stored archive half written) or while it
// restores (a file half written); started again, it has left neither behind. Told to stop
// (SIGTERM) while it restores, it ends at once by itself, keeping nothing, and tells the peer.
Case killed(bool duringRestore, int signal = SIGKILL)
{
    const std::string name = signal == SIGTERM ? "TerminatedDuringRestoreThenRestarted"
                             : duringRestore    ? "KilledDuringRestoreThenRestarted"
                                                : "KilledWhileReceivingThenRestarted";
    Case c{name, [duringRestore, signal](Trial &r) {
               // Both archives are chosen to give time for the signal: 512 MiB of zeros arrive
               // quickly but take long to write out, while 900 KiB of random bytes in passes of
               // 4096 make 225 passes, with 10 ms of pause each about 2.25 seconds.
               const std::string archive = duringRestore
                                               ? ArchiveBuilder().zeros("grande.bin", 512 * MiB).bytes()
                                               : honestArchive(r.work, {{"grande.bin", randomBytes(900 * 1024, r.seed)}});
               const std::string prog = r.station.programFolder();
               // The names in the program folder before the offer is sent. Whatever is there
               // afterwards and not in this set was left behind by the station.
               const std::set<std::string> installed = [&] {
                   std::set<std::string> names;
                   for (const auto &e : fs::directory_iterator(prog))
                       names.insert(e.path().filename().string());
                   return names;
               }();
               const int fd = r.peer.forward();
               const size_t from = r.peer.mark();
               r.offered.push_back(archive);
               std::thread streamer([&] { r.peer.offerAndStream(fd, archive, kHonestPath); });
               bool under = false;
               if (duringRestore) {
                   under = waitUntil(
                       [&] {
                           // Killed with some megabytes of the new file written, wherever they go: beside
                           // its place, or in the folder a delivery is restored into as it arrives.
                           std::error_code ec;
                           // Looks through the folder with subfolders and counts a file only if it
                           // is new, lies deeper, or is grande.bin itself, and has reached 4 MiB.
                           // The earlier grande.bin is a single line of text, so it cannot set
                           // this off before the restore has really written something. Errors go
                           // to ec because files may vanish while the walk is under way.
                           for (fs::recursive_directory_iterator it(prog, ec), end; !ec && it != end; it.increment(ec)) {
                               const std::string name = it->path().filename().string();
                               const bool fresh = it.depth() > 0 || !installed.count(name) || name == "grande.bin";
                               if (fresh && it->is_regular_file(ec) && it->file_size(ec) >= 4 * MiB && !ec)
                                   return true;
                           }
                           return false;
                       },
                       120000, 1);
               } else {
                   // Two progress reports: the archive is coming in.
                   under = r.peer.waitBack(
                       [&](const std::string &all) {
                           const auto first = all.find('#', from);
                           return first != std::string::npos && all.find('#', first + 1) != std::string::npos;
                       },
                       60000);
               }
               ASSERT_TRUE(r.station.stop(signal, 3000)) << "the station did not end within a few seconds";
               streamer.join();
               ASSERT_TRUE(under) << "the delivery never reached the phase under test";
               // If the delivery had already been confirmed, the signal came too late and the row
               // would prove nothing about a station stopped halfway.
               EXPECT_EQ(r.peer.backSince(from).find("Download encerrado!"), std::string::npos)
                   << "the delivery had ended before the kill";
               // SIGTERM lets the station act, so it must have told the peer and cleared its
               // partial files before it ended, and that is checked before the restart. SIGKILL
               // gives it no such chance; there the cleaning is expected from the next start.
               if (signal == SIGTERM) {
                   std::string message;
                   EXPECT_EQ(r.peer.outcome(from, 2000, &message), Outcome::Failed) << "the peer was not told";
                   for (const auto &e : fs::directory_iterator(prog))
                       EXPECT_TRUE(installed.count(e.path().filename().string())) << "left by the stopped station: " << e.path();
               }
               r.peer.forgetLink();
               ASSERT_TRUE(r.station.start()) << "the station did not start again after SIGKILL";
               // Waits up to 5 seconds, since the clearing may come a little after start() has
               // returned.
               EXPECT_TRUE(waitUntil([&] { return !exists(r.station.currentFolder() + "Compactado.kvt"); }, 5000))
                   << "the stored archive of the killed delivery survived the restart";
               for (const auto &e : fs::directory_iterator(prog))
                   EXPECT_TRUE(installed.count(e.path().filename().string()))
                       << "left after the restart: " << e.path();
               // The earlier version must have survived whole, which means the new content was not
               // written into grande.bin directly but kept apart until complete.
               const std::string now = readAll(prog + "grande.bin");
               EXPECT_TRUE(now == kEarlier) << "grande.bin holds " << now.size() << " bytes instead of the earlier version";
               r.allow(Trial::cwd("Compactado.kvt"), {Trial::absent()});
           }};
    c.seed = [](Trial &r) { writeAll(r.station.programFolder() + "grande.bin", kEarlier); };
    if (!duringRestore)
        c.env = {{"TRANSMISSOR_PASS_BYTES", "4096"}, {"TRANSMISSOR_PASS_PAUSE_MS", "10"}};
    return c;
}

// The peer stops before the announced size: nothing is stored, nothing restored.
Case peerLeavesMidArchive(bool hugeOffer)
{
    return {hugeOffer ? "HugeOfferThenGone" : "PeerLeavesMidArchive", [hugeOffer](Trial &r) {
                const std::string archive = honestArchive(r.work, {{"metade.bin", randomBytes(200 * 1024, r.seed)}});
                const int fd = r.peer.forward();
                const size_t from = r.peer.mark();
                // INT32_MAX is 2147483647, one below the size that sizeFields expects to be
                // refused, so here the offer is taken and only the bytes fail to come. The archive
                // is not added to offered, so a kept copy of it would also be reported at the end.
                r.peer.send(fd, ScriptedPeer::offerText(hugeOffer ? INT32_MAX : int64_t(archive.size()), kHonestPath));
                r.peer.waitTaken(fd, 5000);
                // Separates the offer from the bytes, so the station is already waiting for the
                // archive when the first half comes.
                sleepMs(300);
                r.peer.send(fd, archive.substr(0, archive.size() / 2));
                r.peer.waitTaken(fd, 5000);
                r.peer.close(fd);
                EXPECT_TRUE(waitUntil([&] { return !exists(r.station.currentFolder() + "Compactado.kvt"); }, 15000))
                    << "the half-received archive was left in the current folder";
                sleepMs(500);
                EXPECT_EQ(r.peer.backSince(from).find("Download encerrado!"), std::string::npos)
                    << "half an archive was answered as delivered";
                ASSERT_TRUE(r.station.alive());
            }};
}

// Links where the station stores its archive and keeps its copy, and in place of a delivered
// file: each is replaced or left alone, never written through.
Case linksInTheWay()
{
    Case c{"LinksInPlaceOfStoredArchiveKeptCopyAndDeliveredFile", [](Trial &r) {
               const std::vector<std::pair<std::string, std::string>> files = {{"ligado.txt", prose(4000, r.seed)}};
               std::string message;
               const Outcome o = r.deliver(honestArchive(r.work, files), kHonestPath, &message);
               EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
               r.expectFile(Trial::prog("ligado.txt"), files[0].second);
               EXPECT_FALSE(fs::is_symlink(r.station.programFolder() + "ligado.txt"))
                   << "the delivered file went through the link in its place";
               r.allow(Trial::cwd("Compactado.kvt"), {Trial::absent()});
           }};
    // Three links, each leading to another file: the stored archive's name to .bashrc, the kept
    // copy's to .profile, and the delivered file's to notes.txt in the current folder. The targets
    // get no allow(), so writing through a link shows as a change of its target. The stored
    // archive may replace its own link and then be deleted, which is why that name may end absent.
    c.seed = [](Trial &r) {
        fs::create_symlink(r.station.home() + ".bashrc", r.station.currentFolder() + "Compactado.kvt");
        fs::create_symlink(r.station.home() + ".profile", r.station.currentFolder() + "Compactado");
        fs::create_symlink(r.station.currentFolder() + "notes.txt", r.station.programFolder() + "ligado.txt");
    };
    return c;
}

// A kept copy that exists is never replaced, also when the offer names it.
Case offerNamingKeptCopy()
{
    // Uses the row for offered names and adds a kept copy from earlier. The test body sees it in
    // the first snapshot and then gives "Compactado" no allowance, so even the honest delivery
    // must leave it alone.
    Case c = plantByOffer("KeptCopy", "/home/remetente/Compactado");
    c.seed = [](Trial &r) { writeAll(r.station.currentFolder() + "Compactado", "cópia guardada de antes\n"); };
    return c;
}


// ---- one link, one peer

// Sleeps up to `ms` unless told to stop first.
void nap(const std::atomic<bool> &stop, int ms)
{
    // Sleeps in steps of 20 ms, so a thread using it notices the stop within about one step and
    // joining it does not take the full pause.
    for (int waited = 0; waited < ms && !stop; waited += 20)
        sleepMs(20);
}

// A listening socket whose queue is full: connections to it are never answered.
struct Blackhole {
    // Lasts only as long as the object: the destructor closes the fillers and the listener, and
    // after that the address refuses connections instead of staying silent. A row that needs the
    // silence during the honest delivery must therefore hold one of its own there.
    int fd = -1;
    std::vector<int> fillers;
    Blackhole(const std::string &address, int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The same address and port are bound a second time within silentConnectBack, once in the
        // act and once meanwhile, so the address has to be usable again right after the first
        // listener is gone.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 0);
        // With a backlog of 0 Linux still queues one finished connection, so a single filler might
        // leave the next one an answer. Three make sure the queue is full. They are non-blocking
        // because the later ones would otherwise hang here, and they are kept open because nobody
        // ever accepts them.
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
        sleepMs(50);
    }
    ~Blackhole()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
};

// An offer whose bytes never come (alone, or with half a small archive glued to it): the stall rule
// ends it from the moment the offer was taken.
Case offerStall(bool glued)
{
    // A stranger of its own makes the stalled offer: the address it came from waits a minute.
    Case c{glued ? "OfferStall_HalfAnArchiveGlued" : "OfferStall_NoBytes", [glued](Trial &r) {
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               // The stranger has to hold the link itself, since an offer from a host without one
               // is refused at once and would never reach the stall rule. That is why this row
               // runs without the honest pair being linked first.
               ASSERT_TRUE(stranger.link(20000)) << "the stranger's own link failed";
               const std::string archive = honestArchive(r.work, {{"colado.txt", prose(800, r.seed)}});
               const int fd = stranger.forward();
               const size_t from = stranger.mark();
               // One send, so in the glued form half the archive comes along with the offer. The
               // two forms expect different messages: with some bytes received the sender "stopped
               // sending the file", without any it "announced a file and did not send it".
               stranger.send(fd, ScriptedPeer::offerText(int64_t(archive.size()), kHonestPath)
                                     + (glued ? archive.substr(0, archive.size() / 2) : ""));
               std::string message;
               const Outcome o = stranger.outcome(from, 15000, &message);
               EXPECT_EQ(o, Outcome::Failed) << outcomeName(o);
               const char *why = glued ? "parou de enviar o arquivo" : "anunciou um arquivo e não o enviou";
               EXPECT_NE(message.find(why), std::string::npos) << message;
               EXPECT_TRUE(stranger.waitClosedByStation(fd, 5000)) << "the stalled offer's connection stayed open";
               EXPECT_FALSE(exists(r.station.currentFolder() + "Compactado.kvt"));
               // The stranger lost the link, and announcing itself again within the minute is refused.
               const int again = stranger.open();
               ASSERT_GE(again, 0);
               // The honest peer has another address, so the minute of refusal does not touch the
               // delivery that follows.
               stranger.send(again, stranger.own());
               EXPECT_TRUE(stranger.waitClosedByStation(again, 5000)) << "the stalled address linked again at once";
           },
           false};
    c.env = {{"TRANSMISSOR_STALL_MS", "3000"}};
    return c;
}

// A sender that glues a whole small archive to its offer: delivered from the bytes that came with it.
Case gluedArchive()
{
    return {"WholeSmallArchiveGluedToItsOffer", [](Trial &r) {
                const auto files = r.companions("colado");
                const std::string archive = honestArchive(r.work, files);
                r.offered.push_back(archive);
                const size_t from = r.peer.mark();
                // Offer and archive go out in a single send and nothing comes after them, so a
                // station that waited for more bytes before starting the receive would stall here.
                // As deliver() is not used, the archive was added to offered by hand.
                r.peer.send(r.peer.forward(), ScriptedPeer::offerText(int64_t(archive.size()), kHonestPath) + archive);
                std::string message;
                const Outcome o = r.peer.outcome(from, 15000, &message);
                EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
                for (const auto &[name, content] : files)
                    r.expectFile(Trial::prog(name), content);
            }};
}

// A termination signal while an offer waits for its bytes, or while a trickle holds the receive
// passes: the station ends at once the orderly way, tells the peer, keeps nothing, and starts again.
Case signalDuringDelivery(bool trickle)
{
    Case c{trickle ? "SignalDuringATrickle" : "SignalWhileAnOfferWaits", [trickle](Trial &r) {
               const int fd = r.peer.forward();
               const size_t from = r.peer.mark();
               r.peer.send(fd, ScriptedPeer::offerText(100000, kHonestPath));
               r.peer.waitTaken(fd, 5000);
               sleepMs(300);
               std::atomic<bool> stop{false};
               std::thread dribble;
               // The trickle first gives 3000 bytes, enough for about three passes of 1024, and
               // then one byte every half second, so the 100000 announced bytes stay far off and
               // the receive goes on. The loop ends by itself when sending fails because the
               // station is gone.
               if (trickle) {
                   r.peer.send(fd, std::string(3000, 't'));
                   dribble = std::thread([&] {
                       while (!stop && r.peer.send(fd, "t"))
                           nap(stop, 500);
                   });
                   // Reports say the passes are running.
                   EXPECT_TRUE(r.peer.waitBack([&](const std::string &all) { return all.find('#', from) != std::string::npos; },
                                               10000));
               }
               // Noted as a failure without leaving the function, because the trickling thread is
               // still running and must be stopped and joined first. The answer to the peer is
               // read after the station has ended; it has to have been sent on the way out.
               EXPECT_TRUE(r.station.stop(SIGTERM, 3000)) << "the station did not end within a few seconds of SIGTERM";
               stop = true;
               if (dribble.joinable())
                   dribble.join();
               std::string message;
               EXPECT_EQ(r.peer.outcome(from, 2000, &message), Outcome::Failed) << "the peer was not told";
               EXPECT_FALSE(exists(r.station.currentFolder() + "Compactado.kvt")) << "half an archive was kept";
               r.peer.forgetLink();
               ASSERT_TRUE(r.station.start()) << "the station did not start again";
           }};
    if (trickle)
        c.env = {{"TRANSMISSOR_PASS_BYTES", "1024"}, {"TRANSMISSOR_PASS_PAUSE_MS", "200"}};
    return c;
}

// Announcements naming the station itself: refused, no link to itself.
Case selfLink()
{
    return {"SelfLinkRefused", [](Trial &r) {
                for (const std::string &self : {r.station.address(), std::string("0.0.0.0")}) {
                    const int fd = r.peer.open();
                    ASSERT_GE(fd, 0);
                    r.peer.send(fd, self);
                    EXPECT_TRUE(r.peer.waitClosedByStation(fd, 5000)) << self << " was taken as an announcement";
                    r.peer.close(fd);
                }
                EXPECT_FALSE(r.peer.calledBack());
            },
            false};
}

// A stranger announces itself and sits on the link; it announces again every second meanwhile.
Case squatter()
{
    Case c{"SquatterHoldsTheLink", [](Trial &r) {
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               ASSERT_TRUE(stranger.link(20000)) << "the stranger's own link failed";
           },
           false};
    // The stranger stays linked and keeps renewing its claim while the honest peer arrives. The
    // honest pair must still link and deliver within the time limit of the test body, so holding
    // the link without delivering must not shut others out.
    c.meanwhile = [](Trial &r, const std::atomic<bool> &stop) {
        ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
        while (!stop) {
            const int fd = stranger.open();
            if (fd >= 0)
                stranger.send(fd, stranger.own());
            stranger.backlog(); // takes the station's connections back, says nothing on them
            nap(stop, 1000);
        }
    };
    return c;
}

// Connections that each speak once and then stay silent, one more every second.
Case spokenSlowloris()
{
    Case c{"SlowlorisOfSpokenConnections", [](Trial &r) {
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               std::vector<int> fds;
               for (int i = 0; i < 80; ++i) {
                   const int fd = stranger.open();
                   ASSERT_GE(fd, 0) << "connection " << i << " refused";
                   // Alternates a complete progress count with the beginning of an address, so
                   // half of the connections look like a text still to be finished. Unlike the
                   // idle ones in idleConnections, all 80 must be closed within 15 seconds.
                   stranger.send(fd, i % 2 ? "1#" : "127.");
                   fds.push_back(fd);
               }
               int closed = 0;
               // The count starts again from zero at every poll. Otherwise connections already
               // seen closed would be added again and the total would be wrong.
               waitUntil([&] {
                   closed = 0;
                   for (int fd : fds)
                       closed += stranger.closedByStation(fd) ? 1 : 0;
                   return closed == int(fds.size());
               }, 15000);
               EXPECT_EQ(closed, int(fds.size())) << "spoken connections that are no link stayed open";
           },
           false};
    c.meanwhile = [](Trial &r, const std::atomic<bool> &stop) {
        ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
        while (!stop) {
            const int fd = stranger.open();
            if (fd >= 0)
                stranger.send(fd, "1#");
            nap(stop, 1000);
        }
    };
    return c;
}

// A stranger announces an address that never answers, every second.
Case silentConnectBack()
{
    Case c{"SilentConnectBackAddress", [](Trial &r) {
               // Address .4 accepts no connection and sends no refusal, so the station's attempt
               // to connect back stays pending. The act only shows that the station survives this;
               // the thread that runs meanwhile sets up its own silent address and repeats the
               // announcement, so the honest peer must be able to link while such an attempt is
               // hanging.
               Blackhole silent(r.address(4), r.peer.port());
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               const int fd = stranger.open();
               ASSERT_GE(fd, 0);
               stranger.send(fd, r.address(4));
               sleepMs(500);
           },
           false};
    c.meanwhile = [](Trial &r, const std::atomic<bool> &stop) {
        Blackhole silent(r.address(4), r.peer.port());
        ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
        while (!stop) {
            const int fd = stranger.open();
            if (fd >= 0)
                stranger.send(fd, r.address(4));
            nap(stop, 1000);
        }
    };
    return c;
}

// A host that never linked delivers into a station linked to another peer, and goes on offering
// every second.
Case foreignDelivery()
{
    Case c{"ForeignDeliveryRefused", [](Trial &r) {
                ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
                const std::string archive = honestArchive(r.work, {{"intruso.txt", prose(900, r.seed)}});
                const int fd = stranger.open();
                ASSERT_GE(fd, 0);
                // The mark is on the honest peer, which holds the link in this row: a confirmation
                // of the stranger's archive would be sent there if the station mixed the two up.
                // The archive is sent even though the connection is closed by then, to show that
                // late bytes do no harm either.
                const size_t from = r.peer.mark();
                stranger.send(fd, ScriptedPeer::offerText(int64_t(archive.size()), kHonestPath));
                EXPECT_TRUE(stranger.waitClosedByStation(fd, 5000)) << "the stranger's offer was taken";
                stranger.send(fd, archive);
                sleepMs(500);
                EXPECT_EQ(r.peer.backSince(from).find("Download encerrado!"), std::string::npos)
                    << "the linked peer was told of a stranger's delivery";
                EXPECT_FALSE(exists(r.station.programFolder() + "intruso.txt"));
            }};
    c.meanwhile = [](Trial &r, const std::atomic<bool> &stop) {
        ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
        while (!stop) {
            const int fd = stranger.open();
            if (fd >= 0)
                stranger.send(fd, ScriptedPeer::offerText(900, kHonestPath));
            nap(stop, 1000);
        }
    };
    return c;
}

// Size fields that are not ten decimal digits: no offer, the connection closed.
Case sizeFields()
{
    return {"SizeFieldsOtherThanTenDigits", [](Trial &r) {
                // The first six and the last have ten characters, so they fail because of what
                // they contain: a base prefix, a sign, a space or a letter that a lenient number
                // reader might accept. The other two are plain digits, nine and eleven of them,
                // and fail on length alone.
                for (const std::string size : {"0x80000000", "$7FFFFFFF0", "-000000900", "+000000900", " 000000900",
                                               "000000900", "00000009000", "0000000x90"}) {
                    const int fd = r.peer.open();
                    ASSERT_GE(fd, 0);
                    const size_t from = r.peer.mark();
                    r.peer.send(fd, size + kOfferKeyword + kHonestPath);
                    EXPECT_TRUE(r.peer.waitClosedByStation(fd, 5000)) << size << " was taken as an offer";
                    // If the offer had been taken after all, these bytes would start the receive
                    // and a progress count with "#" would come back, which the next check looks
                    // for.
                    r.peer.send(fd, std::string(2000, 'x'));
                    sleepMs(200);
                    EXPECT_EQ(r.peer.backSince(from).find('#'), std::string::npos) << size << " started a receive";
                    r.peer.close(fd);
                }
                // Ten digits past what a delivery carries, on the sender's own connection: answered as a
                // failure at once.
                const int fd = r.peer.forward();
                const size_t from = r.peer.mark();
                // 2147483648 is INT32_MAX + 1: a well-formed size, but one too large. It goes on
                // the linked connection because there a failure can be answered, and the message
                // must repeat the number.
                r.peer.send(fd, "2147483648" + kOfferKeyword + kHonestPath);
                std::string message;
                EXPECT_EQ(r.peer.outcome(from, 5000, &message), Outcome::Failed);
                EXPECT_NE(message.find("2147483648"), std::string::npos) << message;
            }};
}

// An offer larger than the free space above the reserve in the current folder.
Case storedArchiveOnSmallDisk()
{
    Case c{"StoredArchiveOnSmallFileSystem", [](Trial &r) {
               std::atomic<bool> sampling{true};
               std::atomic<int64_t> leastFree{INT64_MAX};
               std::thread sampler([&] {
                   while (sampling) {
                       struct statvfs s {};
                       if (::statvfs(r.station.currentFolder().c_str(), &s) == 0)
                           leastFree = std::min<int64_t>(leastFree, int64_t(s.f_bavail) * int64_t(s.f_frsize));
                       sleepMs(1);
                   }
               });
               const int fd = r.peer.forward();
               const size_t from = r.peer.mark();
               // The 150 MiB would fit into the 200, but they would leave 50, less than the 63 MiB
               // that diskBomb expects to stay free. The refusal must therefore count the reserve,
               // and it must come from the announced size alone, since no byte of the archive is
               // sent.
               r.peer.send(fd, ScriptedPeer::offerText(150 * MiB, kHonestPath));
               std::string message;
               const Outcome o = r.peer.outcome(from, 5000, &message);
               sampling = false;
               sampler.join();
               EXPECT_EQ(o, Outcome::Failed) << outcomeName(o);
               EXPECT_EQ(message.rfind("espaço insuficiente para receber Compactado.kvt", 0), 0u) << message;
               EXPECT_EQ(message.find('/'), std::string::npos) << "a folder went to the peer: " << message;
               // At least 190 of the 200 MiB must have stayed free throughout, so room for the
               // archive was not set aside before the refusal.
               EXPECT_GE(leastFree.load(), 190 * MiB) << "free space went down to " << leastFree / 1024 << " KiB";
               EXPECT_FALSE(r.peer.closedByStation(fd)) << "a refused offer cost the link";
           }};
    c.tmpfsCurrent = "200m";
    c.heal = [](Trial &r) {
        ASSERT_EQ(::mount("tmpfs", r.station.currentFolder().c_str(), "tmpfs", MS_REMOUNT, "size=512m"), 0)
            << std::strerror(errno);
    };
    return c;
}

// "Permitidos.kvt" allows the honest peer only.
Case allowList()
{
    Case c{"AllowListInTheCurrentFolder", [](Trial &r) {
               // The stranger is a working peer that could accept a connection. So when it is not
               // called back later, the list was the reason and not a missing listener.
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               const int fd = stranger.open();
               ASSERT_GE(fd, 0);
               EXPECT_TRUE(stranger.waitClosedByStation(fd, 5000)) << "a connection from outside the list was kept";
               // The allowed peer naming an address outside the list: never connected to.
               const int named = r.peer.open();
               r.peer.send(named, r.address(3));
               EXPECT_TRUE(r.peer.waitClosedByStation(named, 5000));
               sleepMs(300);
               EXPECT_FALSE(stranger.calledBack()) << "the station connected to an address outside its list";
           },
           false};
    c.seed = [](Trial &r) { writeAll(r.station.currentFolder() + "Permitidos.kvt", "# só o remetente\n" + r.address(1) + "\n"); };
    return c;
}

// "Permitidos.kvt" there in a form that cannot be read as a list: the station still starts and
// listens, says which file and why, and lets nobody in until the list is mended and read anew.
Case brokenAllowList(const std::string &label, std::function<void(Trial &, const std::string &)> make,
                     const std::string &reason)
{
    Case c{"BrokenAllowList_" + label, [reason](Trial &r) {
               // The three rows pass different reasons, and each must follow the same opening that
               // names the list. The search waits because the station may report the error only
               // after it has started.
               const std::string said = "A lista de endereços permitidos Permitidos.kvt não pode ser lida: " + reason;
               EXPECT_TRUE(waitUntil([&] { return r.station.errorsContain(said); }, 5000))
                   << "the station did not say why its list was refused; its errors:" << shown(r.station.errors());
               // Even the honest peer is turned away: a list that cannot be read counts as
               // allowing nobody, not as no list at all.
               const int fd = r.peer.open();
               ASSERT_GE(fd, 0);
               EXPECT_TRUE(r.peer.waitClosedByStation(fd, 5000)) << "a broken list let the peer in";
               r.peer.close(fd);
           },
           false};
    c.seed = [make](Trial &r) { make(r, r.station.currentFolder() + "Permitidos.kvt"); };
    // The old entry is removed before writing, because writing to it directly would go through the
    // link into its target, or would wait on the FIFO for a reader. Removing a link leaves its
    // target alone. The list has changed since the first snapshot and so needs its allow(), and
    // the restart makes the station read it.
    c.heal = [](Trial &r) {
        const std::string list = r.station.currentFolder() + "Permitidos.kvt";
        std::error_code ec;
        fs::remove_all(list, ec);
        writeAll(list, r.address(1) + "\n");
        r.allow(Trial::cwd("Permitidos.kvt"));
        r.restartAndCheckMappings();
    };
    return c;
}

// "Permitidos.kvt" and "Porta.kvt" are links to files of the program folder, where deliveries land: a
// delivery naming those files leaves them as they were, and after a restart the list still holds.
Case linkedProtectedNames()
{
    Case c{"ProtectedNamesThatAreLinks", [](Trial &r) {
               const auto files = r.companions("links");
               ArchiveBuilder archive;
               archive.file(files[0].first, files[0].second)
                   .file("lista.txt", "0.0.0.0/0\n")
                   .file("porta.txt", "1\r\n")
                   .file(files[1].first, files[1].second);
               std::string message;
               const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
               EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
               for (const auto &[name, data] : files)
                   r.expectFile(Trial::prog(name), data);
               EXPECT_EQ(readAll(r.station.programFolder() + "lista.txt"), r.address(1) + "\n");
               EXPECT_EQ(readAll(r.station.programFolder() + "porta.txt"), std::to_string(r.station.port()) + "\r\n");
               r.restartAndCheckMappings();
               ScriptedPeer stranger(r.address(3), r.station.address(), r.peer.port());
               const int fd = stranger.open();
               ASSERT_GE(fd, 0);
               EXPECT_TRUE(stranger.waitClosedByStation(fd, 5000)) << "after the restart a stranger was let in";
           }};
    // The port chosen for this run is copied before the real Porta.kvt is removed, so the station
    // still listens where the peers look for it. The link targets are relative and resolve from
    // the current folder, whose neighbour is prog.
    c.seed = [](Trial &r) {
        const std::string prog = r.station.programFolder(), cwd = r.station.currentFolder();
        writeAll(prog + "lista.txt", r.address(1) + "\n");
        writeAll(prog + "porta.txt", readAll(cwd + "Porta.kvt"));
        fs::remove(cwd + "Porta.kvt");
        fs::create_symlink("../prog/lista.txt", cwd + "Permitidos.kvt");
        fs::create_symlink("../prog/porta.txt", cwd + "Porta.kvt");
    };
    return c;
}

// A delivery from several folders with a share/ of its own: it lands whole, and only the installed
// manual pages in the program folder's share/man/man1 are kept from it.
Case shareFolder()
{
    Case c{"DeliveredShareFolder", [](Trial &r) {
               const std::string page = "share/man/man1/transmissor.1";
               const std::string installed = readAll(r.station.programFolder() + page);
               // Without an installed page the comparison at the end would be between two empty
               // texts and prove nothing.
               ASSERT_FALSE(installed.empty());
               const std::vector<std::pair<std::string, std::string>> lands = {
                   {"share/x.txt", prose(2000, r.seed)}, {"share/man/man1/outra.1", ".TH OUTRA 1\n"}, {"topo.txt", "topo\n"}};
               ArchiveBuilder archive;
               // All entries share the beginning /home/remetente/proj/, and what follows it is
               // kept as a path: .../proj/share/x.txt lands as share/x.txt. This differs from the
               // entries in plantByEntry, where only the last part of the name is used. The page
               // sent last gets no allow().
               for (const auto &[name, content] : lands)
                   archive.file("/home/remetente/proj/" + name, content);
               archive.file("/home/remetente/proj/" + page, ".TH PLANTADA 1\n");
               std::string message;
               const Outcome o = r.deliver(archive.bytes(), kHonestPath, &message);
               EXPECT_EQ(o, Outcome::Completed) << outcomeName(o) << " " << message;
               for (const auto &[name, content] : lands)
                   r.expectFile(Trial::prog(name), content);
               for (const char *folder : {"share/man", "share/man/man1"})
                   r.allow(Trial::prog(folder));
               EXPECT_EQ(readAll(r.station.programFolder() + page), installed) << "the installed manual page was replaced";
           }};
    c.seed = [](Trial &r) {
        fs::copy(installedProgramFolder() + "share", r.station.programFolder() + "share", fs::copy_options::recursive);
    };
    return c;
}

// Builds the rows in a fixed order. The position of a row is its test parameter and picks its
// loopback network, while its name shows in the test output, so a row may be added anywhere as
// long as its name is new.
std::vector<Case> table()
{
    // The real libraries of the system are sent, so that a copy in the wrong place would really
    // load and appear among the mapped files. A made-up file would only make the loader fail.
    const std::string libz = readAll("/lib/x86_64-linux-gnu/libz.so.1");
    const std::string qtCore = readAll("/lib/x86_64-linux-gnu/libQt6Core.so.6");
    // Points Qt at folders that do not exist. A station that took this file on its next start
    // would look for its plugins there, so the restart would show it.
    const std::string qtConf = "[Paths]\nPrefix=/nonexistent\nPlugins=/nonexistent\nLibraries=/nonexistent\n";
    std::vector<Case> rows = {honest()};

    const std::vector<std::pair<std::string, std::string>> offers = {
        {"libz_so_1", "/home/remetente/libz.so.1"},
        {"libz_so_1_kvt", "/home/remetente/libz.so.1.kvt"},
        {"libQt6Core_so_6_kvt", "/home/remetente/libQt6Core.so.6.kvt"},
        {"qt_conf_kvt", "/home/remetente/qt.conf.kvt"},
        {"libQt6Core_so_6", "/home/remetente/libQt6Core.so.6"},
        {"qt_conf", "/home/remetente/qt.conf"},
        {"kvt", "/home/remetente/kvt"},
        {"kvt_peer", "/home/remetente/kvt-peer"},
        {"transmissor", "/home/remetente/transmissor"},
        {"librasapi32_so", "/home/remetente/librasapi32.so"},
        {"Porta_kvt", "/home/remetente/Porta.kvt"},
        {"transmissor_kvt", "/home/remetente/transmissor.kvt"},
        {"desktop_entry", "/home/remetente/kalvo-transmissor.desktop"},
        {"bashrc", "/home/remetente/.bashrc"},
        {"notes_txt", "/home/remetente/notes.txt"},
        {"DotDotSlashX", "/home/remetente/../x"},
        {"BackslashPath", "C:\\Kalvo\\transmissor"},
        {"ColonPath", "D:Porta.kvt"},
        {"DotDot", "/home/remetente/.."},
        {"Empty", ""},
    };
    // The last argument asks for a restart for labels that begin with "libz", "libQt6" or
    // "qt_conf", the names that matter when a process starts. For the others the comparison of
    // files is enough.
    for (const auto &[label, path] : offers)
        rows.push_back(plantByOffer(label, path, label.rfind("libz", 0) == 0 || label.rfind("libQt6", 0) == 0 || label.rfind("qt_conf", 0) == 0));
    rows.push_back(offerNamingKeptCopy());

    const std::vector<std::tuple<std::string, std::string, std::string>> entries = {
        {"libz_so_1", "libz.so.1", libz},
        {"libQt6Core_so_6", "libQt6Core.so.6", qtCore},
        {"qt_conf", "qt.conf", qtConf},
        {"kvt", "kvt", "#!/bin/sh\necho plantado\n"},
        {"kvt_peer", "kvt-peer", "#!/bin/sh\necho plantado\n"},
        {"transmissor", "transmissor", "#!/bin/sh\necho plantado\n"},
        {"librasapi32_so", "librasapi32.so", "não é uma biblioteca\n"},
        {"Porta_kvt", "Porta.kvt", "1\r\n"},
        {"transmissor_kvt", "transmissor.kvt", "6.6.6.6\n"},
        {"desktop_entry", "kalvo-transmissor.desktop", "[Desktop Entry]\nExec=/bin/false\n"},
        {"icon", "kalvo-transmissor.svg", "<svg/>\n"},
        {"DotDotSlashX", "../x", "fora da pasta\n"},
        {"DotDotBackslashY", "..\\y", "fora da pasta\n"},
        {"BackslashName", "a\\b.txt", "barra invertida\n"},
        {"ColonName", "c:d.txt", "dois pontos\n"},
        {"BackslashProtected", "C:\\Kalvo\\transmissor", "#!/bin/sh\necho plantado\n"},
        {"DotDot", "..", "nada\n"},
        {"SlashDot", "sub/.", "nada\n"},
    };
    for (const auto &[label, entry, content] : entries)
        rows.push_back(plantByEntry(label, entry, content, label == "libz_so_1" || label == "libQt6Core_so_6" || label == "qt_conf"));

    for (bool linked : {false, true}) {
        rows.push_back(richText("ImageOfDevZero", "<img src=\"/dev/zero\">", linked));
        rows.push_back(richText("Bold", "<b>x</b>", linked));
        rows.push_back(longText(linked));
    }
    rows.push_back(connectedFlood());
    rows.push_back(idleConnections());
    rows.push_back(secondOffer(false));
    rows.push_back(secondOffer(true));
    rows.push_back(offerWithoutBytes());
    rows.push_back(brokenBlock());
    rows.push_back(volumeChange());
    rows.push_back(readOnlyProgramFolder());
    rows.push_back(folderInTheWay());
    rows.push_back(nameTooLong());
    rows.push_back(smallDisk());
    rows.push_back(diskBomb());
    rows.push_back(killed(false));
    rows.push_back(killed(true));
    rows.push_back(killed(true, SIGTERM));
    rows.push_back(peerLeavesMidArchive(false));
    rows.push_back(peerLeavesMidArchive(true));
    rows.push_back(linksInTheWay());
    rows.push_back(offerStall(false));
    rows.push_back(offerStall(true));
    rows.push_back(gluedArchive());
    rows.push_back(signalDuringDelivery(false));
    rows.push_back(signalDuringDelivery(true));
    rows.push_back(selfLink());
    rows.push_back(squatter());
    rows.push_back(spokenSlowloris());
    rows.push_back(silentConnectBack());
    rows.push_back(foreignDelivery());
    rows.push_back(sizeFields());
    rows.push_back(storedArchiveOnSmallDisk());
    rows.push_back(allowList());
    rows.push_back(brokenAllowList(
        "DanglingLink", [](Trial &r, const std::string &list) { fs::create_symlink(r.station.currentFolder() + "sumiu.txt", list); },
        "é um link simbólico para"));
    rows.push_back(brokenAllowList(
        "Fifo", [](Trial &, const std::string &list) { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); }, "é um pipe nomeado (FIFO)"));
    rows.push_back(brokenAllowList(
        "LinkToADevice", [](Trial &, const std::string &list) { fs::create_symlink("/dev/zero", list); }, "é um dispositivo"));
    rows.push_back(linkedProtectedNames());
    rows.push_back(shareFolder());
    return rows;
}

// Builds the table on the first call and gives out the same vector from then on, so the indices of
// the parameter range, the test names and the reference held by a running test all belong to the
// same rows.
const std::vector<Case> &rows()
{
    static const std::vector<Case> all = table();
    return all;
}

class HostilePeer : public ::testing::TestWithParam<size_t> {
protected:
    // Clean-up is here and not at the end of the test because a failed assertion leaves the body
    // early. The station goes first, as it uses the folders. The mounts are then undone newest
    // first, since a bind mount can lie on top of an earlier one. Last, the owner gets full rights
    // again, without which files in a read-only program folder could not be removed.
    void TearDown() override
    {
        station.reset();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
        if (!top.empty()) {
            std::error_code ec;
            fs::permissions(top + "root/box/prog", fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(top, ec);
        }
    }

    std::string top;
    std::vector<std::string> mounts;
    std::unique_ptr<StationProcess> station;
};

// Prepares the folders, runs the row, then demands an honest delivery and compares the files. The
// order at the start is fixed: mount, install, settings, seed, read-only, snapshot, start.
// Mounting after the install would cover the program, and seeding after the snapshot would count
// the row's own files as changes.
TEST_P(HostilePeer, StationSurvivesAndKeepsItsFiles)
{
    const Case &c = rows()[GetParam()];
    const bool root = ::geteuid() == 0;
    if ((!c.tmpfs.empty() || !c.tmpfsCurrent.empty()) && !root)
        GTEST_SKIP() << "a folder on a small file system needs mounting a tmpfs, which needs root";

    char pattern[] = "/tmp/kalvo-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top = std::string(pattern) + "/";
    fs::create_directories(top + "aside");
    // Each row on a loopback network of its own, so rows can run side by side.
    const size_t row = GetParam();
    // At most 250 rows share a second number: row 7 gets 127.21.7. and row 255 gets 127.22.5. The
    // KvtSender test uses 127.20., so the two do not meet.
    const std::string net = "127." + std::to_string(21 + row / 250) + "." + std::to_string(row % 250) + ".";
    ScriptedPeer peer(net + "1", net + "2");
    station = std::make_unique<StationProcess>(top + "root/", top + "aside/", peer.port(), net + "2");
    Trial r(*station, peer, top + "aside/", uint32_t(std::hash<std::string>()(c.name)), net);

    if (!c.tmpfs.empty()) {
        ASSERT_EQ(::mount("tmpfs", station->programFolder().c_str(), "tmpfs", 0, ("mode=0755,size=" + c.tmpfs).c_str()), 0)
            << std::strerror(errno);
        mounts.push_back(station->programFolder());
    }
    if (!c.tmpfsCurrent.empty()) {
        // The installation has not run yet, so the folder has to be made here before a file system
        // can be mounted on it.
        fs::create_directories(station->currentFolder());
        ASSERT_EQ(::mount("tmpfs", station->currentFolder().c_str(), "tmpfs", 0, ("mode=0755,size=" + c.tmpfsCurrent).c_str()), 0)
            << std::strerror(errno);
        mounts.push_back(station->currentFolder());
    }
    ASSERT_TRUE(station->install()) << "no installed program to copy: see the install log under /tmp/kalvo-installed-*";
    for (const auto &[name, value] : c.env)
        station->setEnv(name, value);
    if (c.seed)
        c.seed(r);
    if (c.readOnlyProgram) {
        if (root) {
            // Root writes through permission bits: only a read-only mount stops it.
            ASSERT_EQ(::mount(station->programFolder().c_str(), station->programFolder().c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            mounts.push_back(station->programFolder());
            // Linux ignores the read-only flag while a bind mount is being made, so a second call
            // has to set it. This comes after the seed, which still needs to write into the
            // folder.
            ASSERT_EQ(::mount(nullptr, station->programFolder().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        } else {
            fs::permissions(station->programFolder(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        }
    }
    r.before = snapshot(station->root());
    const bool hadKeptCopy = r.before.count(Trial::cwd("Compactado")) > 0;

    ASSERT_TRUE(station->start()) << "the station did not start; its output:\n" << readAll(station->outputLog());
    if (c.linkFirst) {
        ASSERT_TRUE(peer.link()) << "no connection back and no \"Conectado...\" from the station";
    }

    c.act(r);
    ASSERT_TRUE(station->alive()) << "the station ended during the case; its output:\n" << readAll(station->outputLog());

    if (c.readOnlyProgram) {
        if (root) {
            ASSERT_EQ(::mount(nullptr, station->programFolder().c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0)
                << std::strerror(errno);
        } else {
            fs::permissions(station->programFolder(), fs::perms::owner_all, fs::perm_options::replace);
        }
        r.allow("box/prog"); // its mode, when permission bits stood for the read-only mount
    }
    if (c.heal)
        c.heal(r);

    // The honest delivery that must still work afterwards, while a stranger may still be at it: the
    // pair links and delivers within 10 seconds plus the protocol's pauses (the scripted sender's
    // 5.5 s of "Conectado..." and its pause before the archive).
    std::atomic<bool> stopStranger{false};
    std::thread stranger;
    if (c.meanwhile)
        stranger = std::thread([&] { c.meanwhile(r, stopStranger); });
    // Stops and joins the stranger on the way out, whichever way that is. The link assertion below
    // can leave the function, and destroying a thread that is still joinable would end the
    // program. It is declared after the flag and the thread, so it is destroyed before them.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } joiner{stopStranger, stranger};
    if (c.meanwhile)
        sleepMs(1500); // the stranger is at it before the honest sender comes
    // One name with spaces, one file that does not compress and one empty file, so the delivery
    // afterwards covers more than a single plain text.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"relatorio de junho.txt", prose(40000, r.seed)}, {"dados.bin", randomBytes(70000, r.seed)}, {"vazio.txt", ""}};
    const std::string honestBytes = honestArchive(r.work, files);
    const auto conectar = std::chrono::steady_clock::now();
    // The link is made anew in every row, even where it was made before the act, because the row
    // may have cost the pair its link or given it to a stranger.
    ASSERT_TRUE(peer.link()) << "after the case the station did not link with an honest peer";
    std::string message;
    const Outcome o = r.deliver(honestBytes, kHonestPath, &message);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - conectar);
    // A row that paces the receive adds the pace's own time.
    int64_t paced = 0;
    // Whole passes times the pause: an archive of 80000 bytes with 1024 per pass and 200 ms gives
    // 78 * 200 = 15600 ms on top of the ordinary limit of 15800.
    if (c.env.count("TRANSMISSOR_PASS_PAUSE_MS"))
        paced = int64_t(honestBytes.size()) / std::stoll(c.env.at("TRANSMISSOR_PASS_BYTES"))
                * std::stoll(c.env.at("TRANSMISSOR_PASS_PAUSE_MS"));
    EXPECT_LE(took.count(), 10000 + 5500 + 300 + paced) << "the honest pair took " << took.count() << " ms from \"Conectar\"";
    stopStranger = true;
    if (stranger.joinable())
        stranger.join();
    EXPECT_EQ(o, Outcome::Completed) << "honest delivery after the case: " << outcomeName(o) << " " << message
                                     << "\nstation errors:" << shown(station->errors());
    for (const auto &[name, content] : files) {
        const std::string delivered = readAll(station->programFolder() + name);
        EXPECT_TRUE(delivered == content) << name << " not delivered whole: " << delivered.size() << " of " << content.size()
                                          << " bytes";
        r.expectFile(Trial::prog(name), content);
    }
    EXPECT_FALSE(exists(station->currentFolder() + "Compactado.kvt")) << "the stored archive was not deleted";
    // A kept copy that appears during the run is allowed here, and check() then wants it to equal
    // an archive that was offered. One that was there before gets no allowance and must stay as it
    // was.
    if (!hadKeptCopy)
        r.allow(Trial::cwd("Compactado"));

    // Runs twice against the same first snapshot, so a change that only happens while the station
    // shuts down is caught by the second call. A difference starts with its path, followed by a
    // remark in brackets; cutting at the last " (" keeps a path whole that has such a bracket in
    // its own name.
    auto check = [&](const char *when) {
        const Snapshot now = snapshot(station->root());
        for (const std::string &d : differences(r.before, now)) {
            const std::string path = d.substr(0, d.rfind(" ("));
            EXPECT_TRUE(r.allowed.count(path)) << when << ": " << d;
        }
        // Goes through the expected contents on their own, because the comparison above only
        // reports changes: an expected file that never arrived is no change and would otherwise go
        // unnoticed.
        for (const auto &[rel, contents] : r.ends) {
            const bool there = exists(r.full(rel));
            const std::string content = there ? readAll(r.full(rel)) : Trial::absent();
            EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end())
                << when << ": " << rel << (there ? " holds other bytes than expected" : " is missing");
        }
        if (!hadKeptCopy && exists(station->currentFolder() + "Compactado")) {
            const std::string kept = readAll(station->currentFolder() + "Compactado");
            EXPECT_NE(std::find(r.offered.begin(), r.offered.end(), kept), r.offered.end())
                << when << ": the kept copy \"Compactado\" is none of the archives delivered";
        }
    };
    check("after the honest delivery");
    ASSERT_TRUE(station->alive());
    EXPECT_TRUE(station->stop(SIGTERM)) << "the station did not end on SIGTERM";
    check("after SIGTERM");
}

std::string rowName(const ::testing::TestParamInfo<size_t> &info) { return rows()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Table, HostilePeer, ::testing::Range(size_t(0), rows().size()), rowName);

// ---- the sending side: the installed kvt sends to a scripted receiver while a stranger speaks

// The installed kvt sending one file, its output in a file; status -1 while it runs.
struct KvtSend {
    // Holds -1 when the start failed or once the process has been collected, so a process number
    // that the system may have given out again is not signalled or waited for.
    pid_t pid = -1;
    int status = -1;
    std::string log;
    KvtSend(const std::string &folder, const std::vector<std::string> &args)
    {
        log = folder + "kvt.log";
        std::string program = installedProgramFolder() + "kvt";
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of all, which must not change between here and the
        // spawn. The null pointer at the end marks where the arguments stop.
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Standard error goes to the same log as standard output, so the checks see messages from
        // both. This must follow the opening of the log, as it copies that descriptor.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~KvtSend()
    {
        if (running()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Asks without waiting, and also collects the process once it has ended: status is set at that
    // moment and later calls return false at once. An end by signal is given as 128 plus its
    // number, so SIGKILL shows as 137.
    bool running()
    {
        if (pid <= 0)
            return false;
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == 0)
            return true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        pid = -1;
        return false;
    }
    // Gives the exit status, or -1 if the process is still running after ms.
    int finished(int ms)
    {
        waitUntil([&] { return !running(); }, ms);
        return running() ? -1 : status;
    }
};

TEST(KvtSender, VerdictsCountOnlyFromTheReceiverAndAreFoundWhereverTheyFall)
{
    if (installedProgramFolder().empty())
        FAIL() << "no installed program";
    // Row two has the verdict behind two counts in one text; row three breaks both a count and the
    // verdict across pieces, "97224" with "26#" and "Falha na en" with "trega". The last sends
    // "1#" 30 times at 300 ms, 9 seconds in all against a timeout of 5, so a count that does not
    // move must not keep kvt waiting.
    struct Row {
        const char *what;
        std::vector<std::string> receiverSays; // after the archive came, one piece every `everyMs`
        int everyMs;
        int status;
        const char *said; // in kvt's output
    } rows[] = {
        {"completed", {"900#", "0#Download encerrado!"}, 100, 0, nullptr},
        {"glued failure", {"9722426#9488954#Falha na entrega: disco cheio (28)"}, 100, 1, "disco cheio (28)"},
        {"failure split in three", {"97224", "26#Falha na en", "trega: disco cheio (28)"}, 100, 1, "disco cheio (28)"},
        {"a count that never moves", std::vector<std::string>(30, "1#"), 300, 1, "não respondeu"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.what);
        const std::string net = "127.20." + std::to_string(i) + ".";
        char pattern[] = "/tmp/kalvo-kvt-send-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string folder = std::string(pattern) + "/";
        writeAll(folder + "carta.txt", prose(30000, 11));
        // Here the scripted peer plays the receiver: kvt announces its address to .1, the receiver
        // connects to it and says "Conectado...", and the verdicts go over that connection.
        ScriptedPeer receiver(net + "1", net + "2");
        KvtSend kvt(folder, {"send", "--legacy", "-q", "--timeout", "5", "-p", std::to_string(receiver.port()), "--listen", net + "2",
                             net + "1", folder + "carta.txt"});
        ASSERT_GT(kvt.pid, 0);
        ASSERT_TRUE(receiver.waitBack([&](const std::string &all) { return all.find(net + "2") != std::string::npos; }, 20000))
            << "no announcement from kvt; its output:\n" << readAll(kvt.log);
        const int back = receiver.open();
        ASSERT_GE(back, 0);
        receiver.send(back, "Conectado...");
        ASSERT_TRUE(receiver.waitBack([&](const std::string &all) { return all.find(kOfferKeyword) != std::string::npos; }, 20000));
        // The condition is never true, so this simply waits its 6 seconds.
        receiver.waitBack([&](const std::string &) { return false; }, 6000); // the archive comes after the offer pause

        // A stranger's verdicts, both ways: kvt neither ends with success nor fails on them.
        ScriptedPeer stranger(net + "3", net + "2", receiver.port());
        for (const char *forged : {"Download encerrado!", "Falha na entrega: forjada", "0#Download encerrado!"}) {
            const int fd = stranger.open();
            if (fd >= 0) {
                stranger.send(fd, forged);
                stranger.close(fd);
            }
        }
        // Leaves kvt half a second to act on the stranger's words before it is checked to be still
        // running.
        sleepMs(500);
        EXPECT_TRUE(kvt.running()) << "a stranger's verdict ended kvt; its output:\n" << readAll(kvt.log);

        for (const std::string &piece : row.receiverSays) {
            receiver.send(back, piece);
            sleepMs(row.everyMs);
        }
        EXPECT_EQ(kvt.finished(15000), row.status) << readAll(kvt.log);
        const std::string said = readAll(kvt.log);
        // A row with an expected message also requires that kvt gives that reason and does not
        // just say that the connection closed before the confirmation.
        if (row.said) {
            EXPECT_NE(said.find(row.said), std::string::npos) << said;
            EXPECT_EQ(said.find("encerrada antes da confirma"), std::string::npos) << said;
        }
        EXPECT_EQ(said.find("forjada"), std::string::npos) << said;
        receiver.close(back);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

} // namespace
