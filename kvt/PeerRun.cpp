/*
 * Turns what the link reports into terminal output and an exit status. Counts and phases reach the
 * view, which redraws one progress line on standard error and passes phase, ready and unpack
 * events to the handlers the command set. Errors arrive through the reporter installed by TPeerRun
 * and go to onFailure, or else to failed, which prints them and ends the event loop.
 */
#include "PeerRun.h"
#include "PeerText.h"

#include "Errors.h"
#include "Events.h"
#include "ErrorBox.h"
#include "Platform.h"
#include "Printable.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

TTerminalView::TTerminalView(bool quiet) : m_tty(!quiet && isatty(STDERR_FILENO)) {}

void TTerminalView::ShowCount(const std::string &text)
{
    if (text == wire::Connected)
        linkConfirmed = true;
    // In this phase the text is the sender's sign of success; the last call draws 100 % even
    // within the 200 ms limit.
    if (DeliveryPhase == TDeliveryPhase::AwaitingCompletion && text == "Finalizando...") {
        completed = true;
        progress(0, true);
        return;
    }
    switch (DeliveryPhase) {
    case TDeliveryPhase::Streaming:
    case TDeliveryPhase::AwaitingCompletion: {
        int remaining = 0;
        // Text that is no number leaves the progress line as it is.
        if (kalvo::tryStrToInt(text, remaining))
            progress(remaining, false);
        break;
    }
    case TDeliveryPhase::Receiving:
        // The receiver's count below 100 reads "Finalizando...": the number itself is what counts.
        progress(BytesRemaining, BytesRemaining <= 0);
        break;
    default:
        break;
    }
}

void TTerminalView::SetEnviarEnabled(bool enabled)
{
    if (enabled && onReady)
        onReady();
}

void TTerminalView::PhaseChanged(TDeliveryPhase phase)
{
    if (phase == TDeliveryPhase::Streaming || phase == TDeliveryPhase::Receiving) {
        m_start = Clock::now();
        m_drawn = {};
    }
    // A receiver learns the size here, so BytesRemaining must already hold the whole delivery; a
    // sender sets total itself.
    if (phase == TDeliveryPhase::Receiving)
        total = BytesRemaining;
    if (onPhase)
        onPhase(phase);
}

void TTerminalView::Unpack()
{
    endLine();
    if (onUnpack)
        onUnpack();
}

void TTerminalView::endLine()
{
    if (m_dirty)
        std::fputc('\n', stderr);
    m_dirty = false;
}

void TTerminalView::say(const std::string &text)
{
    endLine();
    // Texts may carry a name a peer or an archive gave: no control character reaches the terminal.
    std::fprintf(stderr, "kvt: %s\n", PrintableName(text).c_str());
    std::fflush(stderr);
}

void TTerminalView::progress(long long remaining, bool last)
{
    if (!m_tty || total <= 0)
        return;
    const auto now = Clock::now();
    // An unpaced delivery reports far more often than a terminal needs.
    if (!last && m_drawn != Clock::time_point{} && now - m_drawn < std::chrono::milliseconds(200))
        return;
    m_drawn = now;
    // The rate counts from the first byte, not from the offer and the pause after it.
    if (remaining >= total)
        m_start = now;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    const std::string line = peertext::progressLine(total - remaining, total, seconds);
    // Padding to 78 columns wipes the tail of a longer earlier line; with no newline written,
    // m_dirty tells endLine to add one.
    std::fprintf(stderr, "\r%-78s", line.c_str());
    std::fflush(stderr);
    m_dirty = true;
}

TPeerRun::TPeerRun(const TPeerOptions &o) : options(o), view(o.quiet), link(view, server, client)
{
    if (!o.listen.empty())
        qputenv("TRANSMISSOR_LISTEN_ADDRESS", QByteArray::fromStdString(o.listen));
    const int port = o.port > 0 ? o.port : ReadPortFile();
    server.Port = port;
    client.Port = port;
    // The pace and the stall timeout are shared by the whole process, not kept per run.
    ReceivePace() = o.pace;
    TPeerLink::StallTimeoutMs = o.timeoutMs;
    server.OnClientRead = [this](kalvo::AcceptedConnection &c) { kalvo::guard([this, &c] { link.ClientRead(c); }); };
    kalvo::setErrorReporter([this](const QString &message) {
        const std::string text = peertext::withoutWindowAdvice(message.toStdString());
        if (onFailure)
            onFailure(text);
        else
            failed(text);
    });
}

// The reporter captured this object, so it must not outlive it.
TPeerRun::~TPeerRun() { kalvo::setErrorReporter({}); }

std::string TPeerRun::at(const std::string &address) const { return address + ":" + std::to_string(server.Port); }

void TPeerRun::failed(const std::string &message)
{
    view.say(message);
    lastError = message;
    finish(1);
}

void TPeerRun::finish(int code)
{
    // The first code wins: finish(1) followed by finish(0) still exits with 1.
    if (status < 0)
        status = code;
    QCoreApplication::exit(status);
}

int runEventLoop(const std::function<int()> &body)
{
    // QCoreApplication keeps references to these, so they are declared before it and outlive it.
    int argcQt = 1;
    char name[] = "kvt";
    char *argvQt[] = {name, nullptr};
    kalvo::chooseEventDispatcher();
    QCoreApplication app(argcQt, argvQt);
    return body();
}
