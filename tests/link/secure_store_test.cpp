// The receiving store of secure deliveries over real loopback TLS: what a sender sends lands in a
// folder byte for byte through the stored archive and the stage, a delivery that lands in part says
// which files it left out, and one that fails or is cancelled keeps nothing anywhere.
#include "KnownStations.h"
#include "LinkContext.h"
#include "SecureReceiver.h"
#include "SecureSender.h"
#include "SecureStore.h"
#include "StationKey.h"
#include "TlsConnection.h"

#include "Backup.h"
#include "Errors.h"
#include "Events.h"
#include "SecureScratch.h"
#include "SecureStations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <optional>
#include <random>
#include <set>
#include <unistd.h>

namespace {
// Returns the entry names in sorted order, because readdir promises none and the tests compare
// whole lists. A folder that cannot be opened gives an empty list, the same as an empty folder.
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

// A receiving window as kvt receive is one: restores the stored archive into `folder`, taking the
// staged files, and refuses the names in `refuse`.
struct FolderView : TLinkView {
    std::string folder;
    std::set<std::string> refuse;
    std::vector<TDeliveryPhase> phases;
    std::vector<std::string> counts;
    bool countVisible = false;
    // Noted inside Unpack, since the stage is gone again once the delivery ends and a test could
    // not look for it afterwards.
    bool stagedAtUnpack = false;
    TUnpacked unpacked;

    void ShowCount(const std::string &text) override { counts.push_back(text); }
    void SetCountVisible(bool visible) override { countVisible = visible; }
    void Repaint() override {}
    void SetConectarEnabled(bool) override {}
    void SetEnviarEnabled(bool) override {}
    void ShowReceivingFace() override {}
    void PhaseChanged(TDeliveryPhase phase) override { phases.push_back(phase); }
    std::string AskPeerAddress() override { return {}; }
    std::string AnnouncedAddress() override { return {}; }
    bool Pack() override { return false; }
    // Reads `folder` at each call, so a test can redirect the next delivery by assigning
    // view.folder, without building a new store.
    TDeliveryTarget DeliveryTarget() override { return {folder, 0}; }
    TUnpacked Unpacked() override { return unpacked; }
    // Restores the archive, removes it, and only then throws if anything went wrong, so a failed
    // restore leaves no stored archive behind either. Files refused by name are tallied in
    // `unpacked` and are not a failure here.
    void Unpack() override
    {
        unpacked = {};
        stagedAtUnpack = !StagedDelivery.empty() && DeliveryPhase == TDeliveryPhase::Unpacking;
        // A stage that already failed counts as this restore's failure: Restore is then never
        // called, and its text is the one thrown.
        std::string failure = StageFailure;
        TBackupFile restore;
        restore.RestoreRelative = true;
        restore.SingleVolume = true;
        restore.FreeSpaceReserve = 0;
        restore.StagedFolder = StagedDelivery;
        // A later error replaces an earlier one. The text alone is enough to fail the delivery,
        // even when Restore returns true.
        restore.OnError = [&](TBackupFile *, int32_t, const std::string &text) { failure = text; };
        restore.OnRestoreFile = [&](TBackupFile *, std::string &file, int32_t, bool &doRestore) {
            // Keeps what follows the last slash: "x/b.txt" gives "b.txt". With no slash,
            // find_last_of returns npos and npos + 1 wraps to 0, so the whole name is kept.
            const std::string name = file.substr(file.find_last_of('/') + 1);
            if (refuse.count(name)) {
                doRestore = false;
                unpacked.refused.push_back(name + " (recusado pelo teste)");
            }
        };
        restore.OnFileRestored = [&](TBackupFile *, std::string &, kalvo::TFileStream *&) { ++unpacked.landed; };
        const bool ok = failure.empty() && restore.Restore(ArchivePath, folder);
        RemoveOwnedArchive(ArchivePath);
        if (!ok || !failure.empty())
            throw KalvoError(failure.empty() ? restore.LastErrorMessage() : failure);
    }
};

// Puts back the process-wide link settings a test changes. The values are saved when the object is
// built, so it must exist before SetUp writes its own.
struct Settings {
    std::string stored = TLinkTimes::StoredArchive;
    long long reserve = TLinkTimes::StoredReserveBytes;
    ~Settings()
    {
        TLinkTimes::StoredArchive = stored;
        TLinkTimes::StoredReserveBytes = reserve;
        DeliveryPhase = TDeliveryPhase::Idle;
    }
};

class SecureStoreDelivery : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last: the globals return to their old values only
    // after the port and the store are gone.
    Settings settings;
    // The stations and paths below are built from scratch.dir, and members initialise in
    // declaration order, so this has to stay above them.
    SecureScratch scratch;
    Station sender{scratch.dir + "/emissor"};
    Station receiver{scratch.dir + "/receptor"};
    std::string source = scratch.dir + "/origem";
    // The trailing slash matters: tests append bare file names to it, and the shell pattern that
    // empties it between deliveries matches its contents, where without the slash it would match
    // the folder itself.
    std::string dest = scratch.dir + "/destino/";
    std::string storedAt = scratch.dir + "/estacao";
    FolderView view;
    // Declared after the view it works on and before the port that calls into it, so destruction
    // runs port, store, view.
    std::unique_ptr<TSecureStore> store;
    std::unique_ptr<TSecureReceivingPort> port;
    // Gains one entry each time the receiving side ends a delivery, whatever the outcome. send()
    // watches its size to know that the receiver is done too.
    std::vector<TSecureResult> receiverEnds;

    void SetUp() override
    {
        ::mkdir(source.c_str(), 0755);
        ::mkdir(dest.c_str(), 0755);
        ::mkdir(storedAt.c_str(), 0755);
        // The stored archive gets a folder of its own, so anything at all found there after a
        // delivery is a leftover.
        TLinkTimes::StoredArchive = storedAt + "/" + kPartialPrefix + kStoredArchiveName;
        TLinkTimes::StoredReserveBytes = 0;
        DeliveryPhase = TDeliveryPhase::Idle;
        view.folder = dest;
        store = std::make_unique<TSecureStore>(view);
        TSecureReceiveView v;
        // The store fills in its callbacks first and `finished` is set after them, so the port is
        // given the one that records into receiverEnds.
        store->Fill(v);
        v.finished = [this](const TPeerIdentity &, const TSecureResult &r) { receiverEnds.push_back(r); };
        port = std::make_unique<TSecureReceivingPort>(receiver.tls, receiver.known, kLoopback, 0, "receptor", v);
    }

    // Packs `files` (name -> content) from the source folder into the archive a sender sends.
    std::string pack(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::vector<std::string> paths;
        for (const auto &[name, content] : files) {
            writeText(source + "/" + name, content, 0644);
            paths.push_back(source + "/" + name);
        }
        // The path is the same at each call, so a second pack replaces the first archive. That
        // works because send() waits for both ends before it returns.
        const std::string archive = scratch.dir + "/enviado.kvt";
        TBackupFile packer;
        EXPECT_TRUE(packer.Backup(paths, archive)) << packer.LastErrorMessage();
        return archive;
    }

    // Sends `archive`; `during` runs at every progress report the sender hears.
    TSecureResult send(const std::string &archive, std::function<void(TSecureSender &, std::uint64_t)> during = {})
    {
        // The callbacks capture these locals by reference. They are declared before sender_ and so
        // outlive it.
        std::optional<TSecureResult> result;
        // The progress callback has to be in the view before the sender exists, so it reaches the
        // sender through this pointer, which is set before Start.
        TSecureSender *sending = nullptr;
        TSecureSendView v;
        v.confirmNewStation = [](const TPeerIdentity &) { return true; };
        v.progress = [&](std::uint64_t left) {
            if (during && sending)
                during(*sending, left);
        };
        v.finished = [&](const TSecureResult &r) { result = r; };
        // Taken before the sender starts. Counted later, it could already include this delivery's
        // end, and the wait below would never be met.
        const size_t endsBefore = receiverEnds.size();
        TSecureSender sender_(sender.tls, sender.known, {"127.0.0.1", port->Port(), archive, "emissor", std::nullopt, {}},
                              v);
        sending = &sender_;
        sender_.Start();
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        // The sender may hear its result before the receiver has finished, so both ends are
        // awaited before a test looks at folders and phases.
        EXPECT_TRUE(waitFor([&] { return receiverEnds.size() > endsBefore; }, 10000));
        return result.value_or(TSecureResult{});
    }

    // Nothing of the station's own is left: no stored archive, no stage, no half-written file.
    void expectNothingLeft()
    {
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(namesIn(storedAt).empty()) << namesIn(storedAt).front();
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
        EXPECT_FALSE(store->Active());
        EXPECT_TRUE(StagedDelivery.empty());
        EXPECT_TRUE(StageFailure.empty());
        EXPECT_FALSE(view.countVisible);
    }
};
} // namespace

TEST_F(SecureStoreDelivery, EveryFileLandsByteForByteThroughTheStage)
{
    // Five bytes past 3 MiB, so the content does not end on a round size. The empty file beside it
    // must land and be counted as well.
    const std::string big = randomBytes(3 * 1024 * 1024 + 5, 7);
    const std::string archive = pack({{"a.bin", big}, {"b.txt", "texto"}, {"vazio", ""}});
    const TSecureResult result = send(archive);
    EXPECT_EQ(result.outcome, TSecureOutcome::Delivered) << result.text;
    EXPECT_EQ(result.text, kSecureDelivered);
    EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"a.bin", "b.txt", "vazio"}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(readText(dest + "a.bin") == big);
    EXPECT_EQ(readText(dest + "b.txt"), "texto");
    EXPECT_EQ(readText(dest + "vazio"), "");
    EXPECT_TRUE(view.stagedAtUnpack) << "the files were not restored while they arrived";
    EXPECT_EQ(store->Unpacked().landed, 3);
    EXPECT_EQ(store->Verdict(), kSecureDelivered);
    // The station went through the phases a legacy delivery takes, and rests again.
    EXPECT_EQ(view.phases, (std::vector<TDeliveryPhase>{TDeliveryPhase::Receiving, TDeliveryPhase::Unpacking,
                                                        TDeliveryPhase::Idle}));
    ASSERT_FALSE(view.counts.empty());
    EXPECT_EQ(view.counts.back(), "Descompactando...");
    expectNothingLeft();

    // A second delivery over the first: the store is ready again.
    const TSecureResult again = send(pack({{"b.txt", "outro"}}));
    EXPECT_EQ(again.outcome, TSecureOutcome::Delivered) << again.text;
    EXPECT_EQ(readText(dest + "b.txt"), "outro");
    expectNothingLeft();
}

TEST_F(SecureStoreDelivery, ADeliveryThatLandsInPartSaysWhichFilesItLeftOut)
{
    view.refuse = {"b.txt"};
    const TSecureResult part = send(pack({{"a.txt", "um"}, {"b.txt", "dois"}, {"c.txt", "tres"}}));
    // Confirmed, but not as a whole delivery: the sender is told what was left out and why.
    EXPECT_EQ(part.outcome, TSecureOutcome::Delivered) << part.text;
    // rfind from position 0 finding 0 means "starts with", so more text may follow the first
    // refusal.
    EXPECT_EQ(part.text.rfind("Arquivos recusados: 1 de 3: b.txt (recusado pelo teste)", 0), 0u) << part.text;
    EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(store->Unpacked().landed, 2);
    expectNothingLeft();

    // Nothing landed: that is a failed delivery, whatever the restore thought of it.
    std::system(("rm -rf '" + dest + "'*").c_str());
    // Now each file sent is refused, so `landed`, reset at the start of Unpack, stays 0.
    view.refuse = {"a.txt", "b.txt"};
    const TSecureResult none = send(pack({{"a.txt", "um"}, {"b.txt", "dois"}}));
    EXPECT_EQ(none.outcome, TSecureOutcome::Failed) << none.text;
    EXPECT_NE(none.text.find("nenhum arquivo da entrega foi gravado"), std::string::npos) << none.text;
    EXPECT_NE(none.text.find("a.txt (recusado pelo teste)"), std::string::npos) << none.text;
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();
    expectNothingLeft();
}

TEST_F(SecureStoreDelivery, ABrokenOrCancelledDeliveryKeepsNothing)
{
    // Every byte came, but they are no archive.
    const std::string junk = scratch.dir + "/lixo.kvt";
    writeText(junk, randomBytes(200000, 3));
    const TSecureResult broken = send(junk);
    EXPECT_EQ(broken.outcome, TSecureOutcome::Failed) << broken.text;
    EXPECT_EQ(broken.text.rfind(kDeliveryFailed, 0), 0u) << broken.text;
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();
    expectNothingLeft();

    // The sender cancels midway: the receiver drops what it had, stage and stored archive alike.
    const std::string archive = pack({{"grande.bin", randomBytes(24 * 1024 * 1024, 9)}});
    bool cancelled = false;
    const TSecureResult cut = send(archive, [&](TSecureSender &s, std::uint64_t left) {
        // Random bytes hardly compress, so the archive is about 24 MiB and under 20 MiB left means
        // some 4 MiB have gone out. The flag cancels once and keeps the checks below from running
        // on reports that come after it.
        if (!cancelled && left > 0 && left < 20u * 1024 * 1024) {
            cancelled = true;
            EXPECT_TRUE(store->Active());
            EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Receiving);
            s.Cancel();
        }
    });
    // Without this, a run in which no report fell inside the window would not show why the outcome
    // was wrong.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(cut.outcome, TSecureOutcome::Cancelled) << cut.text;
    ASSERT_FALSE(receiverEnds.empty());
    // The receiver did not cancel by itself, so only a delivered outcome is ruled out, not a
    // particular one required.
    EXPECT_NE(receiverEnds.back().outcome, TSecureOutcome::Delivered);
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();
    expectNothingLeft();
}

TEST_F(SecureStoreDelivery, ADeliveryThatCannotLandIsRefusedBeforeAByteIsTaken)
{
    const std::string archive = pack({{"a.txt", "um"}});
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each case spoils one condition just before its send: a target path that is a plain file, a
    // reserve of 2^60 bytes that no disk here can leave free, and a phase that says the station is
    // busy.
    const std::vector<Case> cases = {
        {"a folder that takes no file",
         [&] {
             writeText(scratch.dir + "/naopasta", "x");
             view.folder = scratch.dir + "/naopasta/";
         },
         "naopasta"},
        {"no room for the archive", [&] { TLinkTimes::StoredReserveBytes = 1LL << 60; }, "espaço insuficiente"},
        {"another delivery under way", [&] { DeliveryPhase = TDeliveryPhase::Streaming; }, "ocupada com outra entrega"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const TSecureResult r = send(archive);
        EXPECT_EQ(r.outcome, TSecureOutcome::Failed) << r.text;
        EXPECT_NE(r.text.find(c.expected), std::string::npos) << r.text;
        EXPECT_TRUE(namesIn(storedAt).empty()) << namesIn(storedAt).front();
        EXPECT_FALSE(store->Active());
        // Undoes whatever the case arranged, so that the next one is refused for its own reason.
        // The checks above are EXPECTs, which let a failing case still reach this point.
        view.folder = dest;
        TLinkTimes::StoredReserveBytes = 0;
        DeliveryPhase = TDeliveryPhase::Idle;
    }
    EXPECT_TRUE(namesIn(dest).empty()) << namesIn(dest).front();
    // None of them was let into the station's phases.
    EXPECT_TRUE(view.phases.empty());
}
