/*
 * Checks which mails a user's rules answer and with which document. Each test hands a mail to
 * onMessage and then empties the queue, so that what it finds there belongs to that mail alone.
 * Result 0 means the mail was taken, whether or not an answer went out, and 1 means the user has
 * no rules. The rules point to documents stored by the fixture, so a document has to exist before
 * its rule is added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/TestSupport.h"
#include "tests/services/local/LocalServicesFixture.h"

namespace {

const email kJoe("joe", "example.net");

// The text that tells which document answered.
std::string docText(const std::string& word) {
    return "Subject: About " + word + "\r\n\r\n" + word + " text\r\n.\r\n";
}

// A mail to ann with the subject line given (none when empty) and more header lines.
std::string message(const std::string& subject, const std::string& extra = {}) {
    // The extra lines must bring their own line ends; the blank line that closes the head is added
    // after them.
    std::string text = "From: <joe@example.net>\r\nTo: <ann@own.example>\r\n";
    if (!subject.empty()) text += "Subject: " + subject + "\r\n";
    return text + extra + "\r\nHello\r\n.\r\n";
}

class AutoReplyTest : public LocalServicesTest {
  protected:
    // Three documents with different words let a test tell which rule won. The "*" rule catches
    // what the two exact subjects miss. The accented subject is kept as the single byte 0xE9,
    // which is what the encoded subject in the tests has to decode to.
    void SetUp() override {
        LocalServicesTest::SetUp();
        document("any", docText("ANY"));
        document("price", docText("PRICE"));
        document("accent", docText("ACCENT"));
        rule("ann", "*", "any");
        rule("ann", "Price list", "price");
        rule("ann", "Caf\xE9 menu", "accent");
    }
    // The word of the document each queued answer carries, "" when none was queued.
    std::string answers() {
        std::string words;
        for (const Copy& c : takeCopies()) {
            // The word is looked for right after the blank line, because it also stands in the
            // Subject line and a plain search could match there.
            for (const char* w : {"ANY", "PRICE", "ACCENT"})
                if (c.text.find(std::string("\r\n\r\n") + w + " text\r\n") != std::string::npos)
                    words += w;
            EXPECT_TRUE(c.job->recipient.equals(kJoe));
            EXPECT_TRUE(c.job->sender.equals(email("ann", kOwnDomain)));
        }
        return words;
    }
};

// A subject has to equal the rule's in full and in case: "price list", "Price" and "Re: Price
// list" all fall back to "*". Encoded subjects are decoded before the comparison, so "Price_list"
// in the Q form, where an underscore is a blank, finds the "Price list" rule.
TEST_F(AutoReplyTest, TheSubjectChoosesTheRule) {
    struct Case {
        std::string text;
        uint32_t headerFlags;
        const char* want;
    } cases[] = {
        {message(""), 0, "ANY"},
        {message("Price list"), 0x10, "PRICE"},
        {message("Price list"), 0, "ANY"}, // the store saw no Subject line
        {message("price list"), 0x10, "ANY"},
        {message("Price"), 0x10, "ANY"},
        {message("   "), 0x10, "ANY"},
        {message("=?ISO-8859-1?Q?Price_list?="), 0x10, "PRICE"},
        {message("=?utf-8?B?UHJpY2UgbGlzdA==?="), 0x10, "PRICE"},
        {message("=?ISO-8859-1?Q?Caf=E9_menu?="), 0x10, "ACCENT"},
        {message("Re: Price list"), 0x10, "ANY"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(autoReply_->onMessage(*mail("ann", kJoe, c.text, c.headerFlags)), 0) << c.text;
        EXPECT_EQ(answers(), c.want) << c.text;
    }
    // No rules, no concern.
    EXPECT_EQ(autoReply_->onMessage(*mail("bob", kJoe, message("Price list"))), 1);
    EXPECT_EQ(answers(), "");
}

TEST_F(AutoReplyTest, AutomaticMailIsTakenButNeverAnswered) {
    // The header's value decides for Auto-Submitted and Precedence: "no" is answered even with a
    // remark in brackets, while other values are not. List headers silence the answer by their
    // name alone, which is why X-List-Note does not. Names and values are compared without regard
    // to case.
    struct Case {
        email sender;
        std::string extra;
        uint32_t sendFlags;
        size_t answers;
    } cases[] = {
        {kJoe, "", 0, 1},
        {kJoe, "Auto-Submitted: auto-replied\r\n", 0, 0},
        {kJoe, "Auto-Submitted: auto-generated; type=x\r\n", 0, 0},
        {kJoe, "AUTO-SUBMITTED:  Auto-Notified\r\n", 0, 0},
        {kJoe, "Auto-Submitted: no\r\n", 0, 1},
        {kJoe, "Auto-Submitted: No (a person wrote this)\r\n", 0, 1},
        {kJoe, "Precedence: bulk\r\n", 0, 0},
        {kJoe, "Precedence: JUNK\r\n", 0, 0},
        {kJoe, "precedence: list\r\n", 0, 0},
        {kJoe, "Precedence: first-class\r\n", 0, 1},
        {kJoe, "List-Id: Club <club.example.net>\r\n", 0, 0},
        {kJoe, "List-Post: <mailto:club@example.net>\r\n", 0, 0},
        {kJoe, "List-Unsubscribe: <mailto:leave@example.net>\r\n", 0, 0},
        {kJoe, "X-List-Note: not a list header\r\n", 0, 1},
        {kJoe, "Auto-Submitted:\r\n auto-replied\r\n", 0, 0}, // folded
        {kJoe, "List-Unsubscribe:\r\n\t<mailto:leave@example.net>\r\n", 0, 0},
        {kJoe, "Precedence:\r\n  Bulk\r\n", 0, 0},
        {kJoe, "Auto-Submitted:\r\n", 0, 0}, // no value: not "no"
        {kJoe, "Auto-Submitted: no\r\nAuto-Submitted: auto-replied\r\n", 0, 1}, // the first
        {kJoe, "", DeliveryRecord::kSendFlagListCopy, 0},
        {kJoe, "", DeliveryRecord::kSendFlagToLine, 1},
        {email("MAILER-DAEMON", "example.net"), "", 0, 0},
        {email("postmaster", "example.org"), "", 0, 0},
        {email("Postmaster", kOwnDomain), "", 0, 0},
        {email("boss", kOwnDomain), "", 0, 0}, // the postmaster address
        {email("bossy", kOwnDomain), "", 0, 1},
        {email(), "", 0, 0},
    };
    // Matches exactly one address, so "bossy" is still answered. The MAILER-DAEMON and postmaster
    // senders are turned away without its help, on other hosts too.
    autoReply_->setPostmasterCheck(
        [](const email& a) { return a.equals(email("boss", kOwnDomain)); });
    for (const Case& c : cases) {
        // Only the head counts: the same line in the body does not.
        const std::string text = message("Price list", c.extra) + "Precedence: bulk\r\n";
        EXPECT_EQ(autoReply_->onMessage(*mail("ann", c.sender, text, 0x10, c.sendFlags)), 0)
            << c.sender.text() << " " << c.extra;
        // Taking the copies also clears the queue, so an answer from one case cannot be counted in
        // the next.
        EXPECT_EQ(takeCopies().size(), c.answers) << c.sender.text() << " " << c.extra;
    }
}

// Were bob's rule to answer ann's answer, the two could go on answering each other without end. A
// sent document carries "Auto-Submitted: auto-replied" in its head, and that line stops the second
// answer.
TEST_F(AutoReplyTest, TwoAnsweringUsersAnswerOnce) {
    rule("bob", "*", "any");
    ASSERT_EQ(autoReply_->onMessage(*mail("ann", email("bob", kOwnDomain), message("hi"))), 0);
    RefPtr<DeliveryJob> answer(new DeliveryJob);
    ASSERT_EQ(bag_->takeAny(*answer), 0);
    EXPECT_TRUE(answer->recipient.equals(email("bob", kOwnDomain)));
    // Delivered to bob, whose rule answers any subject: his answer is not sent.
    EXPECT_EQ(autoReply_->onMessage(*answer), 0);
    // The answer was taken off the queue by hand, so it has to be finished by hand before the
    // queue is checked for another.
    EXPECT_EQ(bag_->finishEntry(*answer), 0);
    EXPECT_TRUE(takeCopies().empty());
}

TEST_F(AutoReplyTest, ADocumentWithoutTextIsTakenAndSendsNothing) {
    ASSERT_EQ(documents_->addDocument(std::string("empty"), {}), 0);
    rule("carl", "*", "empty");
    std::vector<std::string> subjects;
    documents_->setNotifier(
        [&](const std::string& subject, const std::string&) { subjects.push_back(subject); });
    // With 0x2 in the postmaster flag the service reports a missing document; under the fixture's
    // default of 0 the list of subjects would stay empty.
    publish(0x2);
    EXPECT_EQ(autoReply_->onMessage(*mail("carl", kJoe, message("hi"))), 0);
    EXPECT_TRUE(takeCopies().empty());
    EXPECT_EQ(subjects, std::vector<std::string>{"Error: Doucment Missed"});
}

TEST_F(AutoReplyTest, RuleOperations) {
    // Result 1 stands for a blank or missing user or a rule that is already there, 2 for a
    // document that does not exist. The first case is stored for "dave" with "*", so the next two,
    // "*" and blanks, meet that same rule. The last case shows that the refused attempts left
    // "hello" free.
    struct Case {
        TextValue user, subject, doc;
        int32_t want;
    } cases[] = {
        {std::string("Dave"), std::nullopt, std::string("any"), 0},
        {std::string("dave"), std::string("*"), std::string("price"), 1}, // the same rule
        {std::string("dave"), std::string("  "), std::string("price"), 1},
        {std::string("dave"), std::string("hello"), std::string("nosuch"), 2},
        {std::string("dave"), std::string("hello"), std::string(" "), 2},
        {std::string("dave"), std::string("hello"), std::nullopt, 2},
        {std::string(" "), std::string("hello"), std::string("any"), 1},
        {std::nullopt, std::string("hello"), std::string("any"), 1},
        {std::string("dave"), std::string("hello"), std::string("price"), 0},
    };
    for (const Case& c : cases) {
        AutoMailBackRecord r;
        r.user = c.user;
        r.subject = c.subject;
        r.docName = c.doc;
        EXPECT_EQ(autoReply_->addRule(r), c.want)
            << c.user.value_or("<none>") << " " << c.subject.value_or("<none>");
        // The "*" put in for a missing subject must not show up in the record that was passed in.
        EXPECT_EQ(r.subject, c.subject); // the caller's record keeps its subject
    }
    // A blank subject is stored as "*", the user in lower case.
    const std::string listing =
        runCommand(std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                   "/tests/tier3/dbf_read.py '" + dir_ + "AutoMailBackBase.DBF'");
    // The listing comes from a separate reader of the table file, so it shows what is stored and
    // not what the class reports. The leading line break ties the match to the start of a row.
    EXPECT_NE(listing.find("\ndave\t*\tany\t0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\ndave\thello\tprice\t0\n"), std::string::npos) << listing;
    EXPECT_EQ(autoReply_->hasRules("dave"), 0);
    // The look-up takes the name as it comes, and the rule was stored under "dave".
    EXPECT_EQ(autoReply_->hasRules("Dave"), 1);

    // Names the user in capitals and leaves the subject unset, which stands for the "*" rule in
    // updates and removals just as it does when adding.
    AutoMailBackRecord change;
    change.user = "DAVE";
    change.docName = "nosuch";
    EXPECT_EQ(autoReply_->updateRule(change), 2);
    change.docName = "price";
    EXPECT_EQ(autoReply_->updateRule(change), 0); // the "*" rule
    EXPECT_FALSE(change.subject.has_value());
    EXPECT_EQ(autoReply_->onMessage(*mail("dave", kJoe, message("other"))), 0);
    EXPECT_EQ(takeCopies().size(), 1u);
    // Removes only the "*" rule. The "hello" rule remains, so the user still has rules until that
    // one goes too.
    EXPECT_EQ(autoReply_->removeRule(change), 0);
    EXPECT_EQ(autoReply_->hasRules("dave"), 0);
    change.subject = "hello";
    EXPECT_EQ(autoReply_->removeRule(change), 0);
    EXPECT_EQ(autoReply_->hasRules("dave"), 1);
    EXPECT_EQ(autoReply_->onMessage(*mail("dave", kJoe, message("other"))), 1);
}

} // namespace
