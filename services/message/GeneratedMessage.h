// The head of every message the server writes itself (reports, notices, list
// copies, documents): its Received, Message-ID, Date, From, To and Subject lines,
// and the start of such a message in a new spool file. Values pass through
// headerSafe, so no outside text can add a header line. Write errors give -1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "services/control/HostIdentity.h"
#include "tier3/Envelope.h"

// Bits of the header flags: in, the Message-ID line is left out; out, the lines
// written.
constexpr uint32_t kHeaderNoMessageId = 0x1;
constexpr uint32_t kHeaderSubject = 0x10;
constexpr uint32_t kHeaderTo = 0x20;

// Writes the generated header lines; an empty text counts as none. 0, or -1 at the
// first write error.
int writeStandardHeaders(const HostIdentity& identity, std::FILE* file, uint32_t& flags,
                         const MessageId& id, std::string_view fullName, std::string_view fromUser,
                         std::string_view fromHost, std::string_view toUser,
                         std::string_view toHost, std::string_view subject);

// Sets the envelope's sender and its one recipient ("localhost" when toHost is
// empty), creates and opens its spool file and writes the generated lines; flags
// gets the lines written. 0, or -1 (the caller deletes any spool file made).
int startGeneratedMessage(const HostIdentity& identity, std::string_view fromUser,
                          std::string_view fromHost, std::string_view toUser,
                          std::string_view toHost, Envelope& envelope, uint32_t& flags);
