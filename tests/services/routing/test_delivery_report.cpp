/*
 * Checks the reports mailed back to a sender, and plain notices, by writing them to the spool and
 * reading them again. The fixture prepares a host identity, a queue record and the original
 * message; each report test adds a status history and the index of its principal entry before
 * composing. Searches in the raw file check the wording and the dot stuffing, while Python's email
 * parser checks the MIME structure that a reader would see.
 */
#include "services/routing/DeliveryReport.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "services/delivery/NR.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tests/services/delivery/SmtpPeer.h"

using namespace smtptest;

namespace {

// What Python's email package reads from a spool file, as JSON text.
std::string parsed(const MessageId& id) {
    // QUILLON_SOURCE_DIR must be a string literal, because it is joined to the next literal at
    // compile time. The whole line is run by a shell.
    std::string cmd = std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                      "/tests/services/delivery/parse_spool.py " + id.emlPath();
    std::FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // The output may be longer than the buffer, so it is collected until fread returns 0; the
    // explicit count is needed because fread adds no terminator.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose waits for the script and returns its exit status, so a crash in Python fails the test
    // even if some output arrived.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

ReportEntry entry(std::string actor, uint32_t code, int32_t reply = 0, std::string text = {}) {
    ReportEntry e;
    e.actor = std::move(actor);
    e.code = code;
    e.replyCode = reply;
    e.replyText = std::move(text);
    // The fields run year, month, day of week, day, then the time: this is Saturday 5 December
    // 2026, 18:09:08 and 7 ms. The 6 is the weekday, not the day.
    e.time = {2026, 12, 6, 5, 18, 9, 8, 7};
    return e;
}

class ReportTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        HKEY k = create("SOFTWARE\\Tormac Workshop\\Quillon\\vh1");
        setText(k, "DomainName", "own.test");
        system.loadSettings(k);
        server::setProcessObjects({&system});
        system.identity().setOwnHostName("own.test");
        system.identity().hostNames = {"mail.own.test"};
        // 0x7F000001 is 127.0.0.1.
        system.identity().addresses = {0x7F000001};
        facts.record.sender = email("alice", "own.test");
        facts.record.recipient = email("bob", "remote.test");
        facts.record.storedRecipient = facts.record.recipient;
        facts.record.messageId = MessageId(0xA, 0xB, 0xC);
        // Here 5 is the weekday and 4 the day, so the report must print 2026/12/04.
        facts.record.receivedTime = {2026, 12, 5, 4, 17, 1, 2, 45};
        facts.maxSendRetry = 100;
        // The original has to be in the spool under the record's id, because the report embeds it
        // from there.
        mail.spool(facts.record.messageId, kOriginal);
    }
    void TearDown() override { HiveTest::TearDown(); }

    // This is the stored, dot-stuffed form: "..dotted line" stands for ".dotted line", and the
    // single "." ends the message.
    const std::string kOriginal = "Subject: hello there\r\nFrom: <alice@own.test>\r\n\r\n"
                                  "first line\r\n..dotted line\r\n.\r\n";
    MailSystem system;
    MailDirectory mail;
    ReportFacts facts;
};

TEST_F(ReportTest, FailureReportAfterTwoExchangersParsesAsMultipart) {
    // The first entry has code 0 and is left out of the list because others follow it. The reply
    // text holds % sequences and two lines, to show that it is copied as data and not used as a
    // format string.
    facts.history = {
        entry("remote.test", 0), entry("mx1.remote.test", 3),
        entry("mx2.remote.test", 4, 550, "550-5.1.1 100% unknown %s%n\r\n550 user\r\n")};
    // Index 2 is the mx2 entry, so its code 4 and reply 550 make the subject.
    facts.principal = 2;
    DeliveryReport report(system.identity(), facts);
    ASSERT_EQ(report.run(), 0);
    const MessageId id = report.messageId();
    ASSERT_FALSE(id.isZero());
    // Reports go out with the empty SMTP sender, so a report that cannot be delivered has nobody
    // to send another report to.
    EXPECT_TRUE(report.envelope().sender().isEmpty());
    ASSERT_EQ(report.envelope().recipientCount(), 1u);
    EXPECT_EQ(report.envelope().recipients()[0]->text(), "alice@own.test");

    const std::string raw = readFile(id.emlPath());
    EXPECT_FALSE(has(raw, "DESTINATION HOST: remote.test\r\n")); // the routing entry
    // In this line the month is padded to four digits and the day is not padded, unlike the
    // received time checked further down.
    EXPECT_TRUE(has(raw, "===============================\r\nDATE: 2026/0012/5 18:09:08:07\r\n"
                         "DESTINATION HOST: mx1.remote.test\r\nREASON: Connection failed\r\n"));
    // The space after "(550)" belongs to the expected text, and both lines of the reply must
    // survive with their line ends.
    EXPECT_TRUE(has(raw,
                    "DESTINATION HOST: mx2.remote.test\r\nREASON: Host reject action (550) \r\n"
                    "RECEIVER SAID: 550-5.1.1 100% unknown %s%n\r\n550 user\r\n"));
    EXPECT_TRUE(has(raw, "Message to <bob@remote.test>:\r\nThe original message had delivery "
                         "problems.\r\nReceived at 2026/12/04 17:01:02:45\r\n"));
    EXPECT_TRUE(has(raw, "From: Mail Delivery Subsystem <MAILER-DAEMON@own.test>\r\n"));
    EXPECT_TRUE(has(raw, "\r\nTRANSCATION\r\n"));
    EXPECT_TRUE(has(raw, "\r\n..dotted line\r\n")); // the original stays stuffed

    const std::string p = parsed(id);
    EXPECT_TRUE(has(p, "\"ends_with_end_line\": true")) << p;
    EXPECT_TRUE(has(p, "\"bare_lf\": false")) << p;
    EXPECT_TRUE(has(p, "\"subject\": \"Returned mail: Host reject action (550) \"")) << p;
    EXPECT_TRUE(has(p, "\"to\": \"alice@own.test\"")) << p;
    EXPECT_TRUE(has(p, "\"content_type\": \"multipart/mixed\"")) << p;
    EXPECT_TRUE(has(p, "\"boundary\": \"------===QUILLON===")) << p;
    EXPECT_TRUE(has(p, "\"defects\": []")) << p;
    // The list check above can be met by one part alone; this one finds a defect name anywhere in
    // the output.
    EXPECT_FALSE(has(p, "Defect")) << p;
    EXPECT_TRUE(has(p, "\"type\": \"text/plain\"")) << p;
    // The script's view is unstuffed: the stored "..dotted line" reads as ".dotted line", and the
    // ending "." line is not part of the body.
    EXPECT_TRUE(has(p, "\"type\": \"message/rfc822\", \"defects\": [], \"inner_subject\": "
                       "\"hello there\", \"inner_body\": \"first line\\r\\n.dotted line\\r\\n\""))
        << p;
    EXPECT_TRUE(has(p, "RECEIVER SAID: 550-5.1.1 100% unknown %s%n")) << p;
}

// Each code is the only entry of its history, so it decides both the subject and the reason text.
// Code 15 is outside the ranked codes and falls back to "Error unknown".
TEST_F(ReportTest, SubjectsAndTextsByPrincipalCode) {
    struct Case {
        uint32_t code;
        int32_t reply;
        const char* subject;
        const char* text;
    } const cases[] = {
        {1, 0, "Returned mail: Host unknown", "REASON: Host unknown\r\n"},
        {2, 0, "Returned mail: User unknown", "REASON: User unknown\r\n"},
        {5, 0, "Returned mail: Mail system failure", "REASON: Mail system failure\r\n"},
        {7, 0, "Returned mail: DNS error", "REASON: DNS error\r\n"},
        {8, 0, "Returned mail: User quota exceed",
         "Please resend your mail after the receiver clean up his mailbox.\r\n"},
        {10, 0, "Returned mail: Forwarding error",
         "While trying sending message to <bob@remote.test>,\r\nthe forwarding chain constitute "
         "a loop.\r\n"},
        {11, 0, "Returned mail: Forwarding error", "the forwarding chain is too long.\r\n"},
        {12, 0, "Returned mail: Warning",
         "Failed to send this message for 50 times.\r\nThe mail server will try to resend it for "
         "100 times and give up.\r\n\r\nTRANSCATION\r\n"},
        {13, 0, "Returned mail: Dialup System Invalid",
         "REASON: Dialup system could not work.\r\n"},
        {14, 0, "Returned mail: Cannot Invoke External Module",
         "Cannot invoke external module\r\n"},
        {15, 0, "Returned mail: Error unknown", "REASON: Error unknown\r\n"},
    };
    // Together with maxSendRetry 100 from SetUp this fills both numbers of the warning for code
    // 12: tried 50 times, given up at 100.
    facts.record.retries = 50;
    for (const auto& c : cases) {
        facts.history = {entry("<system>", c.code, c.reply)}; // a single entry is listed
        facts.principal = 0;
        DeliveryReport report(system.identity(), facts);
        EXPECT_EQ(report.subject(), c.subject) << c.code;
        ASSERT_EQ(report.send("postmaster", ""), 0);
        EXPECT_EQ(report.envelope().recipients()[0]->text(), "postmaster@own.test");
        const std::string raw = readFile(report.messageId().emlPath());
        EXPECT_TRUE(has(raw, std::string("Subject: ") + c.subject + "\r\n")) << c.code;
        EXPECT_TRUE(has(raw, c.text)) << c.code << raw;
        // discard removes the spool file but keeps the id, which is why the path can still be
        // asked for on the next line.
        report.discard();
        EXPECT_FALSE(std::filesystem::exists(report.messageId().emlPath()));
    }
}

TEST_F(ReportTest, ReceiptCarriesTheHeaderOnly) {
    // Only recipient changes while storedRecipient stays bob, so the text below shows that the
    // receipt names the current recipient.
    facts.record.recipient = email("robert", "own.test");
    // Code 9 turns the report into a receipt: the original's header is embedded without its body.
    facts.history = {entry("mail.own.test", 9)};
    facts.principal = 0;
    DeliveryReport report(system.identity(), facts);
    // send takes the address from its arguments, so the receipt goes to carol and not to the
    // record's sender.
    ASSERT_EQ(report.send("carol", "elsewhere.test"), 0);
    const std::string raw = readFile(report.messageId().emlPath());
    EXPECT_TRUE(has(raw, "<robert@own.test> has already received your message.\r\n"));
    EXPECT_FALSE(has(raw, "first line"));
    const std::string p = parsed(report.messageId());
    EXPECT_TRUE(has(p, "\"subject\": \"Returned mail: Receipt\"")) << p;
    EXPECT_TRUE(has(p, "\"inner_subject\": \"hello there\", \"inner_body\": \"\"")) << p;
    EXPECT_TRUE(has(p, "\"defects\": []")) << p;
}

TEST_F(ReportTest, MissingOriginalAndNoSender) {
    // Without the original the report is still sent. A small substitute with its own Subject
    // header takes its place, so the embedded message part remains parsable.
    std::filesystem::remove(facts.record.messageId.emlPath());
    facts.history = {entry("<system>", 2)};
    facts.principal = 0;
    DeliveryReport report(system.identity(), facts);
    ASSERT_EQ(report.run(), 0);
    const std::string raw = readFile(report.messageId().emlPath());
    EXPECT_TRUE(
        has(raw, "Subject: Not Found\r\n\r\n ---- Original Message File Not Found ----\r\n"));
    EXPECT_TRUE(has(parsed(report.messageId()), "\"inner_subject\": \"Not Found\""));

    // With no sender there is nobody to tell: run succeeds, writes no message and leaves the id
    // zero.
    facts.record.sender = email();
    DeliveryReport none(system.identity(), facts);
    EXPECT_EQ(none.run(), 0);
    EXPECT_TRUE(none.messageId().isZero());
}

TEST_F(ReportTest, NoticeIsOneTextPartWithItsDotsStuffed) {
    // The text mixes LF, CRLF and a lone CR, and each must come out as CRLF. Dots at a line start
    // are doubled, so "." becomes ".." and "..two" becomes "...two", while %s must pass through
    // unchanged.
    NoticeMail notice(system.identity(),
                      "Mail for <x@own.test> could not be delivered.\n.\r\n..two\rlast %s");
    ASSERT_EQ(notice.compose({}, {}, "postmaster", "own.test", "Notice"), 0);
    const std::string raw = readFile(notice.messageId().emlPath());
    // The text had no final line end; the CRLF before "--" is added so that the boundary starts a
    // line of its own.
    EXPECT_TRUE(has(raw, "delivered.\r\n..\r\n...two\r\nlast %s\r\n--"));
    const std::string p = parsed(notice.messageId());
    EXPECT_TRUE(has(p, "\"ends_with_end_line\": true")) << p;
    EXPECT_TRUE(has(p, "\"bare_lf\": false")) << p;
    // Reading removes one stuffed dot per line, which gives back "." and "..two". The CRLF before
    // a boundary belongs to the boundary in MIME, so the text ends at "last %s".
    EXPECT_TRUE(has(
        p, "\"parts\": [{\"type\": \"text/plain\", \"defects\": [], \"text\": "
           "\"Mail for <x@own.test> could not be delivered.\\r\\n.\\r\\n..two\\r\\nlast %s\"}]"))
        << p;
}

} // namespace
