// A private mail directory with the message and queue tables, and a helper that
// writes a spool file and fills an envelope for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/routing/MailBagSystem.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"
#include "tier3/MessageBag.h"
#include "tier3/SendToList.h"

// The queue is built on a raw pointer to the message table and the bag on raw pointers to both, so
// SetUp creates them in that order and TearDown destroys them in reverse. The previous mail
// directory is saved before the switch and put back, so one test's directory does not leak into
// the next.
class MailStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quillon-store.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        previous_ = mailDirectory();
        setMailDirectory(dir_);
        messages_ = std::make_unique<MessageBag>();
        queue_ = std::make_unique<SendToList>(messages_.get());
        ASSERT_EQ(messages_->createTable(), 0);
        ASSERT_EQ(queue_->createTable(), 0);
        bag_ = std::make_unique<MailBagSystem>(messages_.get(), queue_.get());
    }
    void TearDown() override {
        bag_.reset();
        queue_.reset();
        messages_.reset();
        setMailDirectory(previous_);
        // The error_code overload reports failure without throwing, so a leftover directory does
        // not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A spool file with text for the recipients (user, domain); the envelope keeps it.
    MessageId write(Envelope& env, const std::string& text,
                    const std::vector<std::pair<std::string, std::string>>& recipients,
                    const std::string& sender = "joe") {
        env.reset();
        env.setSender(sender, "example.net");
        for (const auto& [user, domain] : recipients)
            env.addRecipient(user, domain);
        // EXPECT is used here because ASSERT needs a function that returns void.
        EXPECT_EQ(env.newMessageFile(1), 0);
        EXPECT_EQ(env.messageFile()->open(), 0);
        // The text goes in byte for byte, with no dot stuffing added here.
        std::fwrite(text.data(), 1, text.size(), env.messageFile()->stream());
        EXPECT_EQ(env.closeFile(), 0);
        return env.messageFile()->id();
    }
    // Stores a message to the recipients; the store's result.
    int32_t store(const std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& recipients,
                  uint32_t flags = 0, MessageId* id = nullptr) {
        Envelope env;
        MessageId m = write(env, text, recipients);
        // The id is handed out before storing, so the caller has it even when the store fails.
        if (id) *id = m;
        return bag_->storeMessage(env, {.notices = true, .headerFlags = flags});
    }
    size_t spoolFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".EML") ++n;
        return n;
    }

    std::string dir_, previous_;
    std::unique_ptr<MessageBag> messages_;
    std::unique_ptr<SendToList> queue_;
    std::unique_ptr<MailBagSystem> bag_;
};
