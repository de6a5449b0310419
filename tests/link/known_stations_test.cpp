// The known stations: lines read by one pure function against hostile text, the trust a presented key
// gets, and the file changed in place without losing what else is in it.
#include "KnownStations.h"

#include "Errors.h"
#include "SecureScratch.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {
// A repeatable key for a small number: byte i is n * 31 + i, cut to 8 bits. keyNo(1) begins 31,
// 32, 33 and keyNo(2) begins 62, 63, 64, so the numbers used here give different keys.
TFingerprint keyNo(int n)
{
    TFingerprint fp{};
    for (size_t i = 0; i < fp.size(); ++i)
        fp[i] = static_cast<unsigned char>(n * 31 + i);
    return fp;
}
std::string hexNo(int n) { return FingerprintHex(keyNo(n)); }
} // namespace

TEST(KnownStations, LineTable)
{
    const std::string h = hexNo(1);
    // why is a part of the expected reason, not all of it. An empty one is found in any text, so
    // it checks nothing for good lines.
    struct Case {
        std::string line;
        TKnownLine::Kind kind;
        TKnownStation station;
        const char *why;
    };
    // The reason also pins the order of the checks. A zero byte inside the key must be reported as
    // a control character, not as a wrong digit, and a name of 600 letters as an overlong line,
    // while 65 letters, one over the limit, is a bad name. A fingerprint in its display form must
    // fail on the number of fields.
    const Case cases[] = {
        {"", TKnownLine::Blank, {}, ""},
        {"   \t ", TKnownLine::Blank, {}, ""},
        {"# comentário " + h + " a b", TKnownLine::Blank, {}, ""},
        {h + " escritorio 10.0.0.7", TKnownLine::Entry, {keyNo(1), "escritorio", "10.0.0.7"}, ""},
        {"\t" + h + "  \tJoão-Estação  -  ", TKnownLine::Entry, {keyNo(1), "João-Estação", "-"}, ""},
        // Upper case is the same key.
        {[&] { std::string u = h; for (char &c : u) c = char(toupper(c)); return u; }() + " a 1.2.3.4",
         TKnownLine::Entry, {keyNo(1), "a", "1.2.3.4"}, ""},
        {h + " " + std::string(64, 'n') + " -", TKnownLine::Entry, {keyNo(1), std::string(64, 'n'), "-"}, ""},
        // Hostile or broken lines.
        {h + " " + std::string(65, 'n') + " -", TKnownLine::Bad, {}, "nome de estação inválido"},
        {h + " " + std::string(600, 'n') + " -", TKnownLine::Bad, {}, "longa demais"},
        {h + " nome\x1b[31m -", TKnownLine::Bad, {}, "controle"},
        {h + " nome\r -", TKnownLine::Bad, {}, "controle"},
        {std::string(h + " nome -").insert(10, 1, '\0'), TKnownLine::Bad, {}, "controle"},
        {h + " nome\xc2\x85x -", TKnownLine::Bad, {}, "nome de estação inválido"},     // C1 control
        {h + " abc\xe2\x80\xae" "cba -", TKnownLine::Bad, {}, "nome de estação inválido"}, // right-to-left override
        {h + " nome\xc0\xaf -", TKnownLine::Bad, {}, "nome de estação inválido"},      // overlong UTF-8
        {h + " nome\xff -", TKnownLine::Bad, {}, "nome de estação inválido"},
        {h.substr(0, 62) + " nome -", TKnownLine::Bad, {}, "64 dígitos"},
        {h + "00 nome -", TKnownLine::Bad, {}, "64 dígitos"},
        {FingerprintText(keyNo(1)) + " nome -", TKnownLine::Bad, {}, "três campos"},
        {std::string(h).replace(5, 1, "x") + " nome -", TKnownLine::Bad, {}, "64 dígitos"},
        {h + " nome 10.0.0.256", TKnownLine::Bad, {}, "IPv4"},
        {h + " nome servidor.lan", TKnownLine::Bad, {}, "IPv4"},
        {h + " nome", TKnownLine::Bad, {}, "três campos"},
        {h + " nome 10.0.0.1 extra", TKnownLine::Bad, {}, "três campos"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const TKnownLine parsed = ParseKnownLine(c.line);
        // A wrong kind ends the whole test, since comparing the station or the reason would then
        // mean little.
        ASSERT_EQ(parsed.kind, c.kind) << parsed.why;
        if (c.kind == TKnownLine::Entry) {
            EXPECT_EQ(parsed.station, c.station);
        }
        EXPECT_NE(parsed.why.find(c.why), std::string::npos) << parsed.why;
    }
}

TEST(KnownStations, StationNames)
{
    // The limit is 64 bytes, not characters: 63 letters and a two-byte "ç" make 65 bytes, and
    // cutting at 64 would split the "ç", so it is dropped whole. An escape sequence loses only its
    // escape byte, which becomes "_". Input with nothing usable gives "estacao".
    const std::pair<std::string, std::string> made[] = {
        {"escritorio", "escritorio"},
        {"sala de estar", "sala_de_estar"},
        {"#primeiro", "_primeiro"},
        {"a\x1b[2Jb", "a_[2Jb"},
        {"Ração\xff", "Ração_"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {std::string(63, 'x') + "ç", std::string(63, 'x')}, // never half a character
        {"", "estacao"},
        {"\x01\x02", "estacao"},
    };
    for (const auto &[in, out] : made) {
        SCOPED_TRACE(in);
        EXPECT_EQ(StationNameFrom(in), out);
        // Any name made here must also be accepted by the check that the line parser's names have
        // to meet.
        EXPECT_TRUE(IsValidStationName(StationNameFrom(in)));
    }
}

TEST(KnownStations, FileKeepsTheFirstOfDuplicatesAndSaysWhichLinesWereIgnored)
{
    const std::string content = "# estações\r\n" + hexNo(1) + " a 10.0.0.1\r\n" + hexNo(2) + " b -\n" +
                                hexNo(1) + " c 10.0.0.3\n" + // same key again
                                hexNo(3) + " a 10.0.0.4\n" + // same name, another key
                                "lixo\n" + hexNo(4) + " d 10.0.0.1"; // no end of line; shares an address: fine
    const TKnownText text = ParseKnownStations(content);
    const std::vector<TKnownStation> expected = {
        {keyNo(1), "a", "10.0.0.1"}, {keyNo(2), "b", "-"}, {keyNo(4), "d", "10.0.0.1"}};
    EXPECT_EQ(text.stations, expected);
    // Stops here on a wrong count, because the lines below index the list.
    ASSERT_EQ(text.problems.size(), 3u);
    EXPECT_NE(text.problems[0].find("linha 4: esta chave já está na linha 2"), std::string::npos) << text.problems[0];
    EXPECT_NE(text.problems[1].find("linha 5: o nome a já é de outra chave, na linha 2"), std::string::npos);
    EXPECT_NE(text.problems[2].find("linha 6: "), std::string::npos);
}

TEST(KnownStations, TrustOfAPresentedKey)
{
    const std::vector<TKnownStation> known = {{keyNo(1), "escritorio", "10.0.0.7"}, {keyNo(2), "notebook", "-"}};
    struct Case {
        const char *what;
        int key;
        const char *name;
        const char *address;
        bool matchAddress;
        TTrustCheck::Verdict verdict;
        const char *station;
    };
    const Case cases[] = {
        {"known key, same place", 1, "escritorio", "10.0.0.7", true, TTrustCheck::Known, "escritorio"},
        {"known key at a new address", 1, "escritorio", "10.0.0.99", true, TTrustCheck::Known, "escritorio"},
        {"known key under another name", 1, "outro", "10.0.0.99", true, TTrustCheck::Known, "escritorio"},
        {"new key claiming a known name", 3, "escritorio", "10.0.0.50", true, TTrustCheck::Changed, "escritorio"},
        {"new key at a known address", 3, "intruso", "10.0.0.7", true, TTrustCheck::Changed, "escritorio"},
        {"new key at a known address, address not matched", 3, "intruso", "10.0.0.7", false, TTrustCheck::Unknown,
         ""},
        {"name beats address", 3, "notebook", "10.0.0.7", true, TTrustCheck::Changed, "notebook"},
        {"no address on a line matches nothing", 3, "x", "-", true, TTrustCheck::Unknown, ""},
        {"new key, new name, new address", 3, "novo", "10.0.0.8", true, TTrustCheck::Unknown, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TTrustCheck check = CheckTrust(known, keyNo(c.key), c.name, c.address, c.matchAddress);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.station.name, c.station);
    }
    // Only the address matches here, so the check carries the stored station "escritorio". The
    // message needs it to show the old key beside the new one and to name the station in the
    // forget command.
    const TTrustCheck changed = CheckTrust(known, keyNo(3), "x", "10.0.0.7", true);
    const std::string text = ChangedKeyText(changed, keyNo(3), "10.0.0.7", "/c/conhecidas");
    for (const std::string &part : {FingerprintText(keyNo(3)), FingerprintText(keyNo(1)), std::string("escritorio"),
                                    std::string("10.0.0.7"), std::string("/c/conhecidas"),
                                    std::string("kvt forget escritorio"), std::string("no meio"),
                                    std::string("reinstalada")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

TEST(KnownStations, RememberAndForgetChangeOnlyTheirLines)
{
    SecureScratch scratch;
    // The folder does not exist yet, so the modes checked below are those Remember gives to what
    // it creates.
    const std::string folder = scratch.dir + "/cfg";
    TKnownStations known(folder);
    EXPECT_TRUE(known.Stations().empty());
    known.Forget("ninguem");
    EXPECT_NE(::access(known.Path().c_str(), F_OK), 0) << "forgetting nothing writes no file";

    known.Remember(keyNo(1), "escritorio", "10.0.0.7");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(known.Path()), 0600u);
    EXPECT_EQ(readText(known.Path()).front(), '#') << "a new file explains itself";

    // A user's comment and a line the program cannot read stay as they are.
    writeText(known.Path(), readText(known.Path()) + "# minha nota\nlinha estragada\n", 0600);
    // The file was changed behind the object's back, so its list has to be read again. The damaged
    // line is the one problem; the comment is none.
    known.Reload();
    EXPECT_EQ(known.Problems().size(), 1u);
    known.Remember(keyNo(2), "notebook", "servidor.lan"); // not an address: none is kept
    known.Remember(keyNo(1), "escritorio", "10.0.0.8");   // known key, new address
    known.Remember(keyNo(1), "outro-nome", "10.0.0.8");   // the user's name for it stays
    std::string content = readText(known.Path());
    EXPECT_NE(content.find("# minha nota\nlinha estragada\n"), std::string::npos) << content;
    EXPECT_NE(content.find(hexNo(1) + " escritorio 10.0.0.8\n"), std::string::npos) << content;
    EXPECT_NE(content.find(hexNo(2) + " notebook -\n"), std::string::npos) << content;
    // The old address must be gone from the whole file: the line is replaced, not followed by a
    // second one.
    EXPECT_EQ(content.find("10.0.0.7"), std::string::npos) << content;
    EXPECT_EQ(known.Stations().size(), 2u);

    // A new key under a name already taken is not written over it.
    EXPECT_THROW(known.Remember(keyNo(3), "escritorio", "10.0.0.9"), KalvoError);
    // The refusal has to come before any writing, so the file is still the same byte for byte.
    EXPECT_EQ(readText(known.Path()), content);

    // Forget accepts a name or a fingerprint text and returns how many stations it removed, hence
    // 0 the second time.
    EXPECT_EQ(known.Forget("escritorio"), 1);
    EXPECT_EQ(known.Forget(FingerprintText(keyNo(2))), 1);
    EXPECT_EQ(known.Forget("escritorio"), 0);
    content = readText(known.Path());
    EXPECT_EQ(content.find(hexNo(1)), std::string::npos);
    EXPECT_NE(content.find("linha estragada"), std::string::npos);
    EXPECT_TRUE(known.Stations().empty());
    // The key refused above is accepted now that its name is free again.
    known.Remember(keyNo(3), "escritorio", "10.0.0.9");
    // A new object reads the file itself, which shows that the change was stored and not just kept
    // in memory.
    EXPECT_EQ(TKnownStations(folder).Stations(), (std::vector<TKnownStation>{{keyNo(3), "escritorio", "10.0.0.9"}}));
}

// Six processes each update their own station five times in one shared file. If one wrote back an
// old copy, another's station or its latest address would be missing at the end.
TEST(KnownStations, ProgramsRememberingAtOnceLoseNothing)
{
    SecureScratch scratch;
    constexpr int kPrograms = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child must leave through _exit on every path. Returning would run the remaining
            // tests a second time and let its copy of scratch delete the folder the others are
            // using. An exception becomes exit code 1 for the parent to see.
            try {
                TKnownStations known(scratch.dir);
                for (int round = 0; round < 5; ++round)
                    known.Remember(keyNo(i), "estacao" + std::to_string(i), "10.0.0." + std::to_string(round + 1));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WIFEXITED is checked first because the exit status means nothing for a child ended by a
        // signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const TKnownStations known(scratch.dir);
    EXPECT_EQ(known.Stations().size(), size_t(kPrograms));
    for (const TKnownStation &s : known.Stations())
        EXPECT_EQ(s.address, "10.0.0.5");
    // A half-written or repeated line would show up here as a problem.
    EXPECT_TRUE(known.Problems().empty());
}

TEST(KnownStations, UnreadableFileIsAnErrorNamingIt)
{
    // A folder stands where the file should be. Reading it as a file fails for every user, whereas
    // a file without read permission would still open for root.
    SecureScratch scratch;
    ::mkdir((scratch.dir + "/conhecidas").c_str(), 0700);
    try {
        TKnownStations known(scratch.dir);
        // Reached only if the constructor does not throw; FAIL then records the failure and
        // returns from the test.
        FAIL() << "a folder was read as the list";
    } catch (const KalvoError &e) {
        EXPECT_NE(std::string(e.what()).find(scratch.dir + "/conhecidas"), std::string::npos) << e.what();
    }
}
