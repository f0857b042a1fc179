/*
 * Tests the sender that passes queued mail to one outgoing relay. The fixture stores messages with
 * a reference count, adds a relay row per recipient and runs a pass, either directly with sendAll
 * or on the sender's thread through its work and done events. Local SMTP peers, some with scripted
 * replies, record what arrives. Afterwards the tests compare the rows left in the table, the
 * reference counts and the failure reports. In a row, status 0 means it is waiting and 1 that it
 * was tried and is held until resetQueue, which must come before another pass can take it.
 */
#include "services/dialup/DialupSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sstream>

#include "foundation/Trace.h"
#include "tests/services/delivery/SmtpPeer.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tests/tier3/MailDirectoryFixture.h"

using namespace smtptest;

namespace {

constexpr uint32_t kBound = 20000; // ms; only a hang comes near it

// The address comes from the report's queue row, the subject and text from the stored file.
struct Report {
    std::string to;
    std::string subject;
    std::string text;
};

class RelayTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        relayQueue_ = std::make_unique<OutgoingQueueBase>(messages_.get());
        ASSERT_EQ(relayQueue_->createTable(), 0);
        // A limit this high keeps warnings and final failures out of tests that fail a row once or
        // twice; the retry test sets its own limit.
        setMaxSendRetry(100);
        identity_.setOwnHostName("own.test");
        identity_.hostNames = {"mail.own.test"};
        sender_.reset(makeSender());
        sender_->setRelay("127.0.0.2", 25);
    }
    void TearDown() override {
        // The sender works on the queue, the message table and the settings by reference, so its
        // thread must have ended before they go. The wait also succeeds for a sender that was
        // never started.
        if (sender_) {
            sender_->requestStop();
            EXPECT_TRUE(sender_->waitForEnd(kBound));
        }
        sender_.reset();
        relayQueue_.reset();
        MailStoreTest::TearDown();
    }

    // The parts refer to members of the fixture. The last one is a callback that counts how often
    // the sender asks for the send queue to be woken; the counter is atomic because a pass may run
    // on the sender's thread.
    DialupSender* makeSender(std::function<bool()> ownerStopping = {}) {
        RelayParts parts{settings_,  identity_, *relayQueue_,
                         *messages_, *bag_,     [this] { ++wakes_; }};
        return new DialupSender(parts, std::move(ownerStopping));
    }
    void setMaxSendRetry(uint32_t n) {
        ServerSettings s(nullptr);
        s.maxSendRetry = n;
        // Set for every test so that the trace test has a password in the live settings to search
        // the log for.
        s.dialupPassword = std::string("DialSecret77");
        settings_.publish(s);
    }

    // A stored message with one relay row per recipient and, besides them,
    // otherHolders references (a mailbox entry, say).
    MessageId relayed(const std::vector<std::pair<std::string, std::string>>& recipients,
                      const email& from = email("alice", "own.test"), bool notices = true,
                      int32_t otherHolders = 0) {
        Envelope env;
        const MessageId id = write(env, kText, recipients);
        // Putting a row in this queue takes no reference by itself, so the count is set up front:
        // one per row plus the other holders. Two rows and one mailbox entry give 3, and 1 is left
        // once both rows are done.
        const int32_t holders = static_cast<int32_t>(recipients.size()) + otherHolders;
        EXPECT_EQ(messages_->add(id, holders, from, notices, false, false, email(), 0), 0);
        for (const auto& [user, domain] : recipients)
            EXPECT_EQ(relayQueue_->enqueue(id, email(user, domain)), 0);
        return id;
    }
    // Three rows of one message, sent in this order.
    MessageId threeRows() {
        return relayed({{"bob", "far.test"}, {"carol", "far.test"}, {"dave", "far.test"}});
    }
    // A relay's script that answers RCPT TO for user alone with reply.
    static ScriptedPeer::Script refusing(const std::string& user, const std::string& reply) {
        ScriptedPeer::Script s;
        // The key ends at the @, so a user whose name merely begins the same way is not refused.
        // Other commands and recipients get the script's usual replies.
        s.lineReplies["RCPT TO:<" + user + "@"] = reply + "\r\n";
        return s;
    }
    // Each row as "user retries status", as python3-dbfread reads the table.
    std::vector<std::string> rows() {
        // Reading the file with a separate program checks what is really on disk, not what the
        // table class believes. Deleted records stay in a DBF file until it is packed, so they are
        // listed and have to be skipped.
        std::istringstream in(dbfreadListing(dir_ + "OutgoingQueue.DBF"));
        std::vector<std::string> out;
        std::string line;
        std::getline(in, line); // the fields
        while (std::getline(in, line)) {
            if (line.rfind("deleted ", 0) == 0) continue;
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, '\t');)
                f.push_back(c);
            // The cells are put in the order user, retries, status, so "bob 1 1" is one failed
            // attempt and a row held back.
            if (f.size() == 7) out.push_back(f[5] + " " + f[3] + " " + f[4]);
        }
        return out;
    }
    // The reports stored since the last call (their queue rows are taken).
    std::vector<Report> newReports() {
        std::vector<Report> out;
        for (;;) {
            DeliveryJob job;
            // Taking the row removes it from the send queue, so the next call returns only reports
            // made since.
            if (queue_->takeAny(job) != 0) break;
            Report r;
            r.to = job.recipient.text();
            r.text = readFile(job.messageId.emlPath());
            const size_t at = r.text.find("Subject: ");
            // The 9 is the length of "Subject: ". The text is cut at the line end and not trimmed,
            // which is why some expected subjects end in a space.
            if (at != std::string::npos)
                r.subject = r.text.substr(at + 9, r.text.find("\r\n", at) - at - 9);
            EXPECT_FALSE(job.wantsNotices) << "a report is never reported on";
            out.push_back(r);
        }
        return out;
    }
    static std::vector<std::string> subjects(const std::vector<Report>& reports) {
        std::vector<std::string> out;
        for (const auto& r : reports)
            out.push_back(r.subject);
        return out;
    }
    // The commands a scripted relay got, without their line ends.
    static std::vector<std::string> commands(ScriptedPeer& peer) {
        std::vector<std::string> out;
        for (std::string l : peer.lines()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            out.push_back(l);
        }
        return out;
    }

    // Stored as it goes over the wire: leading dots are doubled and the lone dot that ends the
    // data is part of the text. A real server therefore receives ".dotted", while a scripted peer
    // records the text unchanged.
    const std::string kText = "Subject: relayed\r\n\r\nline one\r\n..dotted\r\n.\r\n";
    CurrentSettings settings_;
    HostIdentity identity_;
    std::unique_ptr<OutgoingQueueBase> relayQueue_;
    RefPtr<DialupSender> sender_;
    std::atomic<int> wakes_{0};
};

TEST_F(RelayTest, EmptyQueueMakesNoConnectionAndThePassIsDoneAtOnce) {
    // A relay that would take a connection; none must reach it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    a.sin_addr.s_addr = netAddress("127.0.0.2");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(sender_->pendingCount(), 0);
    ASSERT_NE(sender_->start(nullptr), 0u);
    sender_->workEvent().set();
    ASSERT_EQ(sender_->doneEvent().wait(kBound), WAIT_OBJECT_0);
    EXPECT_LT(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
    // The listener is closed by now. A pass that tried to connect would fail and return 0, so 1
    // shows again that an empty queue opens nothing.
    EXPECT_EQ(sender_->sendAll(), 1);
}

TEST_F(RelayTest, EveryRowGoesOverOneConnectionAndDropsItsReference) {
    AiosmtpdPeer relay("127.0.0.1", 25);
    sender_->setRelay("localhost", 25); // by name
    // Two rows of one message that a mailbox also holds, one of a message held by
    // its row alone.
    const MessageId shared =
        relayed({{"bob", "far.test"}, {"carol", "far.test"}}, email("alice", "own.test"), true, 1);
    const MessageId single = relayed({{"dave", "other.test"}}, email(), false);
    EXPECT_EQ(sender_->pendingCount(), 3);

    EXPECT_EQ(sender_->sendAll(), 1);
    ASSERT_EQ(relay.count(), 3);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(messages_->refCount(shared), 1);
    EXPECT_EQ(messages_->refCount(single), -1);
    EXPECT_FALSE(std::filesystem::exists(single.emlPath()));
    EXPECT_TRUE(newReports().empty());
    // In table order, as stored (the stored text is already dot-stuffed).
    const std::string rcpts[] = {"bob@far.test", "carol@far.test", "dave@other.test"};
    std::string port;
    for (int n = 1; n <= 3; ++n) {
        const std::string env = relay.envelope(n);
        EXPECT_NE(env.find("\"rcpt_tos\": [\"" + rcpts[n - 1] + "\"]"), std::string::npos) << env;
        EXPECT_NE(env.find("\"helo\": \"own.test\""), std::string::npos) << env;
        // Everything from the port to the end of the envelope is compared; a new connection would
        // have another port.
        const std::string p = env.substr(env.find("\"peer_port\""));
        if (n == 1) port = p;
        EXPECT_EQ(p, port) << "one connection for every row";
        EXPECT_EQ(relay.message(n), "Subject: relayed\r\n\r\nline one\r\n.dotted\r\n");
    }
    EXPECT_NE(relay.envelope(1).find("\"mail_from\": \"alice@own.test\""), std::string::npos);
    // A message without a sender goes out with the empty return path.
    EXPECT_NE(relay.envelope(3).find("\"mail_from\": \"<>\""), std::string::npos);
}

TEST_F(RelayTest, PermanentFailureIsReportedAndThePassGoesOnWithRset) {
    ScriptedPeer relay("127.0.0.2", 25, refusing("carol", "550 5.1.1 carol unknown here"));
    // Bob and dave are accepted and carol is refused for good, so the failure lies between two
    // rows that must still be sent.
    const MessageId id = threeRows();

    EXPECT_EQ(sender_->sendAll(), 1);
    const std::vector<std::string> expected = {
        "HELO own.test",
        "MAIL FROM:<alice@own.test>",
        "RCPT TO:<bob@far.test>",
        "DATA",
        "RSET",
        "MAIL FROM:<alice@own.test>",
        "RCPT TO:<carol@far.test>",
        "RSET", // the failed transaction is reset before the next one
        "MAIL FROM:<alice@own.test>",
        "RCPT TO:<dave@far.test>",
        "DATA",
        "RSET",
        "QUIT"};
    EXPECT_EQ(commands(relay), expected);
    // Two texts, one each for bob and dave; carol's transaction never reached DATA.
    EXPECT_EQ(relay.data(), std::string(kText) + kText);
    EXPECT_TRUE(rows().empty());
    // A refused row gives up its reference just as a sent one does, so the last of the three
    // removes the message.
    EXPECT_EQ(messages_->refCount(id), -1);
    const auto reports = newReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].to, "alice@own.test");
    EXPECT_EQ(reports[0].subject, "Returned mail: Host reject action (550) ");
    EXPECT_NE(reports[0].text.find("Message to <carol@far.test>:"), std::string::npos);
    EXPECT_NE(reports[0].text.find("RECEIVER SAID: 550 5.1.1 carol unknown here"),
              std::string::npos);
    EXPECT_NE(reports[0].text.find("DESTINATION HOST: 127.0.0.2"), std::string::npos);
    // One report was put in the send queue, and the wake-up is what gets it picked up there.
    EXPECT_EQ(wakes_.load(), 1);
}

TEST_F(RelayTest, TemporaryFailureEndsThePassAfterOneAttempt) {
    ScriptedPeer relay("127.0.0.2", 25, refusing("bob", "451 4.3.0 try later"));
    const MessageId id = threeRows();

    EXPECT_EQ(sender_->sendAll(), 1);
    const auto sent = commands(relay);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "MAIL FROM:<alice@own.test>"), 1);
    EXPECT_EQ(sent.back(), "QUIT");
    // Only bob was tried, and his row has its retry counted and is held. Carol and dave were not
    // offered to the relay at all, so nothing is counted against them, and they are the 2 that
    // pendingCount still finds.
    EXPECT_EQ(rows(), (std::vector<std::string>{"bob 1 1", "carol 0 0", "dave 0 0"}));
    EXPECT_EQ(sender_->pendingCount(), 2);
    EXPECT_EQ(messages_->refCount(id), 3);
    EXPECT_TRUE(newReports().empty());
    EXPECT_EQ(sender_->resetQueue(), 0);
    // The reset makes bob's row available again but keeps his retry count, otherwise the limit
    // could never be reached.
    EXPECT_EQ(rows(), (std::vector<std::string>{"bob 1 0", "carol 0 0", "dave 0 0"}));
}

TEST_F(RelayTest, RetriesWarnHalfWayAndGiveUpPastTheLimit) {
    // With a limit of 4 the warning comes on pass 2, half of it. Pass 4 still keeps the row, and
    // pass 5 goes past the limit, so the row is dropped with a final report.
    setMaxSendRetry(4);
    ScriptedPeer::Script busy;
    busy.replies["RCPT"] = "451 4.3.0 try later\r\n";
    struct Case {
        const char* name;
        email from;
        bool notices;
        std::vector<std::string> warnings, finals; // reports after pass 2 and pass 5
    } const cases[] = {
        {"reported",
         email("alice", "own.test"),
         true,
         {"Returned mail: Warning"},
         {"Returned mail: Host reject action (451) "}},
        {"no sender", email(), true, {}, {}},
        {"no notices", email("alice", "own.test"), false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageId id = relayed({{"bob", "far.test"}}, c.from, c.notices);
        for (int pass = 1; pass <= 5; ++pass) {
            SCOPED_TRACE(pass);
            // Each failure leaves the row held, so without the reset the next pass would find
            // nothing to send. Before pass 1 there is nothing to reset, and the call still gives
            // 0.
            ASSERT_EQ(sender_->resetQueue(), 0);
            ScriptedPeer relay("127.0.0.2", 25, busy);
            EXPECT_EQ(sender_->sendAll(), 1);
            const auto reports = subjects(newReports());
            if (pass == 2) {
                EXPECT_EQ(reports, c.warnings);
            } else if (pass == 5) {
                EXPECT_EQ(reports, c.finals);
            } else {
                EXPECT_TRUE(reports.empty());
            }
            if (pass < 5) {
                EXPECT_EQ(rows(), (std::vector<std::string>{"bob " + std::to_string(pass) + " 1"}));
                EXPECT_EQ(messages_->refCount(id), 1);
            }
        }
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(messages_->refCount(id), -1);
    }
}

TEST_F(RelayTest, UnreachableOrUnsetRelayLeavesTheQueueAsItWas) {
    const MessageId id = relayed({{"bob", "far.test"}, {"carol", "far.test"}});
    struct Case {
        const char* name;
        std::string host;
        std::function<std::unique_ptr<ScriptedPeer>()> peer;
    } const cases[] = {
        {"nothing listens", "127.0.0.3", [] { return nullptr; }},
        {"unset", "", [] { return nullptr; }},
        {"greeting refused", "127.0.0.2",
         [] {
             ScriptedPeer::Script s;
             s.greeting = "554 no service\r\n";
             return std::make_unique<ScriptedPeer>("127.0.0.2", 25, s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held until the end of the round so that the relay is listening while the pass runs.
        auto peer = c.peer();
        sender_->setRelay(c.host, 25);
        // 0 tells the caller that the relay was not reached. No row was offered, so no retry is
        // counted and no reference dropped, unlike a temporary refusal of a recipient.
        EXPECT_EQ(sender_->sendAll(), 0);
        EXPECT_EQ(rows(), (std::vector<std::string>{"bob 0 0", "carol 0 0"}));
        EXPECT_EQ(messages_->refCount(id), 2);
        if (peer) {
            // A refused greeting still ends politely: QUIT is sent, and not even HELO before it.
            EXPECT_EQ(commands(*peer), (std::vector<std::string>{"QUIT"}));
        }
    }
    EXPECT_TRUE(newReports().empty());
}

TEST_F(RelayTest, RowsThatCannotBeSentNowDoNotHoldUpTheRest) {
    AiosmtpdPeer relay("127.0.0.2", 25);
    // A row whose message is gone, one whose spool file is gone, then a good one.
    ASSERT_EQ(relayQueue_->enqueue(MessageId(90, 91, 92), email("ghost", "far.test")), 0);
    const MessageId lost = relayed({{"lost", "far.test"}});
    // The record stays and only the file goes, which makes this a different case from the ghost
    // row, whose message has no record at all.
    std::filesystem::remove(lost.emlPath());
    const MessageId good = relayed({{"bob", "far.test"}});

    EXPECT_EQ(sender_->sendAll(), 1);
    ASSERT_EQ(relay.count(), 1);
    EXPECT_NE(relay.envelope(1).find("bob@far.test"), std::string::npos);
    // The ghost row is removed, as nothing could ever be sent for it. The lost one is counted as
    // an attempt and kept with its reference. Neither ends the pass, because the trouble is not
    // the relay's, so bob is still reached.
    EXPECT_EQ(rows(), (std::vector<std::string>{"lost 1 1"}));
    EXPECT_EQ(messages_->refCount(good), -1);
    EXPECT_EQ(messages_->refCount(lost), 1);

    // The next pass meets the lost one again and still gets nothing wrong.
    ASSERT_EQ(sender_->resetQueue(), 0);
    EXPECT_EQ(sender_->sendAll(), 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"lost 2 1"}));
    EXPECT_EQ(relay.count(), 1);
}

TEST_F(RelayTest, DataAcceptedIsSentEvenWhenTheRelayDropsBeforeTheReset) {
    ScriptedPeer::Script script;
    script.closeAfterData = true;
    ScriptedPeer relay("127.0.0.2", 25, script);
    // Two separate messages, so that their reference counts show which of them was finished.
    const MessageId first = relayed({{"bob", "far.test"}});
    const MessageId second = relayed({{"carol", "far.test"}});

    EXPECT_EQ(sender_->sendAll(), 1);
    EXPECT_TRUE(relay.dataEnded());
    // The relay's acceptance of the data settles the row. Were it settled only after the RSET, the
    // message would stay queued and bob would get it twice.
    EXPECT_EQ(messages_->refCount(first), -1);
    // The dropped connection is trouble for the next row, which waits.
    EXPECT_EQ(rows(), (std::vector<std::string>{"carol 1 1"}));
    EXPECT_EQ(messages_->refCount(second), 1);
}

TEST_F(RelayTest, ThreadRunsAPassPerWorkEventAndEndsOnEitherStop) {
    AiosmtpdPeer relay("127.0.0.2", 25);
    relayed({{"bob", "far.test"}});
    ASSERT_NE(sender_->start(nullptr), 0u);
    sender_->workEvent().set();
    ASSERT_EQ(sender_->doneEvent().wait(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(relay.count(), 1);
    EXPECT_TRUE(rows().empty());
    // The second round needs a done event that was cleared after the first, or the wait would
    // return before carol's row was sent.
    relayed({{"carol", "far.test"}});
    sender_->workEvent().set();
    ASSERT_EQ(sender_->doneEvent().wait(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(relay.count(), 2);

    // The owner's stop alone ends a waiting thread.
    std::atomic<bool> ownerStop{false};
    RefPtr<DialupSender> owned(makeSender([&] { return ownerStop.load(); }));
    ASSERT_NE(owned->start(nullptr), 0u);
    // Only a flag changes and no event is set, so the waiting thread has to ask the callback again
    // by itself. The flag is declared before the sender that reads it and so outlives it.
    ownerStop = true;
    EXPECT_TRUE(owned->waitForEnd(kBound));
    EXPECT_TRUE(owned->doneEvent().isSet());
}

TEST_F(RelayTest, StopRequestEndsAPassStuckOnASilentRelay) {
    ScriptedPeer::Script silent;
    silent.greeting.clear(); // takes the connection and never greets
    ScriptedPeer relay("127.0.0.2", 25, silent);
    relayed({{"bob", "far.test"}});
    ASSERT_NE(sender_->start(nullptr), 0u);
    sender_->workEvent().set();
    // Once the relay has the connection, the pass waits for its greeting.
    for (int i = 0; i < 2000 && !sender_->socket()->isOpen(); ++i)
        std::this_thread::sleep_for(1ms);
    // The stop comes while the pass is blocked reading, so it has to break off the socket wait and
    // not just be noticed between rows. The loop before it gives up after about 2 seconds.
    sender_->requestStop();
    EXPECT_TRUE(sender_->waitForEnd(kBound));
    EXPECT_TRUE(sender_->doneEvent().isSet());
    // A pass that was broken off counts no attempt, so the row is as it was before.
    EXPECT_EQ(rows(), (std::vector<std::string>{"bob 0 0"}));
}

} // namespace

namespace {

// The process trace log starts once per process: one case only.
TEST_F(RelayTest, TracesTellEachRowAndNeverTheDialupPassword) {
    // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
    char pattern[] = "/tmp/quillon-relay-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string logDir = std::string(pattern) + "/";
    ASSERT_TRUE(startTraceLog());
    ASSERT_TRUE(setTraceLogPath(logDir));
    // The log becomes active on its own time, so the loop below waits for it; lines traced earlier
    // could be missed.
    traceLogControl(1);
    for (int i = 0; i < 2000 && traceLog().state() != TraceLog::Active; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(traceLog().state(), TraceLog::Active);
    {
        ScriptedPeer relay("127.0.0.2", 25, refusing("carol", "550 5.1.1 carol unknown here"));
        relayed({{"bob", "far.test"}, {"carol", "far.test"}});
        EXPECT_EQ(sender_->sendAll(), 1);
    }
    // The second pass goes to an address where nothing listens, to get the line about an
    // unreachable relay. Dave's row only gives the pass a reason to connect.
    relayed({{"dave", "far.test"}});
    sender_->setRelay("127.0.0.3", 25);
    EXPECT_EQ(sender_->sendAll(), 0);
    // Stopped before the files are read, so that the search covers the finished log.
    ASSERT_TRUE(stopTraceLog());
    std::string all;
    for (auto& f : std::filesystem::directory_iterator(logDir))
        all += readFile(f.path());
    std::filesystem::remove_all(logDir);
    for (const char* line :
         {"S> End send to bob@far.test", "S> Error Send Message 4",
          "S> Send failure message to <alice@own.test>", "S> End send to carol@far.test",
          "W> Cannot reach outgoing mail server <127.0.0.3:25> for dialup system (10061)"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // The whole log is searched, so the password must not appear in any line, whether from a sent
    // row, a refused one or the failed connection.
    EXPECT_EQ(all.find("DialSecret77"), std::string::npos);
}

} // namespace
