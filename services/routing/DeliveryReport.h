// Mail the server writes itself: delivery reports about one delivery (failure,
// delay warning, receipt) and plain notices. Each composes one new spool file in
// the stored form (dot-stuffed, ended by its "." line) and leaves it closed, with the
// envelope naming it; the caller stores or deletes it. Any write error gives -1, and
// the caller deletes the file. Outside texts (peer replies, notice texts) are copied
// as data: line ends made CR LF, leading dots doubled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/control/HostIdentity.h"
#include "services/routing/DeliveryJob.h"
#include "tier3/DeliveryRecord.h"
#include "tier3/Envelope.h"

constexpr const char* kSystemMailName = "Mail Delivery Subsystem";
// The buffers through which an original message is copied into a report.
constexpr size_t kReportCopyBuffer = 2048;

// Writes outside text into a spool file in the stored form: CR, LF and CR LF all
// become CR LF, a "." that starts a line is doubled, zero bytes are left out.
class SpoolWriter {
  public:
    explicit SpoolWriter(std::FILE* file) : file_(file) {}
    // 0, or -1 on a write error.
    int32_t put(std::string_view text);
    // Bytes written by others ended with a line end.
    void atLineStart() {
        lineStart_ = true;
        afterCR_ = false;
    }
    std::FILE* file() const { return file_; }

  private:
    std::FILE* file_;
    bool lineStart_ = true;
    bool afterCR_ = false;
};

// The common frame: envelope, spool file, generated header lines and MIME header.
class SystemMail {
  public:
    explicit SystemMail(const HostIdentity& identity) : identity_(identity) {}
    virtual ~SystemMail();
    SystemMail(const SystemMail&) = delete;
    SystemMail& operator=(const SystemMail&) = delete;

    // Writes the whole mail to a new spool file and closes it: 0, or negative. An
    // empty from user makes the From line the mail system's own; an empty to host
    // is "localhost".
    virtual int32_t compose(std::string_view fromUser, std::string_view fromHost,
                            std::string_view toUser, std::string_view toHost,
                            std::string_view subject);
    virtual int32_t writeMimeHeader();
    // "\r\n.\r\n" alone; the derived mails write their parts.
    virtual int32_t writeBody();

    Envelope& envelope() { return envelope_; }
    // The header lines written (the caller stores them as the message's flags).
    uint32_t headerFlags() const { return headerFlags_; }
    const std::string& boundary() const { return boundary_; }
    // The id of the spool file made (zero before compose made one).
    MessageId messageId() const;
    // Deletes the spool file made, for a mail that cannot be stored.
    void discard();

  protected:
    // The open spool file while the body is written.
    SpoolWriter& out() { return *writer_; }

    const HostIdentity& identity_;

  private:
    Envelope envelope_;
    SpoolWriter* writer_ = nullptr;
    uint32_t headerFlags_ = 0;
    std::string boundary_;
};

// One step of a delivery as a report lists it.
struct ReportEntry {
    std::string actor; // the host concerned, or "<system>"
    uint32_t code = kStatusNone;
    int32_t replyCode = 0;
    std::string replyText;
    SystemTime time{};
};

// What a report tells about one delivery job.
struct ReportFacts {
    DeliveryRecord record;
    std::vector<ReportEntry> history; // in the order made
    std::optional<size_t> principal;  // index of the heaviest entry
    uint32_t maxSendRetry = 0;        // for the delay warning's text
};

// A failure report, delay warning or receipt about one job, in two MIME parts: the
// explanation with the delivery history, then the original (its header only for a
// receipt). The subject follows the principal entry's code.
class DeliveryReport : public SystemMail {
  public:
    DeliveryReport(const HostIdentity& identity, ReportFacts facts)
        : SystemMail(identity), facts_(std::move(facts)) {}

    // Composes the report to the given addressee (the server's own host name when
    // toHost is empty): compose's result.
    virtual int32_t send(std::string_view toUser, std::string_view toHost);
    // To the job's sender; 0 without writing anything when there is none.
    virtual int32_t run();
    int32_t writeBody() override;

    uint32_t principalCode() const;
    std::string subject() const;
    const ReportFacts& facts() const { return facts_; }

  protected:
    virtual int32_t attachOriginal();
    virtual int32_t attachOriginalHeader();
    virtual int32_t writeMissingOriginal();
    virtual int32_t writeTransaction(const ReportEntry& entry);

  private:
    int32_t copyOriginal(bool headerOnly);

    ReportFacts facts_;
};

// A plain notice (to the postmaster): the text as one text/plain part.
class NoticeMail : public SystemMail {
  public:
    NoticeMail(const HostIdentity& identity, std::string text)
        : SystemMail(identity), text_(std::move(text)) {}
    int32_t writeBody() override;

  private:
    std::string text_;
};

// "Returned mail: ..." for a code (reply code for 4), and a history entry's reason.
std::string reportSubject(uint32_t code, int32_t replyCode);
std::string reportReason(uint32_t code, int32_t replyCode);
