// What kvt send and kvt receive print.
#include "PeerText.h"

#include <gtest/gtest.h>

using namespace peertext;

// Pins the exact Portuguese text and paths that the peertext functions return for fixed inputs.
// The tests share no state and can run in any order. Where a test loops over a table, each row is
// checked with EXPECT_EQ and prints its input on failure, so one bad row neither hides the others
// nor goes unnamed. A change of wording, spacing or rounding in those functions has to be matched
// here.
TEST(KvtPeerText, ProgressLineShowsShareBytesRateAndTimeLeft)
{
    // Time left is the remaining bytes over the average rate so far. In the 5120 row, 2092032
    // bytes at 5120 per second is 408.6 s, shown as 409 s, or 6 min 49 s. In the next row 10239 s
    // is 2 h 50 min 39 s, and the seconds are dropped once hours appear. With no rate there is
    // nothing to divide by, hence "--".
    struct Case {
        long long done, total;
        double seconds;
        const char *expected;
    } cases[] = {
        {0, 2048, 0.0, "  0%  0 / 2048 bytes  0.0 KB/s  faltam --"},
        {1024, 2048, 1.0, " 50%  1024 / 2048 bytes  1.0 KB/s  faltam 1 s"},
        {2048, 2048, 2.0, "100%  2048 / 2048 bytes  1.0 KB/s  faltam 0 s"},
        {5120, 2097152, 1.0, "  0%  5120 / 2097152 bytes  5.0 KB/s  faltam 6 min 49 s"},
        {1024, 10485760, 1.0, "  0%  1024 / 10485760 bytes  1.0 KB/s  faltam 2 h 50 min"},
        // A count from a peer beyond the total or below zero is shown inside it.
        {4096, 2048, 1.0, "100%  2048 / 2048 bytes  2.0 KB/s  faltam 0 s"},
        {-5, 2048, 1.0, "  0%  0 / 2048 bytes  0.0 KB/s  faltam --"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progressLine(c.done, c.total, c.seconds), c.expected) << c.done << "/" << c.total;
    // A total of zero has no share to show, so the whole line is empty even though bytes were
    // counted.
    EXPECT_EQ(progressLine(10, 0, 1.0), "");
}

TEST(KvtPeerText, SummaryNamesCountBytesAddressAndFolder)
{
    // Only a count of exactly 1 takes the singular; 0 is plural, as in the third case.
    EXPECT_EQ(receiveSummary(3, 12345, "10.0.0.7", "/srv/entradas/"), "3 arquivos, 12345 bytes de 10.0.0.7 em /srv/entradas/");
    EXPECT_EQ(receiveSummary(1, 1, "127.0.0.1", "/tmp/x/"), "1 arquivo, 1 byte de 127.0.0.1 em /tmp/x/");
    EXPECT_EQ(receiveSummary(0, 0, "127.0.0.1", "/tmp/x/"), "0 arquivos, 0 bytes de 127.0.0.1 em /tmp/x/");
    // The leading blank is part of the result, so the text can follow another directly.
    EXPECT_EQ(replacedKeptText(0, 0), " (0 substituídos, 0 mantidos)");
    EXPECT_EQ(replacedKeptText(1, 1), " (1 substituído, 1 mantido)");
    EXPECT_EQ(replacedKeptText(2, 3), " (2 substituídos, 3 mantidos)");
}

TEST(KvtPeerText, AdviceForTheWindowIsLeftOut)
{
    // Whole sentences are dropped, not just the quoted button: in the second row "O arquivo foi
    // mantido" goes too, because it shares its sentence with the advice.
    struct Case {
        const char *text, *expected;
    } cases[] = {
        {"A conexão com a estação de destino foi encerrada antes da confirmação da entrega. Use \"Conectar\" de novo.",
         "A conexão com a estação de destino foi encerrada antes da confirmação da entrega."},
        {"A estação de destino não respondeu em 60 segundos: a entrega não foi confirmada. O arquivo foi mantido; tente "
         "\"Enviar\" de novo.",
         "A estação de destino não respondeu em 60 segundos: a entrega não foi confirmada."},
        {"Falha na entrega: disco cheio", "Falha na entrega: disco cheio"},
        {"Primeira. Use \"Conectar\" agora. Terceira.", "Primeira. Terceira."},
        // A text that is nothing but advice is kept whole rather than emptied.
        {"Use \"Conectar\" de novo.", "Use \"Conectar\" de novo."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutWindowAdvice(c.text), c.expected) << c.text;
}

TEST(KvtPeerText, FailureTextsToThePeerNameNoFolder)
{
    // Every occurrence of the folder is removed, not only the first. The folder's closing slash
    // keeps "/srv/entradas2/x" from matching, and an empty folder changes nothing.
    struct Case {
        const char *text, *folder, *expected;
    } cases[] = {
        {"Não é possível gravar arquivo: /srv/entradas/a/b.txt (disco cheio)", "/srv/entradas/",
         "Não é possível gravar arquivo: a/b.txt (disco cheio)"},
        {"/srv/entradas/x e /srv/entradas/y", "/srv/entradas/", "x e y"},
        {"nada a tirar", "/srv/entradas/", "nada a tirar"},
        {"/srv/entradas2/x", "/srv/entradas/", "/srv/entradas2/x"},
        {"/srv/x", "", "/srv/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutFolder(c.text, c.folder), c.expected) << c.text;
}

TEST(KvtPeerText, PathsAreTakenRelativeToTheFolderOnlyBelowIt)
{
    EXPECT_EQ(relativeTo("/srv/in/a/b.txt", "/srv/in/"), "a/b.txt");
    EXPECT_EQ(relativeTo("/srv/in/b.txt", "/srv/in/"), "b.txt");
    // "/srv/inside" shares the letters of "/srv/in" but not its closing slash, so it counts as
    // outside.
    EXPECT_EQ(relativeTo("/srv/inside/b.txt", "/srv/in/"), "");
    // The folder itself gives the same empty result as a path outside it.
    EXPECT_EQ(relativeTo("/srv/in/", "/srv/in/"), "");
    EXPECT_EQ(relativeTo("/etc/passwd", "/srv/in/"), "");
}
