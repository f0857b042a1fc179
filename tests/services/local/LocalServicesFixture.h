// The documents service and the auto-reply over real message and queue tables in
// a private mail directory, with helpers that deliver a mail to a local name and
// take the copies the services queued.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/local/AutoMailBack.h"
#include "services/local/DocumentSystem.h"
#include "tests/services/routing/MailStoreFixture.h"

inline constexpr const char* kOwnDomain = "own.example";
inline constexpr const char* kDocPrefix = "doc-";

inline std::string readSpool(const MessageId& id) {
    std::ifstream in(id.emlPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalServicesTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        publish(0);
        documents_ = std::make_unique<DocumentSystem>(*bag_, identity_, settings_);
        ASSERT_EQ(documents_->table().createTable(), 0);
        autoReply_ = std::make_unique<AutoMailBack>(*documents_);
        ASSERT_EQ(autoReply_->table().createTable(), 0);
        ASSERT_EQ(documents_->setPrefix(kDocPrefix), 0);
    }
    void TearDown() override {
        autoReply_.reset();
        documents_.reset();
        MailStoreTest::TearDown();
    }
    void publish(uint32_t postMasterFlag) {
        ServerSettings s(nullptr);
        s.domainName = std::string(kOwnDomain);
        // The flag stands only with a postmaster.
        s.postMasterUser = std::string("pm");
        s.postMasterHost = std::string(kOwnDomain);
        s.postMasterFlag = postMasterFlag;
        settings_.publish(s);
    }
    // A delivery of text to user@own.example from sender.
    RefPtr<DeliveryJob> mail(const std::string& user, const email& sender, const std::string& text,
                             uint32_t headerFlags = 0x10, uint32_t sendFlags = 0) {
        Envelope env;
        RefPtr<DeliveryJob> job(new DeliveryJob);
        job->messageId = write(env, text, {{user, kOwnDomain}});
        job->sender = sender;
        job->recipient = email(user, kOwnDomain);
        job->storedRecipient = job->recipient;
        job->headerFlags = headerFlags;
        job->sendFlags = sendFlags;
        return job;
    }
    // A document with the text, given by mail to its address.
    MessageId document(const std::string& name, const std::string& text) {
        if (documents_->table().exists(name) == 1) {
            EXPECT_EQ(documents_->addDocument(name, {}), 0);
        }
        RefPtr<DeliveryJob> job = mail(kDocPrefix + name, email("joe", "example.net"), text);
        EXPECT_EQ(documents_->onMessage(*job), 0) << name;
        MessageId id;
        EXPECT_EQ(documents_->getDocument(name, id), 0) << name;
        return id;
    }
    // A rule of user answering subject with the document.
    void rule(const std::string& user, const std::string& subject, const std::string& doc) {
        AutoMailBackRecord r;
        r.user = user;
        r.subject = subject;
        r.docName = doc;
        ASSERT_EQ(autoReply_->addRule(r), 0) << user << " " << subject;
    }
    struct Copy {
        RefPtr<DeliveryJob> job;
        std::string text;
    };
    // Every queued copy with its text, taken off the queue.
    std::vector<Copy> takeCopies() {
        std::vector<Copy> copies;
        for (;;) {
            RefPtr<DeliveryJob> job(new DeliveryJob);
            if (bag_->takeAny(*job) != 0) break;
            copies.push_back({job, readSpool(job->messageId)});
            EXPECT_EQ(bag_->finishEntry(*job), 0);
        }
        return copies;
    }

    CurrentSettings settings_;
    HostIdentity identity_{&settings_};
    std::unique_ptr<DocumentSystem> documents_;
    std::unique_ptr<AutoMailBack> autoReply_;
};
