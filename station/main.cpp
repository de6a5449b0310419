#include "Platform.h"
#include "TransmissorU.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvo - Transmissor"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kalvo/app.svg")));
    auto *FTransmissor = new TFTransmissor;
    FTransmissor->setAttribute(Qt::WA_DeleteOnClose, false);
    FTransmissor->show();
    const int result = app.exec();
    delete FTransmissor;
    return result;
}
