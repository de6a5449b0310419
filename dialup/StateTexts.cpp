/*
 * Turns a connection state into display text in one of three languages, or an error code into the
 * dial-up service's own text. The three public methods differ only in the table column they pass
 * to a shared template, which lets a non-zero error take precedence over the state. Error texts go
 * through the run-time loader, so asking for one can load the module.
 */
#include "DialUpComponent.h"

#include <cstring>

#include "RasLoader.h"

namespace {

// One row per state, with the texts stored as UTF-8; a new row needs all three, because stateText
// converts the chosen column without testing it for null.
struct StateRow {
    int state;
    const char *english;
    const char *czech;
    const char *portuguese;
};

// Texts exactly as the station has always shown them, spelling included.
const StateRow kStateRows[] = {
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
    {0x1000, "Interactive", "Interakce", "Modo Interativo"},
    {0x1001, "Retry Authentication", "Opakování oveření", "Re-autenticar"},
    {0x1002, "Callback set by caller", "Zpeětné volání zvoleno uživatelem", "Callback foi conf. pelo destino"},
    {0x1003, "Password expired", "Platnost hesla vypršela", "Senha inválida"},
    {0x2000, "Connected", "Spojeno", "Conectado"},
    {0x2001, "Disconnected", "Rozpojeno", "Desconectado"},
};

// Searched by value rather than indexed, because the states jump from 21 to 0x1000 and again to
// 0x2000. Returns null for a state that has no row.
const StateRow *findRow(int state)
{
    for (const StateRow &row : kStateRows)
        if (row.state == state)
            return &row;
    return nullptr;
}

// State 5 with error 0 gives "Start authenticating" in English; with any other error the state is
// not looked at, and the three languages give the same text. An unknown state such as 22 gives an
// empty string.
template <typename Column> QString stateText(int State, int Error, Column column)
{
    if (Error != 0)
        return TDialUp::RasErrorText(Error);
    if (const StateRow *row = findRow(State))
        return QString::fromUtf8(column(*row));
    return QString();
}

} // namespace

// Does not report failure through an empty string: a refused code gives a fixed English sentence
// containing the number. If the module or its function cannot be found, the loader's KalvoError
// passes through to the caller.
QString TDialUp::RasErrorText(int Error)
{
    char buffer[101];
    std::memset(buffer, 0, sizeof buffer);
    // The service is told of 100 bytes although the buffer has 101, which leaves the last one for
    // the terminator.
    const ras::DWORD r = dialup::RasGetErrorString(ras::UINT(Error), buffer, 100);
    if (r != 0)
        return QStringLiteral("Dial-up error %1 (the dial-up service has no text for it)").arg(Error);
    // Ensures an end for fromUtf8, which reads up to the first NUL, even if the text fills all 100
    // bytes.
    buffer[100] = '\0';
    return QString::fromUtf8(buffer);
}

QString TDialUp::StateTextEnglish(int State, int Error)
{
    return stateText(State, Error, [](const StateRow &r) { return r.english; });
}

QString TDialUp::StateTextCzech(int State, int Error)
{
    return stateText(State, Error, [](const StateRow &r) { return r.czech; });
}

QString TDialUp::StateTextPortuguese(int State, int Error)
{
    return stateText(State, Error, [](const StateRow &r) { return r.portuguese; });
}
