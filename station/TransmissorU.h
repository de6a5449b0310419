#pragma once
// The main window of a station: its controls, its creation and destruction, and the handlers that
// the peer link, the packing steps, the dial-up strip and the monitor button run through.
#include "DialogLook.h"
#include "PeerLink.h"
#include "OwnFiles.h"
#include "StationState.h"
#include "Events.h"
#include "InputHold.h"
#include "Reserve.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {
class ServerSocket;
class ClientSocket;
class AcceptedConnection;
} // namespace kalvo
class TDialUp;
class TBackupFile;
class TDeliveryProgress;
class TStatusNote;
class QMimeData;
class QFileDialog;
class QWidget;


class TSecureStation;

class TFTransmissor : public QWidget, public TLinkView {
    Q_OBJECT
public:
    explicit TFTransmissor(QWidget *parent = nullptr);
    ~TFTransmissor() override;

    QFrame *Panel1;
    TClickLabel *Label1;
    QToolButton *CPIP;
    QFrame *Panel2;
    QComboBox *ComboBox1;
    QPushButton *CPDiscar;
    QPushButton *CPVelocidade;
    QLabel *Label2;
    QFrame *CPServidor;
    QPushButton *CPConectar;
    QPushButton *CPArquivo;
    QPushButton *CPEnviar;
    QFrame *CPCliente;
    QPushButton *BitBtn2;
    QFrame *StatusBar1;
    QLabel *StatusPanel0;
    QLabel *StatusPanel1;
    QFrame *ContagemP;
    QLabel *ContagemT;
    TDeliveryProgress *Progress; // beside the count panel: share done and time left
    TStatusNote *Note;           // over the status bar: what was packed, what arrived, a link that ended

    kalvo::ServerSocket *ServerSocket1;
    kalvo::ClientSocket *ClientSocket1;
    TBackupFile *BackupFile1 = nullptr;
    QWidget *FVelocidade = nullptr; // the monitor window, set by the program entry

    // Creation steps; the program entry and the tests see how far it got.
    void FormCreate();
    void FormDestroy();
    int FormCreateStepsDone() const { return m_createSteps; }

    std::string GetLocalIP();
    // Started with "Ativar3": the station's own address is asked, not discovered.
    static bool IsManualAddressMode();
    int ReadPortSetting();
    // Why a typed port cannot be written (empty when it can): anything but a whole number 1 to 65535.
    static std::string PortRefusal(const std::string &typed);
    // The port file with the current folder, as messages name it.
    static std::string PortFileInFolder();
    // A message about the port file as the user reads it: the file with its folder first.
    static std::string PortFileMessage(std::string what);
    // Status panel 0 says so while the station listens on no port; the start time comes back once it does.
    void ShowWhetherListening();
    std::string BuildOfferHeader(const std::string &path);

    void Label1DblClick();
    void CPIPClick();
    void CPVelocidadeClick();
    void BitBtn2Click();
    void CPConectarClick();
    void CPEnviarClick();
    void CPArquivoClick();
    void ServerSocket1ClientRead(kalvo::AcceptedConnection &Socket);
    // "Conectar" is waiting for its connection: it stops, with nothing linked.
    void CancelConnect();
    bool Connecting() const { return m_connecting; }

    // Packs files and folders (a folder with everything below it); false when nothing was packed.
    bool PackPaths(const QStringList &paths);
    // The archive component's lines for picked or dropped paths: a folder as "FOLDER/* /s".
    static std::vector<std::string> PackLines(const QStringList &paths);
    // The local paths a drop carries; empty when any of it is not a local file or folder.
    static QStringList DroppedPaths(const QMimeData *data);
    // The sending face takes drops while nothing is under way.
    bool TakesDrops() const;

    // Program arguments as the manual address mode reads them (tests may replace them).
    static QStringList &Arguments();
    // The file selection of the packing step; nullopt when the user cancels. Tests replace it.
    using FileChooser = std::function<std::optional<QStringList>(QWidget *parent)>;
    static FileChooser &ChooseFiles();
    // Starts a program of its own (the restart into the manual address mode). Tests replace it.
    using ProgramStarter = std::function<bool(const QString &program, const QStringList &arguments)>;
    static ProgramStarter &StartProgram();

    TPeerLink *Link;
    TSecureStation *Secure() const { return m_secure.get(); }
    // Whether a restored file may take this path: no part of it below the program folder is a name of the
    // program's own (the manual pages by their whole path), and it leads to none of `places`.
    static bool MayRestore(const std::string &path, const ownfiles::TProtectedPlaces &places, bool absent = false);
    // A restored file's name as the sender may be told it: its place in the program folder.
    static std::string InProgramFolder(const std::string &path);
    // Whether the archive's files were picked in more than one folder (false for an archive that cannot
    // be read: its restore says why).
    static bool FromSeveralFolders(const std::string &archive);
    // The unpacking step for the stored archive that ArchivePath names.
    void UnpackDelivery();

    // What the peer link asks of the window.
    void ShowCount(const std::string &text) override;
    void SetCountVisible(bool visible) override;
    void Repaint() override;
    void SetConectarEnabled(bool enabled) override;
    void SetEnviarEnabled(bool enabled) override;
    void PhaseChanged(TDeliveryPhase phase) override;
    void ShowReceivingFace() override;
    std::string AskPeerAddress() override;
    std::string AnnouncedAddress() override;
    bool Pack() override;
    void Unpack() override { UnpackDelivery(); }
    TDeliveryTarget DeliveryTarget() override;
    TUnpacked Unpacked() override { return m_unpacked; }
    void DeliveredInPart(const std::string &text) override;
    void Moved(std::int64_t done, std::int64_t total) override;
    void Delivered() override;
    void LinkLost(const std::string &address) override;
    // A delivery from `from` landed: the user is told which files, and the window asks for attention.
    void Arrived(const std::string &from);

    // ---- dial-up strip (begin) ----
    TDialUp *DialUp = nullptr;
    void CreateDialUp();
    void ListDialUpEntries();
    void CPDiscarClick();
    // The dial-up component's events.
    void DialUpEntryGet(TDialUp *Sender, const char (&EntryName)[257]);
    void DialUpDialing(TDialUp *Sender);
    void DialUpAsyncEvent(TDialUp *Sender, int State, int Error, const QString &MessageText);
    // The address a dial-up link brought, shown in Label2 and status panel 1.
    void ShowDialUpAddress();
    // ---- dial-up strip (end) ----

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // What the last unpacking step landed and left out.
    TUnpacked m_unpacked;
    // Deliveries to and from stations of this project, over TLS.
    std::unique_ptr<TSecureStation> m_secure;
    // The address "Conectar" already asked for, when the legacy link takes over from the secure side.
    std::optional<std::string> m_typedAddress;
    void startSecure();
    void buildControls();
    // What a killed station left behind: a half-received archive, half-restored files.
    void RemoveLeftovers();
    QPushButton *makeBitButton(QWidget *parent, const QRect &place, const QString &caption, const QIcon &icon);
    TBackupFile *m_backup = nullptr;
    int m_createSteps = 0;
    bool m_destroyed = false;
    kalvo::CloseGate m_closeGate; // a close asked for while a delivery is received waits for its end
    TReserveSetting m_reserve;    // the free space restores leave on the program folder's disk
    // Where the protected files lead, seen anew for each delivery restored.
    std::unique_ptr<ownfiles::TProtectedPlaces> m_protectedPlaces;
    TInputHold m_inputHold;       // and no click or key reaches the station meanwhile
    QString m_startTimeText;      // the start time, kept while panel 0 says the station is not receiving
    bool m_addressPending = false; // a dial-up link came up during a delivery: its address is asked after
    bool m_packing = false;        // files skipped now are left out of a pack, not refused by a restore
    int m_packLeftOut = 0;
    bool m_connecting = false;     // "Conectar" waits for its connection and is "Cancelar" meanwhile
    std::vector<std::string> m_arrived; // the files the last unpacking step landed
    // The controls that do nothing while a delivery or connection is under way look so.
    void followBusy(TDeliveryPhase phase);
public:
    // A delivery or connection is under way: nothing that opens a dialog or starts work may run.
    static bool DeliveryUnderWay();
    // This station is sending a delivery: offered, streaming or waiting for the receiver's word.
    static bool IsSending(TDeliveryPhase phase);
    // "Enviar" has an archive to send, or will ask for the files first.
    static bool HasSomethingToSend();
    const TInputHold &InputHold() const { return m_inputHold; }
};
