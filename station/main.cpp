#include "ErrorBox.h"
#include "Events.h"
#include "Program.h"
#include "Signals.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <cstdio>
#include <cstring>

namespace {
const char *const UsageText =
    "Uso: transmissor [Ativar3]\n"
    "Estação Kalvo Transmissor: envia e recebe arquivos entre computadores Linux (janela; sem opções).\n"
    "  Ativar3            pergunta o endereço a anunciar (\"Informe o IP origem!\") em vez de achá-lo\n"
    "  -h, --help         mostra esta ajuda e sai, sem abrir janela\n"
    "  -V, --version      mostra a versão e sai, sem abrir janela\n"
    "\n"
    "Variáveis de ambiente: TRANSMISSOR_LISTEN_ADDRESS, TRANSMISSOR_PASS_BYTES, TRANSMISSOR_PASS_PAUSE_MS,\n"
    "TRANSMISSOR_RESERVE_MB, TRANSMISSOR_PPP_PEERS, TRANSMISSOR_PPPD, TRANSMISSOR_PPPD_GRACE_MS, KALVO_ERROR_LOG.\n"
    "Para enviar e receber sem janela: kvt send, kvt receive. Mais detalhes: man transmissor\n";
} // namespace

int main(int argc, char **argv)
{
    // Answered before any window or display is touched, so that they work over ssh and in scripts.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0))
        return std::printf("transmissor %s (Kalvo Transmissor)\n", KALVO_VERSION) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return std::fputs(UsageText, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
    KeepPluginsOutOfProgramFolder();
    kalvo::chooseEventDispatcher();
    QApplication app(argc, argv);
    KeepPluginsOutOfProgramFolder();
    UsePortugueseLocale();
    InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kalvo/app.svg")));
    // Told to stop, the station closes as if its user had closed it: boxes first, then the window
    // (which waits for a delivery being received), so that what it owns is cleaned up. Its creation may
    // be showing a box already, so this is in place before it.
    bool stopping = false;
    kalvo::onTerminationSignal([&stopping] {
        stopping = true;
        kalvo::closeErrorBoxes();
        QApplication::closeAllWindows();
    });
    TStationWindows windows;
    CreateStationWindows(windows);
    if (stopping)
        return 0;
    windows.FTransmissor->show();
    return app.exec();
}
