// What the window says in words: boxes without error numbers or the station's own archive name, the
// progress line, what was packed and what arrived.
#include "StationFixture.h"

#include "DeliveryProgress.h"
#include "ErrorBox.h"
#include "PlainMessages.h"
#include "StatusNote.h"
#include "TransmissorU.h"

#include <QFile>

TEST(WindowTexts, BoxesNameTheUsersFilesAndTheReasonInWords)
{
    const std::string prog = "/opt/kalvo/", cwd = "/home/ana/";
    const std::string hint = " Libere espaço ou mude a reserva com a variável de ambiente TRANSMISSOR_RESERVE_MB "
                             "(em MB de 1.000.000 bytes; 0 desliga).";
    struct Case {
        std::string raw, shown;
    } cases[] = {
        // The system's numbers go; the reason in words stays.
        {"Não foi possível conectar a 10.0.0.7: conexão recusada (111)", "Não foi possível conectar a 10.0.0.7: conexão recusada"},
        {"Falha ao receber de 10.0.0.7: conexão reiniciada pelo outro lado (104)",
         "Falha ao receber de 10.0.0.7: conexão reiniciada pelo outro lado"},
        {"Não foi possível abrir o arquivo /home/ana/x.txt: arquivo ou pasta inexistente (2)",
         "Não foi possível abrir o arquivo /home/ana/x.txt: arquivo ou pasta inexistente"},
        // A number in brackets that is no error number is the message's own.
        {"Espaço insuficiente (5000 bytes)", "Espaço insuficiente (5000 bytes)"},
        {"disco cheio (2)", "Disco cheio (2)"},
        // The sender's archive is the files the user picked; where writing failed nothing is "criar".
        {"Não foi possível criar o arquivo /opt/kalvo/Compactado.kvt: disco cheio (28)",
         "Não foi possível gravar o pacote dos arquivos escolhidos (em /opt/kalvo/): disco cheio"},
        {"Não é possível gravar arquivo: /opt/kalvo/.kvt-partial-Compactado.kvt.Ab12Cd (disco cheio)",
         "Não é possível gravar o pacote dos arquivos escolhidos (em /opt/kalvo/) (disco cheio)"},
        {"Não foi possível abrir o arquivo /opt/kalvo/Compactado.kvt: arquivo ou pasta inexistente (2)",
         "Não foi possível abrir o pacote dos arquivos escolhidos (em /opt/kalvo/): arquivo ou pasta inexistente"},
        // The receiver's stored archive is the delivery.
        {"Não foi possível criar o arquivo Compactado.kvt: disco cheio (28)",
         "Não foi possível gravar a entrega recebida (em /home/ana/): disco cheio"},
        // The reserve: a capital, and how to change it, on the station that keeps it.
        {"espaço insuficiente para receber Compactado.kvt (5000 bytes): há 10.0 MB livres e 64.0 MB devem ficar livres "
         "para o sistema e os programas.",
         "Espaço insuficiente para receber a entrega (5000 bytes): há 10.0 MB livres e 64.0 MB devem ficar livres para "
         "o sistema e os programas." + hint},
        {"inodes insuficientes para receber Compactado.kvt: há 10 livres e 1000 devem ficar livres para o sistema e os programas.",
         "Inodes insuficientes para receber a entrega: há 10 livres e 1000 devem ficar livres para o sistema e os programas." + hint},
        // The sender is told of the receiver's disk, not of a setting it cannot change.
        {"Falha na entrega: espaço insuficiente para receber Compactado.kvt (5000 bytes)",
         "Falha na entrega: espaço insuficiente para receber a entrega (5000 bytes)"},
    };
    for (const Case &c : cases) {
        const std::string shown = plainmessages::PlainMessage(c.raw, prog, cwd);
        EXPECT_EQ(shown, c.shown) << c.raw;
        EXPECT_EQ(shown.find("Compactado.kvt"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("criar o"), std::string::npos) << shown;
    }
}

TEST(WindowTexts, TheStationsBoxesAreShownPlainAndLoggedWhole)
{
    StationEnv env;
    env.usePort(freePort());
    const std::string log = env.dir() + "erros.log";
    qputenv("KALVO_ERROR_LOG", QByteArray::fromStdString(log));
    {
        TFTransmissor window;
        env.errors.clear();
        kalvo::reportError(QStringLiteral("Falha ao enviar para 10.0.0.9: conexão reiniciada pelo outro lado (104)"));
    }
    qunsetenv("KALVO_ERROR_LOG");
    kalvo::setShownTextFilter({});
    ASSERT_EQ(env.errors.size(), 1u);
    EXPECT_EQ(env.errors[0], "Falha ao enviar para 10.0.0.9: conexão reiniciada pelo outro lado");
    EXPECT_NE(readFile(log).find("pelo outro lado (104)"), std::string::npos) << readFile(log);
}

TEST(WindowTexts, ProgressReadsAsShareAndTimeLeftOrBytesSoFar)
{
    using namespace progresstext;
    struct Case {
        std::int64_t done, total, moved, elapsedMs;
        const char *shown;
    } cases[] = {
        {250, 1000, 250, 1000, "25% – faltam 3 s"},
        {250, 1000, 250, 500, "25% – calculando o tempo"},  // half a second says nothing yet
        {0, 1000, 0, 5000, "0% – calculando o tempo"},      // nothing moved
        {500000, 1000000, 100000, 12000, "50% – faltam 1 min 00 s"},
        {1, 7201, 1, 1000, "0% – faltam 2 h 00 min"},
        {1000, 1000, 1000, 2000, "100% – faltam 0 s"},
        {0, 0, 0, 0, "100% – faltam 0 s"},                   // an empty delivery
        {1500000, -1, 1500000, 3000, "1,5 MB até agora"},    // no total known: no share
        {999, -1, 999, 10, "999 bytes até agora"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progressText(c.done, c.total, c.moved, c.elapsedMs), c.shown) << c.done << "/" << c.total;
    EXPECT_EQ(sizeText(1), "1 byte");
    EXPECT_EQ(sizeText(999950), "1,0 MB");
    EXPECT_EQ(sizeText(2500000000LL), "2,5 GB");
}

TEST(WindowTexts, WhatWasPackedAndWhatArrived)
{
    using namespace notetext;
    EXPECT_EQ(packedText(1, 5, 0), "Pronto para enviar: 1 arquivo, 5 bytes");
    EXPECT_EQ(packedText(3, 1234567, 2), "Pronto para enviar: 3 arquivos, 1.234.567 bytes (1,2 MB); 2 deixados de fora");
    EXPECT_EQ(packedText(0, 0, 1), "Nenhum arquivo compactado; 1 deixado de fora");
    EXPECT_EQ(arrivedText("10.0.0.7", {"a.txt"}), "Recebido de 10.0.0.7: a.txt");
    EXPECT_EQ(arrivedText("10.0.0.7", {"a.txt", "b.txt"}), "Recebidos de 10.0.0.7: a.txt e b.txt");
    EXPECT_EQ(arrivedText("10.0.0.7", {"a", "b", "c", "d", "e"}), "Recebidos de 10.0.0.7: a, b, c e mais 2 arquivos");
    EXPECT_EQ(arrivedText("10.0.0.7", {"a", "b", "c", "d"}), "Recebidos de 10.0.0.7: a, b, c e mais 1 arquivo");
}
