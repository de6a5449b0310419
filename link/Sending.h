#pragma once
// The sending role: the offer, the archive streamed after the pause, the receiver's reports and its
// verdict, the silence rule, and the cancel that resets the link.
#include "LinkContext.h"
#include "WireText.h"

#include <cstdint>
#include <string>
#include <vector>

class QTimer;

class TSendingRole {
public:
    explicit TSendingRole(TLinkContext &context);
    ~TSendingRole();

    void Enviar();
    // The offer text for an archive: 10-digit zero-padded size, keyword, path.
    static std::string BuildOfferHeader(const std::string &path);
    // A text from the receiver while this station sends.
    void ReceiverText(const std::string &text);
    // The completion notice, as the legacy text rules find it.
    void CompletionNotice();
    // The receiver's connection closed while its failure answer was being gathered.
    void ReceiverClosed();
    // The client socket's connection ended during a delivery.
    void Gone();
    void StreamEnded();
    // Resets the link while a delivery goes out; nothing otherwise.
    void Abort();

private:
    void reportEvents(const std::vector<wire::TReportEvent> &events);
    void flushReports();
    void failed(const std::string &message);
    void silent();
    // Ends a delivery this station was sending: panel hidden, buttons back.
    void end();

    TLinkContext &m_link;
    QTimer *m_silence;
    QTimer *m_gather;
    TPause m_completionPause;
    bool m_confirmed = false; // the delivery under way has been confirmed by the receiver
    wire::TReportStream m_reports;
    std::int64_t m_lastCount = 0;
    std::int64_t m_size = -1; // the archive under way, as offered
    std::string m_inPart; // what the receiver said it left out of the delivery under way
};
