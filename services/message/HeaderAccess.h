// Looks up one header of a stored message in its spool file: its raw value, the
// address it carries, the X-Priority digit and the Return-Receipt-To address.
// A file that cannot be opened gives -1; a header that is missing or empty, 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "services/message/TextFilter.h"
#include "tier3/Envelope.h"
#include "tier3/email.h"

// Buffer sizes the callers of the priority and receipt lookups use.
constexpr size_t kPriorityValueMax = 2047;
constexpr size_t kReceiptBufferSize = 2048;

// The value of the first header called name (ASCII case-blind; blanks before the
// ":" allowed), from its first non-blank byte to the end of that line, at most size
// bytes. 1 when a non-empty value was found, 0 when none, -1 when the file cannot
// be opened. Only the header section is read.
int findHeader(const std::string& path, std::string_view name, std::string& out, size_t size);

// The header's address: the value (at most size-3 bytes) is decoded when it is an
// encoded word, and the address cut out ("<...>", or the word holding "@") is parsed
// as a path into address, its result into parseResult. 1 when parsed, else the
// result of findHeader (0 also for a blank value).
int headerAddress(const std::string& path, std::string_view name, size_t size, email& address,
                  int32_t& parseResult);

// The text between angle brackets that headerAddress parses, cut from a value.
std::string cutHeaderAddress(std::string_view value);

// The first digit of the message's X-Priority header (0 when it has none): 1 with
// priority set, 0 without the header (priority 0).
int messagePriority(const MessageId& id, uint8_t& priority);

// 1 when the message's Return-Receipt-To header holds an address that parses.
int returnReceiptTo(const MessageId& id, email& address);

// Strip-mask bits of copyMessageStripHeaders.
inline constexpr uint32_t kStripCc = 0x01;
inline constexpr uint32_t kStripDate = 0x02;
inline constexpr uint32_t kStripFrom = 0x04;
inline constexpr uint32_t kStripMessageId = 0x08;
inline constexpr uint32_t kStripReplyTo = 0x10;
inline constexpr uint32_t kStripReturnPath = 0x20;
inline constexpr uint32_t kStripReturnReceiptTo = 0x40;
inline constexpr uint32_t kStripTo = 0x80;

// Copies a stored message from source (at its start) to destination without the
// header lines that mask names, and with their continuation lines; the text ends
// with its end mark. 0, or -1 after a read or write error.
int32_t copyMessageStripHeaders(std::FILE* destination, std::FILE* source, uint32_t mask);
// The same with the header lines whose rule (names upper case, sorted, at most
// width bytes) says Drop.
int32_t copyWithoutHeaders(std::FILE* destination, std::FILE* source,
                           std::span<const HeaderRule> table, size_t width);
