// The connection state texts: the whole table in the three languages, states without a row,
// and error codes.
#include <gtest/gtest.h>

#include "DialUpComponent.h"
#include "Events.h"
#include "ScriptedFixture.h"

namespace {
// One state number and its expected texts as UTF-8 literals. Rows are copied into the test
// parameters, and the pointers stay valid because literals live as long as the program.
struct Row {
    int state;
    const char *english, *czech, *portuguese;
};

// The texts are compared byte for byte, accents and spelling included, so a change to a text in
// the component has to be made here as well. The numbers run from 0 to 21, then 4096 to 4099, then
// 8192 and 8193: 22 + 4 + 2 = 28 rows.
const Row kExpected[] = {
    {0, "Opening port", "Otevírá se port", "Abrindo a porta"},
    {1, "Port opened", "Port otevřen", "Porta aberta"},
    {2, "Connecting device", "Probíhá spojování", "Conectando componente"},
    {3, "Device connected", "Navázáno spojení", "Componente conenctado"},
    {4, "All devices connected", "Všechna zařízení spojena", "Todos componentes conectados"},
    {5, "Start authenticating", "Začínají se ověřovat uživatelské informace", "Iniciando autenticaçao"},
    {6, "Authentication: notify", "Ověření: oznámení", "Autenticaçao: enviando"},
    {7, "Authentication: retry", "Ověření: opakování", "Autenticaçao: Reenviando"},
    {8, "Authentication: callback", "Ověření: zpětné volání", "Autenticaçao: Esperando"},
    {9, "Authentication: change password", "Ověření: změna hesla", "Autenticaçao: Senha incorreta"},
    {10, "Authentication: projecting", "Ověření: návrh", "Autenticaçao: enviando"},
    {11, "Authentication: link speed", "Ověření: spojovací rychlost", "Autenticaçao: Velocidade da linha"},
    {12, "Authentication: acknowledge", "Ověření: potvrzení", "Autenticaçao: enviando"},
    {13, "Authentication: reauthenticate", "Ověření: znovuověření", "Autenticaçao: Re-Autenticando"},
    {14, "Authenticated", "Ověřeno", "Autenticado"},
    {15, "Preparing for callback", "Příprava na zpetné volání", "Preparando para callback"},
    {16, "Waiting for modem reset", "Čeká se na reset modemu", "Esperando Reset do modem"},
    {17, "Waiting for callback", "Čeká se na zpětné volání", "Esperando callback"},
    {18, "Projected", "Navrhnuto", "Enviando"},
    {19, "Start authentication", "Ověřování uživatelských informací", "Autenticaçao iniciada"},
    {20, "Callback complete", "Zpetné volání hotovo", "Callback completo"},
    {21, "Logging on network", "Připojuje se na síť", "Logando na rede"},
    {4096, "Interactive", "Interakce", "Modo Interativo"},
    {4097, "Retry Authentication", "Opakování oveření", "Re-autenticar"},
    {4098, "Callback set by caller", "Zpeětné volání zvoleno uživatelem", "Callback foi conf. pelo destino"},
    {4099, "Password expired", "Platnost hesla vypršela", "Senha inválida"},
    {8192, "Connected", "Spojeno", "Conectado"},
    {8193, "Disconnected", "Rozpojeno", "Desconectado"},
};

class StateTextRow : public ::testing::TestWithParam<Row> {};
} // namespace

// Runs once per row. The second argument is the error code; 0 means none, so the state alone picks
// the text.
TEST_P(StateTextRow, EveryLanguageGivesItsCell)
{
    const Row &row = GetParam();
    EXPECT_EQ(TDialUp::StateTextEnglish(row.state, 0).toUtf8().toStdString(), row.english);
    EXPECT_EQ(TDialUp::StateTextCzech(row.state, 0).toUtf8().toStdString(), row.czech);
    EXPECT_EQ(TDialUp::StateTextPortuguese(row.state, 0).toUtf8().toStdString(), row.portuguese);
}

// The row for 4096 becomes "State4096". gtest wants unique names made of letters, digits and
// underscores, so a state may appear only once in the table and a negative one would need another
// naming.
INSTANTIATE_TEST_SUITE_P(AllRows, StateTextRow, ::testing::ValuesIn(kExpected),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return "State" + std::to_string(info.param.state);
                         });

TEST(StateTexts, TableHasTwentyEightRowsAndTheSharedPortugueseText)
{
    EXPECT_EQ(std::size(kExpected), 28u);
    // States 6, 10 and 12 share one Portuguese text, though their English and Czech texts differ.
    EXPECT_EQ(TDialUp::StateTextPortuguese(10, 0), TDialUp::StateTextPortuguese(6, 0));
    EXPECT_EQ(TDialUp::StateTextPortuguese(12, 0), TDialUp::StateTextPortuguese(6, 0));
}

TEST(StateTexts, StatesWithoutARowGiveAnEmptyText)
{
    // The values sit just outside each run of rows: 22 after 21, 4095 and 4100 around 4096 to
    // 4099, 8191 and 8194 around the last two. The others are a gap, a negative number and both
    // ends of int.
    for (int state : {-1, 22, 100, 4095, 4100, 8191, 8194, 0x7fffffff, int(0x80000000)}) {
        SCOPED_TRACE(state);
        EXPECT_TRUE(TDialUp::StateTextEnglish(state, 0).isEmpty());
        EXPECT_TRUE(TDialUp::StateTextCzech(state, 0).isEmpty());
        EXPECT_TRUE(TDialUp::StateTextPortuguese(state, 0).isEmpty());
    }
}

using StateTextErrors = ScriptedRasTest;

TEST_F(StateTextErrors, AnErrorGivesTheServiceTextInEveryLanguage)
{
    // The error wins over the state, whether the state has a row (0, 3, 8192) or not (22, -5). The
    // text comes from the scripted RasGetErrorStringA, hence the fixture.
    for (int state : {0, 3, 8192, 22, -5}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(TDialUp::StateTextEnglish(state, 691), "Scripted error 691");
        EXPECT_EQ(TDialUp::StateTextCzech(state, 691), "Scripted error 691");
        EXPECT_EQ(TDialUp::StateTextPortuguese(state, 691), "Scripted error 691");
    }
}

TEST_F(StateTextErrors, ACodeWithoutTextStillGivesAClearText)
{
    // Makes the module answer ERROR_INVALID_PARAMETER for 700. No lock is needed, as this test
    // starts no player thread.
    ctl->codesWithoutText.insert(700);
    const QString text = TDialUp::StateTextPortuguese(8192, 700);
    EXPECT_EQ(text, "Dial-up error 700 (the dial-up service has no text for it)");
    // The fallback depends on neither language nor state: another of each gives the same text.
    EXPECT_EQ(TDialUp::StateTextEnglish(1, 700), text);
}
