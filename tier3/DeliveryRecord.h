// The facts of one queued delivery as the mail tables hold them: what a queue row
// (SendToList) and its stored message (MessageBag) fill into a delivery job. The
// services' DeliveryJob carries these fields; the tables never see more of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/PackedTime.h"
#include "platform/kernel/Clock.h"
#include "tier3/Envelope.h"
#include "tier3/QueryBuffer.h"
#include "tier3/email.h"

struct DeliveryRecord {
    static constexpr int32_t kDefaultPriority = 4;
    static constexpr uint32_t kHeaderFlagsUnloaded = 0x7fffffff;
    static constexpr uint32_t kSendFlagListCopy = 0x2; // listTitle is set
    // A "TO:" line naming the recipient goes ahead of the message.
    static constexpr uint32_t kSendFlagToLine = 0x4;

    virtual ~DeliveryRecord() = default;

    email sender;                         // FROMNAME, FROMHOST; empty for the server's own mail
    email storedRecipient;                // TOUSER, TOHOST as the queue row names them
    email recipient;                      // starts equal to storedRecipient; routing replaces it
    std::optional<std::string> listTitle; // LISTTITLE, only with kSendFlagListCopy
    MessageId messageId;
    uint32_t retries = 0;                // low 16 bits of RETRIES
    uint8_t wantsNotices = 0;            // SYSFLAG bit 0
    uint8_t storedFlag1 = 0;             // SYSFLAG bit 1
    int32_t priority = kDefaultPriority; // 0..9
    SystemTime nextSendTime{};
    SystemTime receivedTime{};
    uint32_t headerFlags = kHeaderFlagsUnloaded; // HDRFIELD, top bit clear
    uint32_t messageSize = 0;                    // FILESIZE
    uint32_t sendFlags = 0;                      // SNDFLAGS
};

// The installed clock's local time in the tables' form.
inline SystemTime tableLocalTime() {
    const kernel::SystemTime k = kernel::localTime();
    SystemTime t;
    t.year = k.year;
    t.month = k.month;
    t.dayOfWeek = k.dayOfWeek;
    t.day = k.day;
    t.hour = k.hour;
    t.minute = k.minute;
    t.second = k.second;
    t.milliseconds = k.milliseconds;
    return t;
}

// The filter of a job's own row in a queue table (SendToList, OutgoingQueue): taken
// (SENDSTATUS 1), its message, and the recipient the row named.
inline std::string takenQueueRowFilter(const DeliveryRecord& job) {
    const MessageId& id = job.messageId;
    QueryBuffer q;
    q.format("SENDSTATUS=1 .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld .AND. TOUSER=%p "
             ".AND. TOHOST=%p",
             tableWord(id.d0), tableWord(id.d1), tableWord(id.d2),
             padded(job.storedRecipient.user(), kAddressFieldWidth),
             padded(job.storedRecipient.domain(), kAddressFieldWidth));
    return q.take();
}
