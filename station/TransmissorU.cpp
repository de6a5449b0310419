#include "TransmissorU.h"

#include "Platform.h"
#include "Address.h"
#include "Sockets.h"
#include "SolicitacaoU.h"
#include "DialogoBackupU.h"
#include "Archive.h"
#include "Reserve.h"
#include "FileChooser.h"
#include "SecureStation.h"
#include "DeliveryProgress.h"
#include "ErrorBox.h"
#include "PlainMessages.h"
#include "StatusNote.h"
#include "DialUp.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QProcess>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QPalette withText(QPalette pal, const QColor &color)
{
    pal.setColor(QPalette::WindowText, color);
    return pal;
}

QFrame *makePanel(QWidget *parent, const QString &name, const QRect &place)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setGeometry(place);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    return panel;
}

// The start time with the system's date and time separators in the fixed pattern.
QString startTimeText(const QDateTime &now)
{
    auto separator = [](const QString &format, QChar fallback) {
        for (QChar c : format)
            if (!c.isLetter() && !c.isSpace())
                return c;
        return fallback;
    };
    const QLocale locale = QLocale::system();
    const QChar d = separator(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
    const QChar t = separator(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    return now.toString(QStringLiteral("dd'%1'MM'%1'yyyy hh'%2'mm'%2'ss").arg(d).arg(t));
}
} // namespace

QStringList &TFTransmissor::Arguments()
{
    static QStringList arguments = QCoreApplication::arguments();
    return arguments;
}

TFTransmissor::TFTransmissor(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint)
{
    setObjectName(QStringLiteral("FTransmissor"));
    // The title bar follows the station's face, as its title strip does: the company name and the role
    // together do not fit a window this narrow.
    setWindowTitle(QStringLiteral("Kalvo - Transmissor"));
    setFixedSize(329, 239);
    setFont(look::sansFont(11));
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(329 / 2, 239 / 2));

    ServerSocket1 = new kalvo::ServerSocket(this);
    ClientSocket1 = new kalvo::ClientSocket(this);
    Link = new TPeerLink(*this, *ServerSocket1, *ClientSocket1);
    m_secure = std::make_unique<TSecureStation>(TSecureWindow{
        *this,
        [this](const std::string &shown, const std::string &details) {
            StatusPanel0->setText(QString::fromStdString(shown));
            StatusPanel0->setToolTip(QString::fromStdString(details));
        },
        [this](TDeliveryPhase phase) {
            DeliveryPhase = phase;
            PhaseChanged(phase);
        },
        [this] {
            return ClientSocket1->Active() || m_secure->Linked() ? TDeliveryPhase::Linked : TDeliveryPhase::Idle;
        },
        [this] { ShowReceivingFace(); },
        [this](const std::string &address) {
            m_typedAddress = address;
            Link->Conectar();
        },
        [this](const std::string &from) { Arrived(from); }});
    BackupFile1 = new TBackupFile;
    BackupFile1->SetVersion("5.10");
    BackupFile1->SetBackupMode(bmAll);
    BackupFile1->CompressionLevel = clFastest;
    BackupFile1->RestoreMode = rmAll;
    BackupFile1->MaxSize = 0;
    BackupFile1->SetArchiveFlag = false;
    BackupFile1->RestoreFullPath = false;
    BackupFile1->SaveFileID = false;
    // A delivery never replaces the program's own files: a peer could otherwise plant code
    // that this station runs at its next start.
    BackupFile1->OnRestoreFile = [this](TBackupFile *restore, std::string &Filename, int32_t, bool &DoRestore) {
        if (!m_protectedPlaces)
            m_protectedPlaces = std::make_unique<ownfiles::TProtectedPlaces>();
        if (!MayRestore(Filename, *m_protectedPlaces, restore->TargetIsNew())) {
            DoRestore = false;
            m_unpacked.refused.push_back(InProgramFolder(Filename) + " (nome reservado ao programa)");
        } else {
            m_arrived.push_back(InProgramFolder(Filename));
        }
    };
    BackupFile1->OnFileSkipped = [this](TBackupFile *, const std::string &file, const std::string &why) {
        if (m_packing) {
            ++m_packLeftOut;
            return;
        }
        const std::string name = InProgramFolder(file);
        if (const auto at = std::find(m_arrived.begin(), m_arrived.end(), name); at != m_arrived.end())
            m_arrived.erase(at);
        m_unpacked.refused.push_back(name + " (" + why + ")");
    };

    // A delivery is one volume: a volume change in it means a corrupt delivery, never a disk request.
    BackupFile1->SingleVolume = true;
    m_reserve = ReserveFromEnvironment();
    BackupFile1->FreeSpaceReserve = m_reserve.bytes < 0 ? TBackupFile::DefaultReserve : m_reserve.bytes;
    // The link refuses an offer that would not fit above the same reserve.
    TPeerLink::StoredReserveBytes = m_reserve.bytes;
    RemoveLeftovers();
    // Boxes say what the user needs in words; the log keeps the system's numbers and the station's own names.
    kalvo::setShownTextFilter([](const QString &message) {
        return QString::fromStdString(plainmessages::PlainMessage(message.toStdString()));
    });
    SetInformationHook([this](const std::string &message) {
        const std::string shown = plainmessages::PlainMessage(message);
        if (shown != message)
            kalvo::logMessage(QString::fromStdString(message));
        ShowInformation(shown, this);
    });
    setAcceptDrops(true);
    buildControls();
    CreateDialUp();

    connect(Label1, &TClickLabel::doubleClicked, this, [this] { kalvo::guard([this] { Label1DblClick(); }); });
    connect(CPIP, &QToolButton::clicked, this, [this] { kalvo::guard([this] { CPIPClick(); }); });
    connect(CPDiscar, &QPushButton::clicked, this, [this] { kalvo::guard([this] { CPDiscarClick(); }); });
    connect(CPVelocidade, &QPushButton::clicked, this, [this] { kalvo::guard([this] { CPVelocidadeClick(); }); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { kalvo::guard([this] { BitBtn2Click(); }); });
    connect(CPConectar, &QPushButton::clicked, this, [this] { kalvo::guard([this] { CPConectarClick(); }); });
    connect(CPEnviar, &QPushButton::clicked, this, [this] { kalvo::guard([this] { CPEnviarClick(); }); });
    connect(CPArquivo, &QPushButton::clicked, this, [this] { kalvo::guard([this] { CPArquivoClick(); }); });
    ServerSocket1->OnClientRead = [this](kalvo::AcceptedConnection &socket) {
        kalvo::guard([this, &socket] { ServerSocket1ClientRead(socket); });
    };

    kalvo::guard([this] { FormCreate(); });
    ShowWhetherListening();
    if (!m_reserve.problem.empty())
        kalvo::reportError(QString::fromStdString(m_reserve.problem));
}

TFTransmissor::~TFTransmissor()
{
    // Destroyed without being closed (the program told to stop): a delivery being sent is aborted too.
    if (IsSending(DeliveryPhase))
        kalvo::guard([this] { Link->Abort(); });
    if (m_secure->Sending())
        kalvo::guard([this] { m_secure->Abort(); });
    kalvo::guard([this] { FormDestroy(); });
    kalvo::setShownTextFilter({});
    m_secure.reset();
    delete Link;
    delete BackupFile1;
}

TFTransmissor::ProgramStarter &TFTransmissor::StartProgram()
{
    static ProgramStarter starter = [](const QString &program, const QStringList &arguments) {
        return QProcess::startDetached(program, arguments);
    };
    return starter;
}

TFTransmissor::FileChooser &TFTransmissor::ChooseFiles()
{
    static FileChooser chooser = filechooser::chooseFiles;
    return chooser;
}

QPushButton *TFTransmissor::makeBitButton(QWidget *parent, const QRect &place, const QString &caption, const QIcon &icon)
{
    auto *button = new QPushButton(icon, caption, parent);
    button->setGeometry(place);
    button->setFont(look::sansFont(11, true));
    return button;
}

void TFTransmissor::buildControls()
{
    QStyle *st = style();

    Panel1 = makePanel(this, QStringLiteral("Panel1"), QRect(0, 0, 329, 40));
    Label1 = new TClickLabel(Panel1);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setText(QStringLiteral("Kalvo - Transmissor"));
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(17, 6, 296, 28);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setFont(look::displayFont(24));
    look::keepReadableBlue(Label1);
    CPIP = new QToolButton(Panel1);
    CPIP->setObjectName(QStringLiteral("CPIP"));
    CPIP->setGeometry(304, 5, 20, 20);
    CPIP->setAutoRaise(true);
    CPIP->setIcon(st->standardIcon(QStyle::SP_BrowserReload));
    CPIP->setIconSize(QSize(16, 16));
    // Its hint exists but is not shown: hints are only on for the title.
    CPIP->setAccessibleDescription(QStringLiteral("Fornecer IP manualmente."));

    Panel2 = makePanel(this, QStringLiteral("Panel2"), QRect(0, 40, 329, 100));
    ComboBox1 = new QComboBox(Panel2);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(15, 15, 150, 24);
    ComboBox1->setFont(look::sansFont(13));
    ComboBox1->setEditable(false);
    look::setListRowHeight(ComboBox1, 16);
    CPDiscar = makeBitButton(Panel2, QRect(165, 15, 126, 24), QStringLiteral("Discar"),
                             st->standardIcon(QStyle::SP_DriveNetIcon));
    CPDiscar->setObjectName(QStringLiteral("CPDiscar"));
    CPVelocidade = makeBitButton(Panel2, QRect(291, 15, 24, 24), QString(),
                                 st->standardIcon(QStyle::SP_FileDialogDetailedView));
    CPVelocidade->setObjectName(QStringLiteral("CPVelocidade"));
    Label2 = look::plainLabel(QStringLiteral("IP: 127.0.0.1"), Panel2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(14, 57, 300, 28);
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setFont(look::narrowDisplayFont(24));
    look::keepReadableBlue(Label2);

    CPServidor = makePanel(this, QStringLiteral("CPServidor"), QRect(0, 140, 329, 80));
    CPConectar = makeBitButton(CPServidor, QRect(15, 15, 100, 50), QStringLiteral("Conectar"),
                               st->standardIcon(QStyle::SP_DriveNetIcon));
    CPConectar->setObjectName(QStringLiteral("CPConectar"));
    CPArquivo = makeBitButton(CPServidor, QRect(115, 15, 100, 50), QStringLiteral("Arquivo"),
                              st->standardIcon(QStyle::SP_DirOpenIcon));
    CPArquivo->setObjectName(QStringLiteral("CPArquivo"));
    CPEnviar = makeBitButton(CPServidor, QRect(215, 15, 100, 50), QStringLiteral("Enviar"),
                             st->standardIcon(QStyle::SP_ArrowForward));
    CPEnviar->setObjectName(QStringLiteral("CPEnviar"));
    setTabOrder(CPConectar, CPArquivo);
    setTabOrder(CPArquivo, CPEnviar);

    CPCliente = makePanel(this, QStringLiteral("CPCliente"), QRect(0, 140, 329, 80));
    CPCliente->hide();
    BitBtn2 = makeBitButton(CPCliente, QRect(15, 15, 300, 50), QStringLiteral("Fechar"),
                            st->standardIcon(QStyle::SP_DialogCloseButton));
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));

    StatusBar1 = new QFrame(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 220, 329, 19);
    StatusPanel0 = look::plainLabel(QString(), StatusBar1);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setGeometry(0, 0, 150, 19);
    StatusPanel0->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    StatusPanel0->setIndent(2);
    StatusPanel1 = look::plainLabel(QString(), StatusBar1);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setGeometry(152, 0, 329 - 152, 19);
    StatusPanel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    StatusPanel1->setIndent(2);

    ContagemP = makePanel(this, QStringLiteral("ContagemP"), QRect(35, 94, 259, 50));
    ContagemP->setAutoFillBackground(true);
    QPalette black = withText(ContagemP->palette(), Qt::yellow);
    black.setColor(QPalette::Window, Qt::black);
    ContagemP->setPalette(black);
    ContagemP->setFont(look::displayFont(24, true));
    ContagemT = look::plainLabel(QStringLiteral("Aguarde..."), ContagemP);
    ContagemT->setObjectName(QStringLiteral("ContagemT"));
    ContagemT->setGeometry(7, 10, 244, 30);
    ContagemT->setAlignment(Qt::AlignCenter);
    ContagemP->hide();
    ContagemP->raise();
    Progress = new TDeliveryProgress(this);
    Progress->setGeometry(35, 144, 259, 16);
    Progress->setFont(look::sansFont(11, true));
    Note = new TStatusNote(StatusBar1);
    Note->setFont(look::sansFont(11));
}

void TFTransmissor::FormCreate()
{
    m_createSteps = 0;
    const std::string address = GetLocalIP();
    m_createSteps = 1;
    Label2->setText(QStringLiteral("IP: ") + QString::fromStdString(address));
    m_createSteps = 2;
    StatusPanel1->setText(QStringLiteral("Meu ") + Label2->text());
    m_createSteps = 3;
    StatusPanel0->setText(startTimeText(QDateTime::currentDateTime()));
    m_createSteps = 4;
    ClientSocket1->Port = ReadPortSetting();
    m_createSteps = 5;
    ServerSocket1->Port = ReadPortSetting();
    m_createSteps = 6;
    ServerSocket1->Open();
    m_createSteps = 7;
    ListDialUpEntries();
    m_createSteps = 8;
    startSecure();
}

void TFTransmissor::startSecure()
{
    // A station without its key still delivers, without encryption; the user is told why.
    try {
        m_secure->Start(ServerSocket1->Port, ReadPortFileSecondLine());
        const QString key = QString::fromStdString(m_secure->FingerprintText());
        StatusPanel1->setToolTip(QStringLiteral("Chave desta estação: ") + key);
        StatusPanel0->setToolTip(QStringLiteral("Chave desta estação: ") + key);
    } catch (const std::exception &e) {
        kalvo::reportError(QString::fromStdString(std::string(e.what())
                                                  + " A estação recebe e envia só sem criptografia."));
    }
}

void TFTransmissor::FormDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // Only an archive this station made and still owns: the name may have been reused since.
    if (!kalvo::trim(ArchivePath).empty())
        RemoveOwnedArchive(ArchivePath);
}

void TFTransmissor::RemoveLeftovers()
{
    // A station killed while receiving left its stored archive behind; it is never a whole delivery.
    struct stat st {};
    if (::lstat(kStoredArchiveName, &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(kStoredArchiveName);
    RemovePartialRestores(kalvo::programFolder());
}

void TFTransmissor::closeEvent(QCloseEvent *event)
{
    // A delivery being received ends first; the window closes right after, and says so meanwhile.
    if (m_closeGate.holdBack(this, event)) {
        Note->Show(QStringLiteral("A janela será fechada quando a entrega terminar."), 0);
        Note->repaint();
        return;
    }
    // A delivery this station is sending ends with a reset: the receiver drops it at once and keeps
    // nothing, rather than taking the bytes still in transit for a whole delivery.
    if (IsSending(DeliveryPhase))
        Link->Abort();
    if (m_secure->Sending())
        m_secure->Abort();
    // The monitor lives as long as the program: it goes with the main window.
    if (FVelocidade)
        FVelocidade->hide();
    QWidget::closeEvent(event);
}

std::string TFTransmissor::PortFileInFolder()
{
    char folder[4096];
    if (!::getcwd(folder, sizeof folder))
        return kPortFile;
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + kPortFile;
}

std::string TFTransmissor::PortRefusal(const std::string &typed)
{
    const std::string text = kalvo::trim(typed);
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    const int port = digits ? std::stoi(text) : 0;
    if (port >= 1 && port <= 65535)
        return {};
    return "A porta '" + typed + "' não é válida: use um número de 1 a 65535. " + PortFileInFolder()
        + " não foi alterado.";
}

std::string TFTransmissor::PortFileMessage(std::string what)
{
    // Every message about the port file starts with the file and its folder, whatever it says after.
    const std::string path = PortFileInFolder();
    if (what.find(path) != std::string::npos)
        return what;
    const std::string bareOf = std::string(" de ") + kPortFile;
    if (const size_t at = what.find(bareOf); at != std::string::npos)
        what.erase(at, bareOf.size());
    else if (const size_t bare = what.find(kPortFile); bare != std::string::npos)
        return what.replace(bare, std::strlen(kPortFile), path);
    if (what.rfind("A ", 0) == 0)
        what[0] = 'a';
    return path + ": " + what;
}

void TFTransmissor::ShowWhetherListening()
{
    // A station that listens nowhere cannot be reached and cannot take a connect-back: the window says so
    // where the start time stood, until a later "Conectar" opens the port.
    if (!ServerSocket1->Active()) {
        if (m_startTimeText.isEmpty())
            m_startTimeText = StatusPanel0->text();
        StatusPanel0->setText(QStringLiteral("Não está recebendo"));
        StatusPanel0->setFont(look::sansFont(11, true));
    } else if (!m_startTimeText.isEmpty()) {
        StatusPanel0->setText(std::exchange(m_startTimeText, QString()));
        StatusPanel0->setFont(look::sansFont(11));
    }
}

int TFTransmissor::ReadPortSetting()
{
    // The file is named with its folder and the system's reason; what its line says is named with the file.
    struct stat st {};
    if (::stat(kPortFile, &st) == 0) {
        const int fd = S_ISDIR(st.st_mode) ? -1 : ::open(kPortFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw KalvoError(kalvo::cannotOpenFileText(PortFileInFolder(), S_ISDIR(st.st_mode) ? EISDIR : errno));
        ::close(fd);
    }
    int port = 0;
    try {
        port = ReadPortFile();
    } catch (const KalvoError &e) {
        throw KalvoError(PortFileMessage(e.what()));
    }
    Label1->setToolTip(QStringLiteral("Versão 2.2 - Porta: ") + QString::number(port));
    return port;
}

bool TFTransmissor::IsManualAddressMode()
{
    const QStringList &args = Arguments();
    return args.size() > 1 && args.at(1) == QLatin1String("Ativar3");
}

std::string TFTransmissor::GetLocalIP()
{
    std::string address = kalvo::discoverLocalAddress();
    if (IsManualAddressMode()) {
        const std::string typed = AskValue("Informe o IP origem!", this);
        if (!kalvo::trim(typed).empty())
            address = typed;
    }
    return address;
}

bool TFTransmissor::IsSending(TDeliveryPhase phase)
{
    return phase == TDeliveryPhase::Offering || phase == TDeliveryPhase::Streaming
        || phase == TDeliveryPhase::AwaitingCompletion;
}

bool TFTransmissor::DeliveryUnderWay() { return PhaseBusy(DeliveryPhase); }

void TFTransmissor::Label1DblClick()
{
    if (DeliveryUnderWay())
        return;
    const std::string typed = AskValue("Informe a porta de comunicação!", this, PortRefusal);
    if (kalvo::trim(typed).empty())
        return;
    // A port that cannot work is never written: the next start would run without listening.
    if (const std::string refusal = PortRefusal(typed); !refusal.empty())
        throw KalvoError(refusal);
    const std::string content = typed + "\r\n";
    const int fd = ::open(kPortFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw KalvoError(kalvo::cannotCreateFileText(PortFileInFolder(), errno));
    const ssize_t written = ::write(fd, content.data(), content.size());
    int err = written < 0 ? errno : (size_t(written) != content.size() ? ENOSPC : 0);
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        throw KalvoError(kalvo::cannotWriteFileText(PortFileInFolder(), err));
}

void TFTransmissor::CPIPClick()
{
    if (DeliveryUnderWay())
        return;
    const QString program = QString::fromStdString(kalvo::programPath());
    // Arguments travel as a list, so a path with blanks stays one program path.
    if (!StartProgram()(program, {QStringLiteral("Ativar3")}))
        throw KalvoError("Não foi possível iniciar " + program.toStdString());
    close();
}

void TFTransmissor::CPVelocidadeClick()
{
    if (!FVelocidade || DeliveryUnderWay())
        return;
    FVelocidade->show();
    FVelocidade->raise();
    FVelocidade->activateWindow();
}

void TFTransmissor::BitBtn2Click() { close(); }

std::string TFTransmissor::BuildOfferHeader(const std::string &path) { return TPeerLink::BuildOfferHeader(path); }
void TFTransmissor::CPConectarClick()
{
    // While it waits, "Conectar" is "Cancelar".
    if (m_connecting) {
        CancelConnect();
        return;
    }
    if (PhaseBusy(DeliveryPhase))
        return;
    ServerSocket1->Open();
    ShowWhetherListening();
    const std::string address = AskPeerAddress();
    if (kalvo::trim(address).empty() || PhaseBusy(DeliveryPhase))
        return;
    m_secure->Forget();
    if (!Link->AllowList().allows(address))
        throw KalvoError("O endereço " + address + " não está na lista de endereços permitidos (" + kalvo::kAllowListFile + ").");
    // The wait shows itself and can be stopped: the button says "Cancelar", the count panel "Conectando...".
    struct ConnectingLook {
        TFTransmissor &w;
        ConnectingLook(TFTransmissor &window, const std::string &address) : w(window)
        {
            w.m_connecting = true;
            w.CPConectar->setText(QStringLiteral("Cancelar"));
            w.CPConectar->setEnabled(true);
            w.ShowCount("Conectando...");
            w.SetCountVisible(true);
            w.Progress->ShowWaiting(QStringLiteral("Aguardando %1 (até %2 s)")
                                        .arg(QString::fromStdString(address))
                                        .arg(TPeerLink::ConnectTimeoutMs / 1000));
        }
        ~ConnectingLook()
        {
            w.m_connecting = false;
            w.CPConectar->setText(QStringLiteral("Conectar"));
            if (w.ContagemT->text() == QLatin1String("Conectando..."))
                w.SetCountVisible(false);
            w.Progress->Stop();
            w.PhaseChanged(DeliveryPhase);
        }
    } look(*this, address);
    m_secure->Conectar(address, ClientSocket1->Port);
}

void TFTransmissor::CPEnviarClick()
{
    // The packed files went with the last delivery, or someone removed them: they are picked again.
    if (!PhaseBusy(DeliveryPhase) && !kalvo::trim(ArchivePath).empty() && !OwnsArchive(ArchivePath)) {
        CPEnviar->setEnabled(false);
        throw KalvoError("Os arquivos escolhidos já foram enviados ou não estão mais prontos para envio: "
                         "escolha-os de novo com \"Arquivo\".");
    }
    if (m_secure->Linked() && !ClientSocket1->Active())
        m_secure->Enviar();
    else
        Link->Enviar();
}
void TFTransmissor::ServerSocket1ClientRead(kalvo::AcceptedConnection &Socket) { Link->ClientRead(Socket); }

void TFTransmissor::DeliveredInPart(const std::string &text)
{
    // Shown once the completion's own steps are done; the delivery itself is over.
    QTimer::singleShot(0, this, [text] {
        kalvo::guard([&text] { throw KalvoError("A entrega foi concluída em parte. " + text); });
    });
}

void TFTransmissor::ShowCount(const std::string &text) { ContagemT->setText(QString::fromStdString(text)); }

void TFTransmissor::SetCountVisible(bool visible)
{
    if (!visible)
        Progress->Stop();
    ContagemP->setVisible(visible);
    if (visible)
        ContagemP->raise();
}

void TFTransmissor::Repaint()
{
    // Only the count panel changes while a delivery runs; painting just it keeps fast links fast.
    if (ContagemP->isVisible())
        ContagemP->repaint();
    else
        repaint();
}
void TFTransmissor::SetConectarEnabled(bool enabled) { CPConectar->setEnabled(enabled); }
void TFTransmissor::SetEnviarEnabled(bool enabled) { CPEnviar->setEnabled(enabled && HasSomethingToSend()); }

bool TFTransmissor::HasSomethingToSend()
{
    // Nothing picked yet: "Enviar" asks for the files itself. A delivered archive is gone for good, and
    // "Enviar" waits for the next "Arquivo".
    return kalvo::trim(ArchivePath).empty() || OwnsArchive(ArchivePath);
}

void TFTransmissor::PhaseChanged(TDeliveryPhase phase)
{
    const bool free = !PhaseBusy(phase);
    CPConectar->setEnabled(phase == TDeliveryPhase::Idle || m_connecting);
    followBusy(phase);
    CPEnviar->setEnabled(free && HasSomethingToSend());
    CPArquivo->setEnabled(free);
    const bool delivering = phase == TDeliveryPhase::Receiving || phase == TDeliveryPhase::Unpacking;
    if (delivering) {
        m_inputHold.hold({this, FVelocidade});
        if (!m_closeGate.held())
            m_closeGate.hold();
    } else {
        // Input first: a close request that came meanwhile is carried out once the gate opens.
        m_inputHold.release();
        if (m_closeGate.held())
            m_closeGate.release();
    }
    if (free && m_addressPending) {
        m_addressPending = false;
        QTimer::singleShot(0, this, [this] { kalvo::guard([this] { ShowDialUpAddress(); }); });
    }
}

void TFTransmissor::ShowReceivingFace()
{
    CPCliente->show();
    CPServidor->hide();
    look::setTitleCaption(Label1, QStringLiteral("Kalvo - Receptor")); // the task bar follows the title
}

std::string TFTransmissor::AskPeerAddress()
{
    // The legacy link asks again when "Conectar" chose it: the user's answer stands.
    if (m_typedAddress)
        return *std::exchange(m_typedAddress, std::nullopt);
    return AskValue("Informe o IP destino!", this);
}

std::string TFTransmissor::AnnouncedAddress()
{
    const std::string panel = StatusPanel1->text().toStdString();
    return panel.size() > 8 ? panel.substr(8) : std::string();
}
