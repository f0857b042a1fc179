// Decoders for RFC 2047 encoded words (base64 and quoted-printable) and the
// MIME lines of the messages the server writes itself. Decoders return -1 for bad
// input and leave the text as it was; writers return -1 on a write error, and the
// caller abandons the message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Base64 (RFC 2045 alphabet) up to "?" or the end of in; "=" ends the data after
// its group. Appends the bytes to out and returns their count; -1 (out unchanged)
// for a character outside the alphabet.
int decodeBase64(std::string_view in, std::string& out);

// Quoted-printable: "=" and two hex digits give a byte; any other "=" stays as it
// stands. In an encoded word "_" gives a blank. Appends to out; returns the count.
int decodeQuotedPrintable(std::string_view in, std::string& out, bool encodedWord);

// Decodes text in place when it is exactly one encoded word "=?charset?X?...?=";
// the charset is not applied. Returns the decoded length, or -1 (text unchanged).
int decodeEncodedWord(std::string& text);

// Replaces CR, LF and NUL by blanks so that a value cannot add header lines.
std::string headerSafe(std::string_view value);

// "------===QUILLON===%04X.%04X.%04X.%04X.%04X.%04X===QUILLON" from six values.
std::string formatMimeBoundary(const uint16_t (&values)[6]);
// A new boundary from the process-wide random source.
std::string newMimeBoundary();

// The message's MIME-Version and Content-Type lines (multipart/mixed when the
// type is empty) and, when given, its Content-Transfer-Encoding. 0, or -1.
int writeMimeHeader(std::FILE* file, std::string_view boundary, std::string_view contentType,
                    std::string_view transferEncoding);
// A part's boundary line, the header lines given (empty ones left out) and the
// empty line. 0, or -1.
int writeMimePartHeader(std::FILE* file, std::string_view boundary, std::string_view type,
                        std::string_view encoding, std::string_view description,
                        std::string_view disposition);
// The closing boundary line. 0, or -1.
int writeMimeClosing(std::FILE* file, std::string_view boundary);
