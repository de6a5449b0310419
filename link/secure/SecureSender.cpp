#include "SecureSender.h"

#include "Errors.h"
#include "KnownStations.h"
#include "SecureFrames.h"
#include "VerifyCode.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace secure_wire;

int TSecureSender::StallTimeoutMs = 30000;
int TSecureSender::VerdictTimeoutMs = 300000;

TSecureSender::TSecureSender(TTlsContext &context, TKnownStations &known, TSecureSendOptions options,
                             TSecureSendView view)
    : m_context(context), m_known(known), m_options(std::move(options)), m_view(std::move(view))
{
}

TSecureSender::~TSecureSender()
{
    if (m_file >= 0)
        ::close(m_file);
}

void TSecureSender::Start()
{
    m_file = ::open(m_options.archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (m_file < 0 || ::fstat(m_file, &st) != 0)
        throw KalvoError(kalvo::cannotOpenFileText(m_options.archivePath, errno));
    m_size = std::uint64_t(st.st_size);
    m_peer.address = m_options.address;
    TTlsConnection::TEvents events;
    events.ready = [this] { ready(); };
    events.readable = [this] { readable(); };
    events.drained = [this] { stream(); };
    events.failed = [this] { failed(); };
    m_connection = TTlsConnection::Connect(m_context, m_options.address, m_options.port, std::move(events));
}

void TSecureSender::Cancel()
{
    if (m_finished)
        return;
    if (m_connection)
        m_connection->Abort("Entrega cancelada.");
    finish(TSecureOutcome::Cancelled, "Entrega cancelada.");
}

void TSecureSender::ready()
{
    m_peer.key = m_connection->PeerKey();
    m_peer.code = m_connection->VerifyCode();
    m_connection->SetStallTimeout(StallTimeoutMs);
    m_connection->Send(EncodeHello(m_options.ownName));
}

void TSecureSender::readable()
{
    char buffer[16384];
    for (;;) {
        const long n = m_connection->Read(buffer, sizeof buffer);
        if (n == 0)
            return;
        if (n < 0) {
            // A failed connection says so by its own event.
            if (m_connection->State() == TTlsConnection::TState::Open)
                finish(m_offered ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                       "A estação em " + m_options.address + " encerrou a conexão sem responder" +
                           (m_offered ? "; a entrega não foi confirmada." : "."));
            return;
        }
        m_in.append(buffer, size_t(n));
        for (;;) {
            const TParsed parsed = ParseFrame(m_in);
            if (parsed.result == TParsed::Incomplete)
                break;
            std::string bad = parsed.why;
            if (parsed.result == TParsed::Frame) {
                const TFrame &f = parsed.frame;
                if (f.type == TFrameType::Hello && !m_helloSeen) {
                    const std::string name = f.name;
                    m_in.erase(0, parsed.consumed);
                    std::weak_ptr<int> alive = m_alive;
                    hello(name);
                    if (alive.expired() || m_finished)
                        return;
                    continue;
                }
                if (f.type == TFrameType::Progress && m_offered) {
                    if (m_view.progress)
                        m_view.progress(f.number);
                    if (m_finished)
                        return;
                } else if (f.type == TFrameType::Verdict && !f.delivered) {
                    finish(m_offered ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                           f.text.empty() ? "Falha na entrega." : f.text);
                    return;
                } else if (f.type == TFrameType::Verdict && m_offered && m_sent == m_size && m_connection->Queued() == 0) {
                    finish(TSecureOutcome::Delivered, f.text.empty() ? kSecureDelivered : f.text);
                    return;
                } else {
                    bad = "mensagem fora de ordem (tipo " + std::to_string(int(f.type)) + ")";
                }
                if (bad.empty()) {
                    m_in.erase(0, parsed.consumed);
                    continue;
                }
            }
            m_connection->Abort(bad);
            finish(TSecureOutcome::Failed, "A estação em " + m_options.address + " respondeu o que não devia: " + bad +
                                               "." + (m_offered ? " A entrega não foi confirmada." : ""));
            return;
        }
    }
}

void TSecureSender::hello(const std::string &name)
{
    m_helloSeen = true;
    m_peer.name = name;
    try {
        m_known.Reload();
    } catch (const KalvoError &e) {
        m_connection->Abort(e.what());
        finish(TSecureOutcome::Refused, e.what());
        return;
    }
    m_peer.trust = m_known.Check(m_peer.key, m_peer.name, m_options.address, true);
    const std::string shownKey = FingerprintText(m_peer.key);
    auto refuse = [&](const std::string &text) {
        m_connection->Abort(text);
        finish(TSecureOutcome::Refused, text);
    };
    std::string rememberAs = m_peer.name;
    switch (m_peer.trust.verdict) {
    case TTrustCheck::Changed:
        refuse(ChangedKeyText(m_peer.trust, m_peer.key, m_options.address, m_known.Path()));
        return;
    case TTrustCheck::Known:
        rememberAs = m_peer.trust.station.name;
        if (m_options.expectedKey && *m_options.expectedKey != m_peer.key) {
            refuse("A estação em " + m_options.address + " mostrou a chave " + shownKey +
                   ", que não é a esperada (" + FingerprintText(*m_options.expectedKey) + "). Nada foi enviado.");
            return;
        }
        break;
    case TTrustCheck::Unknown:
        if (m_options.expectedKey) {
            if (*m_options.expectedKey != m_peer.key) {
                refuse("A estação em " + m_options.address + " mostrou a chave " + shownKey +
                       ", que não é a esperada (" + FingerprintText(*m_options.expectedKey) + "). Nada foi enviado.");
                return;
            }
            break;
        }
        if (!m_view.confirmNewStation) {
            refuse("A estação " + m_peer.name + " em " + m_options.address + " tem uma chave que esta estação não " +
                   "conhece (" + shownKey + ") e não havia como confirmar o código " + VerifyCodeText(m_peer.code) +
                   ". Nada foi enviado.");
            return;
        }
        {
            // The receiver waits for the offer while the user compares the codes.
            m_connection->SetStallTimeout(0);
            std::weak_ptr<int> alive = m_alive;
            const bool confirmed = m_view.confirmNewStation(m_peer);
            if (alive.expired() || m_finished)
                return;
            if (m_connection->State() != TTlsConnection::TState::Open) {
                failed();
                return;
            }
            if (!confirmed) {
                refuse("A chave de " + PeerShown(m_peer) + " não foi confirmada. Nada foi enviado.");
                return;
            }
            m_connection->SetStallTimeout(StallTimeoutMs);
        }
        break;
    }
    try {
        m_known.Remember(m_peer.key, rememberAs, m_options.address);
    } catch (const KalvoError &e) {
        refuse(e.what());
        return;
    }
    if (m_view.connected)
        m_view.connected(m_peer);
    if (m_finished)
        return;
    m_connection->Send(EncodeOffer(m_size));
    m_offered = true;
    stream();
}

void TSecureSender::stream()
{
    if (m_finished || !m_offered || !m_connection || m_connection->State() != TTlsConnection::TState::Open)
        return;
    std::string frame;
    while (m_sent < m_size && m_connection->Queued() < TTlsConnection::kLowWater) {
        const size_t want = size_t(std::min<std::uint64_t>(kChunk, m_size - m_sent));
        frame = EncodeDataHeader(want);
        frame.resize(kHeaderBytes + want);
        ssize_t n;
        do
            n = ::pread(m_file, frame.data() + kHeaderBytes, want, off_t(m_sent));
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(want)) {
            const std::string text = n < 0 ? "Não foi possível ler " + m_options.archivePath + ": " +
                                                 kalvo::errnoReasonWithCode(errno)
                                           : "O arquivo " + m_options.archivePath + " mudou durante a entrega.";
            m_connection->Abort(text);
            finish(TSecureOutcome::Failed, text + " A entrega foi interrompida.");
            return;
        }
        m_connection->Send(frame);
        m_sent += want;
    }
    if (m_sent == m_size)
        m_connection->SetStallTimeout(VerdictTimeoutMs);
}

void TSecureSender::failed()
{
    if (m_finished)
        return;
    const auto kind = m_connection->Failure();
    std::string text = m_connection->FailureText();
    TSecureOutcome outcome = TSecureOutcome::Failed;
    if (kind == TTlsConnection::TFailure::NoAnswer)
        outcome = TSecureOutcome::NoAnswer;
    if (m_offered)
        text += " A entrega não foi confirmada.";
    finish(outcome, text);
}

void TSecureSender::finish(TSecureOutcome outcome, const std::string &text)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_file >= 0) {
        ::close(m_file);
        m_file = -1;
    }
    if (m_connection && m_connection->State() == TTlsConnection::TState::Open) {
        if (outcome == TSecureOutcome::Delivered)
            m_connection->Close();
        else
            m_connection->Abort(text);
    }
    if (m_view.finished)
        m_view.finished({outcome, text});
}
